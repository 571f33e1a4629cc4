// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/agw/agw_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quarn_app::agw {

namespace {

// Turns AGW frames into bytes and an incoming byte stream back into frames. The two sides meet in
// the 36-byte header: AppendFrame fills a zeroed one with PutU32 and PutCall, and
// FrameDecoder::Feed takes it apart with ReadU32 and GetCall. Feed keeps its position in the
// header and data between calls, so chunk boundaries need not match frame boundaries. DataU32 and
// DataText then interpret a frame's data.
void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes no NUL of its own: the field must already be zero, and the limit of nine characters keeps
// its tenth byte as the terminator.
void PutCall(uint8_t* field, const std::string& call) {
  if (call.size() > kCallFieldMax) {
    throw std::invalid_argument("call sign longer than an AGW call field: " + call);
  }
  std::memcpy(field, call.data(), call.size());
}

// A field from the other side may lack its NUL; it ends with the field then.
std::string GetCall(const uint8_t* field) {
  const auto* end = std::find(field, field + kCallFieldBytes, uint8_t{0});
  return std::string(field, end);
}

}  // namespace

// The header is built apart from `out`, so a length or call that is refused throws before `out`
// has changed.
void AppendFrame(std::vector<uint8_t>& out, const Frame& frame) {
  if (frame.data.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("AGW frame data too long");
  }
  // Zeroed, because the reserved bytes, the user field and the padding of both calls are not
  // written below.
  uint8_t header[kHeaderBytes] = {};
  header[kPortOffset] = frame.port;
  header[kKindOffset] = static_cast<uint8_t>(frame.kind);
  header[kPidOffset] = frame.pid;
  PutCall(header + kCallFromOffset, frame.call_from);
  PutCall(header + kCallToOffset, frame.call_to);
  PutU32(header + kDataLenOffset, static_cast<uint32_t>(frame.data.size()));
  out.insert(out.end(), header, header + kHeaderBytes);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
}

std::vector<uint8_t> EncodeFrame(const Frame& frame) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes + frame.data.size());
  AppendFrame(out, frame);
  return out;
}

uint32_t ReadU32(std::span<const uint8_t, 4> bytes) {
  // Each byte is widened before its shift; as an int, a top byte of 80h or more would shift into
  // the sign bit.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::optional<uint32_t> DataU32(std::span<const uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  return ReadU32(data.first<4>());
}

// The view points into `data` and lives no longer than it. Without a NUL it covers all the bytes.
std::string_view DataText(std::span<const uint8_t> data) {
  const auto end = std::find(data.begin(), data.end(), uint8_t{0});
  return {reinterpret_cast<const char*>(data.data()), static_cast<size_t>(end - data.begin())};
}

bool FrameDecoder::Feed(std::span<const uint8_t> chunk, const Sink& sink) {
  if (!error_.empty()) return false;
  while (!chunk.empty()) {
    if (header_fill_ < kHeaderBytes) {
      const size_t take = std::min(chunk.size(), kHeaderBytes - header_fill_);
      std::memcpy(header_ + header_fill_, chunk.data(), take);
      header_fill_ += take;
      chunk = chunk.subspan(take);
      if (header_fill_ < kHeaderBytes) break;
      data_len_ = ReadU32(std::span<const uint8_t, 4>(header_ + kDataLenOffset, 4));
      // Checked before any data is stored, so the limit also bounds the memory a frame can take; a
      // length equal to it passes.
      if (data_len_ > data_len_max_) {
        error_ = "frame announces " + std::to_string(data_len_) + " data bytes (at most " +
                 std::to_string(data_len_max_) + ")";
        return false;
      }
      frame_.port = header_[kPortOffset];
      frame_.kind = static_cast<char>(header_[kKindOffset]);
      frame_.pid = header_[kPidOffset];
      frame_.call_from = GetCall(header_ + kCallFromOffset);
      frame_.call_to = GetCall(header_ + kCallToOffset);
      frame_.data.clear();
    }
    // Runs even when the header used up the chunk: a frame with DataLen 0 takes nothing here and
    // is complete at once.
    const size_t take = std::min<size_t>(chunk.size(), data_len_ - frame_.data.size());
    const std::span<const uint8_t> part = chunk.first(take);
    frame_.data.insert(frame_.data.end(), part.begin(), part.end());
    chunk = chunk.subspan(take);
    if (frame_.data.size() == data_len_) {
      // The next header overwrites this one from its start. The sink gets a reference to the frame
      // that is reused, so it must copy what it keeps.
      header_fill_ = 0;
      sink(frame_);
    }
  }
  return true;
}

}  // namespace quarn_app::agw
