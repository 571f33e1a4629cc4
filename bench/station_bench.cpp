// SPDX-License-Identifier: GPL-3.0-or-later
// Many links at once through one `quarn station`: every link sends a whole
// picture at full speed from this machine, and each must get its own correct
// acknowledgement and a saved picture identical to what a single
// `quarn receive` makes of the same transcript.
// Usage: quarn_station_bench QUARN [LINKS] [ROWS]   (defaults 16 and 368)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/base/png_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Transcript(int rows) {
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  std::string t = "sop4\r\n";
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < 64; ++c) t += static_cast<char>(printable(random));
    t += "\r\n";
  }
  return t + "eop\r\n";
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t Spawn(std::vector<std::string> args, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct LinkResult {
  std::string call;
  double seconds = 0;
  bool acknowledged = false;
  bool identical = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarn_station_bench QUARN [LINKS] [ROWS]\n");
    return 2;
  }
  const std::string quarn = argv[1];
  const int links = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rows = argc > 3 ? std::atoi(argv[3]) : 368;
  std::string pattern = (fs::temp_directory_path() / "quarn-station-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const std::string transcript = Transcript(rows);
  const int lines = rows + 2;
  { std::ofstream(work / "transcript.txt", std::ios::binary) << transcript; }

  // The reference: one quarn receive of the same transcript.
  const pid_t single =
      Spawn({quarn, "receive", "--drive", (work / "single").string(), "--pictures",
             (work / "single-pictures").string(), (work / "transcript.txt").string()},
            work / "single.txt");
  if (Wait(single) != 0) {
    std::fprintf(stderr, "quarn receive failed:\n%s", Slurp(work / "single.txt").c_str());
    return 1;
  }
  const fs::path reference_file = *fs::directory_iterator(work / "single-pictures");
  const quarn_app::RgbImage reference = quarn_app::ReadRgbPng(reference_file);

  const pid_t station =
      Spawn({quarn, "station", "--listen", "127.0.0.1:0,tnc", "--state", (work / "state").string(),
             "--pictures", (work / "pictures").string()},
            work / "station.txt");
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    const std::string err = Slurp(work / "station.txt");
    const std::string needle = "listening on tcp 127.0.0.1:";
    if (const size_t at = err.find(needle); at != std::string::npos) {
      port = std::atoi(err.c_str() + at + needle.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) return 1;

  std::vector<LinkResult> results(static_cast<size_t>(links));
  std::vector<std::thread> threads;
  for (int i = 0; i < links; ++i) {
    threads.emplace_back([&, i] {
      LinkResult& r = results[static_cast<size_t>(i)];
      char call[16];
      std::snprintf(call, sizeof call, "BNCH%02d", i + 1);
      r.call = call;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
      const std::string bytes = std::string("*** CONNECTED to ") + call + "\r\n" + transcript;
      const Clock::time_point start = Clock::now();
      std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      });
      std::string got;
      const std::string want = std::string(call) + " de QJ Uw picture is getoond OM\r\n";
      char buffer[256];
      while (got.size() < want.size()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      r.acknowledged = got == want;
      writer.join();
      const std::string bye = "*** DISCONNECTED\r\n";
      [[maybe_unused]] const ssize_t n = ::write(fd, bye.data(), bye.size());
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(station, SIGTERM);
  const int station_exit = Wait(station);

  double slowest = 1e9;
  int failures = 0;
  std::printf("| Link | Lines | Seconds | Lines/s | Acknowledgement | Picture |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (LinkResult& r : results) {
    fs::path saved;
    for (const auto& entry : fs::directory_iterator(work / "pictures")) {
      if (entry.path().filename().string().starts_with(r.call + "-")) saved = entry.path();
    }
    if (!saved.empty()) {
      const quarn_app::RgbImage image = quarn_app::ReadRgbPng(saved);
      r.identical = image.width == reference.width && image.height == reference.height &&
                    image.pixels == reference.pixels;
    }
    const double rate = r.seconds > 0 ? lines / r.seconds : 0;
    slowest = std::min(slowest, rate);
    failures += (r.acknowledged && r.identical) ? 0 : 1;
    std::printf("| %s | %d | %.2f | %.0f | %s | %s |\n", r.call.c_str(), lines, r.seconds, rate,
                r.acknowledged ? "correct" : "WRONG", r.identical ? "identical" : "DIFFERS");
  }
  std::printf(
      "\n%d links of %d rows (224 px): slowest link %.0f lines/s; %d wrong; station exit %d\n",
      links, rows, slowest, failures, station_exit);
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
