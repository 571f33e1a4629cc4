// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/tnc_stream.h"

#include <cctype>
#include <utility>

namespace quarn_app {

namespace {

// Cuts a TNC's text stream into connection periods and passes each line to the sink it belongs to.
// The splitter hands its pieces to OnPiece(), which lets ParseTncMessage() judge whole lines; the
// answer switches connected_, and connected_ then decides whether other pieces go to the line sink
// or the ignored one. Finish() must follow the last Feed(), or an open connection is not reported
// as ended.
constexpr std::string_view kMessagePrefix = "*** ";
constexpr std::string_view kConnectedTo = "CONNECTED to ";
constexpr std::string_view kDisconnected = "DISCONNECTED";
// What a TNC says when a connection is lost rather than closed.
constexpr std::string_view kFailureMessages[] = {"retry count exceeded", "LINK FAILURE",
                                                 "LINK RESET", "FRMR"};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Exactly nine characters still pass, as in "PE1XYZ-10". TncStream passes calls on without this
// test, so it falls to whoever uses them.
bool IsValidCallSign(std::string_view call) {
  if (call.empty() || call.size() > kCallSignMax) return false;
  for (const char c : call) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '/' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

TncMessage ParseTncMessage(std::span<const uint8_t> line) {
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  // The prefix must match in case; the words after it need not.
  if (!text.starts_with(kMessagePrefix)) return {};
  const std::string_view body = TrimRight(text.substr(kMessagePrefix.size()));
  if (StartsWithNoCase(body, kConnectedTo)) {
    std::string_view call = body.substr(kConnectedTo.size());
    // For "CONNECTED to PE1XYZ via DIGI" the call ends at the space, giving "PE1XYZ"; with no
    // blank, find_first_of() gives npos and substr() keeps everything.
    call = call.substr(0, call.find_first_of(" \t"));
    return {TncMessage::Kind::kConnected, std::string(call)};
  }
  if (StartsWithNoCase(body, kDisconnected)) return {TncMessage::Kind::kDisconnected, {}};
  for (const std::string_view failure : kFailureMessages) {
    if (StartsWithNoCase(body, failure)) return {TncMessage::Kind::kFailure, {}};
  }
  // "*** CALL busy": the connection was refused before it began.
  if (body.size() > 5 && StartsWithNoCase(body.substr(body.size() - 5), " busy")) {
    return {TncMessage::Kind::kFailure, {}};
  }
  return {};
}

TncStream::TncStream(Sinks sinks)
    : sinks_(std::move(sinks)), splitter_([this](const LinePiece& piece) { OnPiece(piece); }) {}

void TncStream::OnPiece(const LinePiece& piece) {
  // A message is one short line: the pieces of a longer line are data.
  const bool whole_line = piece.piece == 0 && !piece.continued;
  const TncMessage message = whole_line ? ParseTncMessage(piece.bytes) : TncMessage{};
  switch (message.kind) {
    case TncMessage::Kind::kConnected:
      // A TNC that reports a new connection has lost the old one.
      if (connected_ && sinks_.disconnected) sinks_.disconnected();
      connected_ = true;
      if (sinks_.connected) sinks_.connected(message.call);
      return;
    case TncMessage::Kind::kDisconnected:
    case TncMessage::Kind::kFailure:
      if (connected_) {
        // Cleared before the sink runs, so that connected() already reads false inside it.
        connected_ = false;
        if (sinks_.disconnected) sinks_.disconnected();
      } else if (sinks_.ignored) {
        // Nothing was open, as after a busy reply, so there is no end to report.
        sinks_.ignored(piece.bytes);
      }
      return;
    case TncMessage::Kind::kNone:
      break;
  }
  if (connected_) {
    if (sinks_.line) sinks_.line(piece);
  } else if (sinks_.ignored) {
    sinks_.ignored(piece.bytes);
  }
}

void TncStream::Finish() {
  // Comes first: a piece the splitter still holds back must reach OnPiece() while connected_ is
  // set, or it would go to the ignored sink.
  splitter_.Finish();
  if (connected_) {
    connected_ = false;
    if (sinks_.disconnected) sinks_.disconnected();
  }
}

}  // namespace quarn_app
