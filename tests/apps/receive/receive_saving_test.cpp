// SPDX-License-Identifier: GPL-3.0-or-later
// `quarn receive` as an operator meets it: pictures kept by default, the
// configuration applied, a hook per picture, the own call sign warned about.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "apps/base/png_io.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using tool_testing::ReadFile;
using tool_testing::RunTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;
using tool_testing::WriteFile;

// One row line of sixteen characters; the tests expect it to give a picture 56 pixels wide.
constexpr char kLetters[] = "ABCDEFGHIJKLMNOP";
// One whole picture, from its start line to its end line with two equal rows between. It closes
// itself, so sending kTwoRows + kTwoRows gives two separate pictures in one run.
const std::string kTwoRows = std::string("sop1\r\n") + kLetters + "\r\n" + kLetters + "\r\neop\r\n";
// SOURCE_DATE_EPOCH=1797761700 is 2026-12-20T10:15:00Z.
constexpr char kStamp[] = "20261220T101500Z";

// Runs the tool as a child process and lets each test judge it by exit code, output streams and
// the files left behind. Receive points the data, the configuration and the drive into work_, so
// Path and Entries can find whatever a run wrote.
class ReceiveSavingTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return work_.path() / name; }
  fs::path Pictures() const { return Path("data/quarn/pictures"); }

  // A user whose data and configuration live in the work directory.
  ToolRun Receive(std::vector<std::string> args, const std::string& input = kTwoRows,
                  std::map<std::string, std::string> environment = {}) const {
    // Inserted in front, so that the subcommand stays the first argument and the test's own
    // options follow it.
    args.insert(args.begin(), {"receive", "--drive", Path("drive").string()});
    // emplace leaves a key that is already there alone, so a test can pass its own value for any
    // of these three variables.
    environment.emplace("XDG_DATA_HOME", Path("data").string());
    environment.emplace("XDG_CONFIG_HOME", Path("config").string());
    // With a fixed time the file names are predictable: two pictures of one run share the stamp
    // and differ in the number, -0001 and -0002.
    environment.emplace("SOURCE_DATE_EPOCH", "1797761700");
    return RunTool(ToolInvocation{args, input, work_.path(), environment});
  }

  // Gives bare names, not paths. A directory that can't be opened yields an empty set through the
  // error code, so a missing directory and an empty one look the same here.
  std::set<std::string> Entries(const fs::path& directory) const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // GoogleTest builds a new fixture for each test, but several Receive calls within one test share
  // this directory, and a later run meets the files of an earlier one.
  testing_support::TempDirectory work_;
};

TEST_F(ReceiveSavingTest, RowsBeyondMaxRowsAreDroppedWithAWarningAndThePictureKept) {
  std::string flood = "sop1\r\n";
  // Twelve rows against a limit of 5 leave seven to drop, so a warning for each dropped line would
  // show up as repeats.
  for (int row = 0; row < 12; ++row) flood += std::string(kLetters) + "\r\n";
  flood += "eop\r\n";
  const ToolRun run =
      Receive({"--own", "PA3ABC", "--peer", "PE1XYZ", "--max-rows", "5"}, flood + kTwoRows);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string warning =
      "warning: the picture has reached --max-rows 5; its later row lines are dropped, and it is "
      "saved as received";
  EXPECT_THAT(run.err, HasSubstr(warning));
  // Once for the picture.
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  const std::string first = std::string("PE1XYZ-") + kStamp + "-0001.png";
  const std::string second = std::string("PE1XYZ-") + kStamp + "-0002.png";
  EXPECT_EQ(quarn_app::ReadRgbPng(Pictures() / first).height, 5);
  // The next picture starts afresh.
  EXPECT_EQ(quarn_app::ReadRgbPng(Pictures() / second).height, 2);
  // One above the highest accepted value, so this pins the upper bound itself.
  const ToolRun beyond = Receive({"--max-rows", "65536"});
  EXPECT_EQ(beyond.exit_code, 2);
  EXPECT_THAT(beyond.err, HasSubstr("--max-rows: 65536 is out of range; give 1 to 65535"));
}

