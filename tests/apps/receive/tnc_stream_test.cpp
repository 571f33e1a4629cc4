// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/tnc_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace {

using quarn_app::IsValidCallSign;
using quarn_app::LinePiece;
using quarn_app::ParseTncMessage;
using quarn_app::TncMessage;
using quarn_app::TncStream;

// Checks how the text coming from a TNC is split into connections and lines. ParseTncMessage
// classifies a single line and IsValidCallSign judges a call, both through tables of cases.
// TncStream is then fed raw text, and its callbacks append to one list of events, so the order of
// connects, lines and disconnects can be compared as a whole. The spans passed in only view a
// string, which must live until the call returns; a temporary inside the call expression does.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The line is given without its line end, and call stays empty for every kind but kConnected.
struct MessageCase {
  const char* name;
  std::string line;
  TncMessage::Kind kind;
  std::string call;
};

class TncMessageTest : public testing::TestWithParam<MessageCase> {};

// The call is compared for every kind, so a failure or a disconnect that left a call behind would
// be caught.
TEST_P(TncMessageTest, ReadsTheTncsConnectionMessages) {
  const MessageCase& c = GetParam();
  const TncMessage message = ParseTncMessage(Bytes(c.line));
  EXPECT_EQ(message.kind, c.kind);
  EXPECT_EQ(message.call, c.call);
}

// The cases fix these rules: the "*** " prefix is required, the case of the keywords does not
// matter, and the call keeps the case it came in. An SSID belongs to the call, while a "via" list
// and trailing blanks do not. An unknown text after the prefix is kNone, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Lines, TncMessageTest,
    testing::Values(
        MessageCase{"Connected", "*** CONNECTED to PE1XYZ", TncMessage::Kind::kConnected, "PE1XYZ"},
        MessageCase{"ConnectedWithSsid", "*** CONNECTED to PE1XYZ-7", TncMessage::Kind::kConnected,
                    "PE1XYZ-7"},
        MessageCase{"ConnectedViaDigipeaters", "*** CONNECTED to PE1XYZ via PI1UTR,PI1ASD",
                    TncMessage::Kind::kConnected, "PE1XYZ"},
        MessageCase{"ConnectedLowerCase", "*** connected to pe1xyz", TncMessage::Kind::kConnected,
                    "pe1xyz"},
        MessageCase{"ConnectedTrailingBlanks", "*** CONNECTED to PE1XYZ  ",
                    TncMessage::Kind::kConnected, "PE1XYZ"},
        MessageCase{"Disconnected", "*** DISCONNECTED", TncMessage::Kind::kDisconnected, ""},
        MessageCase{"RetryCount", "*** retry count exceeded", TncMessage::Kind::kFailure, ""},
        MessageCase{"Busy", "*** PE1XYZ busy", TncMessage::Kind::kFailure, ""},
        MessageCase{"LinkFailure", "*** LINK FAILURE", TncMessage::Kind::kFailure, ""},
        MessageCase{"NoPrefix", "CONNECTED to PE1XYZ", TncMessage::Kind::kNone, ""},
        MessageCase{"OtherMessage", "*** Welcome", TncMessage::Kind::kNone, ""},
        MessageCase{"RowLine", "sop4", TncMessage::Kind::kNone, ""},
        MessageCase{"Empty", "", TncMessage::Kind::kNone, ""}),
    testing_support::ByCaseName());

struct CallCase {
  const char* name;
  std::string call;
  bool valid;
};

class CallSignTest : public testing::TestWithParam<CallCase> {};

TEST_P(CallSignTest, AcceptsOnlyPlainCallSigns) {
  EXPECT_EQ(IsValidCallSign(GetParam().call), GetParam().valid);
}

// Nine characters is the longest call allowed, and "PA3ABC-15" and "DL/PA3ABC" both reach it
// exactly. A slash is accepted inside a call, yet "../etc" is refused, as are blanks, shell and
// markup characters, and bytes above 0x7F.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallSignTest,
    testing::Values(CallCase{"Plain", "PA3ABC", true}, CallCase{"Ssid", "PA3ABC-15", true},
                    CallCase{"Portable", "DL/PA3ABC", true},
                    CallCase{"NineCharacters", "ABCDEFGHI", true},
                    CallCase{"TenCharacters", "ABCDEFGHIJ", false}, CallCase{"Empty", "", false},
                    CallCase{"DotDot", "..", false}, CallCase{"Slash", "../etc", false},
                    CallCase{"Space", "PA3 ABC", false}, CallCase{"Shell", "$(rm)", false},
                    CallCase{"Markup", "<b>", false}, CallCase{"HighBit", "PA3\xC3\xA9", false}),
    testing_support::ByCaseName());

