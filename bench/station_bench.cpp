// SPDX-License-Identifier: GPL-3.0-or-later
// Many links at once through one `quarn station`: every link sends a whole
// picture at full speed from this machine, and each must get its own correct
// acknowledgement and a saved picture identical to what a single
// `quarn receive` makes of the same transcript. For each number of links, a
// fresh station: its lines per second over all links against one
// `quarn receive`'s, its memory idle, at its peak and after the links have
// closed, and its processor time once idle again; and how much of its
// processors' time it used, left idle, or lost to other programs.
// Usage: quarn_station_bench QUARN [--rows N] [--runs N] [--threads N] [--station-cpus LIST]
//                            [--side-by-side] [LINKS ...]
//   (defaults: 368 rows, one run of each, the station's own thread count, 16
//   64 256 links; --station-cpus runs the station under taskset -c LIST; pin
//   this program elsewhere so that its senders do not share the station's
//   processors; --side-by-side runs as many pictures as separate receives,
//   one worker per processor of the list, to compare)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The seed is fixed because the links and the reference run must all get the same picture. At
// seven bits a character, 64 characters make 448 bits: 56 bytes, or 224 pixels of two bits.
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

// Processor time of the process's threads so far, in seconds, to the
// nanosecond (/proc/PID/stat counts in ticks of 10 ms, as long as a short run).
double ProcessorSeconds(pid_t pid) {
  double seconds = 0;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    seconds += std::atof(Slurp(task.path() / "schedstat").c_str()) / 1e9;
  }
  return seconds;
}

// The processors of a list such as "0-3,8" (empty: all of this machine's).
std::vector<int> Processors(const std::string& list) {
  std::vector<int> cpus;
  if (list.empty()) {
    for (int i = 0; i < static_cast<int>(std::thread::hardware_concurrency()); ++i) {
      cpus.push_back(i);
    }
    return cpus;
  }
  std::istringstream ranges(list);
  for (std::string range; std::getline(ranges, range, ',');) {
    const size_t dash = range.find('-');
    const int first = std::atoi(range.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
    for (int i = first; i <= last; ++i) cpus.push_back(i);
  }
  return cpus;
}

// Seconds that `cpus` have been idle so far, all of them together: with the
// station's processor time it tells a station that waited from one that other
// programs kept off its processors.
double IdleSeconds(const std::vector<int>& cpus) {
  std::istringstream stat(Slurp("/proc/stat"));
  double ticks = 0;
  for (std::string line; std::getline(stat, line);) {
    if (!line.starts_with("cpu") || line[3] == ' ') continue;
    const int cpu = std::atoi(line.c_str() + 3);
    if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
    std::istringstream fields(line);
    std::string name;
    unsigned long long user, nice, system, idle, iowait;
    fields >> name >> user >> nice >> system >> idle >> iowait;
    ticks += static_cast<double>(idle + iowait);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

// One link of the senders: its bytes, built before the clock starts, and how
// far they and the acknowledgement have come.
struct Sender {
  int fd = -1;
  std::string bytes;
  size_t written = 0;
  std::string got;
  bool done = false;
};

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Writes as much as the socket takes; true when all is written.
bool WriteSome(Sender& s) {
  while (s.written < s.bytes.size()) {
    const ssize_t n = ::write(s.fd, s.bytes.data() + s.written, s.bytes.size() - s.written);
    if (n <= 0) return false;
    s.written += static_cast<size_t>(n);
  }
  return true;
}

// Every link at once from one thread: all connect first, then each gets its
// whole transcript in as few writes as its socket takes, and one epoll wait
// watches them all for the rest of their bytes and their acknowledgements.
// The senders cost little beside the station, so the figure is the station's.
void RunLinks(int port, const std::string& transcript, std::vector<LinkResult>& results) {
  std::vector<Sender> senders(results.size());
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < results.size(); ++i) {
    senders[i].fd = ConnectTo(port);
    senders[i].bytes = "*** CONNECTED to " + results[i].call + "\r\n" + transcript;
  }
  size_t open = 0;
  for (size_t i = 0; i < senders.size(); ++i) {
    Sender& s = senders[i];
    if (s.fd < 0) continue;
    results[i].start = Clock::now();
    epoll_event event{};
    event.events = EPOLLIN | (WriteSome(s) ? 0u : static_cast<uint32_t>(EPOLLOUT));
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &event);
    ++open;
  }
  std::vector<epoll_event> events(senders.size());
  char buffer[4096];
  while (open > 0) {
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10000);
    if (ready <= 0) break;  // a station that stopped answering
    for (int e = 0; e < ready; ++e) {
      const size_t i = events[static_cast<size_t>(e)].data.u64;
      Sender& s = senders[i];
      if (s.done) continue;
      if (s.written < s.bytes.size() && WriteSome(s)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
      }
      const std::string want = results[i].call + " de QJ Uw picture is getoond OM\r\n";
      ssize_t n = 0;
      while (s.got.size() < want.size() && (n = ::read(s.fd, buffer, sizeof buffer)) > 0) {
        s.got.append(buffer, static_cast<size_t>(n));
      }
      if (s.got.size() >= want.size() || n == 0 || (n < 0 && errno != EAGAIN)) {
        results[i].end = Clock::now();
        results[i].acknowledged = s.got == want;
        s.done = true;
        --open;
      }
    }
  }
  const std::string bye = "*** DISCONNECTED\r\n";
  for (Sender& s : senders) {
    if (s.fd < 0) continue;
    [[maybe_unused]] const ssize_t n = ::write(s.fd, bye.data(), bye.size());
    ::close(s.fd);
  }
  ::close(epoll);
}

