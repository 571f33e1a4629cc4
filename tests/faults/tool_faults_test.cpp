// SPDX-License-Identifier: GPL-3.0-or-later
// The quarn executable when its surroundings fail: outputs that cannot be made or
// written, a drive that cannot be made, a transcript that fails to read after
// another has been received. Each failure ends the tool with its exit code (2 for
// an option or file that is wrong from the start, 1 for a failure while working)
// and a message naming the path; an output appears whole or not at all, and no
// temporary file stays behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/temp_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr auto kPatience = std::chrono::seconds(30);

// No file can be made in it, not even by root.
const fs::path kNoFilesHere = "/proc";
// A file whose every read fails (EINVAL): it can be written to, never read.
const fs::path kUnreadable = "/proc/self/clear_refs";

// The executable beside this test program in the build tree, unless QUARN_TOOL names one.
fs::path ToolPath() {
  if (const char* tool = std::getenv("QUARN_TOOL"); tool != nullptr && tool[0] != '\0') {
    return tool;
  }
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "apps" / "quarn";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A PNG that ends with its IEND chunk, as a complete one does.
bool IsCompletePng(const std::string& bytes) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  static const std::string kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return bytes.size() > kSignature.size() + kEnd.size() && bytes.starts_with(kSignature) &&
         bytes.ends_with(kEnd);
}

// A row line of 16 printable characters, different for every seed.
std::string RowLine(int seed) {
  std::string line(16, ' ');
  for (size_t j = 0; j < line.size(); ++j) {
    line[j] = static_cast<char>(0x21 + (seed * 29 + static_cast<int>(j) * 7) % 90);
  }
  return line + "\r\n";
}

std::string Picture(int seed) {
  return "sop1\r\n" + RowLine(seed) + RowLine(seed + 1) + RowLine(seed + 2) + "eop\r\n";
}

struct ToolExit {
  int code = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

// The tool as a running process: standard input written piece by piece, its
// outputs collected as they come, so that a test can change the tool's
// surroundings at a known point of its work.
// Where the tool's standard output goes.
enum class Output {
  kPipe,        // to the test
  kDevFull,     // every write fails with ENOSPC
  kClosed,      // no descriptor 1 at all
  kBrokenPipe,  // a pipe whose reader has gone: EPIPE
};

struct LiveToolSetUp {
  // A file size limit makes writes beyond it fail (EFBIG); SIGXFSZ is blocked in
  // the tool so that the failure reaches it as an error, as a full disk would.
  std::optional<rlim_t> file_size_limit;
  Output output = Output::kPipe;
  bool nonblocking_input = false;
  bool program_in_args = false;  // args[0] is the program to run, not quarn's first argument
  bool nonblocking_output = false;
};

class LiveTool {
 public:
  LiveTool(const std::vector<std::string>& args, const fs::path& directory,
           std::optional<rlim_t> file_size_limit = std::nullopt)
      : LiveTool(args, directory, LiveToolSetUp{file_size_limit}) {}

  LiveTool(const std::vector<std::string>& args, const fs::path& directory,
           const LiveToolSetUp& set_up) {
    const std::optional<rlim_t> file_size_limit = set_up.file_size_limit;
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (set_up.nonblocking_input) fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK);
    if (set_up.nonblocking_output) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    switch (set_up.output) {
      case Output::kPipe:
      case Output::kBrokenPipe:
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        break;
      case Output::kDevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Output::kClosed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGXFSZ);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_strings;
    if (!set_up.program_in_args) argv_strings.push_back(ToolPath().string());
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The user's configuration and pictures stay out; the pictures' time is fixed.
    const std::map<std::string, std::string> own = {
        {"XDG_CONFIG_HOME", (directory / "xdg-config").string()},
        {"XDG_DATA_HOME", (directory / "xdg-data").string()},
        {"SOURCE_DATE_EPOCH", "1797761700"}};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (!own.contains(variable.substr(0, variable.find('=')))) environment.push_back(variable);
    }
    for (const auto& [name, value] : own) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (set_up.output == Output::kBrokenPipe) {
      close(out_);
      out_ = -1;
    }
    if (spawned != 0) throw std::runtime_error("cannot start " + argv_strings[0]);
    // The tool writes no output before it has read its input, so the limit is in
    // place in time.
    if (file_size_limit) {
      const rlimit limit{*file_size_limit, *file_size_limit};
      if (prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) != 0) {
        throw std::runtime_error("prlimit failed");
      }
    }
  }

  ~LiveTool() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  LiveTool(const LiveTool&) = delete;
  LiveTool& operator=(const LiveTool&) = delete;

  void Send(const std::string& bytes) {
    size_t written = 0;
    while (in_ >= 0 && written < bytes.size()) {
      const ssize_t count = write(in_, bytes.data() + written, bytes.size() - written);
      if (count <= 0) break;  // the tool has stopped reading
      written += static_cast<size_t>(count);
    }
  }

  // Wait until standard output or standard error holds `text`; false if the tool
  // ends first.
  bool AwaitOutput(const std::string& text) { return Await(exit_.out, text); }
  bool AwaitError(const std::string& text) { return Await(exit_.err, text); }

  pid_t pid() const { return pid_; }
  void Signal(int signal_number) const { kill(pid_, signal_number); }
  // Whether the tool is still running after `wait`.
  bool Running(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != 0) {
        ended_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return true;
  }

  // Ends standard input and waits for the tool to end.
  ToolExit Finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Pump(deadline)) {
    }
    if (out_ >= 0 || err_ >= 0) kill(pid_, SIGKILL);
    int status = ended_.value_or(0);
    while (!ended_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    if (WIFEXITED(status)) exit_.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
    return exit_;
  }

 private:
  bool Await(const std::string& stream, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (stream.find(text) == std::string::npos) {
      if (!Pump(deadline)) return false;
    }
    return true;
  }

  // Collects what the tool wrote; false once both outputs have ended or time is up.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    auto drain = [](pollfd& fd, int& owned, std::string& into) {
      if (owned < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buffer[65536];
      const ssize_t count = read(owned, buffer, sizeof buffer);
      if (count > 0) {
        into.append(buffer, static_cast<size_t>(count));
      } else {
        close(owned);
        owned = -1;
      }
    };
    drain(fds[0], out_, exit_.out);
    drain(fds[1], err_, exit_.err);
    return true;
  }

  pid_t pid_ = 0;
  std::optional<int> ended_;  // the wait status, once reaped
  int in_ = -1, out_ = -1, err_ = -1;
  ToolExit exit_;
};

