// SPDX-License-Identifier: GPL-3.0-or-later
// The pictures of one receive session as the operator meets them, for
// `quarn receive` and every connection of `quarn station` alike: the picture
// now on the screen, each picture that ends with "eop" and the one a link
// leaves unfinished, saved through the picture store with the hooks run after,
// and every event and warning about them, phrased here and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "apps/base/hooks.h"
#include "apps/base/picture_store.h"
#include "apps/base/reporter.h"
#include "apps/receive/receive_session.h"

namespace quarn_app {

// "1 picture", "2 pictures".
std::string Counted(uint64_t count, const std::string& noun);
// "224 × 160".
std::string PictureSize(int width, int rows);
// "0.4 s", "12 s", "1 min 23 s", "2 h 5 min": tenths only below 10 s.
std::string DurationText(std::chrono::steady_clock::duration duration);

class PictureKeeper {
 public:
  struct Settings {
    qj::StationFields stations;  // the unfinished picture's peer; own and peer name for the record
    std::optional<PictureTime>
        picture_time;             // every picture's time (SOURCE_DATE_EPOCH); unset: now
    std::string unfinished_hint;  // after the warning of rows found at a start call
  };
  // How the link ended, for the unfinished picture's warning.
  enum class End { kLinkEnded, kInterrupted };

  // `store` and `hooks` may be null: nothing is saved, or nothing run. The
  // keeper takes the session's picture sink until it is destroyed.
  PictureKeeper(ReceiveSession& session, Reporter& reporter, PictureStore* store, HookRunner* hooks,
                Settings settings);
  ~PictureKeeper();
  PictureKeeper(const PictureKeeper&) = delete;
  PictureKeeper& operator=(const PictureKeeper&) = delete;

  // Told the path of every picture saved (the station's gallery); must not throw.
  void OnSaved(std::function<void(const std::filesystem::path&)> sink) { saved_ = std::move(sink); }

  // The clock of each picture's duration (a test's); by default the steady clock.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> clock) {
    clock_ = std::move(clock);
  }

  // After each start call: rows an earlier session left in the spool file.
  void TransferStarted();
  // After each line call.
  void LineDelivered();
  // The link has ended: a picture still open is unfinished, warned of and
  // saved as the screen shows it; its rows stay in the spool file.
  void LinkEnded(End end);

  // The picture on the screen: its width as drawn, its rows, whether it ended.
  struct Current {
    int width = 0;
    int rows = 0;
    bool ended = true;
  };
  Current current() const;
  // Pictures that could not be saved.
  uint64_t unsaved() const { return unsaved_; }
  // "12 lines, 1 picture, 160 rows", with what the spool file keeps.
  std::string Summary(uint64_t lines) const;

 private:
  void PictureEnded(const FinishedPicture& picture);
  void SaveUnfinished(int width, int rows, std::string& text);
  std::filesystem::path Save(const RgbImage& image, const PictureRecord& record);
  PictureTime Now() const;
  std::chrono::steady_clock::time_point Ticks() const;
  void RowLine(const LineReport& line);
  void BeginPicture();
  void ReportLostRows(const std::string& picture);
  std::string SpoolShown() const;

  ReceiveSession& session_;
  Reporter& reporter_;
  PictureStore* store_;
  HookRunner* hooks_;
  Settings settings_;
  std::function<void(const std::filesystem::path&)> saved_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  bool ended_ = false;           // "eop" came after the last row stored
  int last_rows_ = 0;            // of the picture that ended last
  uint64_t rows_ = 0;            // of the pictures that ended, as their spool files held them
  uint64_t received_rows_ = 0;   // of those, the rows this session stored
  int unfinished_rows_ = 0;      // of the picture the last link left unfinished
  int unfinished_received_ = 0;  // of those, the rows this session stored
  uint64_t unsaved_ = 0;
  uint64_t row_lines_ = 0;  // of the picture now arriving, and of those not stored
  uint64_t lost_rows_ = 0;
  std::string lost_cause_;
  bool warned_too_tall_ = false;
  bool warned_dropped_ = false;  // of row lines beyond the session's max_rows
  // When the picture now arriving began: its opening line, or else the start
  // call or the end of the picture before it.
  std::chrono::steady_clock::time_point began_{};
};

}  // namespace quarn_app
