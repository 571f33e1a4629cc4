// SPDX-License-Identifier: GPL-3.0-or-later
// Saved pictures: one palette PNG per picture, named after the peer and the
// time of its "eop", with what a user wants to find later in its text chunks;
// and the listing of a directory of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/base/png_io.h"

namespace quarn_app {

enum class PictureState {
  kComplete,    // ended with "eop"
  kUnfinished,  // the link ended before "eop"
  kContinued,   // ended with "eop", but began with rows of an earlier session
};
const char* PictureStateName(PictureState state);
std::optional<PictureState> ParsePictureState(const std::string& name);

using PictureTime = std::chrono::sys_seconds;

// Rows a picture may have: a receive keeps at most the first --max-rows (by
// default the sender's default), and no setting goes beyond what a PNG of
// the tool's pictures and the sender's row counter allow.
inline constexpr int kDefaultMaxPictureRows = 4000;
inline constexpr int kMaxPictureRows = 65535;

// What a saved picture says about itself.
struct PictureRecord {
  PictureTime time{};  // of its "eop" (or of the end of the link)
  std::string peer;    // the call sign as given
  std::string peer_name;
  std::string own;
  int width = 0;
  int rows = 0;
  PictureState state = PictureState::kComplete;
};

// Letters, digits, '-' and '_' kept, every other byte '_'; "picture" if empty.
std::string FileSafeCallSign(const std::string& call_sign);
// 2026-12-20T10:15:00Z
std::string Rfc3339(PictureTime time);
std::optional<PictureTime> ParseRfc3339(const std::string& text);
// 20261220T101500Z
std::string CompactTime(PictureTime time);

// The text chunks of a saved picture, and back. `software` names the writer.
std::vector<PngText> PictureTextChunks(const PictureRecord& record, const std::string& software);
// Empty when the chunks lack the peer, the time or the size.
std::optional<PictureRecord> RecordFromChunks(const std::vector<PngText>& chunks);

class PictureStore {
 public:
  // The directory must exist.
  PictureStore(std::filesystem::path directory, std::string software);

  // Writes PEER-YYYYMMDDTHHMMSSZ-NNNN.png (an unfinished one ends in
  // "-unfinished.png"), NNNN the first number from 0001 whose name is free, so
  // no file is ever replaced. Returns its path; Failure naming the directory
  // and the reason when it cannot be written. A directory gone since is made
  // again.
  std::filesystem::path Save(const RgbImage& image, const PictureRecord& record);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path Write(const std::vector<uint8_t>& png, const std::string& stem,
                              const std::string& suffix) const;

  std::filesystem::path directory_;
  std::string software_;
};

struct ListedPicture {
  std::filesystem::path path;
  PictureRecord record;
};

struct DamagedPicture {
  std::filesystem::path path;
  std::string reason;
};

struct PictureListing {
  std::vector<ListedPicture> pictures;            // newest first
  std::vector<std::filesystem::path> unrecorded;  // PNG files without a picture record
  std::vector<DamagedPicture> damaged;            // .png files that cannot be read as PNG
};

// Reads only what each file says about itself ahead of its pixels; a file
// that cannot be read is listed as damaged. InputError when `directory`
// cannot be read.
PictureListing ListPictures(const std::filesystem::path& directory);
// One line a picture: time, peer, width x rows, path; then one a damaged file.
// Control bytes of a peer or a path are shown escaped (EscapeControls).
std::string ListingText(const PictureListing& listing);
// A JSON array of objects with every field of the record and the path.
std::string ListingJson(const PictureListing& listing);

}  // namespace quarn_app
