// SPDX-License-Identifier: GPL-3.0-or-later
// quarn station on a software TNC over AGW, against the fake TNC: peers are
// AGW clients of the same fake that connect to the station's call.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "apps/agw/agw_frame.h"
#include "support/agw_client.h"
#include "support/fake_tnc.h"
#include "support/station_process.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace agw = quarn_app::agw;
using std::chrono::milliseconds;
using testing_support::AgwClient;
using testing_support::FakeTnc;
using testing_support::FakeTncOptions;
using testing_support::PictureFiles;
using testing_support::SampleTranscript;
using testing_support::StationProcess;

// Runs the station program against a fake TNC and lets other AGW clients of that same fake play
// the peers. The usual course is to start the station through the fixture, wait until its log says
// the call is registered, connect peers, send sample transcripts and check the outcome. That is
// seen from several sides: the reply the peer reads, the station's log, the TNC's log of frames
// and the saved pictures. Several tests hold, restart or silence the TNC, or inject frames, to
// reach states a well-behaved link would not show.
constexpr milliseconds kWait{20000};
const std::string kOwn = "PA3ABC";

// With "PE1XYZ" and "OM" this gives 43 bytes with the line end, a length the paclen test relies
// on.
std::string Ack(const std::string& peer, const std::string& name) {
  return peer + " de " + kOwn + " Uw picture is getoond " + name + "\r\n";
}

// What a sender sends to finish the picture: the start line again, then the rows not yet sent.
std::string Rest(const std::string& transcript, size_t from) {
  // The + 2 keeps the line end with the start line. `from` must be the start of a row, or the
  // first row sent would be a fragment.
  return transcript.substr(0, transcript.find("\r\n") + 2) + transcript.substr(from);
}

class AgwLinkTest : public testing::Test {
 protected:
  // The station on the fake TNC (`agw` after its address), registered as the log says.
  void StartStation(std::vector<std::string> args, const std::string& registered = "port 0",
                    const std::string& agw = "") {
    // `agw` is glued to the address, so ",paclen=16" becomes part of the one --agw value. The
    // test's own arguments follow these four.
    args.insert(args.begin(), {"--agw", tnc_->address() + agw, "--own", kOwn});
    station_ = std::make_unique<StationProcess>(work_.path(), args);
    // Peers may connect only after this line is logged, since the TNC has to know the call first.
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(station_->WaitFor(kOwn + " registered on " + registered)) << station_->err();
  }
  std::unique_ptr<AgwClient> Peer(const std::string& call, uint8_t port = 0) {
    auto peer = std::make_unique<AgwClient>("127.0.0.1", tnc_->port());
    // A failed connect is recorded but the client is still returned, so callers never get a null
    // pointer.
    EXPECT_TRUE(peer->Connect(port, call, kOwn, kWait)) << call;
    return peer;
  }
  // Counts unfinished pictures as well as whole ones, which is why a picture received in two parts
  // gives 2.
  void ExpectPictures(size_t count) {
    EXPECT_EQ(PictureFiles(station_->pictures()).size(), count) << station_->err();
  }
  std::string Link() const { return "agw " + tnc_->address(); }

  // Members are destroyed in reverse order: the station goes first, while its TNC and its
  // directory still exist.
  testing_support::TempDirectory work_;
  std::unique_ptr<FakeTnc> tnc_ = std::make_unique<FakeTnc>();
  std::unique_ptr<StationProcess> station_;
};

