// SPDX-License-Identifier: GPL-3.0-or-later
// The station on real Dire Wolf: two TNCs at 9600 baud over a simulated radio
// channel, the station on B's AGW port as PA3ABC, `quarn send` (or, where the
// test steers each frame, a test client) on A's. Run through
// in_private_network.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/base/png_io.h"
#include "radio/tnc_pair.h"
#include "support/agw_client.h"
#include "support/running_tool.h"
#include "support/station_process.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using radio_testing::kAgwPortA;
using radio_testing::kAgwPortB;
using radio_testing::TncPair;
using std::chrono::milliseconds;
using testing_support::AgwClient;
using testing_support::PictureFiles;
using testing_support::SampleTranscript;
using testing_support::StationProcess;

constexpr milliseconds kConnectWait{30000};
constexpr milliseconds kTransferWait{60000};
constexpr uint32_t kWindow = 8;
constexpr size_t kPaclen = 256;
const std::string kOwn = "PA3ABC";

const std::string kAgwA = "127.0.0.1:" + std::to_string(kAgwPortA);
const fs::path kSample = fs::path(QUARN_SOURCE_DIR) / "examples" / "sample.png";
constexpr int kBytesPerRow = 224 / 4;

int Baud() {
  const char* baud = std::getenv("QUARN_RADIO_BAUD");  // 1200 for the manual run
  return baud != nullptr && std::string(baud) == "1200" ? 1200 : 9600;
}

// The pixels `quarn receive` saves of the same transcript.
quarn_app::RgbImage Received(const fs::path& directory, const std::string& peer,
                             const std::string& transcript) {
  tool_testing::WriteFile(directory / "transcript.txt", transcript);
  tool_testing::ToolInvocation invocation;
  invocation.directory = directory;
  invocation.args = {"receive",    "--own",    kOwn,     "--peer", peer, "--drive",       "drive",
                     "--pictures", "pictures", "--view", "off",    "-q", "transcript.txt"};
  const tool_testing::ToolRun run = tool_testing::RunTool(invocation);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto files = PictureFiles(directory / "pictures");
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? quarn_app::RgbImage{}
                       : quarn_app::ReadRgbPng(directory / "pictures" / files.front());
}

// `quarn send` of the sample's first `rows` rows: to PA3ABC through A, or
// with `agw` false, the transfer on standard output.
std::vector<std::string> SendArgs(const std::string& own, int rows, bool agw = true) {
  std::vector<std::string> args = {"send",          "--own", own, "--rows", std::to_string(rows),
                                   kSample.string()};
  if (agw) args.insert(args.end(), {"--agw", kAgwA, "--to", kOwn});
  return args;
}

