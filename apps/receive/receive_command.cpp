// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/receive_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "apps/base/drive_lock.h"
#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/base/output_file.h"
#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"
#include "apps/base/version.h"
#include "apps/receive/call_trace.h"
#include "apps/receive/line_splitter.h"
#include "apps/receive/picture_keeper.h"

namespace quarn_app {

namespace {

// Large enough that reading the link costs little beside a row line's own calls.
constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr size_t kProgramPathMax = 255;
constexpr uintmax_t kPlanesBytes = uintmax_t{ega::kPlaneCount} * ega::kPlaneBytes;
constexpr size_t kAcknowledgementMax = 255;
// " de " and " Uw picture is getoond ", then CR LF: what the acknowledgement
// adds to the three station fields.
constexpr size_t kAcknowledgementFixedCharacters = 4 + 23 + 2;

void CheckStation(const std::string& value, size_t max, const char* option, const char* what) {
  if (value.size() > max) {
    throw InputError(std::string(option) + ": " + what + " \"" + value + "\" has " +
                     std::to_string(value.size()) + " characters; at most " + std::to_string(max) +
                     " fit");
  }
}

bool IsDosNameCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return false;
  return std::string_view(" \"*+,/:;<=>?[\\]|.").find(c) == std::string_view::npos;
}

// One component of a DOS path: a name of 1 to 8 characters and an optional
// extension of 1 to 3.
bool IsDosName(std::string_view component) {
  const size_t dot = component.find('.');
  const std::string_view name = component.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
  if (name.empty() || name.size() > 8 || extension.size() > 3) return false;
  if (dot != std::string_view::npos && extension.empty()) return false;
  for (const char c : name) {
    if (!IsDosNameCharacter(c)) return false;
  }
  for (const char c : extension) {
    if (!IsDosNameCharacter(c)) return false;
  }
  return true;
}

std::vector<std::string> ProgramDirectories(const std::string& program) {
  std::vector<std::string> components;
  size_t begin = 3;  // after "C:\"
  for (size_t end; (end = program.find('\\', begin)) != std::string::npos; begin = end + 1) {
    components.push_back(program.substr(begin, end - begin));
  }
  return components;
}

// QUARN takes at most 255 characters of its program path; an absolute name on
// C: made of DOS names.
void CheckProgramPath(const std::string& program) {
  const auto refuse = [&](const std::string& why) {
    throw InputError("--program: " + program +
                     " is not a file name on drive C:" + (why.empty() ? "" : " (" + why + ")"));
  };
  if (program.size() > kProgramPathMax) {
    refuse("longer than " + std::to_string(kProgramPathMax) + " characters");
  }
  if (program.size() < 4 || (program[0] | 0x20) != 'c' || program[1] != ':' || program[2] != '\\') {
    refuse("");
  }
  size_t begin = 3;
  for (;;) {
    const size_t end = program.find('\\', begin);
    const std::string component =
        program.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!IsDosName(component)) refuse("\"" + component + "\" is no DOS name");
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

bool SameDosName(const std::string& host, const std::string& dos) {
  return host.size() == dos.size() &&
         std::equal(host.begin(), host.end(), dos.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         });
}

// The program's directories on the drive must be directories where they exist
// (matched without regard to case, as DOS does); checked before anything is made.
void CheckProgramDirectories(const std::filesystem::path& drive, const std::string& program) {
  std::filesystem::path here = drive;
  for (const std::string& component : ProgramDirectories(program)) {
    std::error_code error;
    std::optional<std::filesystem::path> found;
    // Spelt as given first, as the DOS stand-in looks: no listing when it is there.
    if (std::filesystem::exists(std::filesystem::symlink_status(here / component, error))) {
      found = here / component;
    } else {
      for (const auto& entry : std::filesystem::directory_iterator(here, error)) {
        if (SameDosName(entry.path().filename().string(), component)) {
          found = entry.path();
          break;
        }
      }
    }
    if (!found) return;  // the rest is made
    if (std::filesystem::is_symlink(*found, error) ||
        !std::filesystem::is_directory(*found, error)) {
      throw InputError("--program: " + program + ": cannot make its directory: " + found->string() +
                       " is not a directory");
    }
    here = *found;
  }
}

// Checked for every directory before any is made, so that a refusal leaves
// nothing behind: a directory can be made when the nearest part of its path
// that exists is a directory.
void CheckDirectoryCanBeMade(const std::filesystem::path& directory, const char* option) {
  std::error_code error;
  std::filesystem::path existing = std::filesystem::absolute(directory, error).lexically_normal();
  while (!std::filesystem::exists(existing, error) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  if (!std::filesystem::is_directory(existing, error)) {
    throw InputError(std::string(option) + ": " + directory.string() +
                     ": cannot create directory: " + existing.string() + " is not a directory");
  }
  if (::access(existing.c_str(), W_OK) != 0 && existing != directory) {
    throw InputError(std::string(option) + ": " + directory.string() +
                     ": cannot create directory in " + existing.string() + ": " +
                     std::strerror(errno));
  }
}

// A directory for pictures must take files and have room for them.
void CheckPicturesDirectory(const std::filesystem::path& directory) {
  CheckDirectoryCanBeMade(directory, "--pictures");
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) return;
  CheckDirectoryTakesFiles(directory, "--pictures: " + directory.string());
}

// Directories made for this run, removed again when the run is refused before
// its session starts. Another run may have started to use one meanwhile (two
// runs that both found it missing), so only the drive this run holds locked
// goes with what is in it; any other goes only while it is empty.
class MadeDirectories {
 public:
  void Make(const std::filesystem::path& directory, const char* option) {
    std::error_code error;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = std::filesystem::absolute(directory, error).lexically_normal();
         !p.empty() && !std::filesystem::exists(p, error) && p.has_relative_path();
         p = p.parent_path()) {
      missing.push_back(p);
    }
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error)) {
      throw InputError(std::string(option) + ": " + directory.string() +
                       ": cannot create directory" + (error ? ": " + error.message() : ""));
    }
    // The outermost first, so that Undo removes the whole of what was made.
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }
  // Innermost first, so that a directory emptied here is removed in turn.
  void Undo(const std::filesystem::path* locked_drive) noexcept {
    std::error_code error;
    const std::filesystem::path locked =
        locked_drive != nullptr ? std::filesystem::absolute(*locked_drive, error).lexically_normal()
                                : std::filesystem::path();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (!locked.empty() && *it == locked) {
        std::filesystem::remove_all(*it, error);
      } else {
        std::filesystem::remove(*it, error);
      }
    }
    made_.clear();
  }

 private:
  std::vector<std::filesystem::path> made_;
};