// What a hook writes reaches the operator's terminal escaped.
TEST_F(ReceiveSavingTest, AHooksStandardErrorIsShownWithItsControlBytesEscaped) {
  // The shell's printf turns the octal \033 and \007 into the raw bytes 0x1b and 0x07. The tool
  // must show them as the visible text \x1b and \x07, while the newline still ends the line.
  const ToolRun run = Receive({"--on-picture", "sh -c 'printf \"a\\033[2Jb\\007\\n\" >&2'"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("quarn: hook sh: a\\x1b[2Jb\\x07\n"));
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
}

TEST_F(ReceiveSavingTest, EveryFinishedPictureIsKeptByDefaultWithItsRecord) {
  const ToolRun run =
      Receive({"--own", "PA3ABC", "--peer", "PE1XYZ", "--peer-name", "Jan"}, kTwoRows + kTwoRows);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string first = std::string("PE1XYZ-") + kStamp + "-0001.png";
  const std::string second = std::string("PE1XYZ-") + kStamp + "-0002.png";
  // The sets must be equal, so a stray temporary or extra file in the directory would fail the
  // test as well.
  EXPECT_EQ(Entries(Pictures()), (std::set<std::string>{first, second}));
  EXPECT_THAT(run.err, HasSubstr("saved to " + (Pictures() / first).string()));
  EXPECT_THAT(run.err, HasSubstr("saved to " + (Pictures() / second).string()));
  EXPECT_THAT(run.err, Not(HasSubstr("acknowledgement will say")));

  const quarn_app::PngInfo info =
      quarn_app::ReadPngInfo(quarn_app::ReadWholeFile(Pictures() / first), first);
  EXPECT_EQ(info.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(info.bit_depth, 2);
  // The same instant as kStamp, here written with separators.
  EXPECT_EQ(info.Text("Creation Time"), "2026-12-20T10:15:00Z");
  EXPECT_THAT(info.Text("Software"), testing::StartsWith("quarn "));
  EXPECT_EQ(info.Text("peer"), "PE1XYZ");
  EXPECT_EQ(info.Text("peer_name"), "Jan");
  EXPECT_EQ(info.Text("own"), "PA3ABC");
  // The record holds text, so numbers are compared as strings. The last check reads the image
  // itself, so that the record and the pixels agree on 2 rows.
  EXPECT_EQ(info.Text("width"), "56");
  EXPECT_EQ(info.Text("rows"), "2");
  EXPECT_EQ(info.Text("state"), "complete");
  EXPECT_EQ(quarn_app::ReadRgbPng(Pictures() / first).height, 2);
}

TEST_F(ReceiveSavingTest, NoSaveKeepsNothingAndPicturesChoosesTheDirectory) {
  ToolRun run = Receive({"--own", "PA3ABC", "--no-save"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Not even the data directory may be made when nothing is saved.
  EXPECT_FALSE(fs::exists(Path("data")));
  run = Receive({"--own", "PA3ABC", "--pictures", "mine"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Entries(Path("mine")),
            (std::set<std::string>{std::string("PEER-") + kStamp + "-0001.png"}));
  // The chosen directory replaces the default one; the picture isn't stored in both.
  EXPECT_FALSE(fs::exists(Path("data")));
}

TEST_F(ReceiveSavingTest, WithoutAnOwnCallSignTheToolWarnsOnce) {
  // Two pictures in one run, so a warning tied to each picture would appear twice.
  const ToolRun run = Receive({}, kTwoRows + kTwoRows);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string warning = "the acknowledgement will say \"QJ\"";
  ASSERT_THAT(run.err, HasSubstr(warning));
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  EXPECT_THAT(run.out, HasSubstr(" de QJ "));
}

TEST_F(ReceiveSavingTest, TheConfigurationIsAppliedAndTheCommandLineWins) {
  fs::create_directories(Path("config/quarn"));
  // The name in the acknowledgement is looked up by the peer in force: PE1XYZ gives Jan here, and
  // --peer PA9QRS below gives Piet, although the file's own peer is still PE1XYZ.
  WriteFile(Path("config/quarn/config.toml"),
            "own = \"PA3ABC\"\npeer = \"PE1XYZ\"\npictures = \"" + Path("kept").string() +
                "\"\n[names]\nPE1XYZ = \"Jan\"\nPA9QRS = \"Piet\"\n");
  ToolRun run = Receive({});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("PE1XYZ de PA3ABC Uw picture is getoond Jan"));
  EXPECT_THAT(run.err, Not(HasSubstr("acknowledgement will say")));
  EXPECT_EQ(Entries(Path("kept")).size(), 1u);

  run = Receive({"--peer", "PA9QRS", "--own", "PA0OWN"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("PA9QRS de PA0OWN Uw picture is getoond Piet"));

  // The unknown key starts the second line, hence :2:1: in the message. The run is refused before
  // any acknowledgement is sent, so standard output stays empty.
  WriteFile(Path("config/quarn/config.toml"), "own = \"PA3ABC\"\nscan-line = 350\n");
  run = Receive({});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr(Path("config/quarn/config.toml").string() +
                                 ":2:1: scan-line: unknown key"));
  EXPECT_EQ(run.out, "");
}

TEST_F(ReceiveSavingTest, AHookRunsAfterEachSaveWithTheFileSafeCallSign) {
  // The peer's call sign is full of shell characters; it arrives file-safe, as one argument.
  const ToolRun run =
      // One hook at a time, so that the log is in the pictures' order.
      Receive({"--own", "PA3ABC", "--peer", "$(id);`x`", "--max-hooks", "1", "--on-picture",
               "sh -c 'printf \"%s|%s|%s|%s\\n\" \"$1\" \"$2\" \"$3\" \"$QUARN_PEER\" >> \"$0\"' " +
                   Path("hook.log").string() + " {path} {peer} {width}x{rows}"},
              kTwoRows + kTwoRows);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each character of the call sign other than a letter becomes an underscore: $( gives two, );
  // and the backquote after it three, the last backquote one, which makes __id___x_.
  const std::string stem = (Pictures() / ("__id___x_-" + std::string(kStamp))).string();
  // Hooks run side by side, so their lines come in either order.
  std::vector<std::string> lines;
  // sh -c takes the first argument after the script as $0, here the log's path; {path}, {peer} and
  // the size become $1 to $3. The fourth field comes from the environment.
  std::istringstream log(ReadFile(Path("hook.log")));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, testing::ElementsAre(stem + "-0001.png|__id___x_|56x2|__id___x_",
                                          stem + "-0002.png|__id___x_|56x2|__id___x_"));
  EXPECT_THAT(run.err, HasSubstr("hook sh for " + stem + "-0001.png: exit status 0"));
}

TEST_F(ReceiveSavingTest, TheToolWaitsForItsHooksAndKillsAHungOne) {
  // Four hooks that end in four ways: one finishes late, one hangs, one fails and one can't start.
  // The tool must still exit with 0.
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run =
      Receive({"--own", "PA3ABC", "--hook-timeout", "2", "--on-picture",
               "sh -c 'sleep 0.2; touch " + Path("late").string() + "'", "--on-picture", "sleep 30",
               "--on-picture", "sh -c 'echo broken >&2; exit 4'", "--on-picture",
               Path("missing-program").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Well above the 2 s timeout and well below the 30 s sleep, so waiting for the hung hook to
  // finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(Path("late")));  // waited for, not cut short
  EXPECT_THAT(run.err, HasSubstr("hook sleep for " + (Pictures() / "PEER-").string()));
  EXPECT_THAT(run.err, HasSubstr("still running after 2 s; killed"));
  EXPECT_THAT(run.err, HasSubstr("exit status 4"));
  EXPECT_THAT(run.err, HasSubstr("hook sh: broken"));
  EXPECT_THAT(run.err, HasSubstr("missing-program for "));
  EXPECT_THAT(run.err, HasSubstr("cannot start"));
  EXPECT_EQ(Entries(Pictures()).size(), 1u);  // a hook never costs the picture
}

// Whether the process is gone (or only a zombie waiting for its new parent).
bool Gone(pid_t pid) {
  // If the process no longer exists the file can't be opened, and line stays empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the name in parentheses, as in "1234 (sleep) Z 1". A zombie has ended
  // but keeps its entry until its parent collects it, so it counts as gone.
  return line.empty() || line.find(") Z ") != std::string::npos;
}

// Spawns the tool directly, because the test must hold its input open and signal it while a hook
// is running.
TEST_F(ReceiveSavingTest, AToolEndedAtOnceTakesItsRunningHooksAlong) {
  int input[2];
  // Close-on-exec keeps the write end out of the tool; the copy made on descriptor 0 below doesn't
  // carry the flag and stays open there.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The hook's shell writes its own process ID and then becomes sleep through exec, which keeps
  // that ID, so the file names the process to watch.
  std::vector<std::string> args = {
      tool_testing::ToolPath().string(),
      "receive",
      "--drive",
      Path("drive").string(),
      "--own",
      "PA3ABC",
      "--on-picture",
      "sh -c 'echo $$ > " + Path("hook.pid").string() + "; exec sleep 30'"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null pointer ends the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment =
      tool_testing::ToolEnvironment(ToolInvocation{{}, "", work_.path(), {}});
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t tool = -1;
  ASSERT_EQ(posix_spawn(&tool, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(::write(input[1], kTwoRows.data(), kTwoRows.size()),
            static_cast<ssize_t>(kTwoRows.size()));

  // The link stays open; the hook runs.
  pid_t hook = 0;
  // Waits up to 200 × 25 ms, or 5 s. The file is opened anew each time, and hook stays 0 while it
  // is missing or empty.
  for (int i = 0; i < 200 && hook == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream pid_file(Path("hook.pid"));
    pid_file >> hook;
  }
  ASSERT_GT(hook, 0) << "the hook never started";
  // The hook must be seen alive before the signal, or its absence afterwards would prove nothing.
  ASSERT_FALSE(Gone(hook));

  ::kill(tool, SIGQUIT);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  // The tool must die of the signal itself, not exit with a code. The input is closed only after
  // this, so the end of input can't be what stopped it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);
  ::close(input[1]);
  bool gone = false;
  // Up to 100 × 20 ms, or 2 s, far less than the hook's 30 s sleep, so it can't pass by simply
  // finishing.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = Gone(hook);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the hook outlived the tool";
  // After a failure the hook is ended here, so that it doesn't outlive the test.
  if (!gone) ::kill(hook, SIGKILL);
}

}  // namespace