TEST_F(AgwLinkTest, RegistersWhereItMayAndServesTwoPeersOnTwoPortsAtOnce) {
  FakeTncOptions options;
  // The names count from 1 but the ports from 0: Port3 is port 2, and Port4 is port 3, the number
  // in the refusal expected below.
  options.port_list = "4;Port1 first;Port2 INVALID CHANNEL;Port3 second;Port4 third;";
  options.ports = {0, 2};  // Port4 is listed, but the TNC refuses it
  // Replaced before StartStation, which reads the TNC's address for the command line.
  tnc_ = std::make_unique<FakeTnc>(options);
  StartStation({"--name", "PE1XYZ=Jan"}, "ports 0, 2");
  EXPECT_EQ(station_->Count("the TNC refused PA3ABC on port 3"), 1u);
  auto a = Peer("PE1XYZ", 0);
  auto b = Peer("PA9QRS-2", 2);
  const std::string transcript = SampleTranscript(20);
  // A thread of its own makes the two transfers overlap. The result of this send is dropped; b's
  // acknowledgement below shows that the picture arrived.
  std::thread send_b([&] { b->SendData(2, "PA9QRS-2", kOwn, transcript, 256, 8, kWait); });
  ASSERT_TRUE(a->SendData(0, "PE1XYZ", kOwn, transcript, 64, 8, kWait));
  send_b.join();
  // Only PE1XYZ was given a name with --name, so the other peer is addressed as "OM".
  EXPECT_EQ(a->WaitForData(0, kOwn, "\r\n", kWait), Ack("PE1XYZ", "Jan"));
  EXPECT_EQ(b->WaitForData(2, kOwn, "\r\n", kWait), Ack("PA9QRS-2", "OM"));
  EXPECT_TRUE(station_->WaitFor(Link() + " port 2: connection"));
  EXPECT_TRUE(a->Disconnect(0, "PE1XYZ", kOwn, kWait));
  EXPECT_TRUE(b->Disconnect(2, "PA9QRS-2", kOwn, kWait));
  // The 2 asks for the line twice, once for each peer.
  EXPECT_TRUE(station_->WaitFor("ended (the peer disconnected)", 2));
  ExpectPictures(2);
  // Both pictures ended, so their drives go with their connections.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline &&
         !std::filesystem::is_empty(work_.path() / "state/drives")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::is_empty(work_.path() / "state/drives"));
}

TEST_F(AgwLinkTest, AcknowledgementsGoOutInFramesOfPaclenFromOwnToPeer) {
  StartStation({}, "port 0", ",paclen=16");
  auto peer = Peer("PE1XYZ");
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, SampleTranscript(3), 256, 8, kWait));
  const std::string ack = Ack("PE1XYZ", "OM");
  EXPECT_EQ(peer->WaitForData(0, kOwn, "\r\n", kWait), ack);
  const auto log = tnc_->Log();
  // The 43 bytes split at 16 into two full frames and one of 11: 43 / 16 = 2 here, and 43 % 16 =
  // 11 in the next check.
  EXPECT_EQ(std::count(log.begin(), log.end(), "D 0 PA3ABC PE1XYZ 16"),
            static_cast<std::ptrdiff_t>(ack.size() / 16));
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "D 0 PA3ABC PE1XYZ " + std::to_string(ack.size() % 16)),
      1);
}

TEST_F(AgwLinkTest, ARepeatedConnectEndsTheOldConnectionAndTheNewOneContinues) {
  StartStation({});
  auto peer = Peer("PE1XYZ");
  const std::string transcript = SampleTranscript(20);
  // Takes the first line end at or after the middle and steps past it, so that both halves consist
  // of whole lines.
  const size_t half = transcript.find("\r\n", transcript.size() / 2) + 2;
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, transcript.substr(0, half), 256, 8, kWait));
  ASSERT_TRUE(peer->Connect(0, "PE1XYZ", kOwn, kWait));  // the peer connects again
  EXPECT_TRUE(station_->WaitFor("ended (a new connection began)"));
  EXPECT_TRUE(station_->WaitFor("it is unfinished"));
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, Rest(transcript, half), 256, 8, kWait));
  EXPECT_EQ(peer->WaitForData(0, kOwn, "\r\n", kWait), Ack("PE1XYZ", "OM"));
  EXPECT_TRUE(station_->WaitFor("received in this session"));
  ExpectPictures(2);  // what there was, and the whole picture
}