struct Transcript {
  std::string name;
  int fd;
  bool owned;
};

class TranscriptFiles {
 public:
  TranscriptFiles(const std::vector<std::string>& paths, int stdin_fd) {
    if (paths.empty()) AddStandardInput(stdin_fd);
    for (const std::string& path : paths) {
      if (path == kStandardStream) {
        AddStandardInput(stdin_fd);
        continue;
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
      files_.push_back({path, fd, true});
      struct stat info;
      if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        throw InputError(path + ": is a directory");
      }
    }
  }
  ~TranscriptFiles() {
    for (const Transcript& file : files_) {
      if (file.owned) ::close(file.fd);
    }
  }
  TranscriptFiles(const TranscriptFiles&) = delete;
  TranscriptFiles& operator=(const TranscriptFiles&) = delete;
  const std::vector<Transcript>& files() const { return files_; }

 private:
  void AddStandardInput(int fd) {
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      throw InputError("standard input: is a directory");
    }
    files_.push_back({"standard input", fd, false});
  }

  std::vector<Transcript> files_;
};

// Hook reports come from the hook runner's thread; the receive's own thread
// hands them to the reporter, which serves one thread. The pipe wakes the
// receive's wait for input, so a report never waits for the next line.
class HookReports {
 public:
  HookReports() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~HookReports() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  HookReports(const HookReports&) = delete;
  HookReports& operator=(const HookReports&) = delete;

