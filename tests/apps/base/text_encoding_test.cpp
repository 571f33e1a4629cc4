// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/text_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Checks the text helpers at their edges: telling UTF-8 from other bytes, converting to and from
// Latin-1, and escaping control bytes for display. Each test runs a table of byte strings through
// the functions and uses the row's label to name a failure. The functions are called on plain
// values and share no state, so the order of the rows does not matter.
struct EncodingCase {
  const char* what;
  std::string bytes;
  bool utf8;
  std::optional<std::string> latin1;  // of the bytes read as UTF-8
};

TEST(TextEncodingTest, TellsUtf8ApartAndNarrowsItToLatin1WhereItFits) {
  const EncodingCase cases[] = {
      {"empty", "", true, ""},
      {"ascii", "PE1XYZ", true, "PE1XYZ"},
      {"two-byte within Latin-1", "J\xC3\xBCrgen", true, "J\xFCrgen"},
      {"the last of Latin-1", "\xC3\xBF", true, "\xFF"},
      {"past Latin-1", "\xC4\x80", true, std::nullopt},
      {"four bytes", "\xF0\x9F\x93\xB7", true, std::nullopt},
      {"a lone Latin-1 byte", "J\xFCrgen", false, std::nullopt},
      {"cut short", "\xC3", false, std::nullopt},
      {"overlong", "\xC0\xAF", false, std::nullopt},
      {"a surrogate", "\xED\xA0\x80", false, std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, std::nullopt},
  };
  for (const EncodingCase& c : cases) {
    EXPECT_EQ(quarn_app::IsUtf8(c.bytes), c.utf8) << c.what;
    // The result is nullopt in two cases: valid UTF-8 with a character above U+00FF, such as C4 80
    // for U+0100, and bytes that are not UTF-8.
    EXPECT_EQ(quarn_app::Utf8ToLatin1(c.bytes), c.latin1) << c.what;
  }
}

TEST(TextEncodingTest, Latin1BecomesUtf8ByteForByte) {
  EXPECT_EQ(quarn_app::Latin1ToUtf8("J\xFCrgen"), "J\xC3\xBCrgen");
  // Bytes below 0x80 stay single and the others become two: 0x80 gives C2 80 and 0xFF gives C3 BF,
  // so 4 bytes become 6.
  EXPECT_EQ(quarn_app::Latin1ToUtf8(std::string("\x00\x7F\x80\xFF", 4)),
            std::string("\x00\x7F\xC2\x80\xC3\xBF", 6));
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(quarn_app::Utf8ToLatin1(quarn_app::Latin1ToUtf8(one)), one) << byte;
  }
  EXPECT_TRUE(quarn_app::IsAscii("PA3ABC"));
  EXPECT_FALSE(quarn_app::IsAscii("J\xFCrgen"));
}

// Nothing from outside reaches a terminal as a command to it.
TEST(TextEncodingTest, ControlBytesAreShownEscaped) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  // Some literals are split after a hex escape, since "\x9b" followed directly by "2" would be
  // read as one longer escape.
  const Case cases[] = {
      {"plain", "PE1XYZ de PA3ABC: 56 × 2", "PE1XYZ de PA3ABC: 56 × 2"},
      {"escape sequence", "PE\x1b[2JX", "PE\\x1b[2JX"},
      {"bell, NUL, DEL", std::string("a\a\0b\x7f", 5), "a\\x07\\x00b\\x7f"},
      {"a line end starts no line", "ok\r\nquarn: forged", "ok\\x0d\\x0aquarn: forged"},
      {"the tab stays", "a\tb", "a\tb"},
      {"C1 CSI in UTF-8",
       "a\xc2\x9b"
       "2Jb",
       "a\\xc2\\x9b"
       "2Jb"},
      {"C1 CSI alone",
       "a\x9b"
       "2Jb",
       "a\\x9b"
       "2Jb"},
      {"Latin-1 that is no UTF-8", "J\xFCrgen", "J\\xfcrgen"},
      {"UTF-8 past C1 stays", "J\xC3\xBCrgen \xE2\x80\xA6", "J\xC3\xBCrgen \xE2\x80\xA6"},
      {"a cut sequence", "ab\xE2\x80", "ab\\xe2\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn_app::EscapeControls(c.text), c.shown) << c.what;
  }
}

}  // namespace
