// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <vector>

#include "apps/base/errors.h"
#include "apps/base/signals.h"
#include "apps/base/version.h"
#include "apps/receive/picture_keeper.h"
#include "apps/station/agw_link.h"
#include "apps/station/connection.h"
#include "apps/station/serial_link.h"
#include "apps/station/standard_input_link.h"
#include "apps/station/tcp_link.h"

namespace quarn_app {

namespace {

constexpr auto kScreenWait = std::chrono::seconds(2);
// After connections close, the heap they left is given back to the system this
// much later, once for all that close meanwhile.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);

// The processors this process may run on (taskset, cgroups); empty when unknown.
std::vector<int> UsableProcessors() {
  std::vector<int> processors;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<size_t>(cpu), &set)) processors.push_back(cpu);
  }
  return processors;
}

// One serving thread to each processor, when there are as many of both: left
// to float, the threads of one process are weighed by the scheduler as one
// program's share, so that two of them may sit on one processor while another
// runs another program's work.
void PinServingThreads(std::vector<std::thread>& threads, const std::vector<int>& processors) {
  if (threads.size() != processors.size() || threads.size() < 2) return;
  for (size_t i = 0; i < threads.size(); ++i) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(processors[i]), &set);
    ::pthread_setaffinity_np(threads[i].native_handle(), sizeof set, &set);
  }
}
// The soft limit on open files is raised this far, where the hard one allows.
constexpr rlim_t kDescriptorsWanted = 65536;

// The soft limit on open files, raised towards the hard one first: every
// connection holds a few, and the epoll loop has no use for a small limit.
long OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY
                            ? kDescriptorsWanted
                            : std::min(limit.rlim_max, kDescriptorsWanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<long>(kDescriptorsWanted)
                                         : static_cast<long>(limit.rlim_cur);
}

// Connections the descriptor table is made ready for at the start.
constexpr long kConnectionsAtOnceExpected = 1024;

// The process's table of descriptors made `count` long now, while only this
// thread runs: grown later, with the serving threads running, every thread
// that opens a file waits for the kernel to retire the old table (a grace
// period of 20 to 30 ms each time it doubles), as 64 connections starting
// at once did three times over.
void GrowDescriptorTable(long count) {
  const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  const int last = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (last >= 0) ::close(last);
  ::close(any);
}

// The heap keeps what it has grown to until the station trims it when
// connections have closed: left to itself, each serving thread's heap grew
// and shrank by small steps, a PC's worth of memory by mapping calls that
// each stop every other thread's page faults, and PCs came from and went back
// to the system in whole mappings.
void KeepHeapsGrown() {
  constexpr int kLargeBytes = 32 << 20;  // the most glibc takes for either setting
  ::mallopt(M_MMAP_THRESHOLD, kLargeBytes);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBytes);
}

// Enough for a picture's first rows or a small PNG: a full drive fails it.
constexpr size_t kWriteCheckBytes = 4096;

// Why `directory` cannot take a file, tried by writing one and removing it; empty when it can.
std::string WriteProblem(const std::filesystem::path& directory) {
  const std::filesystem::path probe =
      directory / (".quarn-write-check-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  const std::vector<char> bytes(kWriteCheckBytes, 0);
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  const int write_error = errno;
  const bool synced = written == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  const int sync_error = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (written < 0) return std::strerror(write_error);
  if (written != static_cast<ssize_t>(bytes.size())) return "the drive is full";
  if (!synced) return std::strerror(sync_error);
  return "";
}

}  // namespace

Station::Station(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err)
    : options_(options),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      log_(err),
      drives_(options.state_directory / "drives"),
      signals_(io_, SIGINT, SIGTERM, SIGHUP),
      trim_timer_(io_) {
  const long descriptors = OpenFileLimit();
  max_connections_ =
      options.max_connections > 0 ? options.max_connections : DefaultMaxConnections(descriptors);
  GrowDescriptorTable(
      std::min(descriptors, kDescriptorsReserved + kDescriptorsPerConnection *
                                                       std::min(static_cast<long>(max_connections_),
                                                                kConnectionsAtOnceExpected)));
  KeepHeapsGrown();
  if (options.pictures) {
    pictures_ = std::make_unique<PictureStore>(*options.pictures, kSoftware);
  }
  if (!options.hooks.empty()) {
    // Reports come from the runner's thread; the log takes whole lines from any.
    hooks_ = std::make_unique<HookRunner>(
        options.hooks, options.hook_timeout,
        [this](HookReport level, const std::vector<std::string>& lines) {
          for (const std::string& line : lines) {
            log_.Line((level == HookReport::kWarning ? "warning: " : "") + line);
          }
        },
        options.max_hooks);
  }
}