  HookRunner::ReportSink Sink() {
    return [this](HookReport level, const std::vector<std::string>& lines) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back({level, lines});
      }
      waiting_.store(true, std::memory_order_release);
      const char byte = 0;
      // A full pipe already wakes the wait; the report is queued either way.
      if (fds_[1] >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fds_[1], &byte, 1);
      }
    };
  }
  // Becomes readable when a report waits; -1 without one.
  int fd() const { return fds_[0]; }

  // Called after every line: without a report waiting it costs no system call
  // and no allocation. `woken`: the pipe showed readable, and is emptied even
  // when the report it announced was delivered already.
  void Deliver(Reporter& reporter, bool woken = false) {
    if (woken) {
      char drain[64];
      while (fds_[0] >= 0 && ::read(fds_[0], drain, sizeof drain) > 0) {
      }
    }
    if (!waiting_.exchange(false, std::memory_order_acquire)) return;
    std::vector<std::pair<HookReport, std::vector<std::string>>> reports;
    {
      std::lock_guard lock(mutex_);
      reports.swap(queue_);
    }
    for (const auto& [level, lines] : reports) {
      for (const std::string& line : lines) {
        if (level == HookReport::kWarning) {
          reporter.Warning(line);
        } else {
          reporter.Event(EventKind::kOther, line);
        }
      }
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::pair<HookReport, std::vector<std::string>>> queue_;
  // Set after a report is queued, so that a Deliver that sees it also sees the report.
  std::atomic<bool> waiting_{false};
};

enum class InputEnd { kEndOfFile, kHangUp, kStopped, kLinkLost, kReadFailed };

// The whole of one receive: the session and everything around it that the
// sinks reach. Nothing here throws through a call into the plug-in: a failing
// sink records its failure and the input then ends as at a hang-up.
class ReceiveRun {
 public:
  ReceiveRun(const ReceiveCommand& command, Reporter& reporter, ReceiveSession& session,
             int stdout_fd)
      : command_(command),
        reporter_(reporter),
        session_(session),
        stdout_fd_(stdout_fd),
        store_(command.pictures ? std::make_unique<PictureStore>(*command.pictures, kSoftware)
                                : nullptr),
        hooks_(command.hooks.empty()
                   ? nullptr
                   : std::make_unique<HookRunner>(command.hooks, command.hook_timeout,
                                                  hook_reports_.Sink(), command.max_hooks)),
        keeper_(session, reporter, store_.get(), hooks_.get(),
                {command.stations, command.picture_time, " (--fresh removes them)"}) {}

  // Waits for the hooks still running (each up to its limit) and reports them.
  void FinishHooks() {
    if (hooks_) hooks_->WaitAll();
    hook_reports_.Deliver(reporter_);
  }
  ~ReceiveRun() {
    // The session outlives the run: its machine must not call back into it.
    if (machine_trace_) session_.OnMachineEvent(nullptr);
  }
  ReceiveRun(const ReceiveRun&) = delete;
  ReceiveRun& operator=(const ReceiveRun&) = delete;

  void OpenTrace() {
    if (!command_.trace) return;
    trace_ = std::make_unique<AtomicOutputFile>(*command_.trace);
    TraceWrite(StartupTraceLine(session_.startup()));
    if (command_.trace_machine) {
      machine_trace_.emplace([this](std::string_view lines) { TraceWriteText(lines); });
      session_.OnMachineEvent([this](const pc::Machine& machine, const pc::TraceEvent& event) {
        machine_trace_->OnEvent(machine, event);
      });
    }
  }

  void Attach() {
    session_.OnSend([this](std::span<const uint8_t> text) { Send(text); });
    if (trace_) {
      session_.OnCall([this](const CallRecord& call) {
        // The machine's lines of the call come before the call's own.
        if (machine_trace_) machine_trace_->Flush();
        TraceWrite(CallTraceLine(call));
      });
    }
  }

  void StartTransfer(const ReceiveControl& control) {
    after_call_ = control.after_call;
    before_send_ = control.before_send;
    session_.StartTransfer();
    keeper_.TransferStarted();
    AfterCall();
  }

  InputEnd Receive(const Transcript& transcript, const ReceiveControl& control) {
    uint64_t overlong = 0;
    uint64_t first_overlong = 0;
    LineSplitter splitter([&](const LinePiece& piece) {
      // Once the link is lost, what else came with the same read is not received.
      if (LinkLost()) return;
      if (piece.piece == 0 && piece.continued) {
        if (overlong++ == 0) first_overlong = piece.line_number;
      }
      session_.DeliverLine(piece.bytes);
      keeper_.LineDelivered();
      AfterCall();
    });
    const InputEnd end = Read(splitter, transcript, control);
    splitter.Finish();
    lines_ += splitter.lines();
    if (overlong > 0) {
      reporter_.Warning(transcript.name + ": " + Counted(overlong, "line") + " longer than " +
                        std::to_string(kLinePieceMax) + " bytes (the first: line " +
                        std::to_string(first_overlong) + ") went to QUARN in pieces of at most " +
                        std::to_string(kLinePieceMax));
    }
    LinkEnded(transcript, end, control.stop_reason ? control.stop_reason() : "");
    return end;
  }

  // The end-of-session outputs, each on its own; false when any failed.
  bool WriteOutputs() {
    bool written = true;
    const auto attempt = [&](const char* option, const std::function<void()>& write) {
      try {
        write();
      } catch (const std::exception& e) {
        reporter_.Error(std::string(option) + ": " + e.what());
        written = false;
      }
    };
    if (command_.screen) {
      attempt("--screen",
              [&] { WriteFileAtomically(*command_.screen, EncodeRgbPng(session_.Screen())); });
    }
    if (command_.vram) {
      attempt("--vram", [&] { WriteFileAtomically(*command_.vram, session_.Planes()); });
    }
    if (trace_) {
      attempt("--trace", [&] { trace_->Commit(); });
    } else if (!trace_failure_.empty()) {
      reporter_.Error("--trace: " + trace_failure_ + "; the trace is not written");
      written = false;
    }
    return written;
  }

  // Failures while receiving; false when any.
  bool ReportFailures() {
    bool clean = true;
    if (!send_failure_.empty()) {
      reporter_.Error(send_failure_);
      clean = false;
    }
    if (!session_.sink_failure().empty() && send_failure_.empty()) {
      reporter_.Error(session_.sink_failure());
      clean = false;
    }
    if (!read_failure_.empty()) {
      reporter_.Error(read_failure_);
      clean = false;
    }
    if (keeper_.unsaved() > 0) {
      reporter_.Error(Counted(keeper_.unsaved(), "picture") + " could not be saved in " +
                      command_.pictures->string());
      clean = false;
    }
    return clean;
  }

  void Summarise() { reporter_.Summary(keeper_.Summary(lines_)); }

 private:
  InputEnd Read(LineSplitter& splitter, const Transcript& transcript,
                const ReceiveControl& control) {
    uint8_t buffer[kReadChunkBytes];
    for (;;) {
      if (control.stopped()) return InputEnd::kStopped;
      if (LinkLost()) return InputEnd::kLinkLost;
      // poll skips a negative descriptor.
      pollfd fds[3] = {{transcript.fd, POLLIN, 0},
                       {control.wake_fd, POLLIN, 0},
                       {hook_reports_.fd(), POLLIN, 0}};
      const nfds_t count_fds = 3;
      const int timeout = control.idle_timeout_ms ? control.idle_timeout_ms() : -1;
      const int ready = ::poll(fds, count_fds, timeout);
      if (ready < 0 && errno != EINTR) {
        read_failure_ = transcript.name + ": cannot wait for input: " + std::strerror(errno);
        return InputEnd::kReadFailed;
      }
      if (control.stopped()) return InputEnd::kStopped;
      if (ready == 0 && control.on_idle) Guarded(control.on_idle);
      if (fds[2].revents != 0) hook_reports_.Deliver(reporter_, true);
      if (fds[0].revents == 0) continue;
      const ssize_t count = ::read(transcript.fd, buffer, sizeof buffer);
      if (count == 0) return InputEnd::kEndOfFile;
      if (count < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // A serial or pseudo-terminal link reports its hang-up as EIO.
        if (errno == EIO) return InputEnd::kHangUp;
        read_failure_ = transcript.name + ": cannot read: " + std::strerror(errno);
        return InputEnd::kReadFailed;
      }
      splitter.Feed({buffer, static_cast<size_t>(count)});
    }
  }

  // A watcher's hook that throws is warned of, and the session goes on.
  void Guarded(const std::function<void()>& hook) {
    try {
      hook();
    } catch (const std::exception& e) {
      reporter_.Warning(std::string("the session's watcher failed: ") + e.what());
    }
  }

 public:
  void InputEnded(const ReceiveControl& control) {
    if (control.input_ended) Guarded(control.input_ended);
  }

 private:
  void AfterCall() {
    hook_reports_.Deliver(reporter_);
    if (!after_call_) return;
    try {
      after_call_(session_);
    } catch (const std::exception& e) {
      after_call_ = nullptr;
      reporter_.Warning(std::string("the session's watcher failed and is left out: ") + e.what());
    }
  }

  std::string SpoolShown() const {
    const std::optional<std::filesystem::path> spool = session_.SpoolFile();
    return spool ? spool->string() : "of QUARN";
  }

  bool LinkLost() const { return !send_failure_.empty() || !session_.sink_failure().empty(); }

  void Send(std::span<const uint8_t> text) {
    if (!send_failure_.empty()) return;
    if (before_send_) before_send_();
    if (const int error = WriteAll(stdout_fd_, text); error != 0) {
      send_failure_ = std::string("standard output: cannot write: ") + std::strerror(error) +
                      "; the link is taken as closed";
    }
  }

  void TraceWrite(const std::string& line) { TraceWriteText(line + "\n"); }

  void TraceWriteText(std::string_view text) {
    if (!trace_) return;
    try {
      trace_->Write(text);
    } catch (const std::exception& e) {
      trace_failure_ = e.what();
      trace_->Discard();
      trace_.reset();
      reporter_.Warning("--trace: " + trace_failure_ + "; the session goes on without a trace");
    }
  }

  void LinkEnded(const Transcript& transcript, InputEnd end, const std::string& stop_reason) {
    keeper_.LinkEnded(end == InputEnd::kStopped ? PictureKeeper::End::kInterrupted
                                                : PictureKeeper::End::kLinkEnded);
    std::string why;
    switch (end) {
      case InputEnd::kEndOfFile:
        why = "end of input";
        break;
      case InputEnd::kHangUp:
        why = "hung up";
        break;
      case InputEnd::kStopped:
        why = stop_reason.empty() ? "interrupted" : "interrupted by " + stop_reason;
        break;
      case InputEnd::kLinkLost:
        why = "standard output failed";
        break;
      case InputEnd::kReadFailed:
        why = "read failed";
        break;
    }
    reporter_.Event(EventKind::kLinkClosed, "link closed: " + transcript.name + " (" + why + ")");
  }

  const ReceiveCommand& command_;
  Reporter& reporter_;
  ReceiveSession& session_;
  int stdout_fd_;
  HookReports hook_reports_;
  std::unique_ptr<PictureStore> store_;
  std::unique_ptr<HookRunner> hooks_;  // after hook_reports_: it reports there until it ends
  PictureKeeper keeper_;               // after the store and the hooks it uses
  std::function<void(const ReceiveSession&)> after_call_;
  std::function<void()> before_send_;
  std::unique_ptr<AtomicOutputFile> trace_;
  std::optional<MachineTrace> machine_trace_;
  std::string trace_failure_;
  std::string send_failure_;
  std::string read_failure_;
  uint64_t lines_ = 0;
};

void RemoveSpoolFile(const ReceiveSession& session, Reporter& reporter) {
  const std::optional<std::filesystem::path> spool = session.ExpectedSpoolFile();
  if (!spool) return;
  struct stat info;
  if (::lstat(spool->c_str(), &info) != 0) return;
  if (!S_ISREG(info.st_mode)) {
    reporter.Warning("--fresh: " + spool->string() +
                     " is not a regular file; it is left where it is");
    return;
  }
  if (::unlink(spool->c_str()) != 0) {
    throw InputError("--fresh: " + spool->string() + ": cannot remove: " + std::strerror(errno));
  }
  reporter.Event(EventKind::kOther, "--fresh: removed the spool file " + spool->string() + " (" +
                                        Counted(static_cast<uint64_t>(info.st_size), "byte") + ")");
}

}  // namespace