ToolExit RunTool(const std::vector<std::string>& args, const fs::path& directory,
                 const std::string& input = "", bool through_shell = false) {
  LiveTool tool(args, directory, LiveToolSetUp{std::nullopt, Output::kPipe, false, through_shell});
  tool.Send(input);
  return tool.Finish();
}

const std::string kAcknowledgement = "PEER de QJ Uw picture is getoond OM\r\n";

class ToolFaultTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return work_.path() / name; }

  // The drive lies in the work directory unless the options name one.
  std::vector<std::string> Receive(std::vector<std::string> args) const {
    if (std::find(args.begin(), args.end(), "--drive") == args.end()) {
      args.insert(args.begin(), {"--drive", Path("drive").string()});
    }
    args.insert(args.begin(), "receive");
    return args;
  }

  // The tool's temporary outputs are hidden files beside their targets.
  static std::set<std::string> HiddenFiles(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) names.insert(name);
    }
    return names;
  }

  std::set<fs::path> Entries() const {
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
      entries.insert(entry.path());
    }
    return entries;
  }

  testing_support::TempDirectory work_;
};

// ---------------------------------------------------------------------------
// Outputs and the drive that are wrong from the start: refused before any work.

struct RefusalCase {
  const char* name;
  // Builds the surroundings in the work directory; returns the options and the
  // path the message must name.
  std::function<std::pair<std::vector<std::string>, fs::path>(const fs::path& work)> set_up;
};

class RefusalTest : public ToolFaultTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ExitsWithCode2NamingThePathBeforeReceivingAnything) {
  const auto [options, culprit] = GetParam().set_up(work_.path());
  const std::set<fs::path> before = Entries();
  const ToolExit run = RunTool(Receive(options), work_.path(), Picture(1));
  EXPECT_EQ(run.code, kExitBadInput) << run.err;
  EXPECT_THAT(run.err, HasSubstr(culprit.string()));
  EXPECT_EQ(run.out, "") << "no picture was received";
  // Nothing is made, not even the drive directory.
  std::set<fs::path> made = Entries();
  for (const fs::path& path : before) made.erase(path);
  EXPECT_EQ(made, std::set<fs::path>{});
}

// An option naming `leaf` in a directory that is a regular file.
std::pair<std::vector<std::string>, fs::path> UnderAFile(const fs::path& work, const char* option,
                                                         const char* leaf) {
  WriteFile(work / "plain", "a regular file");
  return {{option, (work / "plain" / leaf).string()}, work / "plain" / leaf};
}

// An option naming an existing directory where a file should go.
std::pair<std::vector<std::string>, fs::path> OntoADirectory(const fs::path& work,
                                                             const char* option, const char* leaf) {
  fs::create_directory(work / leaf);
  return {{option, (work / leaf).string()}, work / leaf};
}

