// SPDX-License-Identifier: GPL-3.0-or-later
// What the live view costs: `quarn receive` on one 708-row 224-pixel picture,
// standard error on a pseudo-terminal whose far end is drained as a terminal
// would, run in turns with --view off and --view symbols. Reports the median
// and fastest wall time and the median processor time of each, the median
// ratio of the pairs of runs, and the bytes the terminal got.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/send/dither.h"
#include "apps/send/sender.h"

extern char** environ;

namespace {

constexpr int kRows = 708;
constexpr int kRowBytes = 56;  // 224 pixels
constexpr int kDefaultRuns = 21;
constexpr unsigned short kColumns = 100;
constexpr unsigned short kLines = 40;

struct Timing {
  double wall;  // seconds
  double cpu;   // user and system seconds of the tool
};

// One run; standard error on `slave`, standard output to /dev/null.
Timing RunOnce(const std::string& quarn, const std::filesystem::path& dir, const char* view,
               int slave) {
  const std::filesystem::path drive = dir / "drive";
  std::filesystem::remove_all(drive);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  std::vector<std::string> args = {
      quarn, "receive", (dir / "transfer.txt").string(), "--drive", drive.string(), "--view", view};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null);
  if (spawned != 0) return {-1, -1};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {std::chrono::duration<double>(end - start).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s QUARN_EXECUTABLE [RUNS [noise|smooth]]\n", argv[0]);
    return 2;
  }
  const std::string quarn = argv[1];
  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : kDefaultRuns;
  const char* picture = argc == 4 ? argv[3] : "noise";
  const bool noise = std::string(picture) == "noise";

  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-view-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  {
    std::ofstream out(dir / "transfer.txt", std::ios::binary);
    if (noise) {
      // Random row lines: no two cells of the preview alike, the costliest to draw.
      std::mt19937 random(42);
      std::uniform_int_distribution<int> printable(0x20, 0x7E);
      out << "sop" << kRowBytes / 14 << "\r\n";
      for (int i = 0; i < kRows; ++i) {
        for (int c = 0; c < 8 * kRowBytes / 7; ++c) out.put(static_cast<char>(printable(random)));
        out << "\r\n";
      }
      out << "eop\r\n";
    } else {
      // Soft shading, dithered as the sender does a photograph.
      quarn_app::LinearImage image;
      image.width = kRowBytes * 4;
      image.height = kRows;
      for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
          const double shade = 0.5 + 0.25 * std::sin(x / 17.0) + 0.25 * std::cos(y / 41.0);
          image.pixels.push_back(static_cast<float>(std::clamp(shade, 0.0, 1.0)));
        }
      }
      out << quarn_app::EncodeTransfer(
          quarn_app::Dither(image, quarn_app::DitherMethod::kFloydSteinberg),
          quarn_app::ControlMarking::kLineBreaks);
    }
  }

  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = kColumns;
  size.ws_row = kLines;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return 1;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  std::atomic<bool> draining{true};
  std::atomic<size_t> received{0};
  std::thread drain([&] {
    char buffer[65536];
    while (draining) {
      pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t count = ::read(master, buffer, sizeof buffer);
      if (count > 0) received += static_cast<size_t>(count);
    }
  });

  std::vector<double> off, symbols, off_cpu, symbols_cpu;
  size_t off_bytes = 0, symbols_bytes = 0;
  bool failed = false;
  for (int i = 0; i < runs && !failed; ++i) {
    for (const bool view : {false, true}) {
      const size_t before = received;
      const Timing timing = RunOnce(quarn, dir, view ? "symbols" : "off", slave);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the drain catch up
      if (timing.wall < 0) {
        failed = true;
        break;
      }
      (view ? symbols : off).push_back(timing.wall);
      (view ? symbols_cpu : off_cpu).push_back(timing.cpu);
      (view ? symbols_bytes : off_bytes) += received - before;
    }
  }
  draining = false;
  drain.join();
  ::close(master);
  ::close(slave);
  std::filesystem::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "quarn_view_cost: a run of %s failed\n", quarn.c_str());
    return 1;
  }

  const double off_median = Median(off), symbols_median = Median(symbols);
  const double off_cpu_median = Median(off_cpu), symbols_cpu_median = Median(symbols_cpu);
  std::printf("%s, %d rows of 224 pixels, %d runs each, terminal %ux%u\n", picture, kRows, runs,
              kColumns, kLines);
  std::printf(
      "--view off      wall median %6.1f ms  fastest %6.1f ms  cpu median %6.1f ms  %6zu bytes "
      "to the terminal\n",
      off_median * 1e3, *std::min_element(off.begin(), off.end()) * 1e3, off_cpu_median * 1e3,
      off_bytes / off.size());
  std::printf(
      "--view symbols  wall median %6.1f ms  fastest %6.1f ms  cpu median %6.1f ms  %6zu bytes "
      "to the terminal\n",
      symbols_median * 1e3, *std::min_element(symbols.begin(), symbols.end()) * 1e3,
      symbols_cpu_median * 1e3, symbols_bytes / symbols.size());
  // Each run with the view follows one without it: the median of the pairs'
  // ratios is steadier, on a shared machine, than the ratio of the medians.
  std::vector<double> wall_ratios, cpu_ratios;
  for (size_t i = 0; i < off.size(); ++i) {
    wall_ratios.push_back(symbols[i] / off[i]);
    cpu_ratios.push_back(symbols_cpu[i] / off_cpu[i]);
  }
  std::printf("the view costs %+.1f %% wall, %+.1f %% cpu (medians of the runs' pairs)\n",
              (Median(wall_ratios) - 1) * 100, (Median(cpu_ratios) - 1) * 100);
  return 0;
}