struct Settings {
  std::string quarn;
  int rows = 368;
  int runs = 1;
  bool side_by_side = false;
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
  for (int i = 0; i < links; ++i) {
    char call[16];
    std::snprintf(call, sizeof call, "BN%04d", i + 1);
    results[static_cast<size_t>(i)].call = call;
  }
  const std::vector<int> cpus = Processors(settings.station_cpus);
  const double idle_start = IdleSeconds(cpus);
  RunLinks(port, Transcript(settings.rows), results);
  const double idle_links = IdleSeconds(cpus) - idle_start;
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
  const double busy = cpu_links / seconds;
  const double idle = idle_links / seconds;
  std::printf(
      "| %d | %.0f | %.2f | %.1f | %.1f | %.1f | %.0f | %.2f | %.1f | %.1f | %.1f | %.1f | %.2f %% "
      "| %d | %d |\n",
      links, rate, rate / single.rate, busy, idle,
      std::max(0.0, static_cast<double>(cpus.size()) - busy - idle), lines / cpu_links,
      lines / cpu_links / single.cpu_rate, static_cast<double>(idle_kib) / 1024,
      static_cast<double>(peak_kib) / 1024, static_cast<double>(after_kib) / 1024,
      static_cast<double>(after_kib) / static_cast<double>(idle_kib), idle_cpu * 100, failures,
      station_exit);
  std::fflush(stdout);
  return failures == 0;
}

// The station's ceiling on this machine: `links` whole `quarn receive`s of
// the same transcript as separate processes, as many at once as the station
// has processors, each worker pinned to one of them, back to back. They share
// nothing but the machine, so where they fall short of one receive × their
// number, the machine (its caches, its memory, the processors the hypervisor
// gives) sets the limit, not the station. `work` is a directory beside the
// transcript.
void SideBySide(const Settings& settings, int links, const fs::path& work, const Single& single) {
  const std::vector<int> cpus = Processors(settings.station_cpus);
  const size_t workers = std::min(cpus.size(), static_cast<size_t>(links));
  std::atomic<int> next = 0, failures = 0;
  std::vector<double> cpu_seconds(workers, 0);
  fs::create_directories(work);
  const double idle_start = IdleSeconds(cpus);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<size_t>(cpus[w]), &set);
      ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);  // the receives inherit it
      for (int i = next++; i < links; i = next++) {
        const fs::path drive = work / ("side-" + std::to_string(i));
        const pid_t pid = Spawn(
            {settings.quarn, "receive", "--drive", drive.string(), "--pictures",
             (work / "side-pictures").string(), (work.parent_path() / "transcript.txt").string()},
            drive.string() + ".txt");
        double cpu = 0;
        if (pid < 0 || Wait(pid, &cpu) != 0) {
          if (failures++ == 0) std::fprintf(stderr, "%s", Slurp(drive.string() + ".txt").c_str());
        }
        cpu_seconds[w] += cpu;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double idle = (IdleSeconds(cpus) - idle_start) / seconds;
  double cpu = 0;
  for (const double c : cpu_seconds) cpu += c;
  const double lines = static_cast<double>(links) * (settings.rows + 2);
  const double busy = cpu / seconds;
  std::printf("| %d receives on %zu | %.0f | %.2f | %.1f | %.1f | %.1f | %.0f | %.2f | %d |\n",
              links, workers, lines / seconds, lines / seconds / single.rate, busy, idle,
              std::max(0.0, static_cast<double>(cpus.size()) - busy - idle), lines / cpu,
              lines / cpu / single.cpu_rate, failures.load());
  std::fflush(stdout);
}

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  settings.quarn = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows" && i + 1 < argc) {
      settings.rows = std::atoi(argv[++i]);
    } else if (arg == "--side-by-side") {
      settings.side_by_side = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      settings.runs = std::max(1, std::atoi(argv[++i]));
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
                 "usage: quarn_station_bench QUARN [--rows N] [--runs N] [--threads N] "
                 "[--station-cpus LIST] [--side-by-side] [LINKS ...]\n");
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
      "| Links | Lines/s, all links | × one receive | Processors busy | idle | others' | "
      "Lines per processor s | × one receive's | "
      "RSS idle, MiB | peak | after | after / idle | CPU idle after | Wrong | Exit |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const int links : settings.links) {
    for (int run = 0; run < settings.runs; ++run) {
      ok = Measure(settings, links, work / std::to_string(run), reference, single) && ok;
    }
  }
  if (settings.side_by_side) {
    std::printf(
        "\n| Separate receives at once | Lines/s | × one receive | Processors busy | idle | "
        "others' | Lines per processor s | × one receive's | Failed |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const int links : settings.links) {
      for (int run = 0; run < settings.runs; ++run) {
        SideBySide(settings, links, work / ("side-" + std::to_string(run)), single);
        fs::remove_all(work / ("side-" + std::to_string(run)));
      }
    }
  }
  fs::remove_all(work);
  return ok ? 0 : 1;
}
