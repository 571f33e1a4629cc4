// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/agw/agw_texts.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "apps/agw/agw_frame.h"

namespace quarn_app::agw {

namespace {

// Reads the TNC's texts: ParseLinkText classifies a link message and finds its peer, ParsePortList
// turns a port answer into indexes and descriptions. Both cut the data at its first NUL with
// DataText and work on views into it, copying only what they return. Text that does not fit gives
// kUnknown or nullopt rather than an exception.
constexpr std::string_view kTextPrefix = "*** ";
constexpr std::string_view kPortPrefix = "Port";
constexpr std::string_view kInvalidChannel = "INVALID CHANNEL";
constexpr int kPortNumberMax = 256;  // port indexes are one byte

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // toupper takes only unsigned char values and EOF, so a negative char must be converted first.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The words are views into `text`. Runs of blanks count as one, so no word is empty, and the CR
// that ends a message is dropped.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

LinkText ParseLinkText(std::span<const uint8_t> data) {
  std::string_view text = DataText(data);
  if (!text.starts_with(kTextPrefix)) return {};
  const std::vector<std::string_view> words = Words(text.substr(kTextPrefix.size()));
  // The first word gives the event and the second refines it, so one word alone stays unknown.
  if (words.size() < 2) return {};
  LinkText result;
  if (EqualNoCase(words[0], "CONNECTED")) {
    if (EqualNoCase(words[1], "To")) result.kind = LinkText::Kind::kConnectedTo;
    if (EqualNoCase(words[1], "With")) result.kind = LinkText::Kind::kConnectedWith;
  } else if (EqualNoCase(words[0], "DISCONNECTED")) {
    result.kind = EqualNoCase(words[1], "RETRYOUT") ? LinkText::Kind::kRetriesExhausted
                                                    : LinkText::Kind::kDisconnected;
  }
  if (result.kind == LinkText::Kind::kUnknown) return {};
  // The peer is the word after the last of "To", "With", "From" and "Station".
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    for (const std::string_view keyword : {"To", "With", "From", "Station"}) {
      // Later matches overwrite earlier ones: in "CONNECTED To Station X" the peer is first
      // "Station", then "X". The loop stops one short of the end so that a word always follows.
      if (EqualNoCase(words[i], keyword)) result.peer = std::string(words[i + 1]);
    }
  }
  return result;
}

std::optional<std::vector<RadioPort>> ParsePortList(std::span<const uint8_t> data) {
  std::string_view text = DataText(data);
  const size_t first = text.find(';');
  // The leading count only identifies the text as a port list. "0;" is therefore a valid, empty
  // list, while text without a semicolon gives nullopt.
  if (first == std::string_view::npos || !AllDigits(text.substr(0, first))) return std::nullopt;
  text.remove_prefix(first + 1);
  std::vector<RadioPort> ports;
  while (!text.empty()) {
    const size_t end = std::min(text.find(';'), text.size());
    std::string_view entry = text.substr(0, end);
    // Steps over the semicolon too, but never past the end, where remove_prefix would be
    // undefined; the last entry may lack its semicolon.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!entry.starts_with(kPortPrefix)) continue;
    entry.remove_prefix(kPortPrefix.size());
    const size_t digits = std::min(entry.find_first_not_of("0123456789"), entry.size());
    // Three digits at most, so stoi cannot overflow.
    if (digits == 0 || digits > 3) continue;
    const int number = std::stoi(std::string(entry.substr(0, digits)));
    // 1 to 256 becomes index 0 to 255, which just fits the byte: "Port256" is 255, and "Port0" is
    // skipped.
    if (number < 1 || number > kPortNumberMax) continue;
    std::string_view description = entry.substr(digits);
    while (description.starts_with(' ')) description.remove_prefix(1);
    if (description == kInvalidChannel) continue;
    ports.push_back({static_cast<uint8_t>(number - 1), std::string(description)});
  }
  return ports;
}

}  // namespace quarn_app::agw
