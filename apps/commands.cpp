/*
 * Feeds transcripts, one after another, into a single ReceiveSession and writes out what the
 * session produces. RunReceive checks the options first, opens the transcripts, makes the
 * directories and hooks its callbacks to the session; ReceiveStream then reads each descriptor and
 * passes the lines on. While lines are delivered, the callbacks write text to standard output,
 * save pictures and add trace lines. The screen, the planes and the trace get their final names
 * only after the last transcript. Bad options are thrown as InputError and failed reads or writes
 * as Failure, so the return value is the success code alone.
 */
#include "apps/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "apps/errors.h"
#include "apps/output_file.h"
#include "apps/png_io.h"
#include "apps/trace.h"
#include "apps/transcript.h"

namespace quarn_app {

namespace {

constexpr size_t kReadChunkBytes = 4096;
constexpr size_t kProgramPathMax = 255;

// Adds a plain "s" for every count but 1: "1 row", "0 rows", "2 rows".
std::string Counted(uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// write() may take only part of the bytes, so the loop goes on with the rest; a write interrupted
// by a signal is tried again.
void WriteAll(int fd, std::span<const uint8_t> bytes, const char* name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string(name) + ": cannot write: " + std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
}

// The limit is inclusive and counts bytes: a value of exactly `max` bytes passes.
void CheckStation(const std::string& value, size_t max, const char* option, const char* what) {
  if (value.size() > max) {
    throw InputError(std::string(option) + ": " + what + " \"" + value + "\" has " +
                     std::to_string(value.size()) + " characters; at most " + std::to_string(max) +
                     " fit");
  }
}

// An output file's directory must exist before any work is done for it.
void CheckOutputPath(const std::optional<std::filesystem::path>& path, const char* option) {
  if (!path) return;
  std::filesystem::path directory = path->parent_path();
  // A bare file name such as "a.png" has an empty parent path, which stands for the current
  // directory.
  if (directory.empty()) directory = ".";
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    throw InputError(std::string(option) + ": " + path->string() + ": directory " +
                     directory.string() + " does not exist");
  }
  // The finished file is renamed onto this path at the very end, and a rename cannot replace a
  // directory with a file; refusing here saves the whole run.
  if (std::filesystem::is_directory(*path, error)) {
    throw InputError(std::string(option) + ": " + path->string() + " is a directory");
  }
}

// Checked for every directory before any is made, so that a refusal leaves
// nothing behind: a directory can be made when the nearest part of its path
// that exists is a directory.
void CheckDirectoryCanBeMade(const std::filesystem::path& directory, const char* option) {
  std::error_code error;
  std::filesystem::path existing = std::filesystem::absolute(directory, error).lexically_normal();
  // Climbs to the nearest existing ancestor: for /a/b/c where only /a exists, it tries c, then b,
  // and stops at /a. The root has no relative part, which ends the loop there at the latest.
  while (!std::filesystem::exists(existing, error) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  if (!std::filesystem::is_directory(existing, error)) {
    throw InputError(std::string(option) + ": " + directory.string() +
                     ": cannot create directory: " + existing.string() + " is not a directory");
  }
}

// create_directories returns false for a directory that already exists, so success is judged by
// the error code and by what is at the path afterwards.
void MakeDirectory(const std::filesystem::path& directory, const char* option) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error || !std::filesystem::is_directory(directory, error)) {
    throw InputError(std::string(option) + ": " + directory.string() + ": cannot create directory" +
                     (error ? ": " + error.message() : ""));
  }
}

struct Transcript {
  std::string name;
  int fd;
  // Set for descriptors opened here, which are closed here; standard input stays open for the
  // caller.
  bool owned;
};

// Opens all the transcripts up front, in the order given, so that a wrong name is refused before
// any line has been delivered. Copying is disabled because two copies would close the same
// descriptors twice.
class TranscriptFiles {
 public:
  TranscriptFiles(const std::vector<std::string>& paths, int stdin_fd) {
    if (paths.empty()) files_.push_back({"standard input", stdin_fd, false});
    for (const std::string& path : paths) {
      if (path == kStandardStream) {
        files_.push_back({"standard input", stdin_fd, false});
        continue;
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
      files_.push_back({path, fd, true});
      struct stat info;
      // Opening a directory read-only succeeds and only reading it fails, so it has to be ruled
      // out here.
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
  std::vector<Transcript> files_;
};

// Replaces each byte other than ASCII letters, digits, "-" and "_", so "AB/1" becomes "AB_1" and
// no station can name a path outside the directory. Different stations may end up with the same
// stem; the running number keeps their files apart.
std::string SafeFileStem(const std::string& station) {
  std::string stem;
  for (const char c : station) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    stem += plain ? c : '_';
  }
  return stem.empty() ? "picture" : stem;
}

// One PNG per finished picture, named after the peer and a running number that
// skips names already taken.
class PictureSaver {
 public:
  PictureSaver(std::filesystem::path directory, std::ostream& err)
      : directory_(std::move(directory)), err_(err) {}

  void Save(const FinishedPicture& picture) {
    if (picture.rows == 0) {
      err_ << "quarn: picture " << picture.number << " has no rows; nothing saved\n";
      return;
    }
    const std::string stem = SafeFileStem(picture.peer_station);
    // The path given here only places and names the temporary file; "stem.png" itself is never
    // created. CommitIfAbsent picks the real name, which path() then reports.
    AtomicOutputFile file(directory_ / (stem + ".png"));
    file.Write(EncodeRgbPng(picture.image));
    while (!file.CommitIfAbsent(directory_ / Name(stem, next_number_))) ++next_number_;
    // The loop stops at the number just used, so the next picture starts its search one further.
    ++next_number_;
    err_ << "quarn: picture " << picture.number << " (" << picture.width << " x " << picture.rows
         << ") saved to " << file.path().string() << "\n";
  }

 private:
  // Pads to four digits but never cuts: 7 gives "-0007" and 12345 gives "-12345".
  static std::string Name(const std::string& stem, unsigned number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", number);
    return stem + "-" + digits + ".png";
  }

  std::filesystem::path directory_;
  std::ostream& err_;
  // Shared by all peers. If AB-0001.png and AB-0002.png exist, the first picture from AB becomes
  // AB-0003.png, and one from CD after it starts at CD-0004.png.
  unsigned next_number_ = 1;
};

}  // namespace

std::filesystem::path DefaultDrive() {
  // A relative XDG_STATE_HOME is passed over in favour of HOME, which only has to be non-empty.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "quarn" / "drive";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "quarn" / "drive";
  }
  throw InputError("--drive: no directory given, and neither XDG_STATE_HOME nor HOME is set");
}

void ReceiveStream(ReceiveSession& session, int fd, const std::string& name, std::ostream& err,
                   const std::function<bool()>& stopped) {
  // An overlong line arrives in several pieces, each delivered by itself; the warning is tied to
  // the first piece so that it appears once per line.
  LineSplitter splitter([&](const LinePiece& piece) {
    if (piece.piece == 0 && piece.continued) {
      err << "quarn: " << name << ":" << piece.line_number << ": line longer than " << kLinePieceMax
          << " bytes; delivered in pieces of at most " << kLinePieceMax << "\n";
    }
    session.DeliverLine(piece.bytes);
  });
  uint8_t buffer[kReadChunkBytes];
  for (;;) {
    // read() returns what is there without waiting for a full buffer, so short lines from a live
    // link are not held back.
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) {
        if (stopped()) break;
        continue;
      }
      // A serial or pseudo-terminal link reports its hang-up as EIO.
      if (errno == EIO) break;
      throw Failure(name + ": cannot read: " + std::strerror(errno));
    }
    splitter.Feed({buffer, static_cast<size_t>(count)});
    // Also asked after a successful read, since a stream that keeps delivering may never have a
    // read interrupted.
    if (stopped()) break;
  }
  splitter.Finish();
}

