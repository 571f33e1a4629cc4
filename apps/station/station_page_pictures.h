// SPDX-License-Identifier: GPL-3.0-or-later
// The saved pictures as the page serves them: only PNG files under the names
// the picture store gives, read a piece at a time, and an index of them that
// follows the directory without reading every file again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/base/picture_store.h"

namespace quarn_app {

// What the gallery shows of one saved picture.
struct SavedPictureInfo {
  std::string name;  // file name in the pictures directory
  std::string peer;
  std::string time;  // RFC 3339, UTC
  int width = 0;
  int rows = 0;
  PictureState state = PictureState::kComplete;
  int64_t sort_key = 0;  // newest first
};

// A name the picture store gives: CALL-YYYYMMDDTHHMMSSZ-NNNN.png, or ending in
// "-unfinished.png"; never anything that could lead out of the directory.
bool IsPictureStoreName(const std::string& name);

// A picture file open for reading: a regular file under a store name, not
// reached through a link, that begins with the PNG signature.
class PictureFile {
 public:
  static std::optional<PictureFile> Open(const std::filesystem::path& directory,
                                         const std::string& name);
  PictureFile(PictureFile&& other) noexcept;
  PictureFile& operator=(PictureFile&&) = delete;
  ~PictureFile();

  uint64_t size() const { return size_; }
  // Up to `length` bytes at `offset`; fewer only at the end of the file.
  // Empty when it cannot be read.
  std::span<const uint8_t> Read(uint64_t offset, size_t length);

  // The largest piece Read hands out, and so the memory one download costs.
  static constexpr size_t kPieceBytes = 64 * 1024;

 private:
  PictureFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
  std::vector<uint8_t> piece_;
};

// The picture's record, read from the chunks ahead of its pixels only; empty
// when the file is not a picture the tool saved.
std::optional<SavedPictureInfo> ReadSavedPictureInfo(const std::filesystem::path& directory,
                                                     const std::string& name);

// The pictures of a directory, newest first. Each file is read once; the
// directory's names are looked at again only when its modification time moved.
class PictureIndex {
 public:
  using List = std::shared_ptr<const std::vector<SavedPictureInfo>>;

  explicit PictureIndex(std::filesystem::path directory);

  // A picture just saved under `name`; what it holds, when it is one.
  std::optional<SavedPictureInfo> Add(const std::string& name);
  // The same list, by pointer, for as long as nothing changed.
  List Pictures();

 private:
  void Rescan();
  void Rebuild();

  const std::filesystem::path directory_;
  // The station's own saves wait here, so that the loop never waits on a scan.
  std::mutex added_mutex_;
  std::vector<SavedPictureInfo> added_;
  std::mutex mutex_;
  // Every name looked at, with what it holds: empty for no picture.
  std::map<std::string, std::optional<SavedPictureInfo>> names_;
  List list_;
  timespec scanned_mtime_{-1, 0};
  bool scan_again_ = true;
  bool changed_ = true;
};

}  // namespace quarn_app
