// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace {

using quarn_app::kLinePieceMax;
using quarn_app::LinePiece;
using quarn_app::LineSplitter;

// A piece as the tests compare it, holding its own copy of the bytes. Split feeds chunks through a
// LineSplitter and gathers these, Lines reduces them to their texts, and the tests compare either
// form with what a transcript should give.
struct Piece {
  std::string bytes;
  uint64_t line_number;
  uint32_t piece;
  bool continued;
  bool operator==(const Piece&) const = default;
};

// GoogleTest uses this to print a mismatch; the plus sign marks a piece with more of its line to
// come.
std::ostream& operator<<(std::ostream& out, const Piece& p) {
  return out << "{line " << p.line_number << " piece " << p.piece << (p.continued ? "+" : "")
             << " \"" << p.bytes << "\" (" << p.bytes.size() << " bytes)}";
}

// Splits the chunks in order and collects every piece.
std::vector<Piece> Split(const std::vector<std::string>& chunks) {
  std::vector<Piece> pieces;
  LineSplitter splitter([&](const LinePiece& p) {
    pieces.push_back(
        {std::string(p.bytes.begin(), p.bytes.end()), p.line_number, p.piece, p.continued});
  });
  for (const std::string& chunk : chunks) {
    splitter.Feed({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
  }
  // A last line without a terminator comes out only here: "sop1\r\neo" then "p" still gives "eop".
  // After a terminated line it adds nothing.
  splitter.Finish();
  return pieces;
}

// Pieces are not joined, so a line above kLinePieceMax would show up as several entries.
std::vector<std::string> Lines(const std::vector<Piece>& pieces) {
  std::vector<std::string> lines;
  for (const Piece& p : pieces) lines.push_back(p.bytes);
  return lines;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

class LineEndTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineEndTest, GivesTheLinesOfTheTranscript) {
  EXPECT_EQ(Lines(Split(GetParam().chunks)), GetParam().lines);
}

// Feeding single bytes puts a chunk boundary at every position, also between a CR and its LF, so
// the splitter must carry its state from one Feed to the next.
TEST_P(LineEndTest, ByteByByteFeedingGivesTheSameLines) {
  std::string whole;
  for (const std::string& chunk : GetParam().chunks) whole += chunk;
  std::vector<std::string> bytes;
  for (const char c : whole) bytes.push_back(std::string(1, c));
  EXPECT_EQ(Lines(Split(bytes)), GetParam().lines);
}

// CR, LF and CR LF each end one line, but LF CR is two ends: in "a\n\rb\n" the CR closes an empty
// line between a and b.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, LineEndTest,
    testing::Values(SplitCase{"Lf", {"sop1\nab\neop\n"}, {"sop1", "ab", "eop"}},
                    SplitCase{"Cr", {"sop1\rab\reop\r"}, {"sop1", "ab", "eop"}},
                    SplitCase{"CrLf", {"sop1\r\nab\r\neop\r\n"}, {"sop1", "ab", "eop"}},
                    SplitCase{"CrLfAcrossChunks", {"sop1\r", "\nab\r", "\n"}, {"sop1", "ab"}},
                    SplitCase{"LfCrIsTwoLineEnds", {"a\n\rb\n"}, {"a", "", "b"}},
                    SplitCase{"CrCrIsAnEmptyLine", {"a\r\rb\r"}, {"a", "", "b"}},
                    SplitCase{"CrLfLfIsAnEmptyLine", {"a\r\n\nb"}, {"a", "", "b"}},
                    SplitCase{"LastLineWithoutEnd", {"sop1\r\neo", "p"}, {"sop1", "eop"}},
                    SplitCase{"EndsAfterTerminator", {"eop\r\n"}, {"eop"}},
                    SplitCase{"Empty", {}, {}}, SplitCase{"OnlyALineEnd", {"\r\n"}, {""}},
                    SplitCase{"BinaryBytesKept",
                              {std::string("\x00\x8D\x8A\xFF\x7F\x1B", 6) + "\r\n"},
                              {std::string("\x00\x8D\x8A\xFF\x7F\x1B", 6)}}),
    testing_support::ByCaseName());

// Finish is not called, so the piece counted must come from Feed itself. An LF arriving later has
// to be swallowed rather than end another line, as CrLfAcrossChunks shows.
TEST(LineSplitterTest, ALineEndsAsSoonAsItsTerminatorArrives) {
  int seen = 0;
  LineSplitter splitter([&](const LinePiece&) { ++seen; });
  const std::string chunk = "eop\r";
  splitter.Feed({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
  EXPECT_EQ(seen, 1);  // not held back waiting for a possible LF
}

// The empty line between the two LFs takes number 3, and the unterminated c is number 4.
TEST(LineSplitterTest, LinesAreNumberedFromOne) {
  const auto pieces = Split({"a\r\nb\n\nc"});
  ASSERT_EQ(pieces.size(), 4u);
  for (uint64_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].line_number, i + 1);
}

TEST(LineSplitterTest, ALineOfTheLongestDeliverableLengthStaysWhole) {
  const std::string line(kLinePieceMax, 'x');
  EXPECT_EQ(Split({line + "\r\n"}), (std::vector<Piece>{{line, 1, 0, false}}));
}

// With a limit of 254 bytes, 255 bytes split into 254 and 1, and 508 into two full pieces. The
// second of those is already marked as the last, so a full piece can't be delivered before it is
// known whether its line goes on. Piece numbers restart at 0 on each line.
TEST(LineSplitterTest, LongerLinesArriveInPiecesOfTheLongestLength) {
  const std::string a(kLinePieceMax, 'a');
  const std::string b(kLinePieceMax, 'b');
  const std::vector<Piece> expected = {
      {a, 1, 0, true},       {"b", 1, 1, false},  // 255 bytes
      {a, 2, 0, true},       {b, 2, 1, false},    // 508 bytes: no empty piece after the second
      {"next", 3, 0, false}, {a, 4, 0, true},    {"z", 4, 1, false},  // unterminated at the end
  };
  // The chunk boundary falls inside the CR LF after "next", so the LF opening the second chunk
  // must not add an empty line.
  EXPECT_EQ(Split({a + "b\r\n" + a + b + "\nnext\r", "\n" + a + "z"}), expected);
}

}  // namespace
