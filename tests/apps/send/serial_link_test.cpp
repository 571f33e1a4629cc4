// SPDX-License-Identifier: GPL-3.0-or-later
// quarn send --serial as an operator uses it, on a pseudo-terminal whose other
// side plays the receiving computer: the line set raw at the speed asked for,
// the transfer byte for byte as -o writes it, the acknowledgement read back,
// and a line that hangs up mid-picture.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/image_fixtures.h"
#include "support/running_tool.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using tool_testing::RunningTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;

constexpr char kAcknowledgement[] = "PE1XYZ de PA3ABC Uw picture is getoond OM\r\n";
constexpr auto kPatience = std::chrono::seconds(20);

// The receiving side of a pseudo-terminal; the sender opens the other by name,
// left as a new terminal is: cooked, echoing, at 38400 baud.
class FakeReceiver {
 public:
  FakeReceiver() {
    char name[64] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
    }
    name_ = name;
    // Not handed to the sender: its copy would keep the line from hanging up.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~FakeReceiver() {
    Close();
    if (slave_ >= 0) ::close(slave_);
  }
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  const std::string& name() const { return name_; }
  // The line's settings as the sender left them.
  termios Settings() const {
    termios settings{};
    ::tcgetattr(slave_, &settings);
    return settings;
  }
  // Reads until what came ends with `end` (unless empty), or holds `bytes`; what came.
  std::string ReadUntil(const std::string& end, size_t bytes = SIZE_MAX) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(!end.empty() && received_.ends_with(end)) && received_.size() < bytes &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[256];
      const size_t want = std::min(sizeof buffer, bytes - received_.size());
      const ssize_t count = ::read(master_, buffer, want);
      if (count > 0) received_.append(buffer, static_cast<size_t>(count));
    }
    return received_;
  }
  void Answer(const std::string& text) const {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Hangs up: the sender's side reads end of file or EIO.
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;  // held, so that the line is not torn down between opens
  std::string name_;
  std::string received_;
};

class SerialLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    tool_testing::Samples samples{224, 160, 1, {}};
    for (int y = 0; y < samples.height; ++y) {
      for (int x = 0; x < samples.width; ++x)
        samples.data.push_back(static_cast<uint8_t>((x * 7 + y * 29) % 256));
    }
    const std::vector<uint8_t> png = tool_testing::EncodeImage(samples, ".png");
    tool_testing::WriteFile(work_.path() / "picture.png", std::string(png.begin(), png.end()));
  }
  ToolInvocation Send(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"send", "picture.png", "--own", "PE1XYZ", "--to", "PA3ABC"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ToolInvocation{args, "", work_.path(), {}};
  }
  std::string Transfer() const {
    const ToolRun run = tool_testing::RunTool(Send({}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }

  testing_support::TempDirectory work_;
};

TEST_F(SerialLinkTest, TheTransferGoesOutRawAndTheAcknowledgementIsReadBack) {
  FakeReceiver receiver;
  RunningTool sender(Send({"--serial", receiver.name() + ":1200"}), "send");
  const std::string received = receiver.ReadUntil("eop\r\n");
  EXPECT_TRUE(received == Transfer()) << "not byte for byte what -o writes";
  const termios line = receiver.Settings();
  EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B1200));
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // Echoed back by a terminal program, then the answer, in pieces.
  receiver.Answer("sop4\r\nPE1XYZ de PA3ABC Uw pic");
  receiver.Answer(std::string(kAcknowledgement).substr(23));
  EXPECT_EQ(sender.Wait(), 0) << sender.err();
  EXPECT_EQ(sender.out(), "PE1XYZ de PA3ABC Uw picture is getoond OM\n");
  EXPECT_THAT(sender.err(), HasSubstr("the far end sent: sop4"));
  EXPECT_THAT(sender.err(), HasSubstr("acknowledged: PE1XYZ de PA3ABC"));
}

TEST_F(SerialLinkTest, ALineThatHangsUpMidPictureSaysWhereToContinue) {
  FakeReceiver receiver;
  // Paced, so that the line's queue holds only what the speed lets through.
  RunningTool sender(Send({"--serial", receiver.name() + ":38400", "--pace", "--baud", "38400"}),
                     "send");
  const size_t half = Transfer().size() / 2;
  ASSERT_EQ(receiver.ReadUntil("", half).size(), half);
  receiver.Close();
  EXPECT_EQ(sender.Wait(), 1) << sender.err();
  EXPECT_THAT(sender.err(),
              HasSubstr("serial " + receiver.name() + " at 38400 baud: the line hung up"));
  EXPECT_THAT(sender.err(), HasSubstr("to send the rest: quarn send picture.png --own PE1XYZ"));
  // What the pseudo-terminal held unread counts as arrived: the row is near the
  // middle, not exact.
  const size_t at = sender.err().find("--from-row ");
  ASSERT_NE(at, std::string::npos);
  const int row = std::stoi(sender.err().substr(at + 11));
  EXPECT_GT(row, 40);
  EXPECT_LT(row, 120);
}

TEST_F(SerialLinkTest, ADeviceThatIsNoSerialLineIsNamed) {
  const struct {
    std::string device;
    std::string said;
  } cases[] = {
      {"/dev/null", "serial /dev/null at 9600 baud: not a serial line"},
      {(work_.path() / "ttyNONE").string(), "ttyNONE at 9600 baud: cannot open: No such file"},
  };
  for (const auto& c : cases) {
    const ToolRun run = tool_testing::RunTool(Send({"--serial", c.device}));
    EXPECT_EQ(run.exit_code, 1) << c.device;
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_THAT(run.err, testing::Not(HasSubstr("--from-row")));
  }
}

}  // namespace
