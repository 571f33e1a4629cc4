// SPDX-License-Identifier: GPL-3.0-or-later
// One connection: a PC with QUARN resident on the peer's drive, from the start
// call to the end of the connection. It owns the PC, the cutting of a raw
// stream into lines, and the picture keeper, whose events it logs as its own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "apps/base/png_io.h"
#include "apps/base/reporter.h"
#include "apps/receive/line_splitter.h"
#include "apps/receive/picture_keeper.h"
#include "apps/receive/receive_session.h"
#include "apps/station/drive_registry.h"
#include "apps/station/link_figures.h"
#include "apps/station/station_page.h"

namespace quarn_app {

class Station;

// Hands an acknowledgement to the link; called inside QUARN's call, so it never throws.
using WriteBack = std::function<void(std::span<const uint8_t>)>;

class Connection {
 public:
  // Served on `executor`'s loop alone, from its construction to its end.
  Connection(Station& station, asio::any_io_executor executor, int id, std::string link,
             std::string peer, std::string peer_name, DriveRegistry::Lease lease,
             WriteBack write_back);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Raw bytes of the peer, cut into lines here.
  void Feed(std::span<const uint8_t> chunk);
  // A line already cut (by the TNC's stream).
  void Deliver(const LinePiece& piece);
  // The connection's end: a raw stream's unterminated last line still counts.
  void End(const std::string& why);
  LinkStatus Status() const;
  RgbImage Screen() const { return session_->Screen(); }
  // The link itself named the peer (a TNC's connect line), rather than --peer.
  void PeerNamedByLink() { peer_from_link_ = true; }
  int id() const { return id_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Said(Level level, std::string_view text);
  void Publish(bool now);

  Station& station_;
  int id_;
  std::string link_;
  std::string peer_;
  std::string peer_name_;
  DriveRegistry::Lease lease_;
  std::ostringstream unsaid_;  // what a failing log line leaves
  Reporter reporter_{unsaid_};
  std::unique_ptr<ReceiveSession> session_;
  std::unique_ptr<PictureKeeper> keeper_;   // after the session it watches
  std::unique_ptr<LineSplitter> splitter_;  // made by the first raw bytes
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_publish_{};
  uint64_t lines_ = 0;
  std::string last_event_ = "connected";
  bool ended_ = false;
  LinkFigures figures_;
  bool saved_in_call_ = false;  // the line call now running had a picture saved
  bool peer_from_link_ = false;
  LinkStatus::End end_ = LinkStatus::End::kOpen;
  // A change held back by the interval is published when it has passed.
  asio::steady_timer publish_timer_;
  bool publish_pending_ = false;
  // A timer that fired just before the connection went still has its handler
  // queued, and cancelling cannot stop it: the handler sees this expire.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarn_app
