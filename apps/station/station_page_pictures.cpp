// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station_page_pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>

#include "apps/base/png_io.h"

namespace quarn_app {

namespace {

// Turns a directory of PNG files into a sorted list of pictures and opens single files for
// piecewise reading. A name must pass the store-name check before its file is opened, and only the
// chunks ahead of the pixels are parsed for the record. The index remembers each name it has
// examined, even those that held no picture, and the shared list is rebuilt only after something
// in it changed. Saves announced through Add are queued under a lock of their own and merged at
// the next call for the list.
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkFrameBytes = 12;  // length, type, CRC
constexpr size_t kLengthAndTypeBytes = 8;
// The tool writes its text chunks ahead of the pixels; a file with more than
// this ahead of them is not one of its pictures.
constexpr size_t kHeadBytesMax = 64 * 1024;
constexpr size_t kNameMax = 255;
constexpr std::string_view kUnfinished = "-unfinished";
constexpr size_t kCompactTimeChars = 16;  // 20261220T101500Z
constexpr size_t kNumberDigitsMin = 4;
// The file system's clock moves in ticks: a change within the tick of the last
// look leaves the directory's time as it was.
constexpr time_t kClockTickSeconds = 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCallChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_';
}

// Checks the shape only: 20269999T999999Z passes as well.
bool IsCompactTime(std::string_view text) {
  if (text.size() != kCompactTimeChars || text[8] != 'T' || text[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !IsDigit(text[i])) return false;
  }
  return true;
}

uint32_t BigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The signature and the chunks ahead of the first IDAT, with that chunk's
// length and type (where libpng stops reading the header); empty when the
// pixels do not begin within `head`.
std::span<const uint8_t> HeadAheadOfPixels(std::span<const uint8_t> head, bool whole_file) {
  // Each step skips one whole chunk. An IHDR of 13 data bytes at offset 8 moves `at` to 8 + 12 +
  // 13 = 33.
  size_t at = kPngSignature.size();
  while (at + kLengthAndTypeBytes <= head.size()) {
    if (std::memcmp(head.data() + at + 4, "IDAT", 4) == 0) {
      return head.first(at + kLengthAndTypeBytes);
    }
    const size_t left = head.size() - at;
    const uint32_t length = BigEndian32(head.data() + at);
    // The length comes from the file and may be as large as 2^32 - 1, so it is compared with what
    // is left instead of being added to `at` first. Testing `left` against 12 beforehand keeps the
    // subtraction from wrapping.
    if (left < kChunkFrameBytes || length > left - kChunkFrameBytes) break;
    at += kChunkFrameBytes + length;
  }
  // A file that fits in `head` entirely is passed on even without an IDAT, leaving the verdict to
  // the PNG reader.
  return whole_file ? head : std::span<const uint8_t>();
}

bool operator!=(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec;
}

}  // namespace

// Works from the right, because the call sign may itself hold dashes and digits:
// AB-1-20261220T101500Z-0001.png loses .png, -0001 and the time with its dash, leaving AB-1. The
// characters allowed there include neither a slash nor a dot.
bool IsPictureStoreName(const std::string& name) {
  std::string_view rest = name;
  if (rest.size() > kNameMax || !rest.ends_with(".png")) return false;
  rest.remove_suffix(4);
  if (rest.ends_with(kUnfinished)) rest.remove_suffix(kUnfinished.size());
  size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[rest.size() - 1 - digits])) ++digits;
  // The size test comes first: for a name of digits alone the index of the dash would wrap below
  // zero.
  if (digits < kNumberDigitsMin || rest.size() < digits + 1 ||
      rest[rest.size() - 1 - digits] != '-')
    return false;
  rest.remove_suffix(digits + 1);
  // The 2 stands for the dash and at least one call sign character, so the final check never sees
  // an empty call sign.
  if (rest.size() < kCompactTimeChars + 2 || !IsCompactTime(rest.substr(rest.size() - 16)) ||
      rest[rest.size() - kCompactTimeChars - 1] != '-')
    return false;
  rest.remove_suffix(kCompactTimeChars + 1);
  return std::all_of(rest.begin(), rest.end(), IsCallChar);
}

std::optional<PictureFile> PictureFile::Open(const std::filesystem::path& directory,
                                             const std::string& name) {
  if (!IsPictureStoreName(name)) return std::nullopt;
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  // Not blocking, so that a FIFO under a picture's name is refused, not waited on.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  // From here the object owns the descriptor, so every early return below closes it.
  PictureFile file(fd, 0);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  file.size_ = static_cast<uint64_t>(info.st_size);
  const std::span<const uint8_t> signature = file.Read(0, kPngSignature.size());
  // Comparing both ranges by their ends makes a file shorter than eight bytes unequal.
  if (!std::equal(signature.begin(), signature.end(), kPngSignature.begin(), kPngSignature.end()))
    return std::nullopt;
  return file;
}

PictureFile::PictureFile(PictureFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), piece_(std::move(other.piece_)) {
  // Without this both destructors would close the same descriptor.
  other.fd_ = -1;
}

