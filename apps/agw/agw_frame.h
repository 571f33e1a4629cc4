// SPDX-License-Identifier: GPL-3.0-or-later
// The AGW protocol's frames, as a software TNC speaks them over TCP: a 36-byte
// header, all numbers little endian, then exactly DataLen bytes. There are no
// delimiters, so a reader reassembles frames across reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_app::agw {

inline constexpr size_t kHeaderBytes = 36;
// Offsets into the header; the bytes between them are reserved.
inline constexpr size_t kPortOffset = 0;
inline constexpr size_t kKindOffset = 4;
inline constexpr size_t kPidOffset = 6;
inline constexpr size_t kCallFromOffset = 8;
inline constexpr size_t kCallToOffset = 18;
inline constexpr size_t kDataLenOffset = 28;
inline constexpr size_t kUserOffset = 32;
// A call field is NUL-padded: at most nine characters and their NUL.
inline constexpr size_t kCallFieldBytes = 10;
inline constexpr size_t kCallFieldMax = kCallFieldBytes - 1;
// What the reader takes from the other side. Dire Wolf reassembles a segmented
// message before it hands it over, and nothing it sends comes near this.
inline constexpr uint32_t kDataLenMax = 64 * 1024;

inline constexpr uint8_t kPidNoLayer3 = 0xF0;  // connected-mode text

// The frame kinds the station and its tests use.
inline constexpr char kVersion = 'R';      // → no data; ← major, minor as u32
inline constexpr char kPortList = 'G';     // → no data; ← "N;Port1 desc;...;" NUL
inline constexpr char kRegister = 'X';     // → own call; ← one byte, 1 = registered
inline constexpr char kUnregister = 'x';   // → own call; no answer
inline constexpr char kConnect = 'C';      // ← a link is up; → connect to a peer
inline constexpr char kData = 'D';         // connected data, either way
inline constexpr char kDisconnect = 'd';   // ← a link ended; → end a link
inline constexpr char kOutstanding = 'Y';  // → (own, peer); ← unacknowledged frames as u32
inline constexpr char kPortQueue = 'y';    // → port; ← the port's transmit queue as u32

struct Frame {
  uint8_t port = 0;  // radio port index; 0 is the TNC's "Port1"
  char kind = 0;
  uint8_t pid = 0;
  std::string call_from;  // at most kCallFieldMax characters
  std::string call_to;
  std::vector<uint8_t> data;
};

// Appends the frame's bytes. Throws std::invalid_argument for a call longer
// than its field or data longer than DataLen can say.
void AppendFrame(std::vector<uint8_t>& out, const Frame& frame);
std::vector<uint8_t> EncodeFrame(const Frame& frame);

uint32_t ReadU32(std::span<const uint8_t, 4> bytes);
// The first four data bytes as a number (the answers to 'Y' and 'y'), if there are four.
std::optional<uint32_t> DataU32(std::span<const uint8_t> data);
// The data as text, up to its first NUL.
std::string_view DataText(std::span<const uint8_t> data);

// Cuts a byte stream into frames. After a protocol error it takes nothing more:
// the stream has lost its framing and only a new connection recovers it.
class FrameDecoder {
 public:
  using Sink = std::function<void(const Frame&)>;
  explicit FrameDecoder(uint32_t data_len_max = kDataLenMax) : data_len_max_(data_len_max) {}

  // Hands each frame this chunk completes to the sink, in order. False on a
  // protocol error; error() says what it was.
  bool Feed(std::span<const uint8_t> chunk, const Sink& sink);
  const std::string& error() const { return error_; }
  // No part of a frame is waiting for more bytes.
  bool between_frames() const { return header_fill_ == 0; }

 private:
  uint32_t data_len_max_;
  uint8_t header_[kHeaderBytes] = {};
  size_t header_fill_ = 0;
  Frame frame_;
  uint32_t data_len_ = 0;
  std::string error_;
};

}  // namespace quarn_app::agw
