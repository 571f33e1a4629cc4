#include "apps/station/connection.h"

#include <algorithm>

#include "apps/station/station.h"

namespace quarn_app {

namespace {

constexpr auto kStatusInterval = std::chrono::milliseconds(200);

// An end the peer did not mean: the stream broke, or a TNC's link went without
// its disconnect line.
bool DroppedEnd(const std::string& why, bool tnc) {
  return why.starts_with("hang-up") || why == "the peer stopped listening" ||
         (tnc && why == "link closed");
}

// Rows of the spool file, a part row counted.
int KeptRows(uintmax_t bytes, int width) {
  const auto row_bytes = static_cast<uintmax_t>(width / 4);
  return row_bytes == 0 ? 0 : static_cast<int>((bytes + row_bytes - 1) / row_bytes);
}

}  // namespace

Connection::Connection(Station& station, int id, std::string link, std::string peer,
                       std::string peer_name, DriveRegistry::Lease lease, WriteBack write_back)
    : station_(station),
      id_(id),
      link_(std::move(link)),
      peer_(std::move(peer)),
      peer_name_(peer_name),
      lease_(lease),
      publish_timer_(station.io()) {
  ReceiveOptions options;
  options.drive = lease_.drive;
  options.scan_lines = station.options().scan_lines;
  options.stations = {station.options().stations.own_station, peer_, std::move(peer_name)};
  try {
    session_ = std::make_unique<ReceiveSession>(options);
  } catch (...) {
    station_.drives().Release(lease_);
    throw;
  }
  session_->OnSend(
      [write_back = std::move(write_back)](std::span<const uint8_t> text) { write_back(text); });
  session_->OnPicture([this](const FinishedPicture& picture) { SavePicture(picture); });
  station_.Register(this);
  station_.log().Line(link_ + ": connection " + std::to_string(id_) + " from " + peer_ +
                      " on drive " + lease_.drive.string());
  session_->StartTransfer();
  Publish(true);
}

Connection::~Connection() {
  End("link closed");
  publish_timer_.cancel();
  station_.Unregister(this);
  station_.drives().Release(lease_);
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
  const uint64_t pictures_before = session_->pictures();
  const uint64_t rows_before = session_->rows();
  session_->DeliverLine(piece.bytes);
  ++lines_;
  figures_.Line(session_->last_line(), saved_in_call_, Clock::now());
  saved_in_call_ = false;
  // The announced width, for the page; QUARN itself is told by the same line.
  static constexpr std::string_view kKeywords[] = {"sop1", "sop2", "sop3", "sop4"};
  const std::string_view text(reinterpret_cast<const char*>(piece.bytes.data()),
                              piece.bytes.size());
  for (size_t k = 0; k < std::size(kKeywords); ++k) {
    if (text == kKeywords[k]) {
      width_ = static_cast<int>(56 * (k + 1));
      picture_ended_ = true;  // the next row begins a new count
      last_event_ = "picture started";
      Publish(true);
      return;
    }
  }
  if (session_->rows() != rows_before) {
    if (picture_ended_) rows_in_picture_ = 0;
    picture_ended_ = false;
    ++rows_in_picture_;
    if (last_event_ != "receiving") last_event_ = "receiving";
  }
  if (session_->pictures() != pictures_before) {
    picture_ended_ = true;
    Publish(true);
    return;
  }
  Publish(false);
}

std::optional<std::filesystem::path> Connection::Save(const RgbImage& image, int width, int rows,
                                                      PictureState state) {
  if (!station_.pictures()) return std::nullopt;
  const qj::StationFields& fields = station_.options().stations;
  const PictureRecord record{
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
      peer_,
      peer_name_,
      fields.own_station,
      width,
      rows,
      state};
  try {
    const std::filesystem::path saved = station_.pictures()->Save(image, record);
    saved_in_call_ = true;
    if (StationPage* page = station_.page()) page->PictureSaved(saved.filename().string());
    return saved;
  } catch (const std::exception& e) {
    // The picture stays on the screen; the connection goes on.
    station_.log().Line("warning: " + link_ + ": " + peer_ + ": picture not saved: " + e.what());
    return std::nullopt;
  }
}

void Connection::SavePicture(const FinishedPicture& picture) {
  width_ = picture.width;
  last_event_ = "picture ended";
  if (picture.rows == 0) return;
  const PictureState state =
      picture.received_rows != picture.rows ? PictureState::kContinued : PictureState::kComplete;
  const auto saved = Save(picture.image, picture.width, picture.image.height, state);
  std::string text = link_ + ": " + peer_ + ": picture " + std::to_string(picture.number) + " (" +
                     std::to_string(picture.width) + " x " + std::to_string(picture.rows) + ")";
  if (saved) {
    last_event_ = "picture ended, saved to " + saved->string();
    text += " saved to " + saved->string();
  }
  if (picture.received_rows != picture.rows) {
    text += ", " + std::to_string(picture.received_rows) + " rows received in this connection";
  }
  station_.log().Line(text);
}

LinkStatus Connection::Status() const {
  LinkStatus status;
  status.id = id_;
  // "tcp 127.0.0.1:6300 from 127.0.0.1:50312": the far end apart.
  const size_t from = link_.find(" from ");
  status.link = link_.substr(0, from);
  if (from != std::string::npos) status.remote = link_.substr(from + 6);
  status.peer = peer_;
  status.peer_name = peer_name_;
  status.peer_from_link = peer_from_link_;
  status.lines = lines_;
  status.rows = rows_in_picture_;
  status.width = width_;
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
  if (!now && t - last_publish_ < kStatusInterval) {
    if (!publish_pending_) {
      publish_pending_ = true;
      publish_timer_.expires_at(last_publish_ + kStatusInterval);
      publish_timer_.async_wait([this](std::error_code error) {
        if (error) return;  // cancelled: the connection is going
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
  if (splitter_) splitter_->Finish();
  ended_ = true;
  last_event_ = why;
  station_.log().Line(link_ + ": connection " + std::to_string(id_) + " from " + peer_ +
                      " ended (" + why + "): " + std::to_string(lines_) + " lines, " +
                      std::to_string(session_->pictures()) + " pictures");
  if (!picture_ended_ && rows_in_picture_ > 0 && session_->width() > 0) SaveUnfinished();
  figures_.Ended(KeptRows(session_->SpoolBytes(), session_->drawn_width()), Clock::now());
  end_ = DroppedEnd(why, peer_from_link_) ? LinkStatus::End::kDropped : LinkStatus::End::kClosed;
  Publish(true);
}

// The picture stays in the spool file for the peer's next connection; what the
// screen shows of it is saved as unfinished.
void Connection::SaveUnfinished() {
  const int width = session_->width();
  const int row_bytes = width / 4;
  const int rows =
      static_cast<int>((session_->SpoolBytes() + static_cast<uintmax_t>(row_bytes) - 1) /
                       static_cast<uintmax_t>(row_bytes));
  const int shown = std::min(rows, session_->visible_rows());
  std::string text = "warning: " + link_ + ": " + peer_ +
                     ": the connection ended inside a picture: it is unfinished (" +
                     std::to_string(width) + " x " + std::to_string(rows) +
                     ") and stays in the spool file for the peer's next connection";
  if (shown > 0) {
    const RgbImage image{width, shown,
                         session_->adapter().RenderRgb(0, kPictureTopScanLine, width, shown)};
    if (const auto saved = Save(image, width, shown, PictureState::kUnfinished)) {
      text += "; what there is saved to " + saved->string();
    }
  }
  station_.log().Line(text);
}

}  // namespace quarn_app