// An option naming a file where the file system takes none.
std::pair<std::vector<std::string>, fs::path> InNoFilesHere(const char* option, const char* leaf) {
  return {{option, (kNoFilesHere / leaf).string()}, kNoFilesHere / leaf};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    testing::Values(
        RefusalCase{"ScreenOntoADirectory",
                    [](const fs::path& w) { return OntoADirectory(w, "--screen", "screen.png"); }},
        RefusalCase{"VramOntoADirectory",
                    [](const fs::path& w) { return OntoADirectory(w, "--vram", "vram.bin"); }},
        RefusalCase{"TraceOntoADirectory",
                    [](const fs::path& w) { return OntoADirectory(w, "--trace", "trace.jsonl"); }},
        RefusalCase{
            "ScreenInAMissingDirectory",
            [](const fs::path& w) {
              const fs::path target = w / "missing" / "screen.png";
              return std::pair{std::vector<std::string>{"--screen", target.string()}, target};
            }},
        RefusalCase{"ScreenUnderARegularFile",
                    [](const fs::path& w) { return UnderAFile(w, "--screen", "screen.png"); }},
        RefusalCase{"VramUnderARegularFile",
                    [](const fs::path& w) { return UnderAFile(w, "--vram", "vram.bin"); }},
        RefusalCase{"TraceUnderARegularFile",
                    [](const fs::path& w) { return UnderAFile(w, "--trace", "trace.jsonl"); }},
        RefusalCase{"PicturesUnderARegularFile",
                    [](const fs::path& w) { return UnderAFile(w, "--pictures", "pictures"); }},
        RefusalCase{"PicturesIsARegularFile",
                    [](const fs::path& w) {
                      WriteFile(w / "pictures", "a regular file");
                      return std::pair{
                          std::vector<std::string>{"--pictures", (w / "pictures").string()},
                          w / "pictures"};
                    }},
        RefusalCase{"DriveUnderARegularFile",
                    [](const fs::path& w) { return UnderAFile(w, "--drive", "drive"); }},
        RefusalCase{"ScreenWhereNoFileCanBeMade",
                    [](const fs::path&) { return InNoFilesHere("--screen", "screen.png"); }},
        RefusalCase{"VramWhereNoFileCanBeMade",
                    [](const fs::path&) { return InNoFilesHere("--vram", "vram.bin"); }},
        RefusalCase{"TraceWhereNoFileCanBeMade",
                    [](const fs::path&) { return InNoFilesHere("--trace", "trace.jsonl"); }},
        RefusalCase{"PicturesWhereNoFileCanBeMade",
                    [](const fs::path&) {
                      return std::pair{
                          std::vector<std::string>{"--pictures", kNoFilesHere.string()},
                          kNoFilesHere};
                    }},
        RefusalCase{"DriveIsARegularFile",
                    [](const fs::path& w) {
                      WriteFile(w / "disk", "a regular file");
                      return std::pair{std::vector<std::string>{"--drive", (w / "disk").string()},
                                       w / "disk"};
                    }}),
    testing_support::ByCaseName());

// ---------------------------------------------------------------------------
// Outputs that fail after the work: the transfer is received and acknowledged,
// then the output cannot be made or written.

enum class Change {
  kNone,
  kTargetBecomesADirectory,  // a directory appears where the output goes
  kDirectoryBecomesAFile,    // the output's directory is moved away, a file takes its name
};

struct LateFailureCase {
  const char* name;
  const char* option;
  std::string target;  // relative to the work directory, or absolute
  Change change;
  const char* message;  // what the message says besides the path
};

class LateFailureTest : public ToolFaultTest,
                        public testing::WithParamInterface<LateFailureCase> {};

TEST_P(LateFailureTest, ExitsWithCode1NamingThePathAndLeavesNoPartialOutput) {
  const LateFailureCase& c = GetParam();
  fs::create_directory(Path("out"));
  const fs::path target = fs::path(c.target).is_absolute() ? fs::path(c.target) : Path(c.target);
  LiveTool tool(Receive({c.option, target.string()}), work_.path());
  tool.Send(Picture(1));
  ASSERT_TRUE(tool.AwaitOutput(kAcknowledgement)) << "the picture was never acknowledged";
  switch (c.change) {
    case Change::kNone:
      break;
    case Change::kTargetBecomesADirectory:
      fs::create_directory(target);
      break;
    case Change::kDirectoryBecomesAFile:
      fs::rename(target.parent_path(), Path("moved"));
      WriteFile(target.parent_path(), "a regular file");
      break;
  }
  const ToolExit run = tool.Finish();

  EXPECT_EQ(run.code, kExitFailure) << run.err;
  EXPECT_THAT(run.err, HasSubstr(target.string()));
  EXPECT_THAT(run.err, HasSubstr(c.message));
  EXPECT_EQ(run.out, kAcknowledgement) << "what QUARN sent stays sent";
  if (c.change == Change::kTargetBecomesADirectory) {
    EXPECT_TRUE(fs::is_empty(target)) << "the directory in the way is left alone";
  } else {
    EXPECT_FALSE(fs::exists(target));
  }
  const fs::path left_in =
      c.change == Change::kDirectoryBecomesAFile ? Path("moved") : target.parent_path();
  EXPECT_EQ(HiddenFiles(left_in), std::set<std::string>{}) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateFailureTest,
    testing::Values(LateFailureCase{"ScreenTargetTurnedIntoADirectory", "--screen",
                                    "out/screen.png", Change::kTargetBecomesADirectory,
                                    "cannot write"},
                    LateFailureCase{"VramTargetTurnedIntoADirectory", "--vram", "out/vram.bin",
                                    Change::kTargetBecomesADirectory, "cannot write"},
                    LateFailureCase{"TraceTargetTurnedIntoADirectory", "--trace", "out/trace.jsonl",
                                    Change::kTargetBecomesADirectory, "cannot write"},
                    LateFailureCase{"ScreenDirectoryTurnedIntoAFile", "--screen", "out/screen.png",
                                    Change::kDirectoryBecomesAFile, "cannot create"}),
    testing_support::ByCaseName());

