// SPDX-License-Identifier: GPL-3.0-or-later
// RunReceive as a library call: what a live view or a fuzz target sees of it.
#include "apps/receive/receive_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/base/errors.h"
#include "apps/base/reporter.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace quarn_app {
namespace {

using testing::HasSubstr;

const std::string kTransfer = "sop1\r\nABCDEFGHIJKLMNOP\r\nABCDEFGHIJKLMNOP\r\neop\r\n";
const std::string kAcknowledgement = "PEER de QJ Uw picture is getoond OM\r\n";

class ReceiveCommandTest : public testing::Test {
 protected:
  ReceiveCommandTest() {
    tool_testing::WriteFile(work_.path() / "t.txt", kTransfer);
    command_.transcripts = {(work_.path() / "t.txt").string()};
    command_.stations = {"QJ", "PEER", "PEER"};
    command_.drive = work_.path() / "drive";
  }

  int Run(const ReceiveControl& control) {
    const std::string out_path = (work_.path() / "out").string();
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int code = RunReceive(command_, -1, out, reporter_, control);
    ::close(out);
    out_ = tool_testing::ReadFile(out_path);
    return code;
  }

  testing_support::TempDirectory work_;
  ReceiveCommand command_;
  std::ostringstream err_;
  Reporter reporter_{err_};
  std::string out_;
};

TEST_F(ReceiveCommandTest, AWatcherSeesEveryCallAsItReturns) {
  struct Seen {
    int width;
    uintmax_t spool_bytes;
    std::string last_event;
  };
  std::vector<Seen> seen;
  ReceiveControl control;
  control.after_call = [&](const ReceiveSession& session) {
    seen.push_back({session.width(), session.SpoolBytes(), reporter_.last_event()});
  };
  ASSERT_EQ(Run(control), kExitSuccess) << err_.str();
  EXPECT_EQ(out_, kAcknowledgement);
  // The start call, then the four lines: the picture grows row by row, and the
  // event of each call is reported before the watcher runs.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].width, 56);
  EXPECT_EQ(seen[1].last_event, "picture started: 56 pixels wide");
  EXPECT_EQ(seen[2].spool_bytes, 14u);
  EXPECT_EQ(seen[3].spool_bytes, 28u);
  EXPECT_EQ(seen[4].spool_bytes, 0u);
  EXPECT_EQ(tool_testing::WithoutDurations(seen[4].last_event), "picture 1 ended after …: 56 × 2");
}

TEST_F(ReceiveCommandTest, AWatcherThatThrowsIsLeftOutAndTheSessionGoesOn) {
  int calls = 0;
  ReceiveControl control;
  control.after_call = [&](const ReceiveSession&) {
    ++calls;
    throw std::runtime_error("terminal gone");
  };
  ASSERT_EQ(Run(control), kExitSuccess) << err_.str();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out_, kAcknowledgement);
  EXPECT_THAT(err_.str(), HasSubstr("warning: the session's watcher failed and is left out: "
                                    "terminal gone"));
  EXPECT_THAT(err_.str(), HasSubstr("4 lines, 1 picture, 2 rows"));
}

// A silent link wakes the watcher at its pace; the end of the input is told once.
TEST_F(ReceiveCommandTest, ASilentInputWakesTheWatcherUntilItEnds) {
  int link[2];
  ASSERT_EQ(::pipe2(link, O_CLOEXEC), 0);
  command_.transcripts.clear();
  int idles = 0;
  int ends = 0;
  ReceiveControl control;
  control.idle_timeout_ms = [] { return 10; };
  control.on_idle = [&] {
    // The link closes after the third wake.
    if (++idles == 3) ::close(link[1]);
  };
  control.input_ended = [&] {
    ++ends;
    EXPECT_EQ(idles, 3);
  };
  const std::string out_path = (work_.path() / "out").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(RunReceive(command_, link[0], out, reporter_, control), kExitSuccess) << err_.str();
  ::close(out);
  ::close(link[0]);
  EXPECT_EQ(ends, 1);
}

// A refusal is an exception for the caller, and the process goes on.
TEST_F(ReceiveCommandTest, BadInputIsThrownNotExited) {
  command_.screen = work_.path() / "missing" / "screen.png";
  EXPECT_THROW(Run({}), InputError);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "drive"));
}

// What a receive left, as one text: its exit code, what it said and sent,
// its outputs, its pictures and everything on its drive (the spool file).
std::string Left(int code, const std::string& out, const std::string& err,
                 const std::filesystem::path& work) {
  std::string text = "exit " + std::to_string(code) + "\nout " + out + "\nerr " +
                     tool_testing::WithoutDurations(err) + "\n";
  for (const char* place : {"drive", "pictures", "outputs"}) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(work / place, error);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
      text += file.lexically_relative(work).string() + ": ";
      if (std::filesystem::is_regular_file(file)) text += tool_testing::ReadFile(file);
      text += "\n";
    }
  }
  return text;
}

