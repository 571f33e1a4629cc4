// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/picture_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "apps/base/errors.h"
#include "apps/base/output_file.h"
#include "apps/base/text_encoding.h"

namespace quarn_app {

namespace {

// Stores each picture's record in the PNG itself and reads it back, so a directory of pictures
// needs no index. On the way out, Save builds a name from peer and time, encodes image and chunks
// together, and lets an AtomicOutputFile claim the first free number. On the way in, ListPictures
// rebuilds records from the chunks and sorts them for the text and JSON printers. Both directions
// share the chunk keys and state names, so changing one affects how pictures already saved are
// read.
constexpr char kCreationTime[] = "Creation Time";
constexpr char kSoftware[] = "Software";

struct StateName {
  PictureState state;
  const char* name;
};
// Both lookups use this table, so a name written can be read back; a state without a row would be
// saved as "complete".
constexpr StateName kStateNames[] = {{PictureState::kComplete, "complete"},
                                     {PictureState::kUnfinished, "unfinished"},
                                     {PictureState::kContinued, "continued"}};

std::tm BrokenDown(PictureTime time) {
  const std::time_t seconds = static_cast<std::time_t>(time.time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::optional<int> ParseCount(const std::string& text) {
  // Nine digits at most: 999999999 still fits an int, so the loop cannot overflow. A sign or space
  // fails the digit test; leading zeros pass.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A name or call sign as a text chunk: Latin-1 tEXt where it can be, so
// that every reader of PNG text shows it; iTXt for UTF-8 text past Latin-1.
// Bytes that are not UTF-8 came from a link and are taken as Latin-1.
PngText TextChunk(const char* key, const std::string& value) {
  // "é" in UTF-8 (C3 A9) is stored as the single byte E9. A lone E9 is not UTF-8 and is stored as
  // it stands, so ChunkText reads both back as "é". "Ł" (U+0141) has no Latin-1 byte and stays
  // UTF-8.
  if (IsAscii(value) || !IsUtf8(value)) return {key, value};
  if (std::optional<std::string> latin1 = Utf8ToLatin1(value)) return {key, *latin1};
  return {key, value, true};
}

// A chunk's value as UTF-8, the tool's own encoding of text.
std::string ChunkText(const PngText& chunk) {
  return chunk.utf8 ? chunk.value : Latin1ToUtf8(chunk.value);
}

// A path as JSON: "path" is its text, any byte that is not UTF-8 shown as
// U+FFFD; such a path also gets "path_bytes", its bytes as numbers.
void AddPath(nlohmann::ordered_json& object, const std::string& path) {
  object["path"] = path;
  if (IsUtf8(path)) return;
  nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
  // Where char is signed, byte E9 would come out as -23 without the cast; with it, 233.
  for (const char c : path) bytes.push_back(static_cast<uint8_t>(c));
  object["path_bytes"] = std::move(bytes);
}

}  // namespace

const char* PictureStateName(PictureState state) {
  for (const StateName& entry : kStateNames) {
    if (entry.state == state) return entry.name;
  }
  return "complete";
}

std::optional<PictureState> ParsePictureState(const std::string& name) {
  for (const StateName& entry : kStateNames) {
    if (name == entry.name) return entry.state;
  }
  return std::nullopt;
}

// Works byte by byte: a '/' cannot lead the name into another directory, and a two-byte UTF-8
// letter becomes two underscores. "A/B" and "A.B" both give "A_B"; the number added in Write keeps
// their files apart, and the peer chunk keeps the call sign itself.
std::string FileSafeCallSign(const std::string& call_sign) {
  std::string safe;
  for (const char c : call_sign) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  return safe.empty() ? "picture" : safe;
}

std::string Rfc3339(PictureTime time) {
  const std::tm parts = BrokenDown(time);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string CompactTime(PictureTime time) {
  const std::tm parts = BrokenDown(time);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

std::optional<PictureTime> ParseRfc3339(const std::string& text) {
  // Only the form Rfc3339 writes: UTC, whole seconds.
  std::tm parts{};
  char zone = 0;
  int consumed = 0;
  // %n records how much was read and is not one of the seven conversions counted; comparing it
  // with the size rejects text after the 'Z'.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone,
                  &consumed) != 7 ||
      zone != 'Z' || static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
  // takes the fields as UTC, where mktime would apply the local zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const std::time_t seconds = timegm(&parts);
  return PictureTime(std::chrono::seconds(seconds));
}

// RecordFromChunks looks up these same keys, except the software one, which is not read back.
std::vector<PngText> PictureTextChunks(const PictureRecord& record, const std::string& software) {
  return {{kCreationTime, Rfc3339(record.time)}, {kSoftware, software},
          TextChunk("peer", record.peer),        TextChunk("peer_name", record.peer_name),
          TextChunk("own", record.own),          {"width", std::to_string(record.width)},
          {"rows", std::to_string(record.rows)}, {"state", PictureStateName(record.state)}};
}

std::optional<PictureRecord> RecordFromChunks(const std::vector<PngText>& chunks) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const PngText& chunk : chunks) texts.emplace_back(chunk.key, ChunkText(chunk));
  // Returns a pointer into `texts`, which must stay unchanged while the results are in use. For a
  // repeated key the first chunk wins.
  const auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [chunk_key, text] : texts) {
      if (chunk_key == key) return &text;
    }
    return nullptr;
  };
  const std::string* time = find(kCreationTime);
  const std::string* peer = find("peer");
  const std::string* width = find("width");
  const std::string* rows = find("rows");
  if (time == nullptr || peer == nullptr || width == nullptr || rows == nullptr)
    return std::nullopt;
  PictureRecord record;
  const std::optional<PictureTime> when = ParseRfc3339(*time);
  const std::optional<int> width_value = ParseCount(*width);
  const std::optional<int> rows_value = ParseCount(*rows);
  if (!when || !width_value || !rows_value) return std::nullopt;
  record.time = *when;
  record.peer = *peer;
  record.width = *width_value;
  record.rows = *rows_value;
  if (const std::string* name = find("peer_name")) record.peer_name = *name;
  if (const std::string* own = find("own")) record.own = *own;
  if (const std::string* state = find("state")) {
    // An unknown state word does not cost the whole record: it counts as complete, as a missing
    // one does.
    record.state = ParsePictureState(*state).value_or(PictureState::kComplete);
  }
  return record;
}

PictureStore::PictureStore(std::filesystem::path directory, std::string software)
    : directory_(std::move(directory)), software_(std::move(software)) {}

std::filesystem::path PictureStore::Save(const RgbImage& image, const PictureRecord& record) {
  const std::string stem = FileSafeCallSign(record.peer) + "-" + CompactTime(record.time) + "-";
  // The suffix is part of the name claimed, so finished and unfinished pictures are numbered
  // separately: -0001.png and -0001-unfinished.png can stand side by side.
  const std::string suffix = record.state == PictureState::kUnfinished ? "-unfinished.png" : ".png";
  const std::vector<uint8_t> png = EncodeIndexedPng(image, PictureTextChunks(record, software_));
  int error = 0;
  try {
    return Write(png, stem, suffix);
  } catch (const OutputFailure& e) {
    error = e.error();
  }
  // A directory removed while the run went on (by hand, or by another run that
  // made it and was refused) is made again rather than losing the picture.
  std::error_code made_error;
  // Only a missing directory is worth a second try, and only if create_directories really made
  // one. The same encoded bytes are used again, and a second failure replaces the reason reported
  // below.
  if (error == ENOENT && std::filesystem::create_directories(directory_, made_error)) {
    try {
      return Write(png, stem, suffix);
    } catch (const OutputFailure& e) {
      error = e.error();
    }
  }
  // The names tried are no file anyone will find: the directory is what failed.
  throw Failure(directory_.string() + ": cannot write a picture there: " + std::strerror(error));
}

std::filesystem::path PictureStore::Write(const std::vector<uint8_t>& png, const std::string& stem,
                                          const std::string& suffix) const {
  // This name without a number only settles the directory and any temporary name; the picture
  // appears under a numbered one. The bytes are written once, however many numbers are tried.
  AtomicOutputFile file(directory_ / (stem + suffix));
  file.Write(png);
  // Each try claims the name in one step instead of looking first, so two runs saving in the same
  // second cannot both take it. False means taken; other failures throw and end the loop. %04u
  // pads but does not cut: 10000 follows 9999.
  for (unsigned number = 1;; ++number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", number);
    if (file.CommitIfAbsent(directory_ / (stem + digits + suffix))) return file.path();
  }
}

PictureListing ListPictures(const std::filesystem::path& directory) {
  PictureListing listing;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) throw InputError(directory.string() + ": cannot read directory: " + error.message());
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || entry.path().extension() != ".png") continue;
    std::error_code kind_error;
    // With an error code this returns false instead of throwing, so a dangling link or a file just
    // removed is passed over.
    if (!entry.is_regular_file(kind_error)) continue;
    std::optional<PictureRecord> record;
    try {
      record = RecordFromChunks(ReadPngFileInfo(entry.path()).text);
    } catch (const InputError& e) {
      const std::string message = e.what();
      // The listing shows the path in its own field, so a leading "path: " is cut and only the
      // reason kept.
      const std::string prefix = entry.path().string() + ": ";
      listing.damaged.push_back(
          {entry.path(), message.starts_with(prefix) ? message.substr(prefix.size()) : message});
      continue;
    }
    if (record) {
      listing.pictures.push_back({entry.path(), *record});
    } else {
      listing.unrecorded.push_back(entry.path());
    }
  }
  // Directory order is unspecified, hence the sorting. Equal times fall back to the path in
  // descending order, so for one peer and second -0002 comes before -0001.
  std::sort(listing.pictures.begin(), listing.pictures.end(),
            [](const ListedPicture& a, const ListedPicture& b) {
              if (a.record.time != b.record.time) return a.record.time > b.record.time;
              return a.path > b.path;
            });
  std::sort(listing.unrecorded.begin(), listing.unrecorded.end());
  std::sort(listing.damaged.begin(), listing.damaged.end(),
            [](const DamagedPicture& a, const DamagedPicture& b) { return a.path < b.path; });
  return listing;
}