// A pictures directory that stops taking files does not end a live session:
// each picture that cannot be saved is named, the rest go on, and the exit code
// tells at the end.
TEST_F(ToolFaultTest, APicturesDirectoryGoneMidwayCostsOnlyItsPictures) {
  const fs::path pictures = Path("pictures");
  const fs::path screen = Path("screen.png");
  LiveTool tool(Receive({"--pictures", pictures.string(), "--screen", screen.string()}),
                work_.path());
  tool.Send(Picture(1));
  // The picture is saved once its "eop" has been handled, after the acknowledgement.
  ASSERT_TRUE(tool.AwaitError("picture 1 ended after "));
  fs::rename(pictures, Path("saved"));
  WriteFile(pictures, "a regular file");
  tool.Send(Picture(4) + Picture(7));
  const ToolExit run = tool.Finish();

  EXPECT_EQ(run.code, kExitFailure) << run.err;
  EXPECT_THAT(run.err, HasSubstr("picture 2 not saved: " + pictures.string()));
  EXPECT_THAT(run.err, HasSubstr("picture 3 not saved: " + pictures.string()));
  // Its line names no file.
  EXPECT_THAT(run.err, HasSubstr(": 56 × 3\nquarn: warning: picture 2 not saved: "));
  EXPECT_EQ(run.out, kAcknowledgement + kAcknowledgement + kAcknowledgement);
  EXPECT_EQ(ReadFile(pictures), "a regular file");
  EXPECT_TRUE(IsCompletePng(ReadFile(screen))) << "the other outputs are still written";
  // The first picture, saved before the directory went, is whole.
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(Path("saved"))) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(IsCompletePng(ReadFile(saved[0])));
}

// ---------------------------------------------------------------------------
// Outputs whose write fails part-way: a file size limit stops each at half its size.

struct PartWriteCase {
  const char* name;
  const char* option;
  const char* file;
};

class PartWriteTest : public ToolFaultTest, public testing::WithParamInterface<PartWriteCase> {};

TEST_P(PartWriteTest, LeavesNoFileAtTheTargetName) {
  const PartWriteCase& c = GetParam();
  fs::create_directory(Path("out"));
  const fs::path target = Path("out") / c.file;
  const std::string transfer = Picture(1) + Picture(4) + Picture(7);

  // The output's whole size, from a run without the limit.
  const ToolExit whole = RunTool(Receive({c.option, target.string()}), work_.path(), transfer);
  ASSERT_EQ(whole.code, 0) << whole.err;
  const auto size = static_cast<rlim_t>(fs::file_size(target));
  fs::remove(target);
  fs::remove_all(Path("drive"));

  LiveTool tool(Receive({c.option, target.string()}), work_.path(), size / 2);
  tool.Send(transfer);
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.code, kExitFailure) << run.err;
  EXPECT_THAT(run.err, HasSubstr(target.string()));
  EXPECT_THAT(run.err, HasSubstr("cannot write"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(HiddenFiles(Path("out")), std::set<std::string>{});
  // Whatever output fails, the session goes on to the end of its input.
  EXPECT_EQ(run.out, kAcknowledgement + kAcknowledgement + kAcknowledgement);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartWriteTest,
                         testing::Values(PartWriteCase{"Screen", "--screen", "screen.png"},
                                         PartWriteCase{"Vram", "--vram", "vram.bin"},
                                         PartWriteCase{"TraceWrittenWhileReceiving", "--trace",
                                                       "trace.jsonl"}),
                         testing_support::ByCaseName());

// ---------------------------------------------------------------------------
// Transcripts.

// A transcript whose reads fail, after one that was received in full: the input
// ends there, the screen of the work so far is still written, and the exit code
// names the failure.
TEST_F(ToolFaultTest, ATranscriptThatFailsToReadEndsTheInputAndTheOutputsAreWritten) {
  WriteFile(Path("first.txt"), Picture(1));
  const fs::path screen = Path("screen.png");
  const ToolExit run = RunTool(
      Receive({"--screen", screen.string(), Path("first.txt").string(), kUnreadable.string()}),
      work_.path());
  EXPECT_EQ(run.code, kExitFailure) << run.err;
  EXPECT_THAT(run.err, HasSubstr(kUnreadable.string() + ": cannot read"));
  EXPECT_EQ(run.out, kAcknowledgement);
  EXPECT_TRUE(IsCompletePng(ReadFile(screen)));
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
}

// Standard input that ends inside a picture is an end, not an error: the outputs
// are written whole.
TEST_F(ToolFaultTest, InputEndingInsideAPictureStillWritesTheOutputs) {
  const fs::path screen = Path("screen.png");
  LiveTool tool(Receive({"--screen", screen.string()}), work_.path());
  tool.Send(Picture(1) + "sop1\r\n" + RowLine(9));
  ASSERT_TRUE(tool.AwaitOutput(kAcknowledgement));
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, kAcknowledgement);
  EXPECT_TRUE(IsCompletePng(ReadFile(screen)));
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
}

