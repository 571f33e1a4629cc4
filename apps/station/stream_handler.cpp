// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/stream_handler.h"

#include "apps/station/station.h"

namespace quarn_app {

StreamHandler::StreamHandler(Station& station, std::string link, const LinkSetting& setting,
                             asio::any_io_executor executor, WriteBack write_back, Refuse refuse)
    : station_(station),
      link_(std::move(link)),
      executor_(std::move(executor)),
      write_back_(std::move(write_back)),
      refuse_(std::move(refuse)) {
  // Without a TNC, tnc_stream_ stays null, and Feed and End test that to choose their path.
  if (!setting.tnc) return;
  // The sinks capture this, so the handler must keep its address while the stream lives.
  tnc_stream_ = std::make_unique<TncStream>(TncStream::Sinks{
      [this](const std::string& call) { Connected(call); },
      // At the stream's end the connection goes with the stream, not by the TNC's line.
      [this] { EndConnection(stream_end_.empty() ? "disconnected" : stream_end_); },
      [this](const LinePiece& piece) {
        if (connection_) connection_->Deliver(piece);
      },
      nullptr,
  });
}

void StreamHandler::Connected(const std::string& call) {
  if (IsValidCallSign(call)) {
    Begin(call);
    // Begin leaves connection_ null when it refuses the peer or the start throws.
    if (connection_) connection_->PeerNamedByLink();
    return;
  }
  const std::string& peer = station_.options().stations.peer_station;
  station_.log().Line("warning: " + link_ + ": the TNC reported call sign \"" + call +
                      "\", which is no call sign; using " + peer);
  Begin(peer);
}

void StreamHandler::Begin(const std::string& peer) {
  EndConnection("a new connection began");
  refused_ = false;
  std::string why;
  const auto lease = station_.drives().Acquire(peer, why);
  if (!lease) {
    // Set before refuse_ runs, which only schedules the end: chunks fed until then are dropped.
    refused_ = true;
    station_.log().Line("warning: " + link_ + ": refused the connection of " + peer + ": " + why);
    if (refuse_) refuse_("refused: " + why);
    return;
  }
  try {
    connection_ =
        std::make_unique<Connection>(station_, executor_, station_.NextConnectionId(), link_, peer,
                                     station_.PeerName(peer), *lease, write_back_);
  } catch (const std::exception& e) {
    station_.log().Line("warning: " + link_ + ": cannot start QUARN for " + peer + ": " + e.what());
  }
}

// The first reason wins: once connection_ is reset, further calls do nothing.
void StreamHandler::EndConnection(const std::string& why) {
  if (!connection_) return;
  connection_->End(why);
  connection_.reset();
}

void StreamHandler::Feed(std::span<const uint8_t> chunk) {
  if (ended_ || chunk.empty()) return;
  // refused_ is not tested on this path, because the TNC's lines must still be read to find its
  // next connection.
  if (tnc_stream_) {
    tnc_stream_->Feed(chunk);
    return;
  }
  if (refused_) return;
  // Without a TNC the first non-empty chunk begins the connection, so a stream that ends silent
  // takes no drive.
  if (!connection_) Begin(station_.options().stations.peer_station);
  if (connection_) connection_->Feed(chunk);
}

void StreamHandler::End(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  // Must be set before Finish, whose disconnect sink reads it as the reason.
  stream_end_ = why;
  // The stream's end closes an open connection; its last line still counts.
  if (tnc_stream_) tnc_stream_->Finish();
  // Closes the connection of a stream without a TNC; it does nothing if Finish has already closed
  // it.
  EndConnection(why);
}

}  // namespace quarn_app
