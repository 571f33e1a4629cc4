// SPDX-License-Identifier: GPL-3.0-or-later
// RunReceive as a library call: what a live view or a fuzz target sees of it.
#include "apps/receive/receive_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quarn_app