std::filesystem::path DefaultDrive(Reporter& reporter) {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] != '\0') {
    if (state[0] == '/') return std::filesystem::path(state) / "quarn" / "drive";
    reporter.Warning(std::string("XDG_STATE_HOME (") + state +
                     ") is not an absolute path; it is ignored");
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    throw InputError("--drive: no directory given, and neither XDG_STATE_HOME nor HOME is set");
  }
  if (home[0] != '/') {
    throw InputError(std::string("--drive: no directory given, and HOME (") + home +
                     ") is not an absolute path");
  }
  return std::filesystem::path(home) / ".local" / "state" / "quarn" / "drive";
}

size_t PeerNameLimit(const qj::StationFields& stations) {
  if (stations.peer_name == stations.peer_station) return SIZE_MAX;
  const size_t fixed =
      stations.peer_station.size() + stations.own_station.size() + kAcknowledgementFixedCharacters;
  return fixed >= kAcknowledgementMax ? 0 : kAcknowledgementMax - fixed;
}

namespace {

// Everything that can be refused before a file is touched.
void CheckReceiveCommand(const ReceiveCommand& command) {
  CheckStation(command.stations.own_station, qj::kStationIdMax, "--own", "station identifier");
  CheckStation(command.stations.peer_station, qj::kStationIdMax, "--peer", "station identifier");
  CheckStation(command.stations.peer_name, qj::kPeerNameMax, "--peer-name", "name");
  if (command.scan_lines != 480 && command.scan_lines != 350) {
    throw InputError("--scan-lines: " + std::to_string(command.scan_lines) +
                     " is neither 480 nor 350");
  }
  CheckProgramPath(command.program_path);
  if (command.drive && command.drive->empty())
    throw InputError("--drive: empty value; give a directory");
  if (command.pictures && command.pictures->empty()) {
    throw InputError("--pictures: empty value; give a directory");
  }
  if (command.screen) CheckOutputTarget(*command.screen, "--screen");
  if (command.vram) CheckOutputTarget(*command.vram, "--vram", kPlanesBytes);
  if (command.trace) CheckOutputTarget(*command.trace, "--trace");
}

ReceiveOptions SessionOptions(const ReceiveCommand& command, Reporter& reporter) {
  ReceiveOptions options;
  options.drive = command.drive ? *command.drive : DefaultDrive(reporter);
  options.program_path = command.program_path;
  options.scan_lines = command.scan_lines;
  options.stations = command.stations;
  options.max_rows = command.max_rows;
  CheckDirectoryCanBeMade(options.drive, "--drive");
  if (command.pictures) CheckPicturesDirectory(*command.pictures);
  std::error_code error;
  if (std::filesystem::is_directory(options.drive, error)) {
    CheckProgramDirectories(options.drive, command.program_path);
  }
  return options;
}

struct HeldDrive {
  std::unique_ptr<DriveLock> lock;
  std::unique_ptr<ReceiveSession> made;  // unless the session is a kept one
  ReceiveSession* session = nullptr;
};

// The drive made, locked and its session started; no session when the wait
// for the lock was stopped. Directories it made are taken back on a refusal.
HeldDrive HoldDrive(const ReceiveCommand& command, const ReceiveOptions& options,
                    Reporter& reporter, const ReceiveControl& control) {
  MadeDirectories made;
  HeldDrive held;
  try {
    made.Make(options.drive, "--drive");
    if (command.pictures) made.Make(*command.pictures, "--pictures");
    held.lock =
        DriveLock::Take(options.drive, command.wait, reporter, control.stopped, control.wake_fd);
    if (!held.lock) {
      made.Undo(nullptr);
      return held;
    }
    if (control.sessions) {
      held.session = &control.sessions->Take(options);
    } else {
      held.made = std::make_unique<ReceiveSession>(options);
      held.session = held.made.get();
    }
    if (command.fresh) RemoveSpoolFile(*held.session, reporter);
  } catch (const InputError&) {
    // Still locked while its drive goes, so that no other run takes it meanwhile.
    made.Undo(held.lock ? &options.drive : nullptr);
    held.lock.reset();
    throw;
  }
  return held;
}

void WarnOfSettings(const ReceiveCommand& command, Reporter& reporter) {
  if (command.stations.peer_name.size() > PeerNameLimit(command.stations)) {
    reporter.Warning("--peer-name: a name of " + std::to_string(command.stations.peer_name.size()) +
                     " characters makes the acknowledgement longer than " +
                     std::to_string(kAcknowledgementMax) +
                     " characters; QUARN cuts it there, so it loses its CR LF (with these "
                     "station identifiers a name of at most " +
                     std::to_string(PeerNameLimit(command.stations)) + " characters keeps it)");
  }
  for (const std::string& warning : command.settings_warnings) reporter.Warning(warning);
  if (!command.own_given) {
    reporter.Warning(
        "no own call sign given (--own, or own in the configuration): the "
        "acknowledgement will say \"" +
        command.stations.own_station + "\"");
  }
}

}  // namespace

int RunReceive(const ReceiveCommand& command, int stdin_fd, int stdout_fd, Reporter& reporter,
               const ReceiveControl& control) {
  CheckReceiveCommand(command);
  TranscriptFiles transcripts(command.transcripts, stdin_fd);
  const ReceiveOptions options = SessionOptions(command, reporter);
  const HeldDrive held = HoldDrive(command, options, reporter, control);
  if (!held.session) return kExitSuccess;
  WarnOfSettings(command, reporter);

  ReceiveRun run(command, reporter, *held.session, stdout_fd);
  run.OpenTrace();
  run.Attach();
  if (control.attach) control.attach(*held.session);

  for (const Transcript& transcript : transcripts.files()) {
    if (control.stopped()) break;
    run.StartTransfer(control);
    const InputEnd end = run.Receive(transcript, control);
    if (end != InputEnd::kEndOfFile) break;
  }

  run.InputEnded(control);
  run.FinishHooks();
  const bool received = run.ReportFailures();
  const bool written = run.WriteOutputs();
  run.Summarise();
  return received && written ? kExitSuccess : kExitFailure;
}

}  // namespace quarn_app