Station::~Station() { StopServingLoops(); }

void Station::Register(Connection* connection, asio::any_io_executor executor) {
  const std::lock_guard lock(connections_mutex_);
  connections_[connection->id()] = {connection, std::move(executor)};
}

void Station::Unregister(Connection* connection) {
  const std::lock_guard lock(connections_mutex_);
  connections_.erase(connection->id());
}

void Station::StartServingLoops() {
  const std::vector<int> processors = UsableProcessors();
  const int count =
      options_.threads > 0 ? options_.threads : std::max(1, static_cast<int>(processors.size()));
  try {
    // Its reactor's descriptors now, not at its first connection, when they
    // may have run out.
    const asio::ip::tcp::socket reactor(serving_);
  } catch (const std::system_error& e) {
    log_.Line("warning: no serving thread could start: " + e.code().message());
    return;
  }
  serving_work_.emplace(asio::make_work_guard(serving_));
  for (int i = 0; i < count; ++i) {
    try {
      serving_threads_.emplace_back([this] { serving_.run(); });
    } catch (const std::system_error& e) {
      log_.Line("warning: " + std::to_string(i) + " of " +
                Counted(static_cast<uint64_t>(count), "serving thread") +
                " could start: " + e.code().message());
      break;
    }
  }
  PinServingThreads(serving_threads_, processors);
}

