// SPDX-License-Identifier: GPL-3.0-or-later
// The progress of a transfer on a link: its words and bar, and the display
// as an operator sees it in a tmux pane, growing and then gone.
#include "apps/send/send_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/image_fixtures.h"
#include "support/tcp_listener.h"
#include "support/temp_directory.h"
#include "support/tmux_server.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using quarn_app::ProgressState;
using testing::HasSubstr;

// The sent counts run ahead of the arrived ones so that an expected text shows which of them was
// used: a rate taken from bytes_sent would be 5,600 * 8 / 40 = 1,120 bit/s, not the 1,000 that
// bytes_arrived gives.
ProgressState Halfway() {
  ProgressState state;
  state.rows = 160;
  state.rows_sent = 90;
  state.rows_arrived = 80;
  state.bytes = 10000;
  state.bytes_sent = 5600;
  state.bytes_arrived = 5000;
  state.elapsed = std::chrono::seconds(40);
  return state;
}

TEST(ProgressTextTest, SaysRowsRateAndTimeLeft) {
  // 5,000 bytes in 40 s: 1,000 bit/s, and 5,000 bytes to go take 40 s more.
  EXPECT_EQ(quarn_app::ProgressText(Halfway(), 1200),
            "90 of 160 rows sent, 80 arrived, 1,000 bit/s, 40 s left");
}

TEST(ProgressTextTest, EstimatesFromTheBaudUntilARateIsMeasured) {
  ProgressState state = Halfway();
  // With nothing arrived, the whole 10,000 bytes count as still to go, although 5,600 are sent:
  // 100,000 bits / 1200 is 83.3 s, which the expected text rounds up to 84. The rate is left out
  // of the words.
  state.bytes_arrived = 0;
  state.elapsed = std::chrono::milliseconds(100);
  // 10,000 bytes at 1200 baud, ten bits a byte.
  EXPECT_EQ(quarn_app::ProgressText(state, 1200),
            "90 of 160 rows sent, 80 arrived, 1 min 24 s left");
}

TEST(ProgressBarTest, ArrivedThenSentThenTheRest) {
  // 16 counts the cells between the brackets. In rows, 80 of 160 arrived fill 8 cells, and 90 of
  // 160 sent reach cell 9, which leaves one "=" and 7 blanks.
  EXPECT_EQ(quarn_app::ProgressBar(Halfway(), 16), "[########=       ]");
}

TEST(SendProgressTest, PlainLinesAtEachTenthAndNoneWhenQuiet) {
  std::ostringstream plain, quiet;
  quarn_app::SendProgress lines(plain, false, 80, false, 1200);
  quarn_app::SendProgress none(quiet, false, 80, true, 1200);
  ProgressState state = Halfway();
  // A tenth of 160 rows is 16. 1 and 10 fall short of it, 16 prints, 17 is in the same tenth, and
  // the jump to 80 prints one line, not one for each tenth passed.
  for (int arrived : {1, 10, 16, 17, 80}) {
    state.rows_arrived = arrived;
    lines.Update(state);
    none.Update(state);
  }
  const std::string text = plain.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // at 16 and at 80
  EXPECT_EQ(quiet.str(), "");
}

// Waits until the pane shows what `holds` looks for; the pane.
std::string WaitForPane(const testing_support::TmuxServer& tmux, const std::regex& holds) {
  return tmux.WaitForPane(
      "send", [&](const std::string& pane) { return std::regex_search(pane, holds); },
      std::chrono::seconds(20));
}

TEST(SendProgressTmuxTest, TheBarGrowsShowsTheTimeLeftAndLeavesTheTerminalClean) {
  if (!testing_support::TmuxServer::Installed()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TempDirectory work;
  const std::vector<uint8_t> png =
      tool_testing::EncodeImage(tool_testing::Flat(300, 200, 128), ".png");
  tool_testing::WriteFile(work.path() / "picture.png", std::string(png.begin(), png.end()));
  const testing_support::TcpListener listener("PE1XYZ de PA3ABC Uw picture is getoond OM\r\n",
                                              "eop\r\n");
  // The echo puts the tool's exit status in the pane, and the sleep keeps the shell, and so the
  // pane, alive while the test reads it.
  const std::string command = "cd " + work.path().string() + " && " +
                              tool_testing::ToolPath().string() +
                              " send picture.png --own PE1XYZ --pace --baud 19200 --connect "
                              "127.0.0.1:" +
                              std::to_string(listener.port()) + "; echo exit $?; sleep 60";
  const testing_support::TmuxServer tmux(work.path());
  tmux.Start("send", command, 120, 20);
  // The 300 x 200 image is sent 224 wide, so it has 200 * 224 / 300 = 149 rows. "#+" holds the
  // match back until the bar shows something arrived.
  const std::string early = WaitForPane(tmux, std::regex("\\[#+ *=* *\\] +[0-9]+ of 149"));
  EXPECT_THAT(early, HasSubstr(" left"));
  std::smatch first;
  ASSERT_TRUE(std::regex_search(early, first, std::regex("([0-9]+) of 149 rows sent")));
  // Matches a count from 50 to 149, so no single number has to be caught between two looks at the
  // pane.
  const std::string later =
      WaitForPane(tmux, std::regex("(1[0-4][0-9]|[5-9][0-9]) of 149 rows sent"));
  std::smatch second;
  ASSERT_TRUE(std::regex_search(later, second, std::regex("([0-9]+) of 149 rows sent")));
  EXPECT_GT(std::stoi(second[1]), std::stoi(first[1]));
  // The display may be checked for absence only once the tool has ended, which this line shows.
  const std::string end = WaitForPane(tmux, std::regex("exit 0"));
  EXPECT_THAT(end, HasSubstr("acknowledged: PE1XYZ de PA3ABC"));
  EXPECT_THAT(end, testing::Not(HasSubstr("rows sent")));
  EXPECT_THAT(end, testing::Not(HasSubstr("[#")));
}

}  // namespace
