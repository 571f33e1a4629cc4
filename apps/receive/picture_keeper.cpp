// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/picture_keeper.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace quarn_app {

namespace {

// The keywords 1 to 4 stand for widths of 56, 112, 168 and 224 pixels.
constexpr int kWidthKeywords = 4;
constexpr int kPixelsPerKeyword = 56;

// Why a row line left the spool file as it was, as far as the host can tell.
std::string WhyRowsAreNotStored(const std::optional<std::filesystem::path>& spool) {
  // The first test that holds gives the answer, so the order matters: faults of the file itself
  // come before those of its directory and drive, and the last return is for when nothing was
  // found.
  if (!spool) return "the spool file's path passes a symbolic link or leaves the drive";
  struct stat info;
  // lstat looks at the link itself; stat would follow it and hide that the path is one.
  const bool exists = ::lstat(spool->c_str(), &info) == 0;
  if (exists && S_ISLNK(info.st_mode)) return "the spool file is a symbolic link";
  if (exists && S_ISDIR(info.st_mode)) return "the spool file is a directory";
  if (exists && !S_ISREG(info.st_mode)) return "the spool file is not a regular file";
  if (exists && info.st_nlink > 1) return "the spool file has more than one hard link";
  const std::filesystem::path directory = spool->parent_path();
  struct stat directory_info;
  // A directory that is itself a symbolic link also counts as missing here.
  if (::lstat(directory.c_str(), &directory_info) != 0 || !S_ISDIR(directory_info.st_mode)) {
    return "the program's directory is missing";
  }
  struct statvfs space;
  if (::statvfs(directory.c_str(), &space) == 0) {
    if ((space.f_flag & ST_RDONLY) != 0) return "the drive is read-only";
    // f_bavail counts the blocks open to ordinary users, which can reach 0 while some are still
    // reserved for root.
    if (space.f_bavail == 0) return "the drive is full";
  }
  if (exists && ::access(spool->c_str(), W_OK) != 0) return "the spool file is read-only";
  if (::access(directory.c_str(), W_OK) != 0) return "the program's directory is not writable";
  return "the drive refused the write";
}

// The byte count alone does not tell the picture's width, so the row count is given for each of
// the four possible widths.
std::string RowsAtEachWidth(uintmax_t bytes) {
  std::string text;
  for (int keyword = 1; keyword <= kWidthKeywords; ++keyword) {
    const int width = keyword * kPixelsPerKeyword;
    if (!text.empty()) text += ", ";
    text += std::to_string(SpoolRows(bytes, width)) + " at " + std::to_string(width);
  }
  return text + " pixels";
}

std::string LastWritten(const std::optional<std::filesystem::path>& path) {
  struct stat info;
  if (!path || ::stat(path->c_str(), &info) != 0) return "at an unknown time";
  char text[64];
  struct tm local;
  // Shown in the host's local time; the text takes 19 characters of the 64.
  localtime_r(&info.st_mtime, &local);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("on ") + text;
}

}  // namespace