TEST_F(AgwLinkTest, DataWithoutAConnectionIsIgnoredAndSaidOnce) {
  StartStation({});
  // Two equal frames, so that the count of 1 further down shows the second was ignored without
  // another log line.
  for (int i = 0; i < 2; ++i) {
    tnc_->Inject(
        0, kOwn,
        agw::EncodeFrame(
            {0, agw::kData, agw::kPidNoLayer3, "PB0XXX", kOwn, {'s', 'o', 'p', '1', '\r'}}));
  }
  tnc_->Inject(0, kOwn,
               agw::EncodeFrame({0, 'Z', 0, "", "", {1, 2, 3}}));  // a kind it does not use
  EXPECT_TRUE(station_->WaitFor("data from PB0XXX on port 0 without a connection: ignored"));
  auto peer = Peer("PE1XYZ");  // and it still serves
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, SampleTranscript(2), 256, 8, kWait));
  EXPECT_TRUE(peer->WaitForData(0, kOwn, "\r\n", kWait));
  EXPECT_EQ(station_->Count("without a connection"), 1u);
  // 143 is 128 + 15, the number of SIGTERM.
  EXPECT_EQ(station_->Stop(SIGTERM), 143);
  EXPECT_TRUE(station_->WaitFor("ignored 1 frame of kinds the station does not use"));
  ExpectPictures(1);
}

// Dire Wolf throws away what a link has not sent when told 'd': the station
// waits for 'Y' = 0 first, then 'd' and its confirmation, then 'x', then closes.
TEST_F(AgwLinkTest, AStopWaitsUntilTheTncHasSentTheAcknowledgement) {
  StartStation({});
  auto peer = Peer("PE1XYZ");
  tnc_->Hold(true, kOwn);  // the radio has not sent the station's frames yet
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, SampleTranscript(4), 256, 8, kWait));
  const std::string ack = Ack("PE1XYZ", "OM");
  // The signal must come after the acknowledgement has reached the TNC and while it is held there.
  // Sent earlier, it could stop the station before there was anything to wait for.
  ASSERT_TRUE(tnc_->WaitForLog("D 0 PA3ABC PE1XYZ " + std::to_string(ack.size())));
  station_->Signal(SIGTERM);
  // Takes a fresh copy of the log at each call, because WaitFor evaluates the condition until it
  // holds.
  const auto asked = [&](long times) {
    const auto log = tnc_->Log();
    return std::count(log.begin(), log.end(), "Y 0 PA3ABC PE1XYZ") >= times;
  };
  EXPECT_TRUE(tnc_->WaitFor([&] { return asked(3); }));  // asked, and asked again
  // While the TNC still holds frames no disconnect may have been asked for; npos means the entry
  // is absent.
  EXPECT_EQ(tnc_->LogIndex("d 0 PA3ABC PE1XYZ"), std::string::npos);
  tnc_->Hold(false, kOwn);
  EXPECT_EQ(peer->WaitForData(0, kOwn, "\r\n", kWait), ack);
  EXPECT_EQ(station_->Wait(), 143);
  const size_t disconnect = tnc_->LogIndex("d 0 PA3ABC PE1XYZ");
  const size_t unregister = tnc_->LogIndex("x 0 PA3ABC");
  const size_t closed = tnc_->LogIndex("closed PA3ABC");
  ASSERT_NE(disconnect, std::string::npos);
  EXPECT_LT(disconnect, unregister);
  EXPECT_LT(unregister, closed);
  // A missing entry is npos, the largest size_t, which would pass the comparison just above, so
  // its presence is checked separately.
  EXPECT_NE(closed, std::string::npos);
  EXPECT_EQ(tnc_->discarded(), 0u);
  const auto ended = peer->NextOfKind(agw::kDisconnect, kWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(agw::DataText(ended->data), "*** DISCONNECTED From Station PA3ABC\r");
  ExpectPictures(1);
}

