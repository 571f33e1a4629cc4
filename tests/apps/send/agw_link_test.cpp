// SPDX-License-Identifier: GPL-3.0-or-later
// quarn send --agw as the calling station, against the fake TNC with a
// scripted receiving station: frames under 'Y' flow control, the transfer byte
// for byte what -o writes, the disconnect only once nothing is outstanding, a
// refused connection, and a link lost in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "apps/agw/agw_frame.h"
#include "support/agw_client.h"
#include "support/fake_tnc.h"
#include "support/image_fixtures.h"
#include "support/running_tool.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace agw = quarn_app::agw;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing_support::AgwClient;
using testing_support::FakeTnc;
using tool_testing::RunningTool;
using tool_testing::ToolInvocation;

// Runs the real send command against a fake TNC, with an AGW client on the same TNC playing the
// receiving station. Holding the TNC keeps frames unconfirmed, so a test can freeze the transfer
// at a known point, read the TNC's log of frames and then let it go on. What the receiver got is
// compared with the file that -o writes or with the row the sender names after a failure. The
// receiver answers only when a test makes it, and waits have a time limit so that a stuck transfer
// fails instead of hanging.
constexpr milliseconds kWait{10000};
constexpr char kAcknowledgement[] = "PE1XYZ de PA3ABC Uw picture is getoond OM\r\n";
// The number of unconfirmed frames at which the sender must pause.
constexpr size_t kWindow = 8;

class AgwLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteImage("big.png", 300, 200);  // 224 x 149: 50 frames
    WriteImage("small.png", 56, 20);  // 56 x 20: 2 frames
    // The call has to be registered before a sender starts, because the TNC refuses a connection
    // to a call that nobody has taken.
    ASSERT_TRUE(receiver_.Register(0, "PA3ABC"));
  }

  void WriteImage(const std::string& name, int width, int height) const {
    tool_testing::Samples samples{width, height, 1, {}};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // For x = 10, y = 5 the sample is 70 + 145 = 215. As 29 is odd, no two rows of an image up
        // to 256 high start with the same sample, so the source rows all differ.
        samples.data.push_back(static_cast<uint8_t>((x * 7 + y * 29) % 256));
      }
    }
    const std::vector<uint8_t> png = tool_testing::EncodeImage(samples, ".png");
    tool_testing::WriteFile(work_.path() / name, std::string(png.begin(), png.end()));
  }
  ToolInvocation Send(const std::string& image, const std::string& to = "PA3ABC") const {
    return ToolInvocation{{"send", image, "--agw", tnc_.address(), "--own", "PE1XYZ", "--to", to},
                          "",
                          work_.path(),
                          {}};
  }
  // Waits until the receiver has `lines` lines from the sender.
  bool WaitForLines(long lines) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string data = receiver_.Data(0, "PE1XYZ");
      // The '\n' of the start line is counted too, so a wait for n rows has to ask for n + 1
      // lines.
      if (std::count(data.begin(), data.end(), '\n') >= lines) return true;
      receiver_.Pump(milliseconds(20));
    }
    return false;
  }
  // Gives the reference for a transfer: the same image run through the same command, but written
  // to a file instead of a link.
  std::string Written(const std::string& image) const {
    const tool_testing::ToolRun run = tool_testing::RunTool(
        ToolInvocation{{"send", image, "-o", image + ".txt"}, "", work_.path(), {}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return tool_testing::ReadFile(work_.path() / (image + ".txt"));
  }
  // Entries begin with the frame kind, the port and the two calls, and the match is by prefix and
  // case-sensitive: 'D' is data and 'd' a disconnect.
  size_t Count(const std::string& entry) const {
    const std::vector<std::string> log = tnc_.Log();
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(entry); }));
  }
  // This is satisfied by more entries than asked for, so a test that needs an exact number must
  // also compare Count.
  bool WaitForCount(const std::string& entry, size_t count) const {
    return tnc_.WaitFor([&] { return Count(entry) >= count; }, kWait);
  }
  // The frame runs from receiver to sender. sizeof includes the terminating NUL of the array, and
  // the - 1 keeps it out of the data.
  void Acknowledge() {
    receiver_.Send(
        {0, agw::kData, agw::kPidNoLayer3, "PA3ABC", "PE1XYZ",
         std::vector<uint8_t>(kAcknowledgement, kAcknowledgement + sizeof kAcknowledgement - 1)});
  }

  testing_support::TempDirectory work_;
  FakeTnc tnc_;
  // Members are built in the order they are declared, and this one needs tnc_.port(), so it must
  // stay below tnc_.
  AgwClient receiver_{"127.0.0.1", tnc_.port()};
};