// ---------------------------------------------------------------------------
// A link that stops listening: the acknowledgement cannot be written.

struct ListenerCase {
  const char* name;
  Output output;
  const char* error;  // what the message gives as the reason
};

class StoppedListenerTest : public ToolFaultTest,
                            public testing::WithParamInterface<ListenerCase> {};

// The picture whose acknowledgement failed is saved all the same, QUARN's own
// clean-up runs (the spool file keeps none of its rows for the next peer), the
// input ends there, and every end-of-session output is still written.
TEST_P(StoppedListenerTest, EndsTheInputAndKeepsEverythingReceived) {
  LiveToolSetUp set_up;
  set_up.output = GetParam().output;
  LiveTool tool(
      Receive({"--pictures", Path("pictures").string(), "--screen", Path("screen.png").string(),
               "--vram", Path("vram.bin").string(), "--trace", Path("trace.jsonl").string()}),
      work_.path(), set_up);
  tool.Send(Picture(1) + Picture(4) + "sop1\r\n" + RowLine(9));
  const ToolExit run = tool.Finish();

  EXPECT_EQ(run.code, kExitFailure) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr(std::string("standard output: cannot write: ") + GetParam().error));
  EXPECT_TRUE(IsCompletePng(ReadFile(Path("pictures/PEER-20261220T101500Z-0001.png"))));
  EXPECT_FALSE(fs::exists(Path("pictures/PEER-20261220T101500Z-0002.png")))
      << "the input ended at the failure";
  EXPECT_FALSE(fs::exists(Path("drive/QJ/QUARN.TMP")));
  EXPECT_TRUE(IsCompletePng(ReadFile(Path("screen.png"))));
  EXPECT_EQ(fs::file_size(Path("vram.bin")), 4u * 65536u);
  EXPECT_THAT(ReadFile(Path("trace.jsonl")), HasSubstr("\"eop\\r\""));
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedListenerTest,
    testing::Values(ListenerCase{"DeviceFull", Output::kDevFull, "No space left on device"},
                    ListenerCase{"DescriptorClosed", Output::kClosed, "Bad file descriptor"},
                    ListenerCase{"ReaderGone", Output::kBrokenPipe, "Broken pipe"}),
    testing_support::ByCaseName());

// ---------------------------------------------------------------------------
// Outputs that are no regular file: followed or written in place, never replaced.

TEST_F(ToolFaultTest, ASymbolicLinkIsFollowedAndStaysALink) {
  fs::create_directory(Path("out"));
  WriteFile(Path("out/old.png"), "old");
  fs::create_symlink("out/old.png", Path("screen.png"));
  fs::create_symlink("out/new.bin", Path("vram.bin"));  // dangling: its target is made
  const ToolExit run = RunTool(
      Receive({"--screen", Path("screen.png").string(), "--vram", Path("vram.bin").string()}),
      work_.path(), Picture(1));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(Path("screen.png")));
  EXPECT_TRUE(fs::is_symlink(Path("vram.bin")));
  EXPECT_TRUE(IsCompletePng(ReadFile(Path("out/old.png"))));
  EXPECT_EQ(fs::file_size(Path("out/new.bin")), 4u * 65536u);
  EXPECT_EQ(HiddenFiles(Path("out")), std::set<std::string>{});
}

TEST_F(ToolFaultTest, DevicesAndFifosAreWrittenInPlace) {
  ASSERT_EQ(mkfifo(Path("screen.fifo").c_str(), 0644), 0);
  std::string from_fifo;
  std::thread reader([&] { from_fifo = ReadFile(Path("screen.fifo")); });
  const ToolExit run = RunTool(Receive({"--screen", Path("screen.fifo").string(), "--trace",
                                        "/dev/null", "--vram", "/dev/null"}),
                               work_.path(), Picture(1));
  reader.join();
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(IsCompletePng(from_fifo));
  EXPECT_EQ(fs::status(Path("screen.fifo")).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});

  const fs::path transfer = Path("transfer.txt");
  const ToolExit send = RunTool(
      {"send", "-o", "/dev/null", (fs::path(QUARN_SOURCE_DIR) / "examples/sample.png").string()},
      work_.path());
  EXPECT_EQ(send.code, 0) << send.err;
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

// /dev/stdout leads through /proc to the open descriptor: the screen follows
// the acknowledgement on standard output, and the link stays a link.
TEST_F(ToolFaultTest, StandardOutputAsAnOutputIsWrittenThroughItsDescriptor) {
  const std::set<std::string> hidden_before = HiddenFiles("/dev");
  const ToolExit run = RunTool(Receive({"--screen", "/dev/stdout"}), work_.path(), Picture(1));
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(run.out.starts_with(kAcknowledgement));
  EXPECT_TRUE(IsCompletePng(run.out.substr(kAcknowledgement.size())));
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  EXPECT_EQ(HiddenFiles("/dev"), hidden_before);
}

