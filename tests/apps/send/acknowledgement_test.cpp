// SPDX-License-Identifier: GPL-3.0-or-later
// The acknowledgement as a receiving station sends it back, recognised line by
// line, and everything else that is not one.
#include "apps/send/acknowledgement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace {

using quarn_app::AcknowledgementReader;

// Feeds text from the far end to an AcknowledgementReader and checks which lines it takes as the
// acknowledgement. The table covers single complete lines with calls that match, differ or are
// missing the rest of the text. The tests after it cover the state kept between calls of Feed: a
// line begun in one piece and ended in a later one, an LF that belongs to the CR before it, and a
// last line that only Flush gives out. EscapedText, which makes received bytes printable, is
// checked at the end.
struct LineCase {
  std::string name;
  std::string bytes;  // what the far end sent, line ends included
  bool acknowledgement;
  std::string refusal;  // part of the reason, for a line of the shape with other calls
};

class AcknowledgementTest : public testing::TestWithParam<LineCase> {};

// The reader takes the sender's own call first and the receiving station's second, in the order in
// which they stand around "de".
TEST_P(AcknowledgementTest, IsRecognisedOnlyWithTheRightCalls) {
  AcknowledgementReader reader("PE1XYZ", "PA3ABC");
  const std::vector<AcknowledgementReader::Line> lines = reader.Feed(GetParam().bytes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].acknowledgement, GetParam().acknowledgement) << lines[0].text;
  // The empty case needs its own branch, since find("") succeeds in any string and would let an
  // unexpected refusal pass.
  if (GetParam().refusal.empty()) {
    EXPECT_EQ(lines[0].refusal, "");
  } else {
    EXPECT_NE(lines[0].refusal.find(GetParam().refusal), std::string::npos) << lines[0].refusal;
  }
}

// A refusal is given only when the whole shape fits but a call differs; a line cut short or
// garbled is simply not an acknowledgement. The calls match in either case, the name may be empty,
// but the blank after "getoond" must be there. CR, LF and CR LF each end a line.
INSTANTIATE_TEST_SUITE_P(
    Lines, AcknowledgementTest,
    testing::Values(
        LineCase{"OmForm", "PE1XYZ de PA3ABC Uw picture is getoond OM\r\n", true, ""},
        LineCase{"NameForm", "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n", true, ""},
        LineCase{"EmptyName", "PE1XYZ de PA3ABC Uw picture is getoond \r\n", true, ""},
        LineCase{"CallsInOtherCase", "pe1xyz de pa3abc Uw picture is getoond OM\r", true, ""},
        LineCase{"ForAnotherSender", "PD0DEF de PA3ABC Uw picture is getoond OM\r\n", false,
                 "for PD0DEF"},
        LineCase{"FromAnotherReceiver", "PE1XYZ de PD0DEF Uw picture is getoond OM\n", false,
                 "from PD0DEF"},
        LineCase{"CutShort", "PE1XYZ de PA3ABC Uw picture is\r\n", false, ""},
        LineCase{"NoBlankAfterTheText", "PE1XYZ de PA3ABC Uw picture is getoondOM\r\n", false, ""},
        LineCase{"Garbage", "\x01\x02\xff*** DISCONNECTED\r\n", false, ""}),
    testing_support::ByCaseName());

// An empty call in the constructor matches whatever stands in its place, so "PEER" and "QJ" are
// accepted.
TEST(AcknowledgementReaderTest, TakesAnyCallsWhenNoneAreGiven) {
  AcknowledgementReader reader("", "");
  const auto lines = reader.Feed("PEER de QJ Uw picture is getoond OM\r\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].acknowledgement);
}

TEST(AcknowledgementReaderTest, ACrAndItsLfInDifferentPiecesEndOneLine) {
  AcknowledgementReader reader("PE1XYZ", "PA3ABC");
  // The line is given out at the CR, without waiting for an LF that may never come.
  EXPECT_TRUE(reader.Feed("hello\r").size() == 1);
  // The LF at the start completes the line end of "hello" and must not count as an empty line.
  // What follows it is held until the next piece brings its end.
  const auto lines = reader.Feed("\nPE1XYZ de PA3ABC Uw picture ");
  EXPECT_TRUE(lines.empty());
  const auto rest = reader.Feed("is getoond OM\r\n");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].acknowledgement);
}

TEST(AcknowledgementReaderTest, TheAcknowledgementCutAtItsLimitHasNoLineEnd) {
  AcknowledgementReader reader("PE1XYZ", "PA3ABC");
  const std::string start = "PE1XYZ de PA3ABC Uw picture is getoond ";
  // The fixed text is 39 characters long and is filled with 'n' to exactly kAcknowledgementLimit.
  // At that length the line counts as complete even though no CR or LF follows.
  const std::string cut = start + std::string(quarn_app::kAcknowledgementLimit - start.size(), 'n');
  const auto lines = reader.Feed(cut);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].acknowledgement);
}

TEST(AcknowledgementReaderTest, ALineBegunAtTheEndIsGivenByFlush) {
  AcknowledgementReader reader("PE1XYZ", "PA3ABC");
  // Feed holds back a line that is below the limit and has no end, so a caller must call Flush
  // when the input is over or lose it.
  EXPECT_TRUE(reader.Feed("PE1XYZ de PA3ABC Uw picture is getoond OM").empty());
  const auto lines = reader.Flush();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].acknowledgement);
}

TEST(EscapedTextTest, ShowsControlsAndHighBytesAsCodes) {
  // The backslash is written as a code as well, so that a literal "\x07" in the text cannot be
  // confused with an escaped control byte.
  EXPECT_EQ(quarn_app::EscapedText("a\x07\\b\xE9"), "a\\x07\\x5Cb\\xE9");
  // The second argument limits the text, and the dots show that something was left out.
  EXPECT_EQ(quarn_app::EscapedText("abcdef", 3), "abc...");
}

}  // namespace