TEST_F(AgwLinkTest, AWindowOfFramesAtMostAndTheTransferIsWhatOutputWrites) {
  const std::string expected = Written("big.png");
  // The hold is in place before the sender starts; otherwise early frames could be confirmed and
  // the count would pass the window.
  tnc_.Hold(true);
  RunningTool sender(Send("big.png"), "send");
  ASSERT_TRUE(WaitForCount("D 0 PE1XYZ PA3ABC", kWindow)) << sender.err();
  // The sender asks and waits, and sends no frame more while all are held.
  const size_t asked = Count("Y 0 PE1XYZ PA3ABC");
  // Two more 'Y' questions show that the sender is still running and has had the chance to send a
  // ninth frame, which gives the exact count after it its meaning.
  ASSERT_TRUE(WaitForCount("Y 0 PE1XYZ PA3ABC", asked + 2));
  EXPECT_EQ(Count("D 0 PE1XYZ PA3ABC"), kWindow);
  tnc_.Hold(false);
  const auto received = receiver_.WaitForData(0, "PE1XYZ", "eop\r\n", kWait);
  ASSERT_TRUE(received) << sender.err();
  // A plain comparison keeps the whole transfer out of the failure message.
  EXPECT_TRUE(*received == expected);
  Acknowledge();
  EXPECT_EQ(sender.Wait(), 0) << sender.err();
  EXPECT_EQ(sender.out(), "PE1XYZ de PA3ABC Uw picture is getoond OM\n");
  // Frames of whole lines, none over 256 bytes.
  for (const std::string& line : tnc_.Log()) {
    if (!line.starts_with("D 0 PE1XYZ")) continue;
    // The last field of a data entry is its length, taken from after the final blank.
    EXPECT_LE(std::stoul(line.substr(line.rfind(' ') + 1)), 256u) << line;
  }
  EXPECT_EQ(tnc_.discarded(), 0u);
}

TEST_F(AgwLinkTest, TheDisconnectWaitsUntilNothingIsOutstanding) {
  tnc_.Hold(true);
  RunningTool sender(Send("small.png"), "send");
  sender.WaitFor("waiting for the acknowledgement");
  // The acknowledgement may come back before the link has confirmed the last frames.
  Acknowledge();
  const size_t asked = Count("Y 0 PE1XYZ PA3ABC");
  // Three further questions after the acknowledgement show that the sender is polling on, and no
  // 'd' frame may appear while the answer is still that frames are outstanding.
  ASSERT_TRUE(WaitForCount("Y 0 PE1XYZ PA3ABC", asked + 3));
  EXPECT_EQ(Count("d 0 PE1XYZ PA3ABC"), 0u);
  tnc_.Hold(false);
  EXPECT_EQ(sender.Wait(), 0) << sender.err();
  EXPECT_NE(tnc_.LogIndex("d 0 PE1XYZ PA3ABC"), std::string::npos);
  EXPECT_EQ(tnc_.discarded(), 0u);
}

TEST_F(AgwLinkTest, AConnectionNobodyTakesIsRefusedWithTheTncsWords) {
  const tool_testing::ToolRun run = tool_testing::RunTool(Send("small.png", "PD0DEF"));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("the connection to PD0DEF failed: *** DISCONNECTED RETRYOUT"));
  // No row was delivered, so there is nothing to resume and the hint must be absent.
  EXPECT_THAT(run.err, testing::Not(HasSubstr("--from-row")));
}

TEST_F(AgwLinkTest, ATncWithoutAFreeSlotIsNamedWithinABoundedTime) {
  // A silent TNC never answers, so only the sender's own time limit, shortened here to half a
  // second, can end the run.
  tnc_.SetSilent(true);
  ToolInvocation send = Send("small.png");
  send.args.insert(send.args.end(), {"--connect-timeout", "0.5"});
  const tool_testing::ToolRun run = tool_testing::RunTool(send);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("no free AGW client slot?"));
}

TEST_F(AgwLinkTest, ALinkLostMidTransferGivesTheRowTheReceiverHas) {
  tnc_.Hold(true);
  RunningTool sender(Send("big.png"), "send");
  ASSERT_TRUE(WaitForCount("D 0 PE1XYZ PA3ABC", kWindow));
  tnc_.Hold(false);
  // Eight frames of three row lines each, the start line first.
  ASSERT_TRUE(WaitForLines(1 + 3 * kWindow));
  tnc_.Hold(true);
  // The log counts from the beginning, so 2 * kWindow means that a second window has been sent.
  ASSERT_TRUE(WaitForCount("D 0 PE1XYZ PA3ABC", 2 * kWindow));
  // The receiving side's TNC goes away: the held frames never arrive.
  receiver_.Pump(milliseconds(200));
  const std::string delivered = receiver_.Data(0, "PE1XYZ");
  tnc_.Restart("PA3ABC");
  EXPECT_EQ(sender.Wait(), 1) << sender.err();
  // The start line is not a row: 25 lines would give 24 rows and a hint of --from-row 24.
  const auto rows = std::count(delivered.begin(), delivered.end(), '\n') - 1;
  ASSERT_GT(rows, 0);
  std::smatch match;
  // The match keeps iterators into the string it searched, so the text must be held in a variable
  // and not in a temporary.
  const std::string err = sender.err();
  ASSERT_TRUE(std::regex_search(err, match, std::regex("--from-row ([0-9]+)"))) << err;
  EXPECT_EQ(std::stol(match[1]), rows) << err;
  EXPECT_THAT(err, HasSubstr("retries ran out"));
}

}  // namespace
