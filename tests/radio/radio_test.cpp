// SPDX-License-Identifier: GPL-3.0-or-later
// The station on real Dire Wolf: two TNCs at 9600 baud over a simulated radio
// channel, the station on B's AGW port as PA3ABC, senders on A's as AGW
// clients. Run through in_private_network.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/base/png_io.h"
#include "radio/tnc_pair.h"
#include "support/agw_client.h"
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
                << tncs_->Log('B');
    }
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

TEST_F(RadioTest, APictureArrivesWithItsAcknowledgementAsQuarnReceiveSavesIt) {
  const std::string transcript = SampleTranscript(20);
  const auto started = std::chrono::steady_clock::now();
  auto sender = Sender("PE1XYZ");
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_EQ(Transfer(*sender, "PE1XYZ", transcript),
            "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n");
  const auto acknowledged = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender->Disconnect(0, "PE1XYZ", kOwn, kConnectWait));
  EXPECT_TRUE(station_->WaitFor("ended (the peer disconnected)"));
  const auto seconds = [](auto from, auto to) {
    return std::chrono::duration<double>(to - from).count();
  };
  std::cout << Baud() << " baud, 224 x 20 (" << transcript.size() << " bytes): connected after "
            << seconds(started, connected) << " s, acknowledged "
            << seconds(connected, acknowledged) << " s later\n";
  ExpectAsReceived("PE1XYZ", transcript);
}

TEST_F(RadioTest, TwoSendersAtOnceEachGetTheirOwnAcknowledgementAndPicture) {
  const std::string transcript = SampleTranscript(20);
  std::string ack_b;
  std::thread other([&] {
    auto b = Sender("PA9QRS");
    ack_b = Transfer(*b, "PA9QRS", transcript);
    b->Disconnect(0, "PA9QRS", kOwn, kConnectWait);
  });
  auto a = Sender("PE1XYZ");
  EXPECT_EQ(Transfer(*a, "PE1XYZ", transcript), "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n");
  EXPECT_TRUE(a->Disconnect(0, "PE1XYZ", kOwn, kConnectWait));
  other.join();
  EXPECT_EQ(ack_b, "PA9QRS de PA3ABC Uw picture is getoond OM\r\n");
  EXPECT_TRUE(station_->WaitFor("ended (the peer disconnected)", 2));
  ExpectAsReceived("PE1XYZ", transcript);
  ExpectAsReceived("PA9QRS", transcript);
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
    tncs_->KillB();
    EXPECT_TRUE(station_->WaitFor("what there is saved to")) << station_->err();
    tncs_->StartB();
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

}  // namespace
