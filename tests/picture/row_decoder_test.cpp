// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/row_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dos/int21.h"
#include "msdos/errors.h"
#include "msdos/int21_dispatch.h"
#include "picture/picture_state.h"
#include "picture_rig.h"
#include "support/allocation_counter.h"

namespace {

using msdos::kCloseFile;
using msdos::kCreateFile;
using msdos::kMoveFilePointer;
using msdos::kOpenFile;
using msdos::kWriteFile;
using picture_test::PictureRig;
using quarn::picture::DecodeAndAppendRow;
using quarn::picture::kRowAccumulatorBytes;
using quarn::picture::kRowAccumulatorOffset;
using testing_support::CountAllocations;
using Bytes = std::vector<uint8_t>;

// The filler has both set and clear bits (10100101), so a row bit that survives from before, or a
// stray write above the row, shows up in a comparison.
constexpr uint8_t kOldContent = 0xA5;

// 16 characters of 7 bits make 112 bits, which is exactly one 14-byte row.
const Bytes kLetters = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                        'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
// Characters are packed from the lowest bit up. 'A' (41h) takes bits 0 to 6, so byte 0 is 41h
// because bit 0 of 'B' is clear. Byte 1 is the rest of 'B' (21h) plus the two low bits of 'C' in
// bits 6 and 7 (C0h), giving E1h.
const Bytes kLettersRow = {0x41, 0xE1, 0x90, 0x58, 0x34, 0x1E, 0x91,
                           0x49, 0xE5, 0x92, 0xD9, 0x74, 0x3E, 0xA1};
const Bytes kSmallAb = {'a', 'b'};
// The letters row after 14 more bits: 'A' and 'B' have dropped out, 'C' (43h) now starts at bit 0,
// and 'a' and 'b' fill bits 98 to 111. The last byte is 'b' shifted left once (C4h) plus the top
// bit of 'a', giving C5h.
const Bytes kLettersThenAbRow = {0x43, 0x62, 0xD1, 0x78, 0x44, 0x26, 0x95,
                                 0x4B, 0x66, 0xD3, 0xF9, 0x84, 0x86, 0xC5};

Bytes Chars(const std::string& text) { return {text.begin(), text.end()}; }

// The first argument is taken by value, so the caller's bytes stay as they were and the result can
// be built in place.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes WithBit7(Bytes characters) {
  for (uint8_t& c : characters) c |= 0x80;
  return characters;
}

