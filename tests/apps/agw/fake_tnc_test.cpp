// SPDX-License-Identifier: GPL-3.0-or-later
// The fake TNC behaves as Dire Wolf 1.6 was seen to, from either side of a
// link: what the station's tests and the sender's rely on.
#include "support/fake_tnc.h"

#include <gtest/gtest.h>

#include <string>

#include "support/agw_client.h"

namespace {

namespace agw = quarn_app::agw;
using std::chrono::milliseconds;
using testing_support::AgwClient;
using testing_support::FakeTnc;
using testing_support::FakeTncOptions;

// Drives a FakeTnc through AgwClient connections on the loopback address, so requests and replies
// travel as AGW frames. In the fixture two clients share one TNC: station_ registers a callsign
// and is called, peer_ places the call. Registration has to come before Connect, since a call to a
// callsign that nobody registered fails. The last two tests build their own TNC, because its
// silent or down mode must be set before the client connects.
constexpr milliseconds kWait{5000};

class FakeTncTest : public testing::Test {
 protected:
  FakeTncOptions Options() {
    FakeTncOptions options;
    options.port_list = "2;Port1 first;Port2 INVALID CHANNEL;Port3 second;";
    // These are indexes from 0, while the text above numbers ports from 1: 0 and 2 are Port1 and
    // Port3. The two settings have to agree.
    options.ports = {0, 2};
    return options;
  }
  // Declared before the clients because members are constructed in this order: both clients need
  // the port of a running TNC, and on destruction they go before it does.
  FakeTnc tnc_{Options()};
  AgwClient station_{"127.0.0.1", tnc_.port()};
  AgwClient peer_{"127.0.0.1", tnc_.port()};
};

TEST_F(FakeTncTest, AnswersVersionPortsAndRegistration) {
  station_.Send({0, agw::kVersion, 0, "", "", {}});
  const auto version = station_.NextOfKind(agw::kVersion, kWait);
  ASSERT_TRUE(version);
  EXPECT_EQ(agw::DataU32(version->data), 2005u);
  station_.Send({0, agw::kPortList, 0, "", "", {}});
  const auto ports = station_.NextOfKind(agw::kPortList, kWait);
  ASSERT_TRUE(ports);
  EXPECT_EQ(agw::DataText(ports->data), "2;Port1 first;Port2 INVALID CHANNEL;Port3 second;");
  EXPECT_TRUE(station_.Register(0, "PA3ABC"));
  EXPECT_FALSE(station_.Register(1, "PA3ABC"));  // "Register callsign for invalid channel 1"
  EXPECT_TRUE(station_.Register(2, "PA3ABC"));
  EXPECT_TRUE(tnc_.registered(2, "PA3ABC"));
  EXPECT_FALSE(tnc_.registered(1, "PA3ABC"));
}

TEST_F(FakeTncTest, CarriesALinkBothWaysWithDireWolfsTexts) {
  ASSERT_TRUE(station_.Register(0, "PA3ABC"));
  ASSERT_TRUE(peer_.Connect(0, "PE1XYZ", "PA3ABC", kWait));
  const auto connected = station_.NextOfKind(agw::kConnect, kWait);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->call_from, "PE1XYZ");
  EXPECT_EQ(connected->call_to, "PA3ABC");
  // Compares the raw bytes, so that the closing NUL counts as part of the text.
  EXPECT_EQ(std::string(connected->data.begin(), connected->data.end()),
            std::string("*** CONNECTED To Station PE1XYZ\r") + '\0');

  ASSERT_TRUE(peer_.SendData(0, "PE1XYZ", "PA3ABC", "sop1\rrow\r", 4, 2, kWait));
  EXPECT_TRUE(station_.WaitForData(0, "PE1XYZ", "sop1\rrow\r", kWait));
  station_.Send({0, agw::kData, agw::kPidNoLayer3, "PA3ABC", "PE1XYZ", {'o', 'k'}});
  EXPECT_TRUE(peer_.WaitForData(0, "PA3ABC", "ok", kWait));