TEST_F(ToolFaultTest, OutputNamesUpToTheFileSystemLimitAreWritten) {
  const std::string longest(255, 's');
  // Made anew, then replaced, which takes a hidden name for a moment.
  for (const char* state : {"new", "replaced"}) {
    const ToolExit run =
        RunTool(Receive({"--screen", Path(longest).string()}), work_.path(), Picture(1));
    ASSERT_EQ(run.code, 0) << state << ": " << run.err;
    EXPECT_TRUE(IsCompletePng(ReadFile(Path(longest)))) << state;
    EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{}) << state;
  }

  const ToolExit too_long =
      RunTool(Receive({"--screen", Path(longest + "s").string()}), work_.path(), Picture(1));
  EXPECT_EQ(too_long.code, kExitBadInput);
  EXPECT_THAT(too_long.err, HasSubstr("--screen: "));
  EXPECT_THAT(too_long.err, HasSubstr("longer than 255 bytes"));
  EXPECT_EQ(too_long.out, "");
}

// ---------------------------------------------------------------------------
// Standard input.

TEST_F(ToolFaultTest, ANonBlockingStandardInputIsWaitedFor) {
  LiveToolSetUp set_up;
  set_up.nonblocking_input = true;
  LiveTool tool(Receive({}), work_.path(), set_up);
  ASSERT_TRUE(tool.Running(std::chrono::milliseconds(300))) << "ended at the first EAGAIN";
  tool.Send(Picture(1));
  EXPECT_TRUE(tool.AwaitOutput(kAcknowledgement));
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, kAcknowledgement);
}

// Acknowledgements that fill a non-blocking standard output wait for room.
TEST_F(ToolFaultTest, ANonBlockingStandardOutputIsWaitedFor) {
  LiveToolSetUp set_up;
  set_up.nonblocking_output = true;
  LiveTool tool(Receive({}), work_.path(), set_up);
  constexpr int kPictures = 3000;  // more acknowledgements than a pipe holds
  std::string transfer;
  for (int i = 0; i < kPictures; ++i) transfer += "sop1\r\neop\r\n";
  tool.Send(transfer);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.code, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  EXPECT_EQ(run.out.size(), kPictures * kAcknowledgement.size());
}

TEST_F(ToolFaultTest, ADirectoryAsStandardInputIsBadInput) {
  const ToolExit run = RunTool({"/bin/sh", "-c", "exec \"$0\" receive --drive drive < \"$1\"",
                                ToolPath().string(), work_.path().string()},
                               work_.path(), "", /*through_shell=*/true);
  EXPECT_EQ(run.code, kExitBadInput) << run.err;
  EXPECT_THAT(run.err, HasSubstr("standard input: is a directory"));
  EXPECT_FALSE(fs::exists(Path("drive")));
}

// ---------------------------------------------------------------------------
// Signals.

// The first SIGTERM ends the input; the shutdown then waits on a FIFO nobody
// reads. A repeat within the grace leaves it waiting; a later one ends the tool
// at once, and the trace's temporary file goes with it.
TEST_F(ToolFaultTest, ALateRepeatEndsTheShutdownAtOnceWithoutTemporaryFiles) {
  ASSERT_EQ(mkfifo(Path("screen.fifo").c_str(), 0644), 0);
  LiveTool tool(
      Receive({"--screen", Path("screen.fifo").string(), "--trace", Path("trace.jsonl").string()}),
      work_.path());
  tool.Send(Picture(1));
  ASSERT_TRUE(tool.AwaitOutput(kAcknowledgement));
  // The trace being written has no name yet.
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
  tool.Signal(SIGTERM);
  ASSERT_TRUE(tool.Running(std::chrono::milliseconds(500)));
  tool.Signal(SIGTERM);
  EXPECT_TRUE(tool.Running(std::chrono::milliseconds(1000))) << "a repeat within 2 s ended it";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  tool.Signal(SIGTERM);
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(Path("trace.jsonl")));
}

TEST_F(ToolFaultTest, SigquitEndsAtOnceWithoutTemporaryFiles) {
  LiveTool tool(Receive({"--trace", Path("trace.jsonl").string()}), work_.path());
  tool.Send(Picture(1));
  ASSERT_TRUE(tool.AwaitOutput(kAcknowledgement));
  tool.Signal(SIGQUIT);
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.signal, SIGQUIT);
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(Path("trace.jsonl")));
}

// ---------------------------------------------------------------------------
// One receiver per drive.

TEST_F(ToolFaultTest, ASecondReceiverOnTheDriveIsRefusedNamingTheHolder) {
  LiveTool first(Receive({}), work_.path());
  first.Send(Picture(1));
  ASSERT_TRUE(first.AwaitOutput(kAcknowledgement));
  const ToolExit second = RunTool(Receive({}), work_.path(), Picture(4));
  EXPECT_EQ(second.code, kExitBadInput);
  EXPECT_THAT(second.err, HasSubstr(Path("drive").string()));
  EXPECT_THAT(second.err, HasSubstr("process " + std::to_string(first.pid())));
  EXPECT_EQ(second.out, "") << "nothing of its transfer reached QUARN";
  EXPECT_EQ(first.Finish().code, 0);
}

