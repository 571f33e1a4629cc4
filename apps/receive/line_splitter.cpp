// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/line_splitter.h"

#include <utility>

namespace quarn_app {

namespace {
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
}  // namespace

LineSplitter::LineSplitter(Sink sink) : sink_(std::move(sink)) { piece_.reserve(kLinePieceMax); }

void LineSplitter::EmitPiece(bool continued) {
  sink_(LinePiece{piece_, lines_ + 1, piece_index_, continued});
  piece_.clear();
  ++piece_index_;
}

void LineSplitter::EndLine() {
  EmitPiece(false);
  ++lines_;
  piece_index_ = 0;
  line_open_ = false;
}

void LineSplitter::Feed(std::span<const uint8_t> chunk) {
  for (const uint8_t byte : chunk) {
    if (byte == kLf && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = byte == kCr;
    if (byte == kCr || byte == kLf) {
      EndLine();
      continue;
    }
    // A full piece goes out only once the line is known to go on past it.
    if (piece_.size() == kLinePieceMax) EmitPiece(true);
    piece_.push_back(byte);
    line_open_ = true;
  }
}

void LineSplitter::Finish() {
  if (line_open_) EndLine();
  after_cr_ = false;
}

}  // namespace quarn_app
