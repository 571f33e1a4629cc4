// SPDX-License-Identifier: GPL-3.0-or-later
// Splits a transcript (the bytes a link carried) into the lines QJ delivers.
// A line ends at CR, LF or CR LF; every other byte belongs to the line as it is.
// Feeding is incremental, so a live link's lines come out as soon as they end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quarn_app {

// The longest line QJ delivers, not counting the terminating character it adds.
inline constexpr size_t kLinePieceMax = 254;

struct LinePiece {
  std::span<const uint8_t> bytes;  // without the line end; at most kLinePieceMax
  uint64_t line_number;            // from 1, counting every line end of the transcript
  uint32_t piece;                  // 0 for the first piece of a line
  bool continued;                  // more of the same line follows in the next piece
};

class LineSplitter {
 public:
  using Sink = std::function<void(const LinePiece&)>;
  explicit LineSplitter(Sink sink);

  // Hands every piece completed by this chunk to the sink. A CR at the end of a
  // chunk followed by LF at the start of the next is one line end.
  void Feed(std::span<const uint8_t> chunk);
  // The end of the transcript: an unterminated last line is a line too.
  void Finish();

  // Lines handed over so far, a line cut into pieces counted once.
  uint64_t lines() const { return lines_; }

 private:
  void EmitPiece(bool continued);
  void EndLine();

  Sink sink_;
  std::vector<uint8_t> piece_;
  uint64_t lines_ = 0;
  uint32_t piece_index_ = 0;
  bool line_open_ = false;  // bytes of the current line have arrived
  bool after_cr_ = false;   // the last byte was a CR, so an LF now ends nothing
};

}  // namespace quarn_app