// Only a count of 1 takes the singular, so 0 gives "0 rows". The noun must form its plural with a
// plain "s".
std::string Counted(uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string PictureSize(int width, int rows) {
  return std::to_string(width) + " × " + std::to_string(rows);
}

// Cuts off and does not round, and gets coarser as time grows: 9.96 s gives "9.9 s", 59.9 s gives
// "59 s", 125 s gives "2 min 5 s" and 3725 s gives "1 h 2 min".
std::string DurationText(std::chrono::steady_clock::duration duration) {
  const auto tenths =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::deci>>(duration).count();
  if (tenths < 0) return "0 s";
  if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  const int64_t seconds = tenths / 10;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

PictureKeeper::PictureKeeper(ReceiveSession& session, Reporter& reporter, PictureStore* store,
                             HookRunner* hooks, Settings settings)
    : session_(session),
      reporter_(reporter),
      store_(store),
      hooks_(hooks),
      settings_(std::move(settings)) {
  // The callback holds `this`, so the keeper must stay at its address while registered. The
  // destructor takes the callback out again, for which the session must outlive the keeper.
  session_.OnPicture([this](const FinishedPicture& picture) { PictureEnded(picture); });
}

PictureKeeper::~PictureKeeper() { session_.OnPicture(nullptr); }

// Durations use this steady clock, or `clock_` where one is set, so changes to the system time do
// not distort them. Now gives the calendar time for records.
std::chrono::steady_clock::time_point PictureKeeper::Ticks() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::string PictureKeeper::SpoolShown() const {
  const std::optional<std::filesystem::path> spool = session_.SpoolFile();
  // The substitute completes the phrase at the callers: "the spool file of QUARN".
  return spool ? spool->string() : "of QUARN";
}

PictureTime PictureKeeper::Now() const {
  if (settings_.picture_time) return *settings_.picture_time;
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Has to run before the first line is delivered: whatever the spool file holds at this point is
// then left from earlier, and the warning says so. Clearing `ended_` makes LinkEnded treat those
// bytes as an open picture even if no row follows.
void PictureKeeper::TransferStarted() {
  began_ = Ticks();
  ended_ = false;
  unfinished_rows_ = 0;
  unfinished_received_ = 0;
  const uintmax_t bytes = session_.SpoolBytes();
  if (bytes == 0) return;
  reporter_.Warning(EventKind::kUnfinishedFound,
                    "unfinished picture found: the spool file " + SpoolShown() + " holds " +
                        Counted(bytes, "byte") + " (" + RowsAtEachWidth(bytes) +
                        "), last written " + LastWritten(session_.SpoolFile()) +
                        "; those rows come first in the next picture" + settings_.unfinished_hint);
}

void PictureKeeper::LineDelivered() {
  // Only the latest report is available, so this must be called after each line and before the
  // next is delivered.
  const LineReport& line = session_.last_line();
  if (line.kind == LineReport::Kind::kWidth && line.opened_picture) {
    reporter_.Event(EventKind::kPictureStarted,
                    "picture started: " + std::to_string(line.width) + " pixels wide");
    BeginPicture();
  }
  if (line.kind == LineReport::Kind::kRow) RowLine(line);
}

void PictureKeeper::RowLine(const LineReport& line) {
  // Comes before any counting, because BeginPicture clears the counters and this row already
  // belongs to the new picture.
  if (line.began_after_end) {
    reporter_.Event(EventKind::kNewPictureAfterEnd,
                    "a row line after the end of the picture began a new one");
    BeginPicture();
  }
  if (!line.row_expected) return;
  // A dropped row counts neither as a row line nor as lost, and the warning is given once a
  // picture.
  if (line.row_dropped) {
    if (!warned_dropped_) {
      warned_dropped_ = true;
      reporter_.Warning("the picture has reached --max-rows " +
                        std::to_string(session_.max_rows()) +
                        "; its later row lines are dropped, and it is saved as received");
    }
    return;
  }
  // Counts stored and lost rows alike; it is the total in "3 of 40 row lines not stored".
  ++row_lines_;
  if (line.row_stored) {
    // A picture counts as open again only when a row has reached the spool file. BeginPicture
    // leaves `ended_` alone, so a start line without rows does not make an unfinished picture.
    ended_ = false;
    // Worked out from the whole spool file, so rows left by an earlier session count towards the
    // height too.
    const int rows = SpoolRows(line.spool_bytes, line.width);
    if (!warned_too_tall_ && rows > session_.visible_rows()) {
      warned_too_tall_ = true;
      reporter_.Warning("the picture has more rows than the screen shows (" +
                        std::to_string(session_.visible_rows()) + " below scan line " +
                        std::to_string(kPictureTopScanLine) + "); the spool file " + SpoolShown() +
                        " holds " + std::to_string(rows));
    }
    return;
  }
  ++lost_rows_;
  const std::string cause = WhyRowsAreNotStored(session_.SpoolFile());
  // Warns only when the cause changes, which keeps a long run of lost rows to one message. The
  // total follows from ReportLostRows.
  if (cause != lost_cause_) {
    lost_cause_ = cause;
    reporter_.Warning("rows are not being stored: " + cause +
                      (session_.SpoolFile() ? " (" + session_.SpoolFile()->string() + ")" : ""));
  }
}

void PictureKeeper::BeginPicture() {
  began_ = Ticks();
  // Losses counted before this start are reported before the counters go back to zero.
  ReportLostRows("the picture");
  warned_too_tall_ = false;
  warned_dropped_ = false;
}

void PictureKeeper::ReportLostRows(const std::string& picture) {
  if (lost_rows_ > 0) {
    reporter_.Warning(picture + ": " + std::to_string(lost_rows_) + " of " +
                      Counted(row_lines_, "row line") + " not stored (" + lost_cause_ + ")");
  }
  lost_rows_ = 0;
  row_lines_ = 0;
  // Cleared so that the same cause is announced again if it strikes the next picture.
  lost_cause_.clear();
}

// Needs a store; both callers test for one. The file is saved first, so the callback and the hook
// are given the path of a picture already stored. Exceptions pass to the callers, which turn them
// into text.
std::filesystem::path PictureKeeper::Save(const RgbImage& image, const PictureRecord& record) {
  const std::filesystem::path saved = store_->Save(image, record);
  if (saved_) saved_(saved);
  if (hooks_) {
    hooks_->Run({saved, FileSafeCallSign(record.peer), record.width, record.rows,
                 PictureStateName(record.state), Rfc3339(record.time)});
  }
  return saved;
}

void PictureKeeper::PictureEnded(const FinishedPicture& picture) {
  const std::string name = "picture " + std::to_string(picture.number);
  const auto now = Ticks();
  const std::string duration = DurationText(now - began_);
  // The next picture may begin with no start line, so its time is counted from here until
  // BeginPicture sets it anew.
  began_ = now;
  ended_ = true;
  last_rows_ = picture.rows;
  // `rows_` includes rows already in the spool file from earlier sessions, `received_rows_` only
  // those of this one. With 30 old rows and 70 new, they grow by 100 and 70, and the picture is
  // recorded as kContinued.
  rows_ += static_cast<uint64_t>(picture.rows);
  received_rows_ += static_cast<uint64_t>(picture.received_rows);
  std::string text =
      name + " ended after " + duration + ": " + PictureSize(picture.width, picture.rows);
  std::string unsaved;
  if (picture.rows == 0) {
    text += ", nothing to save";
  } else if (store_) {
    // A failed save must not end the session: the message is kept in `unsaved` and given as a
    // warning after the event line.
    try {
      // The record takes the height of the image, which can be less than the picture's row count
      // when the screen does not show them all.
      const PictureRecord record{Now(),
                                 picture.peer_station,
                                 settings_.stations.peer_name,
                                 settings_.stations.own_station,
                                 picture.width,
                                 picture.image.height,
                                 picture.received_rows != picture.rows ? PictureState::kContinued
                                                                       : PictureState::kComplete};
      text += " saved to " + Save(picture.image, record).string();
    } catch (const std::exception& e) {
      unsaved = e.what();
    }
  }
  if (picture.received_rows != picture.rows) {
    text += ", " + Counted(static_cast<uint64_t>(picture.received_rows), "row") +
            " received in this session";
  }
  if (picture.image.height < picture.rows && picture.rows > 0) {
    text += " (the screen shows its first " + std::to_string(picture.image.height) + ")";
  }
  reporter_.Event(EventKind::kPictureEnded, text);
  if (!unsaved.empty()) {
    ++unsaved_;
    reporter_.Warning(name + " not saved: " + unsaved);
  }
  // Bytes still there after the end would be put in front of the next picture, hence the warning.
  if (const uintmax_t kept = session_.SpoolBytes(); kept > 0) {
    reporter_.Warning(name + ": the spool file " + SpoolShown() + " could not be removed; its " +
                      Counted(kept, "byte") + " come first in the next picture");
  }
  ReportLostRows(name);
  warned_too_tall_ = false;
  warned_dropped_ = false;
}

void PictureKeeper::LinkEnded(End end) {
  const uintmax_t bytes = session_.SpoolBytes();
  // Bytes left after a finished picture are not an unfinished one; PictureEnded has already warned
  // of them.
  if (bytes == 0 || ended_) return;
  // Saved as the screen shows it, though a start line after its last row
  // line may have changed the width held.
  const int width = session_.drawn_width();
  std::string text =
      end == End::kInterrupted ? "interrupted inside a picture" : "the link ended inside a picture";
  text += ": it is unfinished";
  // Without a drawn width the rows cannot be counted or rendered, so the text gives no size and no
  // image is saved.
  if (width > 0) {
    // Kept apart from `rows_`, for Summary to add, since these rows belong to a picture that has
    // not ended.
    unfinished_rows_ = SpoolRows(bytes, width);
    unfinished_received_ = session_.received_rows();
    text += " (" + PictureSize(width, unfinished_rows_) + ")";
  }
  text += " and stays in the spool file " + SpoolShown() + " for the next session";
  if (store_ && width > 0) SaveUnfinished(width, unfinished_rows_, text);
  reporter_.Warning(EventKind::kPictureUnfinished, text);
  ReportLostRows("the unfinished picture");
}

// Adds the outcome to `text`, whether saved or failed, so that LinkEnded gives a single warning.
// The image is rendered from the adapter and limited to the rows the screen can show; the record
// carries that reduced height.
void PictureKeeper::SaveUnfinished(int width, int rows, std::string& text) {
  try {
    const int shown = std::min(rows, session_.visible_rows());
    const RgbImage image{width, shown,
                         session_.adapter().RenderRgb(0, kPictureTopScanLine, width, shown)};
    const PictureRecord record{Now(),
                               settings_.stations.peer_station,
                               settings_.stations.peer_name,
                               settings_.stations.own_station,
                               width,
                               shown,
                               PictureState::kUnfinished};
    text += "; what there is saved to " + Save(image, record).string();
  } catch (const std::exception& e) {
    ++unsaved_;
    text += "; not saved: " + std::string(e.what());
  }
}

PictureKeeper::Current PictureKeeper::current() const {
  const int width = session_.drawn_width();
  // After the end the row count comes from `last_rows_`, as the spool file is normally gone by
  // then.
  if (ended_) return {width, last_rows_, true};
  return {width, SpoolRows(session_.SpoolBytes(), width), false};
}

// Call it after LinkEnded, or the rows of an unfinished picture are missing from the totals.
std::string PictureKeeper::Summary(uint64_t lines) const {
  const uint64_t rows = rows_ + static_cast<uint64_t>(unfinished_rows_);
  const uint64_t received = received_rows_ + static_cast<uint64_t>(unfinished_received_);
  std::string summary = Counted(lines, "line") + ", " + Counted(session_.pictures(), "picture") +
                        ", " + Counted(rows, "row");
  if (received != rows) summary += " (" + std::to_string(received) + " received in this session)";
  if (const uintmax_t bytes = session_.SpoolBytes(); bytes > 0) {
    summary +=
        ended_
            ? "; the spool file " + SpoolShown() + " still holds " + Counted(bytes, "byte")
            : "; an unfinished picture of " + Counted(bytes, "byte") + " stays in " + SpoolShown();
  }
  return summary;
}

}  // namespace quarn_app