// A kept session, put back, gives what a new one gives: the same
// acknowledgements, screen, planes, trace, pictures and spool file, after
// receives that drew, left a picture unfinished, changed the width and the
// stations, on either screen; between them another program empties the drive
// (the spool file goes), making its directories again or keeping them.
TEST(SessionPoolTest, AKeptSessionGivesWhatANewOneGives) {
  const std::string row1 = "ABCDEFGHIJKLMNOP";
  const std::string row2 = "0123456789abcdefghijklmnopqrstuv";
  struct Case {
    std::string transcript;
    qj::StationFields stations{"QJ", "PEER", "PEER"};
    int scan_lines = 480;
    bool screen = false, vram = false, trace = false, pictures = false;
  };
  const std::vector<Case> cases = {
      {"sop1\r\n" + row1 + "\r\n" + row1 + "\r\neop\r\nsop1\r\nPONMLKJIHGFEDCBA\r\neop\r\n",
       {},
       480,
       true,
       true,
       false,
       true},
      {"sop1\r\n" + row1 + "\r\nQRSTUVWXYZ012345\r\n", {}, 480, true, false, false, true},
      {"sop1\r\n" + row1 + "\r\nsop2\r\n" + row2 + "\r\neop\r\n" + row2 + "\r\n",
       {},
       480,
       false,
       true,
       true,
       true},
      {"sop1\r\n" + row1 + "\r\neop\r\n",
       {"PA3ABC", "PE1XYZ", "Jan"},
       480,
       false,
       false,
       true,
       true},
      {"sop2\r\n" + row2 + "\r\n" + row2 + "\r\neop\r\n",
       {"PA3ABC", "PE1XYZ", "PE1XYZ"},
       350,
       true,
       true,
       false,
       true},
      {"eop\r\nnot a keyword\r\n", {}, 350, false, false, true, false},
  };
  testing_support::TempDirectory work;
  const auto run = [&](const Case& c, SessionPool* sessions, bool keep_directories = false) {
    // The drive keeps its directory (a kept session has it mounted) and
    // loses its files, and its directories too unless they are kept; the
    // outputs and the pictures go.
    std::error_code ignored;
    std::filesystem::create_directories(work.path() / "drive");
    for (const auto& entry : std::filesystem::directory_iterator(work.path() / "drive")) {
      if (keep_directories && entry.is_directory()) {
        for (const auto& inside : std::filesystem::directory_iterator(entry.path())) {
          std::filesystem::remove_all(inside.path(), ignored);
        }
      } else {
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
    std::filesystem::remove_all(work.path() / "pictures", ignored);
    std::filesystem::remove_all(work.path() / "outputs", ignored);
    std::filesystem::create_directories(work.path() / "outputs");
    tool_testing::WriteFile(work.path() / "t.txt", c.transcript);
    ReceiveCommand command;
    command.transcripts = {(work.path() / "t.txt").string()};
    command.stations = c.stations;
    command.scan_lines = c.scan_lines;
    command.drive = work.path() / "drive";
    command.picture_time = std::chrono::sys_seconds(std::chrono::seconds(1797761700));
    if (c.pictures) command.pictures = work.path() / "pictures";
    if (c.screen) command.screen = work.path() / "outputs" / "screen.png";
    if (c.vram) command.vram = work.path() / "outputs" / "planes.bin";
    if (c.trace) command.trace = work.path() / "outputs" / "trace.jsonl";
    const std::string out_path = (work.path() / "out").string();
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::ostringstream err;
    Reporter reporter(err);
    ReceiveControl control;
    control.sessions = sessions;
    const int code = RunReceive(command, -1, out, reporter, control);
    ::close(out);
    return Left(code, tool_testing::ReadFile(out_path), err.str(), work.path());
  };

  std::vector<std::string> fresh;
  for (const Case& c : cases) fresh.push_back(run(c, nullptr));
  SessionPool sessions;
  for (int round = 0; round < 4; ++round) {
    // Forwards, then backwards: each case after the others in both orders,
    // the drive's directories made again and kept.
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t i = round % 2 == 0 ? k : cases.size() - 1 - k;
      EXPECT_EQ(run(cases[i], &sessions, round >= 2), fresh[i])
          << "case " << i << ", round " << round;
    }
  }
  // One session for each screen, kept throughout.
  EXPECT_EQ(sessions.made(), 2u);
  EXPECT_NE(fresh[0].find("pictures/"), std::string::npos) << fresh[0];
  EXPECT_NE(fresh[1].find("QUARN"), std::string::npos) << fresh[1];
}

}  // namespace
}  // namespace quarn_app