  ASSERT_TRUE(peer_.Disconnect(0, "PE1XYZ", "PA3ABC", kWait));
  const auto ended = station_.NextOfKind(agw::kDisconnect, kWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(agw::DataText(ended->data), "*** DISCONNECTED From Station PE1XYZ\r");
}

TEST_F(FakeTncTest, OutstandingCountsInOwnPeerOrderAndDisconnectDiscards) {
  ASSERT_TRUE(station_.Register(0, "PA3ABC"));
  ASSERT_TRUE(peer_.Connect(0, "PE1XYZ", "PA3ABC", kWait));
  // While held, data stays in the TNC instead of reaching the peer, which makes the outstanding
  // count below predictable.
  tnc_.Hold(true);
  station_.Send({0, agw::kData, agw::kPidNoLayer3, "PA3ABC", "PE1XYZ", {'a', 'b', 'c'}});
  station_.Send({0, agw::kData, agw::kPidNoLayer3, "PA3ABC", "PE1XYZ", {'d'}});
  // Outstanding counts frames, not bytes: three bytes and one byte were sent in two frames, so the
  // answer is 2.
  EXPECT_EQ(station_.Outstanding(0, "PA3ABC", "PE1XYZ"), 2u);
  EXPECT_EQ(station_.Outstanding(0, "PE1XYZ", "PA3ABC"), 0u);  // the other order: 0, no error
  station_.Send({0, agw::kDisconnect, 0, "PA3ABC", "PE1XYZ", {}});
  EXPECT_TRUE(station_.NextOfKind(agw::kDisconnect, kWait));
  // This counter is in bytes: 3 + 1 = 4, the two frames that were still held when the station
  // disconnected.
  EXPECT_EQ(tnc_.discarded(), 4u);
  tnc_.Hold(false);
  // Waits for the disconnect before looking at the data; an earlier look could find nothing merely
  // because nothing had arrived yet.
  EXPECT_TRUE(peer_.NextOfKind(agw::kDisconnect, kWait));
  EXPECT_EQ(peer_.Data(0, "PA3ABC"), "");
}

TEST_F(FakeTncTest, ACallToNobodyEndsInRetryout) {
  // No client has registered PA3ABC in this test, so the call has no one to answer it.
  EXPECT_FALSE(peer_.Connect(0, "PE1XYZ", "PA3ABC", kWait));
}

TEST_F(FakeTncTest, ARestartedTncLeavesItsPeersInSilence) {
  ASSERT_TRUE(station_.Register(0, "PA3ABC"));
  ASSERT_TRUE(peer_.Connect(0, "PE1XYZ", "PA3ABC", kWait));
  ASSERT_TRUE(station_.NextOfKind(agw::kConnect, kWait));
  tnc_.Restart("PA3ABC");
  EXPECT_FALSE(station_.Pump(kWait));  // its connection closes
  // Makes sure that the TNC has dropped the station before the peer sends, so the row below goes
  // to a station that is gone.
  EXPECT_TRUE(tnc_.WaitForLog("closed PA3ABC"));
  ASSERT_TRUE(peer_.SendData(0, "PE1XYZ", "PA3ABC", "row\r", 256, 8, kWait));
  EXPECT_EQ(peer_.Outstanding(0, "PE1XYZ", "PA3ABC"), 1u);  // nobody acknowledges it
  const auto retryout = peer_.NextOfKind(agw::kDisconnect, kWait);
  ASSERT_TRUE(retryout);
  // The peer never hears of the restart itself. It learns that the link is dead only when the
  // retries run out, hence "RETRYOUT With" in place of "From Station".
  EXPECT_EQ(agw::DataText(retryout->data), "*** DISCONNECTED RETRYOUT With PA3ABC\r");
}

TEST_F(FakeTncTest, ARepeatedConnectIsAnnouncedAgain) {
  ASSERT_TRUE(station_.Register(0, "PA3ABC"));
  ASSERT_TRUE(peer_.Connect(0, "PE1XYZ", "PA3ABC", kWait));
  ASSERT_TRUE(peer_.Connect(0, "PE1XYZ", "PA3ABC", kWait));
  // Two calls without a disconnect between them have to give two announcements, so each NextOfKind
  // must find one of its own.
  EXPECT_TRUE(station_.NextOfKind(agw::kConnect, kWait));
  EXPECT_TRUE(station_.NextOfKind(agw::kConnect, kWait));
}

TEST_F(FakeTncTest, AnOversizeFrameClosesTheClient) {
  std::vector<uint8_t> header = agw::EncodeFrame({0, agw::kData, 0, "PE1XYZ", "PA3ABC", {}});
  // The length is little-endian: 0x88 + 0x13 * 256 = 136 + 4864 = 5000. Only the header is sent,
  // so the refusal must come from the announced length and not from data received.
  header[agw::kDataLenOffset] = 0x88;  // 5,000
  header[agw::kDataLenOffset + 1] = 0x13;
  peer_.SendRaw(header);
  EXPECT_FALSE(peer_.Pump(kWait));
  EXPECT_TRUE(tnc_.WaitForLog("refused frame announces 5000 data bytes (at most 2122)"));
}

TEST(FakeTncModesTest, ASilentTncAcceptsAndNeverAnswers) {
  FakeTnc tnc;
  tnc.SetSilent(true);
  AgwClient client("127.0.0.1", tnc.port());
  client.Send({0, agw::kVersion, 0, "", "", {}});
  // This wait has to run out for the test to pass, so it is kept far shorter than kWait.
  EXPECT_FALSE(client.NextOfKind(agw::kVersion, milliseconds(300)));
  // Silence alone would also fit a dropped connection; this tells the two modes apart.
  EXPECT_FALSE(client.closed());
}

TEST(FakeTncModesTest, ADownTncClosesWhatItAccepts) {
  FakeTnc tnc;
  tnc.SetDown(true);
  AgwClient client("127.0.0.1", tnc.port());
  EXPECT_FALSE(client.Pump(kWait));
  EXPECT_TRUE(client.closed());
}

}  // namespace
