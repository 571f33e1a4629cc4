// SPDX-License-Identifier: GPL-3.0-or-later
// A TNC in converse mode reports its connections as text on the same stream
// that carries the peer's lines: "*** CONNECTED to CALL" when a peer connects
// (with "via DIGI..." after it when the path uses digipeaters), "*** DISCONNECTED"
// or a failure message when it goes. Only the lines between those two belong to
// a transfer; whatever comes outside a connection is the TNC talking.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "apps/receive/line_splitter.h"

namespace quarn_app {

inline constexpr size_t kCallSignMax = 9;

// A call sign from the link is outside input: letters, digits, '/' and '-',
// one to nine characters.
bool IsValidCallSign(std::string_view call);

struct TncMessage {
  enum class Kind { kNone, kConnected, kDisconnected, kFailure };
  Kind kind = Kind::kNone;
  std::string call;  // kConnected: the call sign as the TNC wrote it, unchecked
};

// What one whole line says, if it is one of the TNC's connection messages.
TncMessage ParseTncMessage(std::span<const uint8_t> line);

// Splits a TNC stream into connection periods. Lines of a connection go to the
// line sink as the splitter delivers them; the TNC's own messages and whatever
// lies outside a connection never do.
class TncStream {
 public:
  struct Sinks {
    std::function<void(const std::string& call)> connected;  // call unchecked
    std::function<void()> disconnected;                      // also after a failure message
    std::function<void(const LinePiece&)> line;
    std::function<void(std::span<const uint8_t> line)> ignored;  // the TNC talking
  };
  explicit TncStream(Sinks sinks);

  void Feed(std::span<const uint8_t> chunk) { splitter_.Feed(chunk); }
  // The stream has ended: an open connection ends with it.
  void Finish();
  bool connected() const { return connected_; }

 private:
  void OnPiece(const LinePiece& piece);

  Sinks sinks_;
  LineSplitter splitter_;
  bool connected_ = false;
};

}  // namespace quarn_app