TEST_F(ToolFaultTest, TheLockMessageNamesTheDefaultDriveWithoutSpeakingOfAnOption) {
  // No --drive: the drive lies under XDG_STATE_HOME, and the refusal names it.
  const std::string state = "XDG_STATE_HOME=" + Path("state").string();
  const std::vector<std::string> receive = {"/usr/bin/env", state, ToolPath().string(), "receive",
                                            "--no-save"};
  const LiveToolSetUp set_up{std::nullopt, Output::kPipe, false, true};
  LiveTool first(receive, work_.path(), set_up);
  first.Send(Picture(1));
  ASSERT_TRUE(first.AwaitOutput(kAcknowledgement));
  LiveTool second(receive, work_.path(), set_up);
  second.Send(Picture(4));
  const ToolExit refused = second.Finish();
  EXPECT_EQ(refused.code, kExitBadInput);
  EXPECT_THAT(refused.err, HasSubstr("drive " + Path("state/quarn/drive").string() + " is in use"));
  EXPECT_THAT(refused.err, Not(HasSubstr("--drive:")));
  EXPECT_EQ(first.Finish().code, 0);
}

TEST_F(ToolFaultTest, WithWaitTheSecondReceiverRunsAfterTheFirst) {
  LiveTool first(Receive({}), work_.path());
  first.Send("sop1\r\n" + RowLine(1));
  ASSERT_TRUE(first.AwaitError("picture started")) << "the first holds the drive";
  LiveTool second(Receive({"--wait", "--no-save"}), work_.path());
  second.Send("sop1\r\n" + RowLine(2) + "eop\r\n");
  ASSERT_TRUE(second.AwaitError("waiting for " + Path("drive").string()));
  ASSERT_TRUE(second.Running(std::chrono::milliseconds(300)));
  // The first one's unfinished row comes first in the second one's picture.
  EXPECT_EQ(first.Finish().code, 0);
  const ToolExit run = second.Finish();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, kAcknowledgement);
  EXPECT_THAT(run.err, HasSubstr("picture 1 ended after "));
  EXPECT_THAT(run.err, HasSubstr(": 56 × 2, 1 row received in this session"));
  EXPECT_EQ(run.err.find("waiting for"), run.err.rfind("waiting for")) << "said once";
}

// Directories a run made are taken back when it ends before its session, but
// another run may have started to use them meanwhile: what it put there stays.
TEST_F(ToolFaultTest, AWaitStoppedTakesBackItsDirectoriesButNotWhatAnotherRunPutThere) {
  LiveTool first(Receive({"--no-save"}), work_.path());
  first.Send("sop1\r\n" + RowLine(1));
  ASSERT_TRUE(first.AwaitError("picture started")) << "the first holds the drive";
  for (const bool another_run_saves : {false, true}) {
    SCOPED_TRACE(another_run_saves ? "a picture saved meanwhile" : "nothing else there");
    const fs::path pictures = Path("made/pictures");
    const fs::path picture = pictures / "PE1XYZ-20261231T101500Z-0001.png";
    LiveTool second(Receive({"--wait", "--pictures", pictures.string()}), work_.path());
    ASSERT_TRUE(second.AwaitError("waiting for " + Path("drive").string()));
    ASSERT_TRUE(fs::is_directory(pictures));
    if (another_run_saves) std::ofstream(picture) << "another run's picture";
    second.Signal(SIGINT);
    second.Finish();
    EXPECT_EQ(fs::exists(Path("made")), another_run_saves);
    EXPECT_EQ(fs::exists(picture), another_run_saves);
  }
  EXPECT_EQ(first.Finish().code, 0);
}

TEST_F(ToolFaultTest, AKilledReceiverLeavesNoLockAndNoTemporaryFileBehind) {
  {
    LiveTool killed(Receive({"--trace", Path("trace.jsonl").string()}), work_.path());
    killed.Send("sop1\r\n");
    ASSERT_TRUE(killed.Running(std::chrono::milliseconds(200)));
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Finish().signal, SIGKILL);
  }
  EXPECT_EQ(HiddenFiles(work_.path()), std::set<std::string>{});
  const ToolExit next = RunTool(Receive({}), work_.path(), Picture(1));
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, kAcknowledgement);
}

TEST_F(ToolFaultTest, ADriveWhoseLockFileCannotBeMadeIsBadInput) {
  fs::create_directories(Path("drive/quarn.receive.lock"));
  const ToolExit run = RunTool(Receive({}), work_.path(), Picture(1));
  EXPECT_EQ(run.code, kExitBadInput);
  EXPECT_THAT(run.err, HasSubstr("drive " + Path("drive").string() + ": "));
  EXPECT_THAT(run.err, HasSubstr("lock file"));
  EXPECT_EQ(run.out, "");
}

// ---------------------------------------------------------------------------
// Rows QUARN could not store: the plug-in goes on (and acknowledges), the tool
// says why, once per picture and cause, with the count.

struct SpoolInTheWayCase {
  const char* name;
  std::function<void(const fs::path& spool)> set_up;
  const char* cause;
};

class SpoolInTheWayTest : public ToolFaultTest,
                          public testing::WithParamInterface<SpoolInTheWayCase> {};

