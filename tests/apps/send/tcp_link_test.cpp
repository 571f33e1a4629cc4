// SPDX-License-Identifier: GPL-3.0-or-later
// quarn send --connect as an operator uses it: against quarn station --listen
// (the whole picture, its acknowledgement, a station that stops in the middle
// and the rest sent with --from-row), and against listeners that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <thread>

#include "apps/base/png_io.h"
#include "support/image_fixtures.h"
#include "support/running_tool.h"
#include "support/tcp_listener.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using tool_testing::RunningTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;

// Ends in a bare newline because it is compared with what the tool prints on standard output.
constexpr char kAcknowledgement[] = "PE1XYZ de PA3ABC Uw picture is getoond OM\n";

// An image whose rows all differ, so that a row out of place shows.
void WriteImage(const fs::path& path, int width, int height) {
  tool_testing::Samples samples{width, height, 1, {}};
  // 29 is odd, so y * 29 modulo 256 repeats only after 256 rows; the fixture's 200 rows therefore
  // each start with a different value. A taller image would lose this.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      samples.data.push_back(static_cast<uint8_t>((x * 7 + y * 29) % 256));
  }
  const std::vector<uint8_t> png = tool_testing::EncodeImage(samples, ".png");
  tool_testing::WriteFile(path, std::string(png.begin(), png.end()));
}

using Listener = testing_support::TcpListener;