PictureFile::~PictureFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The span points into `piece_`, so the next Read invalidates it. A request for 200000 bytes
// yields at most 65536, so a caller advances by the size it got. An error after some bytes arrived
// discards them and returns empty.
std::span<const uint8_t> PictureFile::Read(uint64_t offset, size_t length) {
  piece_.resize(std::min(length, kPieceBytes));
  size_t got = 0;
  while (got < piece_.size()) {
    const ssize_t count =
        ::pread(fd_, piece_.data() + got, piece_.size() - got, static_cast<off_t>(offset + got));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return {};
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  return std::span<const uint8_t>(piece_).first(got);
}

std::optional<SavedPictureInfo> ReadSavedPictureInfo(const std::filesystem::path& directory,
                                                     const std::string& name) {
  std::optional<PictureFile> file = PictureFile::Open(directory, name);
  if (!file) return std::nullopt;
  // One Read covers the whole head only while kHeadBytesMax does not exceed kPieceBytes. `head`
  // points into `file`, which must stay alive until parsing is done.
  const std::span<const uint8_t> head =
      HeadAheadOfPixels(file->Read(0, kHeadBytesMax), file->size() <= kHeadBytesMax);
  if (head.empty()) return std::nullopt;
  try {
    const std::optional<PictureRecord> record = RecordFromChunks(ReadPngInfo(head, name).text);
    if (!record) return std::nullopt;  // not a picture the tool saved
    SavedPictureInfo picture;
    picture.name = name;
    picture.peer = record->peer;
    picture.time = Rfc3339(record->time);
    picture.width = record->width;
    picture.rows = record->rows;
    picture.state = record->state;
    picture.sort_key = record->time.time_since_epoch().count();
    return picture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PictureIndex::PictureIndex(std::filesystem::path directory) : directory_(std::move(directory)) {}

// The file is read before the lock is taken, so `added_mutex_` is held just for the append.
std::optional<SavedPictureInfo> PictureIndex::Add(const std::string& name) {
  std::optional<SavedPictureInfo> info = ReadSavedPictureInfo(directory_, name);
  if (info) {
    const std::lock_guard lock(added_mutex_);
    added_.push_back(*info);
  }
  return info;
}

// Lock order is `mutex_`, then `added_mutex_`. Merging the queue before the scan lets Rescan find
// those names already known and skip reading their files again.
PictureIndex::List PictureIndex::Pictures() {
  const std::lock_guard lock(mutex_);
  {
    const std::lock_guard added_lock(added_mutex_);
    for (SavedPictureInfo& info : added_) names_[info.name] = std::move(info);
    changed_ = changed_ || !added_.empty();
    added_.clear();
  }
  Rescan();
  if (changed_) Rebuild();
  return list_;
}

void PictureIndex::Rescan() {
  struct stat info;
  if (::stat(directory_.c_str(), &info) != 0) {
    changed_ = changed_ || !names_.empty();
    names_.clear();
    // No real directory time is expected to match this, so a directory that comes back is scanned.
    scanned_mtime_ = {-1, 0};
    return;
  }
  if (!scan_again_ && !(info.st_mtim != scanned_mtime_)) return;
  // Taken before the names are read: an entry added during the scan then moves the time past this
  // value and causes another scan.
  scanned_mtime_ = info.st_mtim;
  // With a directory time of 100 s, a scan at 101 s is repeated on the next call, one at 102 s is
  // not.
  scan_again_ = ::time(nullptr) - info.st_mtim.tv_sec <= kClockTickSeconds;
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return;
  std::set<std::string> present;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsPictureStoreName(name)) continue;
    present.insert(name);
    // A known name is not opened again, so a file replaced under the same name keeps its earlier
    // entry.
    if (names_.contains(name)) continue;
    std::optional<SavedPictureInfo> picture = ReadSavedPictureInfo(directory_, name);
    struct stat file;
    // A file still being copied in is looked at again, not taken for no picture.
    if (!picture && ::fstatat(::dirfd(dir), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::time(nullptr) - file.st_mtim.tv_sec <= kClockTickSeconds) {
      scan_again_ = true;
      continue;
    }
    changed_ = changed_ || picture.has_value();
    // An empty entry is stored too, which spares later scans from reading a file that is no
    // picture.
    names_.emplace(name, std::move(picture));
  }
  ::closedir(dir);
  std::erase_if(names_, [&](const auto& entry) {
    if (present.contains(entry.first)) return false;
    // Losing a name that held no picture leaves the list as it was.
    changed_ = changed_ || entry.second.has_value();
    return true;
  });
}

void PictureIndex::Rebuild() {
  // A fresh vector each time, so lists already handed out stay unchanged for their readers.
  auto list = std::make_shared<std::vector<SavedPictureInfo>>();
  for (const auto& [name, picture] : names_) {
    if (picture) list->push_back(*picture);
  }
  // Pictures with equal times fall back to the name, descending, which puts -0002 ahead of -0001
  // and keeps the order stable between rebuilds.
  std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
    return a.sort_key != b.sort_key ? a.sort_key > b.sort_key : a.name > b.name;
  });
  list_ = std::move(list);
  changed_ = false;
}

}  // namespace quarn_app
