// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "apps/receive/line_splitter.h"
#include "fuzz/targets.h"

namespace quarn_fuzz {

namespace {

using quarn_app::kLinePieceMax;
using quarn_app::LinePiece;
using quarn_app::LineSplitter;

// Checks the line splitter against itself and against a plain reference. Split runs one transcript
// through a LineSplitter and records every piece with its bytes; RunTranscriptInput does this
// twice, chunked and at once, and compares the records. Lines cuts the same transcript
// independently, and the pieces are then walked in order against its result. The first broken rule
// throws through Fail, so later checks may rely on earlier ones.
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

// The pieces' bytes one after the other, and where each begins: two
// allocations a run rather than one a piece.
struct Piece {
  // An offset into Pieces::bytes, not a pointer, so it survives growth of the vector and lets two
  // runs be compared field by field.
  size_t begin;
  size_t size;
  uint64_t line_number;
  uint32_t piece;
  bool continued;
  bool operator==(const Piece&) const = default;
};
struct Pieces {
  std::vector<uint8_t> bytes;
  std::vector<Piece> pieces;
  bool operator==(const Pieces&) const = default;
  std::span<const uint8_t> BytesOf(const Piece& p) const {
    return std::span<const uint8_t>(bytes).subspan(p.begin, p.size);
  }
};

Pieces Split(std::span<const uint8_t> transcript, uint8_t chunking, uint64_t* lines) {
  Pieces pieces;
  pieces.bytes.reserve(transcript.size());
  LineSplitter splitter([&](const LinePiece& p) {
    // The size of bytes before the insert is where this piece begins, so the record has to be
    // pushed before its bytes are appended.
    pieces.pieces.push_back(
        {pieces.bytes.size(), p.bytes.size(), p.line_number, p.piece, p.continued});
    pieces.bytes.insert(pieces.bytes.end(), p.bytes.begin(), p.bytes.end());
  });
  if (chunking == 0) {
    splitter.Feed(transcript);
  } else {
    // Chunk sizes from 1 to chunking + 1 and empty chunks, so that a CR LF or a
    // full piece falls on every kind of chunk boundary.
    size_t at = 0;
    // With chunking 5 the sizes run 5, 6, 2, 0, 0, 2, 6, 5 and repeat. Whenever i is a multiple of
    // chunking + 2 the size is chunking itself, which is not 0 here, so the loop always gets to
    // the end.
    for (size_t i = 0; at < transcript.size(); ++i) {
      const size_t size = std::min((i * i + chunking) % (chunking + 2u), transcript.size() - at);
      splitter.Feed(transcript.subspan(at, size));
      at += size;
    }
  }
  // A transcript may stop in mid-line, and Lines counts that open line too, so the count is read
  // only after Finish.
  splitter.Finish();
  *lines = splitter.lines();
  return pieces;
}

// The lines of a transcript, split the plain way: at CR, LF or CR LF.
std::vector<std::span<const uint8_t>> Lines(std::span<const uint8_t> transcript) {
  std::vector<std::span<const uint8_t>> lines;
  size_t start = 0;
  bool open = false;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const uint8_t byte = transcript[i];
    // The CR has already closed the line; its LF only moves the start of the next one. "a", CR,
    // LF, "b" thus gives two lines, while LF LF gives two empty ones.
    if (byte == kLf && i > 0 && transcript[i - 1] == kCr) {
      start = i + 1;
      continue;
    }
    if (byte == kCr || byte == kLf) {
      lines.push_back(transcript.subspan(start, i - start));
      start = i + 1;
      open = false;
    } else {
      open = true;
    }
  }
  // Only bytes after the last line end make a further line: a transcript that ends in CR or LF
  // adds none, and an empty one has no lines.
  if (open) lines.push_back(transcript.subspan(start));
  return lines;
}

[[noreturn]] void Fail(const std::string& what) { throw InvariantFailure("transcript: " + what); }

}  // namespace

void RunTranscriptInput(std::span<const uint8_t> data) {
  // Without a first byte there is no chunking to pick. A single byte still runs, with an empty
  // transcript.
  if (data.empty()) return;
  const uint8_t chunking = data[0];
  const std::span<const uint8_t> transcript = data.subspan(1);

  uint64_t lines_chunked = 0;
  uint64_t lines_at_once = 0;
  const Pieces split = Split(transcript, chunking, &lines_chunked);
  // The left operand runs the second Split, which sets lines_at_once before the right operand
  // reads it.
  if (Split(transcript, 0, &lines_at_once) != split || lines_at_once != lines_chunked) {
    Fail("fed in chunks of up to " + std::to_string(chunking + 1) +
         " bytes, the pieces differ from those of the transcript fed at once");
  }

  const std::vector<std::span<const uint8_t>> expected = Lines(transcript);
  if (lines_chunked != expected.size()) {
    Fail(std::to_string(lines_chunked) + " lines counted, the transcript has " +
         std::to_string(expected.size()));
  }
  // How far into its line the pieces so far reach.
  size_t joined = 0;
  uint64_t line_number = 1;
  uint32_t next_piece = 0;
  for (size_t i = 0; i < split.pieces.size(); ++i) {
    const Piece& p = split.pieces[i];
    const std::span<const uint8_t> bytes = split.BytesOf(p);
    const auto where = [&] {
      return "piece " + std::to_string(i) + " (line " + std::to_string(p.line_number) + ", piece " +
             std::to_string(p.piece) + ")";
    };
    if (bytes.size() > kLinePieceMax)
      Fail(where() + " has " + std::to_string(bytes.size()) + " bytes");
    if (p.line_number != line_number || p.piece != next_piece) {
      Fail(where() + " should be line " + std::to_string(line_number) + ", piece " +
           std::to_string(next_piece));
    }
    // Only a full piece may be continued: a line of 300 bytes must come as 254 continued and then
    // 46. A full piece that ends its line is allowed.
    if (p.continued && bytes.size() != kLinePieceMax) {
      Fail(where() + " is continued with only " + std::to_string(bytes.size()) + " bytes");
    }
    if (std::find(bytes.begin(), bytes.end(), kCr) != bytes.end() ||
        std::find(bytes.begin(), bytes.end(), kLf) != bytes.end()) {
      Fail(where() + " holds a line end");
    }
    // The order of the tests matters: the first keeps the index into expected in range, the second
    // keeps std::equal within the line.
    const bool fits =
        line_number <= expected.size() &&
        joined + bytes.size() <= expected[line_number - 1].size() &&
        std::equal(bytes.begin(), bytes.end(),
                   expected[line_number - 1].begin() + static_cast<std::ptrdiff_t>(joined));
    // A failed fits short-circuits the rest, so expected is not indexed past its end. The last
    // piece of a line must also reach exactly the line's end, or bytes were dropped.
    if (!fits || (!p.continued && joined + bytes.size() != expected[line_number - 1].size())) {
      Fail("line " + std::to_string(line_number) + " joined from its pieces is not the line");
    }
    if (p.continued) {
      joined += bytes.size();
      ++next_piece;
      continue;
    }
    joined = 0;
    ++line_number;
    next_piece = 0;
  }
  // After the last complete line, line_number is one past it; an empty transcript leaves it at 1
  // with no lines expected. A nonzero joined means the last piece promised a continuation that
  // never came.
  if (line_number != expected.size() + 1 || joined != 0) {
    Fail("the pieces end at line " + std::to_string(line_number - 1) + " of " +
         std::to_string(expected.size()));
  }
}

}  // namespace quarn_fuzz