void Station::StopServingLoops() {
  serving_work_.reset();
  for (std::thread& thread : serving_threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Station::TakeStreamPlace() {
  if (streams_.fetch_add(1) < max_connections_) return true;
  --streams_;
  return false;
}

void Station::ReleaseStreamPlace() {
  --streams_;
  asio::post(io_, [this] { TrimSoon(); });
}

// A PC's memory, freed on a serving loop's thread, stays in that thread's
// arena unless it is handed back.
void Station::TrimSoon() {
  if (trim_pending_) return;
  trim_pending_ = true;
  trim_timer_.expires_after(kTrimDelay);
  trim_timer_.async_wait([this](std::error_code error) {
    trim_pending_ = false;
    if (!error) ::malloc_trim(0);
  });
}

std::optional<RgbImage> Station::Screen(int connection_id) {
  Connection* connection = nullptr;
  {
    const std::lock_guard lock(connections_mutex_);
    const auto it = connections_.find(connection_id);
    if (it == connections_.end()) return std::nullopt;
    connection = it->second.connection;
  }
  // On its own loop: it can only end on this thread, after this call.
  return connection->Screen();
}

std::optional<RgbImage> Station::RenderScreen(int connection_id) {
  asio::any_io_executor executor;
  {
    const std::lock_guard lock(connections_mutex_);
    const auto it = connections_.find(connection_id);
    if (it == connections_.end()) return std::nullopt;
    executor = it->second.executor;
  }
  auto promise = std::make_shared<std::promise<std::optional<RgbImage>>>();
  auto future = promise->get_future();
  asio::post(executor, [this, connection_id, promise] {
    try {
      promise->set_value(Screen(connection_id));
    } catch (...) {
      promise->set_value(std::nullopt);
    }
  });
  if (future.wait_for(kScreenWait) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended before it rendered
  }
}

std::string Station::PeerName(const std::string& peer) const {
  if (options_.peer_name_given) return options_.stations.peer_name;
  const auto it = options_.names.find(peer);
  return it != options_.names.end() ? it->second : peer;
}

int Station::Run() {
  signals_.async_wait([this](std::error_code error, int signal) {
    if (error) return;
    log_.Line(std::string("stopping: ") + ::strsignal(signal));
    const char* name = ::sigabbrev_np(signal);
    Stop(signal == SIGHUP ? 0 : ExitCodeForSignal(signal),
         std::string("interrupted by SIG") + (name != nullptr ? name : "?"), true);
  });
  if (options_.http) StartPage();
  StartServingLoops();
  bool bad_input = false;
  for (const LinkSetting& setting : options_.links) {
    try {
      StartLink(setting);
    } catch (const std::exception& e) {
      // One link that cannot start leaves the others serving.
      log_.Line(std::string("warning: link ") + setting.text + " failed: " + e.what());
      bad_input = bad_input || dynamic_cast<const InputError*>(&e) != nullptr;
    }
  }
  if (open_links_ == 0 && links_.empty()) {
    log_.Line("no link could start");
    StopServingLoops();
    if (page_) page_->Stop();
    return bad_input ? kExitBadInput : kExitFailure;
  }
  io_.run();
  StopServingLoops();
  if (hooks_) hooks_->WaitAll();
  if (page_) page_->Stop();
  return exit_code_;
}

void Station::CheckDirectories() {
  const std::filesystem::path drives = options_.state_directory / "drives";
  if (const std::string why = WriteProblem(drives); !why.empty()) {
    warnings_.push_back("the state directory " + drives.string() + " cannot be written (" + why +
                        "): no rows can be stored, and pictures are lost");
  }
  if (options_.pictures) {
    if (const std::string why = WriteProblem(*options_.pictures); !why.empty()) {
      warnings_.push_back("the pictures directory " + options_.pictures->string() +
                          " cannot be written (" + why + "): no picture can be saved");
    }
  }
  for (const std::string& warning : warnings_) log_.Line("warning: " + warning);
}

void Station::StartPage() {
  page_ =
      std::make_unique<StationPage>(options_.pictures, [this](int id) { return RenderScreen(id); });
  page_->SetWarnings(warnings_);
  const uint16_t port = page_->Start(options_.http->host, options_.http->port);
  const std::string host = options_.http->host.find(':') != std::string::npos
                               ? "[" + options_.http->host + "]"
                               : options_.http->host;
  log_.Line("page at http://" + host + ":" + std::to_string(port) + "/");
}

void Station::StartLink(const LinkSetting& setting) {
  switch (setting.kind) {
    case LinkSetting::Kind::kTcp:
      links_.push_back(std::make_unique<TcpLink>(*this, setting));
      break;
    case LinkSetting::Kind::kSerial:
      links_.push_back(std::make_unique<SerialLink>(*this, setting));
      break;
    case LinkSetting::Kind::kStandardInput:
      links_.push_back(std::make_unique<StandardInputLink>(*this, setting, stdin_fd_, stdout_fd_));
      break;
    case LinkSetting::Kind::kAgw:
      links_.push_back(std::make_unique<AgwLink>(*this, setting));
      break;
  }
}

void Station::Stop(int exit_code, std::string why, bool interrupted) {
  if (stopping_) return;
  stopping_ = true;
  exit_code_ = exit_code;
  stop_reason_ = std::move(why);
  interrupted_ = interrupted;
  std::error_code ignored;
  signals_.cancel(ignored);
  // Each link ends its connections, which write their outputs, before the loop ends.
  for (auto& link : links_) link->Stop();
  LinkStopped();
}

void Station::LinkStopped() {
  if (!stopping_) return;
  for (const auto& link : links_) {
    if (!link->stopped()) return;
  }
  asio::post(io_, [this] { io_.stop(); });
}

int RunStation(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err) {
  if (options.links.empty()) {
    throw InputError(
        "no link: give --listen HOST:PORT, --serial DEVICE, --agw HOST:PORT or - for standard "
        "input");
  }
  std::error_code error;
  std::filesystem::create_directories(options.state_directory / "drives", error);
  if (error) {
    throw InputError("--state: " + options.state_directory.string() +
                     ": cannot create directory: " + error.message());
  }
  if (options.pictures) {
    std::filesystem::create_directories(*options.pictures, error);
    if (error) {
      throw InputError("--pictures: " + options.pictures->string() +
                       ": cannot create directory: " + error.message());
    }
  }
  Station station(options, stdin_fd, stdout_fd, err);
  station.CheckDirectories();
  return station.Run();
}

}  // namespace quarn_app
