// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/agw/agw_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace {

namespace agw = quarn_app::agw;
using Kind = agw::LinkText::Kind;

// Checks the two parsers for text that a TNC sends as raw bytes. ParseLinkText runs over a table
// of link status lines, and ParsePortList over port lists with gaps, malformed entries and bad
// counts. Both take a byte vector, so Data builds one from each literal; it copies by the string's
// length, which keeps a NUL inside the text.
std::vector<uint8_t> Data(const std::string& text) { return {text.begin(), text.end()}; }

struct TextCase {
  const char* name;
  std::string data;
  Kind kind;
  std::string peer;
};

class LinkTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(LinkTextTest, ReadsWhatDireWolfSays) {
  const agw::LinkText text = agw::ParseLinkText(Data(GetParam().data));
  EXPECT_EQ(text.kind, GetParam().kind);
  EXPECT_EQ(text.peer, GetParam().peer);
}

// Built with an explicit length, because the literal "\0" would convert to an empty string and the
// NUL that ends the texts below would be lost.
const std::string kNul(1, '\0');

// The keywords match in either case, but the peer keeps the case it came in. NoPeer and
// DisconnectedNoPeer differ by one word: without "From" the kind is kUnknown, with it the kind is
// kDisconnected and only the peer is empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, LinkTextTest,
    testing::Values(
        TextCase{"TheyCalled", "*** CONNECTED To Station PE1XYZ\r" + kNul, Kind::kConnectedTo,
                 "PE1XYZ"},
        TextCase{"WeCalled", "*** CONNECTED With Station PA3ABC-2\r" + kNul, Kind::kConnectedWith,
                 "PA3ABC-2"},
        TextCase{"Disconnected", "*** DISCONNECTED From Station PE1XYZ\r" + kNul,
                 Kind::kDisconnected, "PE1XYZ"},
        TextCase{"Retryout", "*** DISCONNECTED RETRYOUT With PA3ABC\r" + kNul,
                 Kind::kRetriesExhausted, "PA3ABC"},
        TextCase{"WithoutCrOrNul", "*** CONNECTED To Station PE1XYZ", Kind::kConnectedTo, "PE1XYZ"},
        TextCase{"OtherCase", "*** connected to station pe1xyz\r", Kind::kConnectedTo, "pe1xyz"},
        TextCase{"NoPeer", "*** DISCONNECTED\r", Kind::kUnknown, ""},
        TextCase{"DisconnectedNoPeer", "*** DISCONNECTED From\r", Kind::kDisconnected, ""},
        TextCase{"NotAText", "CONNECTED To Station PE1XYZ", Kind::kUnknown, ""},
        TextCase{"Other", "*** Welcome to the node\r", Kind::kUnknown, ""},
        TextCase{"Empty", "", Kind::kUnknown, ""}),
    testing_support::ByCaseName());

TEST(PortListTest, ReadsThePortsAndSkipsTheGaps) {
  // Dire Wolf 1.6 with two audio devices: the second device's channel is index 2.
  const auto ports = agw::ParsePortList(
      Data("2;Port1 first soundcard mono;Port2 INVALID CHANNEL;Port3 second soundcard mono;"
           "Port4 INVALID CHANNEL;Port5 INVALID CHANNEL;Port6 INVALID CHANNEL;" +
           kNul));
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0].index, 0);
  EXPECT_EQ((*ports)[0].description, "first soundcard mono");
  // The index is the port's number less one, not its place in the result: Port3 is the second
  // entry returned, yet has index 2.
  EXPECT_EQ((*ports)[1].index, 2);
  EXPECT_EQ((*ports)[1].description, "second soundcard mono");
}

TEST(PortListTest, OnePortWithoutTheLastSemicolon) {
  const auto ports = agw::ParsePortList(Data("1;Port1 Dire Wolf port"));
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].description, "Dire Wolf port");
}

TEST(PortListTest, SkipsEntriesThatAreNoPort) {
  // Only Port2 survives: Port0 lies below the first number, PortX has no number, Port257 would be
  // index 256, and one entry is empty. The leading 3 is not held against the single port returned.
  const auto ports = agw::ParsePortList(Data("3;Port0 zero;PortX bad;Port257 high;;Port2 two;"));
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].index, 1);
}

TEST(PortListTest, RefusesWhatIsNoPortList) {
  // The count before the first semicolon decides whether this is a port list at all: absent or not
  // a number, the whole text is refused, even with a good entry behind it.
  EXPECT_FALSE(agw::ParsePortList(Data("")));
  EXPECT_FALSE(agw::ParsePortList(Data("Port1 a;")));
  EXPECT_FALSE(agw::ParsePortList(Data("x;Port1 a;")));
  EXPECT_TRUE(agw::ParsePortList(Data("0;")));  // a TNC without ports: an empty list
}

}  // namespace