// A full row line decides the row alone: character j supplies bits 7j to 7j + 6.
Bytes FullRow(const Bytes& characters, uint16_t row_bytes) {
  // The row starts as zeros because the loop sets bits and clears none. The characters must fit: 7
  // bits for each of them may not exceed 8 bits for each row byte, as with 16 for 14 or 64 for 56.
  Bytes row(row_bytes, 0);
  for (size_t j = 0; j < characters.size(); ++j) {
    for (size_t b = 0; b < 7; ++b) {
      // Bit 6 of character 1 is row bit 13, which is mask 20h in byte 1.
      const size_t bit = 7 * j + b;
      if ((characters[j] >> b) & 1) row[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return row;
}

// A linear congruential generator: the same seed gives the same bytes on every run, so a failure
// can be repeated. The 32-bit state wraps on overflow by design of unsigned arithmetic.
Bytes Pattern(size_t count, uint32_t seed) {
  Bytes bytes(count);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bits
    // 16 to 23.
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// The accumulator in the rig's memory carries over between calls, so the result of a short line
// depends on the lines decoded before it on the same rig.
void Decode(PictureRig& rig, const Bytes& characters, uint16_t row_bytes) {
  rig.SetLine(characters);
  DecodeAndAppendRow(rig.machine(), rig.line(), rig.spool_path_z(), row_bytes);
}

Bytes Accumulator(const PictureRig& rig) {
  return rig.Read(kRowAccumulatorOffset, kRowAccumulatorBytes);
}

void FillAccumulator(PictureRig& rig, uint8_t value) {
  rig.Write(kRowAccumulatorOffset, Bytes(kRowAccumulatorBytes, value));
}

std::vector<uint8_t> DosFunctions(const PictureRig& rig) {
  std::vector<uint8_t> functions;
  // AX 3D02h becomes 3Dh: the function number is in AH, and AL holds its parameter.
  for (uint16_t ax : rig.DosCalls()) functions.push_back(static_cast<uint8_t>(ax >> 8));
  return functions;
}

// GoogleTest builds a new fixture for each test, so the accumulator, the drive and the spool file
// start afresh.
class RowDecoderTest : public ::testing::Test {
 protected:
  PictureRig rig_;
};

struct DecodeCase {
  const char* name;
  uint16_t row_bytes;
  Bytes line;
  Bytes row;
};

TEST(RowDecoding, FullAndLongerLinesDecideTheRowWhateverTheAccumulatorHeld) {
  // The lengths are the ones that fill their rows exactly: 32, 48 and 64 characters give 224, 336
  // and 448 bits, or 28, 42 and 56 bytes.
  const Bytes wide28 = Pattern(32, 1), wide42 = Pattern(48, 2), wide56 = Pattern(64, 3);
  const DecodeCase cases[] = {
      {"letters A to P", 14, kLetters, kLettersRow},
      {"bit 7 is ignored", 14, WithBit7(kLetters), kLettersRow},
      {"the last 16 characters count", 14, Concat(Chars("0123"), kLetters), kLettersRow},
      {"7Fh sets every bit", 14, Bytes(16, 0x7F), Bytes(14, 0xFF)},
      {"00h clears every bit", 14, Bytes(16, 0x00), Bytes(14, 0x00)},
      {"80h carries no data bit", 14, Bytes(16, 0x80), Bytes(14, 0x00)},
      {"28-byte row", 28, wide28, FullRow(wide28, 28)},
      {"42-byte row", 42, wide42, FullRow(wide42, 42)},
      {"56-byte row", 56, wide56, FullRow(wide56, 56)},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each case keeps the spool file down to that case's single row.
    PictureRig rig;
    FillAccumulator(rig, kOldContent);
    Decode(rig, c.line, c.row_bytes);

    const Bytes accumulator = Accumulator(rig);
    // Old bits left anywhere in the row would make this fail, since the accumulator was filled
    // with kOldContent first.
    EXPECT_EQ(Bytes(accumulator.begin(), accumulator.begin() + c.row_bytes), c.row);
    // The working byte is byte row_bytes; nothing above it is touched.
    EXPECT_EQ(Bytes(accumulator.begin() + c.row_bytes + 1, accumulator.end()),
              Bytes(kRowAccumulatorBytes - c.row_bytes - 1, kOldContent));
    EXPECT_EQ(rig.SpoolBytes(), c.row);
  }
}

TEST_F(RowDecoderTest, AShortLineMovesThePreviousRowDownBySevenBitsACharacter) {
  Decode(rig_, kLetters, 14);
  Decode(rig_, kSmallAb, 14);
  EXPECT_EQ(rig_.Read(kRowAccumulatorOffset, 14), kLettersThenAbRow);
  EXPECT_EQ(rig_.SpoolBytes(), Concat(kLettersRow, kLettersThenAbRow));
}

TEST_F(RowDecoderTest, AnEmptyLineChangesNothingAndOpensNothing) {
  Decode(rig_, kLetters, 14);
  const Bytes before = Accumulator(rig_);
  // The trace starts after the first row, so its DOS calls are not counted against the empty line.
  rig_.StartTrace();
  Decode(rig_, {}, 14);
  EXPECT_TRUE(rig_.DosCalls().empty());
  EXPECT_EQ(Accumulator(rig_), before);
  EXPECT_EQ(rig_.SpoolBytes(), kLettersRow);

  // The next short line still gives the row it would have given without the empty one, so the
  // accumulator was neither shifted nor cleared in between.
  Decode(rig_, kSmallAb, 14);
  EXPECT_EQ(rig_.SpoolBytes(), Concat(kLettersRow, kLettersThenAbRow));
}

TEST_F(RowDecoderTest, AnEmptyLineWithNoSpoolFileCreatesNone) {
  Decode(rig_, {}, 28);
  EXPECT_FALSE(rig_.SpoolExists());
}

TEST_F(RowDecoderTest, RowsAreAppendedBehindWhatTheFileHolds) {
  // With 20 bytes in front, rows start at 20, 48 and 76. A position rounded to a multiple of 28
  // would fail here.
  const Bytes earlier = Pattern(20, 7);  // not a whole number of rows
  rig_.WriteSpool(earlier);
  Bytes expected = earlier;
  for (uint32_t n = 0; n < 3; ++n) {
    const Bytes line = Pattern(32, 100 + n);
    Decode(rig_, line, 28);
    expected = Concat(expected, FullRow(line, 28));
    EXPECT_EQ(rig_.SpoolBytes(), expected) << "after row " << n;
  }
  EXPECT_TRUE(rig_.NoFileHandleOpen());
}

TEST_F(RowDecoderTest, OpensOrCreatesThenMovesToTheEndWritesOneRowAndCloses) {
  constexpr uint16_t kRowBytes = 42;
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "file present" : "no file");
    PictureRig rig;
    if (present) rig.WriteSpool(Bytes(3, 0));
    rig.StartTrace();
    Decode(rig, kLetters, kRowBytes);

    std::vector<pc::TraceEvent> calls;
    for (const pc::TraceEvent& e : rig.trace()) {
      if (e.kind == pc::TraceEvent::Kind::kDosCall) calls.push_back(e);
    }
    const std::vector<uint8_t> expected =
        present ? std::vector<uint8_t>{kOpenFile, kMoveFilePointer, kWriteFile, kCloseFile}
                : std::vector<uint8_t>{kOpenFile, kCreateFile, kMoveFilePointer, kWriteFile,
                                       kCloseFile};
    // This must be an ASSERT: the checks below index calls and rely on its length.
    ASSERT_EQ(DosFunctions(rig), expected);
    EXPECT_EQ(calls[0].a, kOpenFile << 8 | msdos::kReadWriteAccess)
        << "open for reading and writing";
    if (!present) {
      EXPECT_EQ(calls[1].c, quarn::dos::kNormalAttribute) << "create's attribute";
    }
    // Counting from the end finds the same call in both cases: index 1 of the four calls, or index
    // 2 of the five when a create comes in between.
    const pc::TraceEvent& move = calls[calls.size() - 3];
    EXPECT_EQ(move.a & 0xFF, 2) << "move from the end";
    // CX:DX is the distance from the origin in AL, so zero here means exactly the end of the file.
    EXPECT_EQ(move.c, 0);
    EXPECT_EQ(move.d, 0);
    EXPECT_EQ(calls[calls.size() - 2].c, kRowBytes) << "write count";
    // 16 characters fill only 14 of the 42 bytes, yet a whole row is written: 42 bytes in a new
    // file, 45 behind the three already there.
    EXPECT_EQ(rig.SpoolBytes().size(), (present ? 3u : 0u) + kRowBytes);
  }
}

// block makes both opening and creating fail, and unblock undoes it so that the same rig can go on
// to a successful append.
struct UnreachableFile {
  const char* name;
  std::function<void(PictureRig&)> block;
  std::function<void(PictureRig&)> unblock;
};

TEST(RowDecoderFailures, AFileThatCanBeNeitherOpenedNorCreatedGetsNothingButTheRowIsKept) {
  const Bytes earlier = Pattern(14, 9);
  const UnreachableFile cases[] = {
      {"read-only file",
       [&](PictureRig& rig) {
         // The content is written before the file becomes read-only. It must survive the failed
         // attempt, because a create that succeeded would truncate it.
         rig.WriteSpool(earlier);
         rig.dos().SetReadOnly(picture_test::kSpoolDosPath, true);
       },
       [](PictureRig& rig) { rig.dos().SetReadOnly(picture_test::kSpoolDosPath, false); }},
      {"missing directory", [](PictureRig& rig) { rig.SetSpoolPath("C:\\NOWHERE\\QUARN.TMP"); },
       [](PictureRig& rig) { rig.SetSpoolPath(picture_test::kSpoolDosPath); }},
      {"no free handle", [](PictureRig& rig) { rig.dos().faults().no_free_handle = true; },
       [](PictureRig& rig) { rig.dos().faults().no_free_handle = false; }},
  };
  for (const UnreachableFile& c : cases) {
    SCOPED_TRACE(c.name);
    PictureRig rig;
    c.block(rig);
    // SpoolBytes throws when the file is missing, so absence is recorded as empty.
    const Bytes before = rig.SpoolExists() ? rig.SpoolBytes() : Bytes{};
    rig.StartTrace();
    Decode(rig, kLetters, 14);

    EXPECT_EQ(rig.Read(kRowAccumulatorOffset, 14), kLettersRow);
    // The sequence ends at the failed create: there is no handle to move, write or close.
    EXPECT_EQ(DosFunctions(rig), (std::vector<uint8_t>{kOpenFile, kCreateFile}));
    EXPECT_EQ(rig.SpoolExists() ? rig.SpoolBytes() : Bytes{}, before);
    EXPECT_TRUE(rig.NoFileHandleOpen());

    // The next line tries the file again.
    c.unblock(rig);
    Decode(rig, kSmallAb, 14);
    // The letters row is missing from the file, but its bits are still in the accumulator, so the
    // new row is the shifted one and not a row with 'a' and 'b' alone.
    EXPECT_EQ(rig.SpoolBytes(), Concat(before, kLettersThenAbRow));
  }
}

TEST(RowDecoderFailures, AFullDiskLeavesTheFileMadeOfWholeRows) {
  // All four values are below the 14 bytes of a row, from no room at all to one byte short.
  for (const uint64_t free_bytes : {0u, 1u, 5u, 13u}) {
    SCOPED_TRACE(free_bytes);
    PictureRig rig;
    Decode(rig, kLetters, 14);
    rig.dos().faults().disk_free_bytes = free_bytes;
    Decode(rig, kSmallAb, 14);
    EXPECT_EQ(rig.SpoolBytes(), kLettersRow) << "the part row is cut off again";
    EXPECT_TRUE(rig.NoFileHandleOpen());

    rig.dos().faults().disk_free_bytes.reset();
    // A full line replaces every bit of the row, so the expected bytes do not depend on the row
    // that was lost.
    const Bytes line = Pattern(16, 11);
    Decode(rig, line, 14);
    EXPECT_EQ(rig.SpoolBytes(), Concat(kLettersRow, FullRow(line, 14)));
  }
}

TEST(RowDecoderFailures, AFailedMoveToTheEndLosesTheRowAndOverwritesNothing) {
  PictureRig rig;
  Decode(rig, kLetters, 14);
  // A newly opened file has its pointer at 0, so writing after an unchecked failed move would
  // replace the letters row.
  rig.dos().faults().fail_calls.push_back({kMoveFilePointer, 1, msdos::kInvalidHandle});
  Decode(rig, Pattern(16, 3), 14);
  EXPECT_EQ(rig.SpoolBytes(), kLettersRow) << "the first row stays as it was";
  EXPECT_TRUE(rig.NoFileHandleOpen());
}

TEST_F(RowDecoderTest, DecodingAndAppendingAllocateNothing) {
  rig_.PauseCountingInsideDos();
  // The pattern vector is built before the counter starts, and the calls below skip the Decode
  // helper, so what is counted is the decoder's own work.
  rig_.SetLine(Pattern(255, 5));
  CountAllocations counter;
  DecodeAndAppendRow(rig_.machine(), rig_.line(), rig_.spool_path_z(), 56);  // creates
  DecodeAndAppendRow(rig_.machine(), rig_.line(), rig_.spool_path_z(), 56);  // opens
  // The count is read before SpoolBytes, which allocates a vector itself.
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(rig_.SpoolBytes().size(), 112u);
}

}  // namespace