std::string SentTransfer(const fs::path& directory, const std::string& own, int rows) {
  tool_testing::ToolInvocation invocation;
  invocation.directory = directory;
  invocation.args = SendArgs(own, rows, false);
  const tool_testing::ToolRun run = tool_testing::RunTool(invocation);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// The command after "to send the rest: ", as words (the sender quotes a word
// in single quotes only where the shell needs it).
std::vector<std::string> ContinueCommand(const std::string& err) {
  const std::string marker = "to send the rest: quarn ";
  const size_t at = err.find(marker);
  if (at == std::string::npos) return {};
  const std::string line = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
  std::vector<std::string> words(1);
  bool quoted = false;
  for (const char c : line) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

class RadioTest : public testing::Test {
 protected:
  void SetUp() override {
    tncs_ = std::make_unique<TncPair>(work_.path() / "radio", Baud());
    fs::create_directories(work_.path() / "station");
    station_ = std::make_unique<StationProcess>(
        work_.path() / "station",
        std::vector<std::string>{"--agw", "127.0.0.1:" + std::to_string(kAgwPortB), "--own", kOwn,
                                 "--name", "PE1XYZ=Jan"});
    ASSERT_TRUE(station_->WaitFor(kOwn + " registered on port 0")) << station_->err();
  }
  void TearDown() override {
    if (HasFailure() && station_ && tncs_) {
      std::cerr << "station:\n"
                << station_->err() << "A:\n"
                << tncs_->Log('A') << "B:\n"
                << tncs_->Log('B') << "channel:\n"
                << tncs_->Log('C');
    }
  }
  tool_testing::ToolInvocation Send(const std::vector<std::string>& args) const {
    tool_testing::ToolInvocation invocation;
    invocation.directory = work_.path();
    invocation.args = args;
    return invocation;
  }
  // What the station's drive for `peer` keeps of an unfinished picture, in rows.
  int KeptRows(const std::string& peer) const {
    const fs::path spool = work_.path() / "station/state/drives" / peer / "QJ/QUARN.TMP";
    std::error_code error;
    const uintmax_t bytes = fs::file_size(spool, error);
    return error ? 0 : static_cast<int>(bytes / kBytesPerRow);
  }
  std::unique_ptr<AgwClient> Sender(const std::string& call) {
    auto sender = std::make_unique<AgwClient>("127.0.0.1", kAgwPortA);
    EXPECT_TRUE(sender->Register(0, call));
    EXPECT_TRUE(sender->Connect(0, call, kOwn, kConnectWait)) << call;
    return sender;
  }
  // Sends the transcript and waits for the acknowledgement; returns it.
  std::string Transfer(AgwClient& sender, const std::string& call, const std::string& data) {
    EXPECT_TRUE(sender.SendData(0, call, kOwn, data, kPaclen, kWindow, kTransferWait));
    return sender.WaitForData(0, kOwn, "\r\n", kTransferWait).value_or("");
  }
  // The station's one picture of `peer` but the unfinished ones, as pixels.
  quarn_app::RgbImage Saved(const std::string& peer) {
    std::vector<std::string> found;
    for (const std::string& name : PictureFiles(station_->pictures())) {
      if (name.starts_with(peer + "-") && name.find("unfinished") == std::string::npos) {
        found.push_back(name);
      }
    }
    EXPECT_EQ(found.size(), 1u) << peer;
    return found.empty() ? quarn_app::RgbImage{}
                         : quarn_app::ReadRgbPng(station_->pictures() / found.front());
  }
  void ExpectAsSent(const std::string& peer, int rows) {
    ExpectAsReceived(peer, SentTransfer(work_.path(), peer, rows));
  }
  void ExpectAsReceived(const std::string& peer, const std::string& transcript) {
    const fs::path reference = work_.path() / ("reference-" + peer);
    fs::create_directories(reference);
    const quarn_app::RgbImage want = Received(reference, peer, transcript);
    const quarn_app::RgbImage got = Saved(peer);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels) << peer << ": not the picture quarn receive saves";
  }

  testing_support::TempDirectory work_;
  std::unique_ptr<TncPair> tncs_;
  std::unique_ptr<StationProcess> station_;
};

TEST_F(RadioTest, QuarnSendGetsItsAcknowledgementAndTheStationSavesWhatReceiveWould) {
  const auto started = std::chrono::steady_clock::now();
  const tool_testing::ToolRun run = tool_testing::RunTool(Send(SendArgs("PE1XYZ", 20)));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "PE1XYZ de PA3ABC Uw picture is getoond Jan\n");
  EXPECT_THAT(run.err, testing::HasSubstr("acknowledged: PE1XYZ de PA3ABC"));
  std::cout << Baud() << " baud, 224 x 20: quarn send took " << Seconds(started) << " s\n";
  EXPECT_TRUE(station_->WaitFor("ended (the peer disconnected)"));
  ExpectAsSent("PE1XYZ", 20);
}

TEST_F(RadioTest, TwoSendersAtOnceEachGetTheirOwnAcknowledgementAndPicture) {
  tool_testing::RunningTool a(Send(SendArgs("PE1XYZ", 20)), "PE1XYZ");
  tool_testing::RunningTool b(Send(SendArgs("PA9QRS", 20)), "PA9QRS");
  EXPECT_EQ(a.Wait(kTransferWait), 0) << a.err();
  EXPECT_EQ(b.Wait(kTransferWait), 0) << b.err();
  EXPECT_EQ(a.out(), "PE1XYZ de PA3ABC Uw picture is getoond Jan\n");
  EXPECT_EQ(b.out(), "PA9QRS de PA3ABC Uw picture is getoond OM\n");
  EXPECT_TRUE(station_->WaitFor("ended (the peer disconnected)", 2));
  ExpectAsSent("PE1XYZ", 20);
  ExpectAsSent("PA9QRS", 20);
}

