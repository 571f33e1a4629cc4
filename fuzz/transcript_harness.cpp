// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "apps/receive/line_splitter.h"
#include "fuzz/targets.h"

namespace quarn_fuzz {

namespace {

using quarn_app::kLinePieceMax;
using quarn_app::LinePiece;
using quarn_app::LineSplitter;

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

struct Piece {
  std::vector<uint8_t> bytes;
  uint64_t line_number;
  uint32_t piece;
  bool continued;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> Split(std::span<const uint8_t> transcript, uint8_t chunking, uint64_t* lines) {
  std::vector<Piece> pieces;
  LineSplitter splitter([&](const LinePiece& p) {
    pieces.push_back({{p.bytes.begin(), p.bytes.end()}, p.line_number, p.piece, p.continued});
  });
  if (chunking == 0) {
    splitter.Feed(transcript);
  } else {
    // Chunk sizes from 1 to chunking + 1 and empty chunks, so that a CR LF or a
    // full piece falls on every kind of chunk boundary.
    size_t at = 0;
    for (size_t i = 0; at < transcript.size(); ++i) {
      const size_t size = std::min((i * i + chunking) % (chunking + 2u), transcript.size() - at);
      splitter.Feed(transcript.subspan(at, size));
      at += size;
    }
  }
  splitter.Finish();
  *lines = splitter.lines();
  return pieces;
}

// The lines of a transcript, split the plain way: at CR, LF or CR LF.
std::vector<std::vector<uint8_t>> Lines(std::span<const uint8_t> transcript) {
  std::vector<std::vector<uint8_t>> lines;
  std::vector<uint8_t> line;
  bool open = false;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const uint8_t byte = transcript[i];
    if (byte == kLf && i > 0 && transcript[i - 1] == kCr) continue;
    if (byte == kCr || byte == kLf) {
      lines.push_back(std::move(line));
      line.clear();
      open = false;
    } else {
      line.push_back(byte);
      open = true;
    }
  }
  if (open) lines.push_back(std::move(line));
  return lines;
}

[[noreturn]] void Fail(const std::string& what) { throw InvariantFailure("transcript: " + what); }

}  // namespace

void RunTranscriptInput(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const uint8_t chunking = data[0];
  const std::span<const uint8_t> transcript = data.subspan(1);

  uint64_t lines_chunked = 0;
  uint64_t lines_at_once = 0;
  const std::vector<Piece> pieces = Split(transcript, chunking, &lines_chunked);
  if (Split(transcript, 0, &lines_at_once) != pieces || lines_at_once != lines_chunked) {
    Fail("fed in chunks of up to " + std::to_string(chunking + 1) +
         " bytes, the pieces differ from those of the transcript fed at once");
  }

  const std::vector<std::vector<uint8_t>> expected = Lines(transcript);
  if (lines_chunked != expected.size()) {
    Fail(std::to_string(lines_chunked) + " lines counted, the transcript has " +
         std::to_string(expected.size()));
  }
  std::vector<uint8_t> joined;
  uint64_t line_number = 1;
  uint32_t next_piece = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const std::string where = "piece " + std::to_string(i) + " (line " +
                              std::to_string(p.line_number) + ", piece " + std::to_string(p.piece) +
                              ")";
    if (p.bytes.size() > kLinePieceMax) {
      Fail(where + " has " + std::to_string(p.bytes.size()) + " bytes");
    }
    if (p.line_number != line_number || p.piece != next_piece) {
      Fail(where + " should be line " + std::to_string(line_number) + ", piece " +
           std::to_string(next_piece));
    }
    if (p.continued && p.bytes.size() != kLinePieceMax) {
      Fail(where + " is continued with only " + std::to_string(p.bytes.size()) + " bytes");
    }
    if (std::find(p.bytes.begin(), p.bytes.end(), kCr) != p.bytes.end() ||
        std::find(p.bytes.begin(), p.bytes.end(), kLf) != p.bytes.end()) {
      Fail(where + " holds a line end");
    }
    joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    if (p.continued) {
      ++next_piece;
      continue;
    }
    if (line_number > expected.size() || joined != expected[line_number - 1]) {
      Fail("line " + std::to_string(line_number) + " joined from its pieces is not the line");
    }
    joined.clear();
    ++line_number;
    next_piece = 0;
  }
  if (line_number != expected.size() + 1 || !joined.empty()) {
    Fail("the pieces end at line " + std::to_string(line_number - 1) + " of " +
         std::to_string(expected.size()));
  }
}

}  // namespace quarn_fuzz