TEST_P(SpoolInTheWayTest, RowsNotStoredAreWarnedOfWithTheirCause) {
  fs::create_directories(Path("drive/QJ"));
  GetParam().set_up(Path("drive/QJ/QUARN.TMP"));
  const ToolExit run = RunTool(Receive({}), work_.path(), Picture(1));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, kAcknowledgement);
  const std::string warning = std::string("rows are not being stored: ") + GetParam().cause;
  EXPECT_THAT(run.err, HasSubstr(warning));
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << "once per picture";
  EXPECT_THAT(run.err, HasSubstr("picture 1: 3 of 3 row lines not stored"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolInTheWayTest,
    testing::Values(
        SpoolInTheWayCase{"Directory", [](const fs::path& spool) { fs::create_directory(spool); },
                          "the spool file is a directory"},
        SpoolInTheWayCase{"Fifo",
                          [](const fs::path& spool) { ASSERT_EQ(mkfifo(spool.c_str(), 0644), 0); },
                          "the spool file is not a regular file"},
        SpoolInTheWayCase{"HardLinked",
                          [](const fs::path& spool) {
                            WriteFile(spool.parent_path() / "elsewhere", "");
                            fs::create_hard_link(spool.parent_path() / "elsewhere", spool);
                          },
                          "the spool file has more than one hard link"},
        SpoolInTheWayCase{"SymbolicLink",
                          [](const fs::path& spool) {
                            WriteFile(spool.parent_path() / "elsewhere", "");
                            fs::create_symlink("elsewhere", spool);
                          },
                          "the spool file's path passes a symbolic link"}),
    testing_support::ByCaseName());

// A drive on a file system of its own, a small tmpfs in a private mount
// namespace, to make it full or read-only. Where mounts are not allowed the
// cases are skipped.
struct DriveStateCase {
  const char* name;
  const char* prepare;  // shell commands on the mounted file system, at "$1"
  const char* cause;
};

class DriveStateTest : public ToolFaultTest, public testing::WithParamInterface<DriveStateCase> {};

TEST_P(DriveStateTest, RowsNotStoredAreWarnedOfWithTheirCause) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace";
  fs::create_directory(Path("mnt"));
  const std::string script = std::string("mount -t tmpfs -o size=64k tmpfs \"$1\" && ") +
                             "mkdir -p \"$1/drive/QJ\" && : > \"$1/drive/quarn.receive.lock\" && " +
                             GetParam().prepare + " && exec \"$2\" receive --drive \"$1/drive\"";
  LiveTool tool({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", Path("mnt").string(),
                 ToolPath().string()},
                work_.path(), LiveToolSetUp{std::nullopt, Output::kPipe, false, true});
  tool.Send(Picture(1));
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, kAcknowledgement) << "QUARN acknowledges all the same";
  EXPECT_THAT(run.err, HasSubstr(std::string("rows are not being stored: ") + GetParam().cause));
  EXPECT_THAT(run.err, HasSubstr("picture 1: 3 of 3 row lines not stored"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveStateTest,
    testing::Values(DriveStateCase{"Full", "{ cat /dev/zero > \"$1/filler\" 2>/dev/null || true; }",
                                   "the drive is full"},
                    DriveStateCase{"ReadOnly", "mount -o remount,ro \"$1\"",
                                   "the drive is read-only"}),
    testing_support::ByCaseName());

// Pictures on a small file system that fills up while the session runs: each
// picture that does not fit is named, and every transfer is still received.
TEST_F(ToolFaultTest, AFullPicturesDiskEndsNoLiveSession) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace";
  fs::create_directory(Path("mnt"));
  std::mt19937 random(7);
  std::string transfer;
  constexpr int kPictures = 16;
  for (int picture = 0; picture < kPictures; ++picture) {
    transfer += "sop4\r\n";
    for (int row = 0; row < 100; ++row) {
      for (int c = 0; c < 64; ++c) transfer += static_cast<char>(0x21 + random() % 90);
      transfer += "\r\n";
    }
    transfer += "eop\r\n";
  }
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" && exec \"$2\" receive --drive \"$3\" --pictures "
      "\"$1\"";
  LiveTool tool({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", Path("mnt").string(),
                 ToolPath().string(), Path("drive").string()},
                work_.path(), LiveToolSetUp{std::nullopt, Output::kPipe, false, true});
  tool.Send(transfer);
  const ToolExit run = tool.Finish();
  EXPECT_EQ(run.code, kExitFailure) << run.err;
  std::string all_acknowledgements;
  for (int picture = 0; picture < kPictures; ++picture) {
    all_acknowledgements += "PEER de QJ Uw picture is getoond OM\r\n";
  }
  EXPECT_EQ(run.out, all_acknowledgements);
  EXPECT_THAT(run.err, HasSubstr("picture 1 ended after "));
  EXPECT_THAT(run.err, HasSubstr(": 224 × 100 saved to"));
  EXPECT_THAT(run.err, HasSubstr("picture 16 not saved: "));
  EXPECT_THAT(run.err, HasSubstr("No space left on device"));
  EXPECT_THAT(run.err, HasSubstr("16 pictures, 1600 rows"));
}

}  // namespace