// Gives -1 when no row was printed, so a caller's comparison fails with the error text instead of
// std::stoi throwing.
int FromRow(const std::string& err) {
  std::smatch match;
  if (!std::regex_search(err, match, std::regex("--from-row ([0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

// Each test gets its own directory, and the tools run inside it. Two stations started in one test
// therefore share "state" and "pictures", which is how the second can complete what the first
// began.
class TcpLinkTest : public testing::Test {
 protected:
  void SetUp() override { WriteImage(Path("picture.png"), 300, 200); }

  fs::path Path(const std::string& name) const { return work_.path() / name; }
  ToolInvocation Invocation(std::vector<std::string> args) const {
    return ToolInvocation{std::move(args), "", work_.path(), {}};
  }
  // Port 0 lets the system choose a free port, so a test must first wait for the "listening on"
  // line and read the number there. The pointer lets a test replace one station with another.
  std::unique_ptr<RunningTool> Station(const std::string& name) const {
    auto station = std::make_unique<RunningTool>(
        Invocation({"station", "--state", "state", "--pictures", "pictures", "--listen",
                    "127.0.0.1:0", "--own", "PA3ABC", "--peer", "PE1XYZ"}),
        name);
    return station;
  }
  std::vector<std::string> Send(int port, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {
        "send",      "picture.png", "--connect", "127.0.0.1:" + std::to_string(port),
        "--own",     "PE1XYZ",      "--to",      "PA3ABC",
        "--preview", "preview.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The one picture the station saved under that name's end, as RGB.
  quarn_app::RgbImage Saved(const std::string& ending) const {
    // Directory order is unspecified and the first match is returned, so the ending must fit only
    // one file.
    for (const auto& entry : fs::directory_iterator(Path("pictures"))) {
      if (entry.path().string().ends_with(ending)) return quarn_app::ReadRgbPng(entry.path());
    }
    ADD_FAILURE() << "no picture ending in " << ending;
    return {};
  }

  testing_support::TempDirectory work_;
};

TEST_F(TcpLinkTest, TheWholePictureIsAcknowledgedAndSavedAsThePreviewShowsIt) {
  const auto station = Station("station");
  const int port = std::stoi(station->WaitFor("listening on tcp 127.0.0.1:"));
  const ToolRun run = tool_testing::RunTool(Invocation(Send(port)));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kAcknowledgement);
  EXPECT_THAT(run.err, HasSubstr("acknowledged: PE1XYZ de PA3ABC"));
  // The station is a separate process, and the sender's exit does not show that the picture file
  // is written. Reading the directory before this line appears could miss it.
  station->WaitFor("saved to");
  const quarn_app::RgbImage saved = Saved("-0001.png");
  const quarn_app::RgbImage preview = quarn_app::ReadRgbPng(Path("preview.png"));
  EXPECT_EQ(saved.width, preview.width);
  EXPECT_EQ(saved.height, preview.height);
  EXPECT_TRUE(saved.pixels == preview.pixels);
}

TEST_F(TcpLinkTest, AStationStoppedMidPictureIsCompletedFromThePrintedRow) {
  auto station = Station("first");
  int port = std::stoi(station->WaitFor("listening on tcp 127.0.0.1:"));
  // Paced, so that the station reads every line as it comes.
  RunningTool sender(Invocation(Send(port, {"--pace", "--baud", "19200"})), "send");
  const fs::path spool = Path("state/drives/PE1XYZ/QJ/QUARN.TMP");
  // 224 pixels at two bits each.
  constexpr uintmax_t kRowBytes = 56;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto spooled = [&] {
    std::error_code error;
    const uintmax_t size = fs::file_size(spool, error);
    // The spool does not exist at first, and on an error file_size returns the largest uintmax_t,
    // which would end the wait below at once. Hence 0.
    return error ? 0 : size;
  };
  // Waits for 30 rows, 1,680 bytes, of the picture's 149. At 19200 baud and ten bits a byte a line
  // of 64 characters and its line end takes about 34 ms, so a look each 2 ms leaves most of the
  // picture unsent. If the deadline passes first, the row check below fails.
  while (spooled() < 30 * kRowBytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  station->Signal(SIGTERM);
  // 143 is 128 + 15, the number of SIGTERM.
  EXPECT_EQ(station->Wait(), 143);
  EXPECT_EQ(sender.Wait(), 1) << sender.err();
  const int row = FromRow(sender.err());
  ASSERT_GE(row, 30) << sender.err() << station->err();
  // Both sides must agree: the row the sender says to continue from is the number of rows the
  // station kept.
  EXPECT_THAT(station->err(), HasSubstr("unfinished (224 × " + std::to_string(row) + ")"));
  EXPECT_THAT(sender.err(),
              HasSubstr("quarn send picture.png --connect 127.0.0.1:" + std::to_string(port)));

  station = Station("second");
  // The second station has a port of its own, so the number must be read again before sending.
  port = std::stoi(station->WaitFor("listening on tcp 127.0.0.1:"));
  const ToolRun rest =
      tool_testing::RunTool(Invocation(Send(port, {"--from-row", std::to_string(row)})));
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_EQ(rest.out, kAcknowledgement);
  station->WaitFor("saved to");
  const quarn_app::RgbImage whole = Saved("-0001.png");
  const quarn_app::RgbImage preview = quarn_app::ReadRgbPng(Path("preview.png"));
  EXPECT_EQ(whole.height, preview.height);
  EXPECT_TRUE(whole.pixels == preview.pixels);
}

TEST_F(TcpLinkTest, AListenerThatNeverAnswersEndsAfterTheTimeoutAndGarbageIsNoAcknowledgement) {
  // The escape ends before "P", which is no hex digit; a text starting with A to F would be drawn
  // into it. The first line is cut short, and the second is complete but addressed to another
  // station, so neither may count.
  const Listener listener(
      "\x07PE1XYZ de PA3ABC Uw picture\r\nPD0DEF de PA3ABC Uw picture is getoond OM\r\n");
  const auto started = std::chrono::steady_clock::now();
  const ToolRun run =
      tool_testing::RunTool(Invocation(Send(listener.port(), {"--ack-timeout", "0.5"})));
  // Ten seconds leave ample room for an unpaced transfer and the 0.5 s timeout, yet still show a
  // sender that goes on waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("the far end sent: \\x07PE1XYZ de PA3ABC Uw picture"));
  EXPECT_THAT(run.err, HasSubstr("it is for PD0DEF, not for PE1XYZ"));
  EXPECT_THAT(run.err, HasSubstr("no acknowledgement within 0.5 s after \"eop\""));
}

TEST_F(TcpLinkTest, AnInterruptStopsAtALineEndAndSaysWhereToContinue) {
  const Listener listener;
  RunningTool sender(Invocation(Send(listener.port(), {"--pace", "--baud", "9600"})), "send");
  // Makes sure that rows are under way before the signal. The transfer is 9,845 bytes, about 10 s
  // at 9600 baud, so the interrupt falls inside it.
  sender.WaitFor("rows sent");
  sender.Signal(SIGINT);
  // 130 is 128 + 2, the number of SIGINT.
  EXPECT_EQ(sender.Wait(), 130) << sender.err();
  const std::string received = listener.received();
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received.ends_with("\r\n"));
  const auto lines = std::count(received.begin(), received.end(), '\n');
  // The first line is the opening keyword, not a row. After it and 20 rows there are 21 newlines,
  // and the sender must say --from-row 20.
  EXPECT_EQ(FromRow(sender.err()), lines - 1) << sender.err();
  EXPECT_THAT(sender.err(), HasSubstr("stopped;"));
}

TEST_F(TcpLinkTest, ARefusedConnectionIsAFailureNamingTheDestination) {
  int port = 0;
  {
    // The inner scope closes the listener again, which leaves a port number that was just free and
    // now has no listener.
    const Listener closed;
    port = closed.port();
  }
  const ToolRun run = tool_testing::RunTool(Invocation(Send(port)));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("tcp 127.0.0.1:" + std::to_string(port) + ": cannot connect"));
  // Nothing was sent, so there is no row to continue from.
  EXPECT_THAT(run.err, testing::Not(HasSubstr("--from-row")));
}

}  // namespace