// The TNC restarts mid-picture: what there is is saved, the link connects and
// registers again, and the peer's next connection finishes the picture.
TEST_F(AgwLinkTest, ATncDroppingMidPictureKeepsItForThePeersNextConnection) {
  StartStation({});
  auto peer = Peer("PE1XYZ");
  const std::string transcript = SampleTranscript(20);
  const size_t half = transcript.find("\r\n", transcript.size() / 2) + 2;
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, transcript.substr(0, half), 256, 8, kWait));
  // Rest() later sends only the rows from `half` on, so a row still queued in the TNC at the
  // restart would be missing from the picture.
  ASSERT_EQ(peer->Outstanding(0, "PE1XYZ", kOwn), 0u);  // all of it handed to the station
  tnc_->Restart(kOwn);
  EXPECT_TRUE(station_->WaitFor("the TNC closed the connection; connecting again"));
  EXPECT_TRUE(station_->WaitFor("ended (the TNC went away)"));
  EXPECT_TRUE(station_->WaitFor("what there is saved to"));
  // The first such line came from StartStation; the second proves the new registration.
  EXPECT_TRUE(station_->WaitFor(kOwn + " registered on port 0", 2));
  // The peer hears nothing of it until its retries run out, then connects again.
  ASSERT_TRUE(peer->NextOfKind(agw::kDisconnect, kWait));
  ASSERT_TRUE(peer->Connect(0, "PE1XYZ", kOwn, kWait));
  ASSERT_TRUE(peer->SendData(0, "PE1XYZ", kOwn, Rest(transcript, half), 256, 8, kWait));
  EXPECT_EQ(peer->WaitForData(0, kOwn, "\r\n", kWait), Ack("PE1XYZ", "OM"));
  EXPECT_TRUE(station_->WaitFor("received in this session"));
  ExpectPictures(2);
}

TEST_F(AgwLinkTest, AnOversizeDataLenIsAProtocolErrorAndTheLinkConnectsAgain) {
  StartStation({});
  std::vector<uint8_t> header = agw::EncodeFrame({0, agw::kData, 0, "PE1XYZ", kOwn, {}});
  // The length is little-endian, so 0x10 in its third byte means 16 × 65536 = 1048576, above the
  // limit of 65536.
  header[agw::kDataLenOffset + 2] = 0x10;  // 1 MiB announced
  // Only the header is sent and no data follows, so the station has to refuse on the announced
  // length alone.
  tnc_->Inject(0, kOwn, header);
  EXPECT_TRUE(station_->WaitFor(
      "protocol error: frame announces 1048576 data bytes (at most 65536); connecting again"));
  EXPECT_TRUE(station_->WaitFor(kOwn + " registered on port 0", 2));
}

TEST_F(AgwLinkTest, ATncWithoutAFreeClientSlotIsToldAndTriedAgain) {
  // Silenced before the station starts, so that its first version query goes unanswered.
  // StartStation is not used because it would wait for a registration that cannot come yet.
  tnc_->SetSilent(true);
  station_ = std::make_unique<StationProcess>(
      work_.path(), std::vector<std::string>{"--agw", tnc_->address(), "--own", kOwn});
  EXPECT_TRUE(station_->WaitFor("no answer to the version query: no free client slot?"));
  tnc_->SetSilent(false);
  EXPECT_TRUE(station_->WaitFor(kOwn + " registered on port 0"));
  EXPECT_EQ(station_->Stop(SIGINT), 130);
}

TEST(AgwOptionsTest, TheCallMustBeAnAx25Address) {
  testing_support::TempDirectory work;
  tool_testing::ToolInvocation invocation;
  // The --agw value has no call of its own, so the one from --own is taken and the message names
  // both options. The slash is what an AX.25 address cannot hold.
  invocation.args = {"station", "--agw", "127.0.0.1:1", "--own", "PA3ABC/P", "--state", "s"};
  invocation.directory = work.path();
  const auto run = tool_testing::RunTool(invocation);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--agw: 127.0.0.1:1: \"PA3ABC/P\" (the own station, from --own) is no "
                         "AX.25 address"),
            std::string::npos)
      << run.err;
}

}  // namespace