// The order matters: everything that can be refused by looking is checked before directories are
// made, and the callbacks are set before the first line is delivered. Being stopped is not an
// error: the outputs are still written and the success code returned.
int RunReceive(const ReceiveCommand& command, int stdin_fd, int stdout_fd, std::ostream& err,
               const std::function<bool()>& stopped) {
  CheckStation(command.stations.own_station, qj::kStationIdMax, "--own", "station identifier");
  CheckStation(command.stations.peer_station, qj::kStationIdMax, "--peer", "station identifier");
  CheckStation(command.stations.peer_name, qj::kPeerNameMax, "--peer-name", "name");
  if (command.scan_lines != 480 && command.scan_lines != 350) {
    throw InputError("--scan-lines: " + std::to_string(command.scan_lines) +
                     " is neither 480 nor 350");
  }
  // QUARN takes at most 255 characters of its program path.
  if (command.program_path.size() < 3 || command.program_path.size() > kProgramPathMax ||
      (command.program_path[0] | 0x20) != 'c' || command.program_path[1] != ':') {
    throw InputError("--program: " + command.program_path + " is not a file name on drive C:");
  }
  CheckOutputPath(command.screen, "--screen");
  CheckOutputPath(command.vram, "--vram");
  CheckOutputPath(command.trace, "--trace");
  // Opened before any directory is made, so a transcript that cannot be opened leaves no new drive
  // behind.
  TranscriptFiles transcripts(command.transcripts, stdin_fd);

  ReceiveOptions options;
  options.drive = command.drive ? *command.drive : DefaultDrive();
  options.program_path = command.program_path;
  options.scan_lines = command.scan_lines;
  options.stations = command.stations;
  CheckDirectoryCanBeMade(options.drive, "--drive");
  if (command.pictures) CheckDirectoryCanBeMade(*command.pictures, "--pictures");
  MakeDirectory(options.drive, "--drive");
  std::unique_ptr<PictureSaver> saver;
  if (command.pictures) {
    MakeDirectory(*command.pictures, "--pictures");
    saver = std::make_unique<PictureSaver>(*command.pictures, err);
  }

  ReceiveSession session(options);
  std::unique_ptr<AtomicOutputFile> trace;
  if (command.trace) {
    trace = std::make_unique<AtomicOutputFile>(*command.trace);
    // Written before the call callback is set, which makes it the first line of the trace.
    trace->Write(StartupTraceLine(session.startup()) + "\n");
    session.OnCall([&](const CallRecord& call) { trace->Write(CallTraceLine(call) + "\n"); });
  }
  // Goes straight to the descriptor without a stream buffer, so the text is out before the
  // callback returns.
  session.OnSend(
      [&](std::span<const uint8_t> text) { WriteAll(stdout_fd, text, "standard output"); });
  if (saver) session.OnPicture([&](const FinishedPicture& picture) { saver->Save(picture); });

  for (const Transcript& transcript : transcripts.files()) {
    if (stopped()) break;
    // The session carries on from one transcript to the next; only a new transfer is started for
    // each.
    session.StartTransfer();
    ReceiveStream(session, transcript.fd, transcript.name, err, stopped);
  }

  if (command.screen) WriteFileAtomically(*command.screen, EncodeRgbPng(session.Screen()));
  if (command.vram) WriteFileAtomically(*command.vram, session.Planes());
  // Until this point the trace exists only under its temporary name; an exception before it leaves
  // an earlier trace file as it was.
  if (trace) trace->Commit();
  err << "quarn: " << Counted(session.lines(), "line") << ", "
      << Counted(session.pictures(), "picture") << ", " << Counted(session.rows(), "row") << "\n";
  return kExitSuccess;
}

}  // namespace quarn_app