// Files in `unrecorded` get no line here, and a state is printed only when it is not complete.
std::string ListingText(const PictureListing& listing) {
  std::string text;
  for (const ListedPicture& picture : listing.pictures) {
    // "×" is two bytes and one column; the width is padded by columns.
    const std::string size =
        std::to_string(picture.record.width) + " × " + std::to_string(picture.record.rows);
    char line[96];
    std::snprintf(line, sizeof line, "%s  %-9s  %-10s  ", Rfc3339(picture.record.time).c_str(),
                  EscapeControls(picture.record.peer).c_str(), size.c_str());
    text += line;
    if (picture.record.state != PictureState::kComplete) {
      text += std::string(PictureStateName(picture.record.state)) + "  ";
    }
    text += EscapeControls(picture.path.string()) + "\n";
  }
  for (const DamagedPicture& damaged : listing.damaged) {
    text += "damaged  " + EscapeControls(damaged.path.string()) + "  (" +
            EscapeControls(damaged.reason) + ")\n";
  }
  return text;
}

std::string ListingJson(const PictureListing& listing) {
  std::string json = "[";
  for (const ListedPicture& picture : listing.pictures) {
    const PictureRecord& record = picture.record;
    nlohmann::ordered_json object = {{"time", Rfc3339(record.time)},
                                     {"peer", record.peer},
                                     {"peer_name", record.peer_name},
                                     {"own", record.own},
                                     {"width", record.width},
                                     {"rows", record.rows},
                                     {"state", PictureStateName(record.state)}};
    AddPath(object, picture.path.string());
    // A length above 1 means an object already follows the bracket, so a comma is due. An empty
    // listing ends as "[]".
    if (json.size() > 1) json += ",";
    // By default dump throws on text that is not UTF-8; the replace handler writes U+FFFD instead,
    // so one odd path cannot stop the listing. The indent of -1 keeps each object on one line.
    json += "\n  " + object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return json + (json.size() > 1 ? "\n]\n" : "]\n");
}

}  // namespace quarn_app