// B dies mid-picture: the station keeps what there is, connects and registers
// again once B is back, and the sender's next connection finishes the picture.
TEST_F(RadioTest, TheReceivingTncRestartsMidPicture) {
  const std::string transcript = SampleTranscript(40);
  const size_t half = transcript.find("\r\n", transcript.size() / 2) + 2;
  {
    auto sender = Sender("PE1XYZ");
    ASSERT_TRUE(sender->SendData(0, "PE1XYZ", kOwn, transcript.substr(0, half), kPaclen, kWindow,
                                 kTransferWait));
    // Acknowledged by B, so handed to the station.
    const auto deadline = std::chrono::steady_clock::now() + kTransferWait;
    while (sender->Outstanding(0, "PE1XYZ", kOwn).value_or(1) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    tncs_->Kill('B');
    EXPECT_TRUE(station_->WaitFor("what there is saved to")) << station_->err();
    tncs_->Start('B');
    EXPECT_TRUE(station_->WaitFor(kOwn + " registered on port 0", 2));
  }  // the sender leaves A: A drops the dead link without a word
  auto sender = Sender("PE1XYZ");
  const std::string rest =
      transcript.substr(0, transcript.find("\r\n") + 2) + transcript.substr(half);
  EXPECT_EQ(Transfer(*sender, "PE1XYZ", rest), "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n");
  EXPECT_TRUE(sender->Disconnect(0, "PE1XYZ", kOwn, kConnectWait));
  EXPECT_TRUE(station_->WaitFor("received in this session"));
  ExpectAsReceived("PE1XYZ", transcript);
}

// The sending TNC dies mid-picture, once B has acknowledged what it has and
// the sender has heard so (A's signal faded right after B's acknowledgement,
// so nothing more reaches B): `quarn send` names those rows and the command
// that sends the rest, which finishes the same picture at the station.
TEST_F(RadioTest, TheContinueCommandFinishesAPictureCutOffByTheSendingTnc) {
  constexpr int kRows = 40;  // a tenth of them in every frame: each acknowledgement is reported
  tool_testing::RunningTool sender(Send(SendArgs("PE1XYZ", kRows)), "sender");
  auto deadline = std::chrono::steady_clock::now() + kTransferWait;
  while (KeptRows("PE1XYZ") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  tncs_->FadeA();
  deadline = std::chrono::steady_clock::now() + kTransferWait;
  int kept = 0;
  for (;;) {
    kept = KeptRows("PE1XYZ");
    const bool heard =
        tncs_->Log('C').find("A faded") != std::string::npos &&
        sender.err().find(" sent, " + std::to_string(kept) + " arrived") != std::string::npos;
    if (heard || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  tncs_->Kill('A');
  EXPECT_EQ(sender.Wait(kConnectWait), 1) << sender.err();
  EXPECT_THAT(sender.err(),
              testing::HasSubstr(std::to_string(kept) + " of " + std::to_string(kRows) +
                                 " rows are known to have arrived"));
  const std::vector<std::string> command = ContinueCommand(sender.err());
  ASSERT_FALSE(command.empty()) << sender.err();
  EXPECT_EQ(command.back(), std::to_string(kept)) << sender.err();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kRows);

  tncs_->RestoreA();
  tncs_->Start('A');
  const tool_testing::ToolRun rest = tool_testing::RunTool(Send(command));
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_EQ(rest.out, "PE1XYZ de PA3ABC Uw picture is getoond Jan\n");
  // B took the new connection for a reset of the old one: the station's
  // session goes on, and the start line before the rest leaves the picture open.
  EXPECT_TRUE(station_->WaitFor("picture 1 ended after "));
  ExpectAsSent("PE1XYZ", kRows);
}

}  // namespace