struct Recorded {
  std::vector<std::string> events;  // "+CALL", "-", "line", "ignored:text"
};

// The callbacks are given by position: connected, disconnected, a piece of a line, and a line
// outside a connection. They hold a reference to r, so the record must outlive the stream; the
// tests declare it first for that reason.
TncStream RecordingStream(Recorded& r) {
  return TncStream({
      [&r](const std::string& call) { r.events.push_back("+" + call); },
      [&r] { r.events.push_back("-"); },
      [&r](const LinePiece& piece) {
        // The bytes are copied into a string, so the event does not depend on how long the piece
        // stays valid.
        r.events.push_back(std::string(piece.bytes.begin(), piece.bytes.end()));
      },
      [&r](std::span<const uint8_t> line) {
        r.events.push_back("ignored:" + std::string(line.begin(), line.end()));
      },
  });
}

TEST(TncStreamTest, DeliversOnlyTheLinesInsideEachConnection) {
  Recorded r;
  TncStream stream = RecordingStream(r);
  // The first connection ends its lines with CR and the second with CR LF, and the LF must not
  // produce empty lines. "cmd:" and "noise" fall outside a connection and are reported as ignored,
  // while the messages themselves show up only as "+" and "-" events. The failure message closes
  // the second connection just as a disconnect would.
  stream.Feed(
      Bytes("cmd:\r*** CONNECTED to PE1XYZ\rsop1\rABCD\reop\r*** DISCONNECTED\rnoise\r"
            "*** CONNECTED to PA3ABC via PI1UTR\r\nsop2\r\n*** retry count exceeded\r\n"));
  const std::vector<std::string> expected = {"ignored:cmd:",  "+PE1XYZ", "sop1", "ABCD", "eop", "-",
                                             "ignored:noise", "+PA3ABC", "sop2", "-"};
  EXPECT_EQ(r.events, expected);
  EXPECT_FALSE(stream.connected());
}

// The TNC may report a new connection without having reported the end of the old one. The "-" must
// come before "+BB2B", so that each connection is closed before the next one opens.
TEST(TncStreamTest, ANewConnectionEndsTheOneBefore) {
  Recorded r;
  TncStream stream = RecordingStream(r);
  stream.Feed(Bytes("*** CONNECTED to AA1A\rrow\r*** CONNECTED to BB2B\r"));
  const std::vector<std::string> expected = {"+AA1A", "row", "-", "+BB2B"};
  EXPECT_EQ(r.events, expected);
}

TEST(TncStreamTest, TheEndOfTheStreamEndsAnOpenConnection) {
  Recorded r;
  TncStream stream = RecordingStream(r);
  stream.Feed(Bytes("*** CONNECTED to AA1A\rrow without end"));
  // The last line has no line end, so Feed cannot know that it is complete. Finish delivers it
  // first and then closes the connection.
  stream.Finish();
  const std::vector<std::string> expected = {"+AA1A", "row without end", "-"};
  EXPECT_EQ(r.events, expected);
}

TEST(TncStreamTest, ALongLineThatBeginsLikeAMessageIsData) {
  Recorded r;
  TncStream stream = RecordingStream(r);
  // The line has 16 + 300 = 316 characters and arrives in two pieces, the first of them
  // kLinePieceMax long. That first piece begins with the text of a disconnect, so a message may be
  // recognised only in a line that is complete.
  const std::string long_line = "*** DISCONNECTED" + std::string(300, 'x');
  stream.Feed(Bytes("*** CONNECTED to AA1A\r" + long_line + "\r"));
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], "+AA1A");
  EXPECT_EQ(r.events[1], long_line.substr(0, quarn_app::kLinePieceMax));
  EXPECT_TRUE(stream.connected());
}

}  // namespace
