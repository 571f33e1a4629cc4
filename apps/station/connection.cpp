// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/connection.h"

#include <algorithm>

#include "apps/station/station.h"

namespace quarn_app {

namespace {

// Runs one peer's connection: lines go into a receive session, a picture keeper follows that
// session, and the outcome reaches the log and the status page. Raw bytes pass from Feed through
// the splitter to Deliver, while lines already cut enter at Deliver directly; there each one
// updates the figures and asks Publish to show them. End settles the picture once, and the
// destructor runs it before the drive is given back. Callbacks and the timer hold `this`, so the
// object must stay at its address.
constexpr auto kStatusInterval = std::chrono::milliseconds(200);

// An end the peer did not mean: the stream broke, or a TNC's link went without
// its disconnect line.
bool DroppedEnd(const std::string& why, bool tnc) {
  // "hang-up" is matched as a prefix, so details may follow it; the other two must match whole.
  // "link closed" is what the destructor passes, so it counts as dropped only for a peer the link
  // named.
  return why.starts_with("hang-up") || why == "the peer stopped listening" ||
         (tnc && why == "link closed");
}

}  // namespace

Connection::Connection(Station& station, asio::any_io_executor executor, int id, std::string link,
                       std::string peer, std::string peer_name, DriveRegistry::Lease lease,
                       WriteBack write_back)
    : station_(station),
      id_(id),
      link_(std::move(link)),
      peer_(std::move(peer)),
      peer_name_(peer_name),
      lease_(lease),
      publish_timer_(executor) {
  const StationOptions& settings = station.options();
  ReceiveOptions options;
  options.drive = lease_.drive;
  options.scan_lines = settings.scan_lines;
  options.max_rows = settings.max_rows;
  options.stations = {settings.stations.own_station, peer_, std::move(peer_name)};
  try {
    session_ = std::make_unique<ReceiveSession>(options);
  } catch (...) {
    // No destructor runs when a constructor throws, so the lease is returned here; `true` leaves
    // the drive and its contents in place.
    station_.drives().Release(lease_, true);
    throw;
  }
  reporter_.SetSink([this](Level level, std::string_view text) { Said(level, text); });
  keeper_ = std::make_unique<PictureKeeper>(
      *session_, reporter_, station.pictures(), station.hooks(),
      PictureKeeper::Settings{options.stations, settings.picture_time, ""});
  keeper_->OnSaved([this, &station](const std::filesystem::path& saved) {
    saved_in_call_ = true;
    if (StationPage* page = station.page()) page->PictureSaved(saved.filename().string());
  });
  session_->OnSend(
      [write_back = std::move(write_back)](std::span<const uint8_t> text) { write_back(text); });
  station_.Register(this, publish_timer_.get_executor());
  station_.log().Line(link_ + ": connection " + std::to_string(id_) + " from " + peer_ +
                      " on drive " + lease_.drive.string());
  session_->StartTransfer();
  keeper_->TransferStarted();
  Publish(true);
}

Connection::~Connection() {
  End("link closed");
  // Must come before the members go: a publish handler already queued then finds its weak pointer
  // expired.
  alive_.reset();
  publish_timer_.cancel();
  station_.Unregister(this);
  // The PC goes first: its files are closed before the drive may be removed.
  const bool holds_rows = session_->SpoolBytes() > 0;
  // The keeper was built on a reference to the session, so it is destroyed first.
  keeper_.reset();
  session_.reset();
  station_.drives().Release(lease_, holds_rows);
}

// The keeper's events and warnings, as lines of this connection.
void Connection::Said(Level level, std::string_view text) {
  const std::string line = link_ + ": " + peer_ + ": " + std::string(text);
  station_.log().Line(level == Level::kWarning ? "warning: " + line : line);
  if (level == Level::kEvent || level == Level::kWarning) last_event_ = text;
  Publish(true);
}

void Connection::Feed(std::span<const uint8_t> chunk) {
  if (ended_) return;
  if (!splitter_) {
    splitter_ = std::make_unique<LineSplitter>([this](const LinePiece& piece) { Deliver(piece); });
  }
  splitter_->Feed(chunk);
}

void Connection::Deliver(const LinePiece& piece) {
  if (ended_) return;
  session_->DeliverLine(piece.bytes);
  ++lines_;
  // The saved flag set by the keeper's callback is passed on with this line, then cleared so that
  // it does not mark the next one.
  figures_.Line(session_->last_line(), saved_in_call_, Clock::now());
  saved_in_call_ = false;
  keeper_->LineDelivered();
  // A stored row replaces the last event only while the picture is open, so the text of an ending
  // stays visible.
  if (session_->last_line().row_stored && !keeper_->current().ended) last_event_ = "receiving";
  Publish(false);
}

LinkStatus Connection::Status() const {
  const PictureKeeper::Current picture = keeper_->current();
  LinkStatus status;
  status.id = id_;
  // "tcp 127.0.0.1:6300 from 127.0.0.1:50312": the far end apart.
  const size_t from = link_.find(" from ");
  status.link = link_.substr(0, from);
  // 6 is the length of " from "; without that separator the whole text is the link and `remote` is
  // left alone.
  if (from != std::string::npos) status.remote = link_.substr(from + 6);
  status.peer = peer_;
  status.peer_name = peer_name_;
  status.peer_from_link = peer_from_link_;
  status.lines = lines_;
  status.rows = picture.rows;
  status.width = picture.width;
  status.pictures = session_->pictures();
  figures_.Fill(status, Clock::now());
  status.event = last_event_;
  status.end = end_;
  return status;
}

void Connection::Publish(bool now) {
  StationPage* page = station_.page();
  if (page == nullptr) return;
  const Clock::time_point t = Clock::now();
  // Changes inside the interval are merged. After a publish at 0 ms, a change at 50 ms sets the
  // timer for 200 ms, and one at 120 ms finds it pending and returns; the handler then sends the
  // status as it stands at 200 ms.
  if (!now && t - last_publish_ < kStatusInterval) {
    if (!publish_pending_) {
      publish_pending_ = true;
      publish_timer_.expires_at(last_publish_ + kStatusInterval);
      publish_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
        // Tested before any member is touched, since `this` may already be gone.
        if (error || alive.expired()) return;  // the connection is going or gone
        publish_pending_ = false;
        Publish(true);
      });
    }
    return;
  }
  last_publish_ = t;
  if (!ended_) {
    page->LinkChanged(Status());
    return;
  }
  // The page keeps what the screen showed at the end.
  const RgbImage screen = session_->Screen();
  page->LinkChanged(Status(), &screen);
}

void Connection::End(const std::string& why) {
  if (ended_) return;
  // Finish comes before `ended_` is set: the unterminated last line goes through Deliver, which
  // drops everything once the flag is up.
  if (splitter_) splitter_->Finish();
  ended_ = true;
  keeper_->LinkEnded(station_.interrupted() ? PictureKeeper::End::kInterrupted
                                            : PictureKeeper::End::kLinkEnded);
  // Set after LinkEnded, whose own events also write this field, so the reason for the end is what
  // remains shown.
  last_event_ = why;
  station_.log().Line(link_ + ": connection " + std::to_string(id_) + " from " + peer_ +
                      " ended (" + why + "): " + keeper_->Summary(lines_));
  // Rows still in the spool after the keeper has closed the picture decide whether it shows as
  // unfinished.
  figures_.Ended(SpoolRows(session_->SpoolBytes(), session_->drawn_width()), Clock::now());
  end_ = DroppedEnd(why, peer_from_link_) ? LinkStatus::End::kDropped : LinkStatus::End::kClosed;
  Publish(true);
}

}  // namespace quarn_app
