// SPDX-License-Identifier: GPL-3.0-or-later
// Many links at once through one `quarn station`: every link sends a whole
// picture at full speed from this machine, and each must get its own correct
// acknowledgement and a saved picture identical to what a single
// `quarn receive` makes of the same transcript. For each number of links, a
// fresh station: its lines per second over all links against one
// `quarn receive`'s, its memory idle, at its peak and after the links have
// closed, and its processor time once idle again.
// Usage: quarn_station_bench QUARN [--rows N] [--threads N] [--station-cpus LIST] [LINKS ...]
//   (defaults: 368 rows, the station's own thread count, 16 64 256 links;
//   --station-cpus runs the station under taskset -c LIST; pin this program
//   elsewhere so that its senders do not share the station's processors)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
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
#include "bench_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quarn_bench::Slurp;
using quarn_bench::Spawn;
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

// The exit code; `cpu_seconds`, when given, gets the process's user and system time.
int Wait(pid_t pid, double* cpu_seconds = nullptr) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (cpu_seconds != nullptr) {
    *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long StatusKib(pid_t pid, const std::string& field) {
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// User and system time of the process so far, in seconds.
double ProcessorSeconds(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool WaitForText(const fs::path& file, const std::string& needle, size_t count) {
  for (int i = 0; i < 6000; ++i) {
    const std::string text = Slurp(file);
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct LinkResult {
  std::string call;
  Clock::time_point start, end;
  bool acknowledged = false;
  bool identical = false;
};

void RunLink(int port, const std::string& transcript, LinkResult& r) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  const std::string bytes = "*** CONNECTED to " + r.call + "\r\n" + transcript;
  r.start = Clock::now();
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  std::string got;
  const std::string want = r.call + " de QJ Uw picture is getoond OM\r\n";
  char buffer[256];
  while (got.size() < want.size()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  r.end = Clock::now();
  r.acknowledged = got == want;
  writer.join();
  const std::string bye = "*** DISCONNECTED\r\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, bye.data(), bye.size());
  ::close(fd);
}

struct Settings {
  std::string quarn;
  int rows = 368;
  std::string threads;
  std::string station_cpus;
  std::vector<int> links;
};

// One station serving `links` links at once: prints its row of the table; false when any failed.
struct Single {
  double rate = 0;      // lines per second of wall-clock time, the best of the runs
  double cpu_rate = 0;  // lines per second of processor time
};

bool Measure(const Settings& settings, int links, const fs::path& work,
             const quarn_app::RgbImage& reference, const Single& single) {
  const fs::path run = work / ("links-" + std::to_string(links));
  fs::create_directories(run);
  std::vector<std::string> args;
  if (!settings.station_cpus.empty()) args = {"/usr/bin/taskset", "-c", settings.station_cpus};
  args.insert(args.end(), {settings.quarn, "station", "--listen", "127.0.0.1:0,tnc", "--state",
                           (run / "state").string(), "--pictures", (run / "pictures").string()});
  if (!settings.threads.empty()) args.insert(args.end(), {"--threads", settings.threads});
  const fs::path log = run / "station.txt";
  const pid_t station = Spawn(args, log);
  if (!WaitForText(log, "listening on tcp 127.0.0.1:", 1)) return false;
  const std::string text = Slurp(log);
  const std::string needle = "listening on tcp 127.0.0.1:";
  const int port = std::atoi(text.c_str() + text.find(needle) + needle.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_kib = StatusKib(station, "VmRSS");
  const double cpu_start = ProcessorSeconds(station);

  std::vector<LinkResult> results(static_cast<size_t>(links));
  std::vector<std::thread> threads;
  for (int i = 0; i < links; ++i) {
    char call[16];
    std::snprintf(call, sizeof call, "BN%04d", i + 1);
    results[static_cast<size_t>(i)].call = call;
    threads.emplace_back(
        [&, i] { RunLink(port, Transcript(settings.rows), results[static_cast<size_t>(i)]); });
  }
  for (std::thread& t : threads) t.join();
  const bool ended = WaitForText(log, " ended (", static_cast<size_t>(links));
  const double cpu_links = ProcessorSeconds(station) - cpu_start;
  const long peak_kib = StatusKib(station, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the heap is handed back 0.5 s on
  const long after_kib = StatusKib(station, "VmRSS");
  const double cpu_before = ProcessorSeconds(station);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_cpu = (ProcessorSeconds(station) - cpu_before) / 2.0;
  ::kill(station, SIGTERM);
  const int station_exit = Wait(station);

  Clock::time_point first = results.front().start, last = results.front().end;
  int failures = ended ? 0 : 1;
  for (LinkResult& r : results) {
    first = std::min(first, r.start);
    last = std::max(last, r.end);
    fs::path saved;
    for (const auto& entry : fs::directory_iterator(run / "pictures")) {
      if (entry.path().filename().string().starts_with(r.call + "-")) saved = entry.path();
    }
    if (!saved.empty()) {
      const quarn_app::RgbImage image = quarn_app::ReadRgbPng(saved);
      r.identical = image.width == reference.width && image.height == reference.height &&
                    image.pixels == reference.pixels;
    }
    failures += (r.acknowledged && r.identical) ? 0 : 1;
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  const double lines = static_cast<double>(links) * (settings.rows + 2);
  const double rate = lines / seconds;
  std::printf(
      "| %d | %.0f | %.2f | %.1f | %.0f | %.2f | %.1f | %.1f | %.1f | %.1f | %.2f %% | %d | %d |\n",
      links, rate, rate / single.rate, cpu_links / seconds, lines / cpu_links,
      lines / cpu_links / single.cpu_rate, static_cast<double>(idle_kib) / 1024,
      static_cast<double>(peak_kib) / 1024, static_cast<double>(after_kib) / 1024,
      static_cast<double>(after_kib) / static_cast<double>(idle_kib), idle_cpu * 100, failures,
      station_exit);
  std::fflush(stdout);
  return failures == 0;
}

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  settings.quarn = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows" && i + 1 < argc) {
      settings.rows = std::atoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      settings.threads = argv[++i];
    } else if (arg == "--station-cpus" && i + 1 < argc) {
      settings.station_cpus = argv[++i];
    } else {
      settings.links.push_back(std::atoi(arg.c_str()));
    }
  }
  if (settings.links.empty()) settings.links = {16, 64, 256};
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: quarn_station_bench QUARN [--rows N] [--threads N] [--station-cpus LIST] "
                 "[LINKS ...]\n");
    return 2;
  }
  const Settings settings = ParseArguments(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "quarn-station-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  { std::ofstream(work / "transcript.txt", std::ios::binary) << Transcript(settings.rows); }

  // The reference: one quarn receive of the same transcript, the whole process
  // timed, the best of a few runs, which the machine's load only slows.
  Single single;
  for (int run = 0; run < 9; ++run) {
    const fs::path drive = work / ("single-" + std::to_string(run));
    const Clock::time_point start = Clock::now();
    const pid_t pid =
        Spawn({settings.quarn, "receive", "--drive", drive.string(), "--pictures",
               (work / "single-pictures").string(), (work / "transcript.txt").string()},
              work / "single.txt");
    double cpu = 0;
    if (Wait(pid, &cpu) != 0) {
      std::fprintf(stderr, "quarn receive failed:\n%s", Slurp(work / "single.txt").c_str());
      return 1;
    }
    const double lines = settings.rows + 2;
    single.rate =
        std::max(single.rate, lines / std::chrono::duration<double>(Clock::now() - start).count());
    single.cpu_rate = std::max(single.cpu_rate, lines / std::max(cpu, 1e-6));
  }
  fs::path reference_file;
  for (const auto& entry : fs::directory_iterator(work / "single-pictures")) {
    reference_file = entry.path();
  }
  const quarn_app::RgbImage reference = quarn_app::ReadRgbPng(reference_file);

  std::printf(
      "One quarn receive: %.0f lines/s, %.0f lines per processor second (%d rows of 224 px)\n\n",
      single.rate, single.cpu_rate, settings.rows);
  std::printf(
      "| Links | Lines/s, all links | × one receive | Processors busy | Lines per processor s | "
      "× one receive's | "
      "RSS idle, MiB | peak | after | after / idle | CPU idle after | Wrong | Exit |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const int links : settings.links) {
    ok = Measure(settings, links, work, reference, single) && ok;
  }
  fs::remove_all(work);
  return ok ? 0 : 1;
}
