// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/settings_schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "apps/base/hooks.h"
#include "apps/base/picture_store.h"

namespace quarn_app {

namespace {

// These names repeat the ones ViewModeName returns. CheckText compares a value for "view" with
// this list, so a mode added to the enumeration alone would still be refused here.
constexpr const char* kViewModes[] = {"auto", "symbols", "sixels", "kitty", "off"};
constexpr int kScanLines[] = {480, 350};

// Each limit stands twice: as a value the checks use and as prose in `help` and `allowed`. Raising
// kStationIdChars, for instance, leaves "at most 9 characters" in the texts until they are edited
// by hand. Fields left out keep the defaults of SettingInfo, so "no-save" and "on-picture" accept
// an empty string as far as CheckText is concerned.
constexpr SettingInfo kTopLevel[] = {
    {.key = "own",
     .kind = SettingKind::kText,
     .placeholder = "ID",
     .help = "Own station identifier, at most 9 characters (default: QJ)",
     .allowed = "give a station identifier of 1 to 9 characters",
     .max_chars = kStationIdChars,
     .non_empty = true},
    {.key = "peer",
     .kind = SettingKind::kText,
     .placeholder = "ID",
     .help = "Peer station identifier, at most 9 characters (default: PEER)",
     .allowed = "give a station identifier of 1 to 9 characters",
     .max_chars = kStationIdChars,
     .non_empty = true},
    {.key = "peer-name",
     .kind = SettingKind::kText,
     .placeholder = "NAME",
     .help = "Peer's name, at most 255 characters (default: the peer's entry in [names], else "
             "the peer station identifier)",
     .allowed = "give a name of at most 255 characters",
     .max_chars = kPeerNameChars},
    {.key = "pictures",
     .kind = SettingKind::kPath,
     .placeholder = "DIR",
     .help = "Save each finished picture into this directory (default: "
             "$XDG_DATA_HOME/quarn/pictures or ~/.local/share/quarn/pictures)",
     .allowed = "give a directory",
     .non_empty = true,
     .absolute_in_file = true},
    {.key = "no-save",
     .kind = SettingKind::kFlag,
     .placeholder = "",
     .help = "Save no pictures",
     .allowed = "give true or false"},
    {.key = "drive",
     .kind = SettingKind::kPath,
     .placeholder = "DIR",
     .help = "Host directory mounted as drive C: (default: $XDG_STATE_HOME/quarn/drive or "
             "~/.local/state/quarn/drive)",
     .allowed = "give a directory",
     .non_empty = true},
    {.key = "scan-lines",
     .kind = SettingKind::kInteger,
     .placeholder = "480|350",
     .help = "QJ's display mode: 480 or 350 (default: 480)",
     .allowed = "give 480 or 350",
     .non_empty = true,
     .integer_choices = kScanLines},
    {.key = "on-picture",
     .kind = SettingKind::kWords,
     .placeholder = "COMMAND",
     .help = "Run COMMAND ('PROGRAM ARG ...', no shell) after each saved picture; {path}, "
             "{peer}, {width}, {rows} are replaced (repeatable)",
     .allowed = "give a command, as one string or as an array of its words"},
    {.key = "hook-timeout",
     .kind = SettingKind::kSeconds,
     .placeholder = "SECONDS",
     .help = "Kill a hook still running after this many seconds (default: 60)",
     .allowed = "give seconds from 0.001 to 86400",
     .non_empty = true},
    {.key = "max-hooks",
     .kind = SettingKind::kInteger,
     .placeholder = "N",
     .help = "Run at most N hooks at once; the others wait in order (default: 4)",
     .allowed = "give 1 to 64",
     .non_empty = true,
     .min_integer = 1,
     .max_integer = kMaxHooksLimit},
    {.key = "max-rows",
     .kind = SettingKind::kInteger,
     .placeholder = "ROWS",
     .help = "Keep at most ROWS rows of a picture; later row lines are dropped with a warning "
             "(default: 4000)",
     .allowed = "give 1 to 65535",
     .non_empty = true,
     .min_integer = 1,
     .max_integer = kMaxPictureRows},
    {.key = "view",
     .kind = SettingKind::kText,
     .placeholder = "auto|symbols|sixels|kitty|off",
     .help = "The live view (default: auto)",
     .allowed = "give auto, symbols, sixels, kitty or off",
     .non_empty = true,
     .text_choices = kViewModes},
};

// FindSetting does not search this table, so "links" is reached through StationSettings alone.
constexpr SettingInfo kStation[] = {
    {.key = "links",
     .kind = SettingKind::kWords,
     .placeholder = "LINK",
     .help = "The station's links",
     .allowed = "give an array of links, each \"tcp:HOST:PORT\", \"serial:DEVICE[:BAUD]\" or "
                "\"-\", with \",tnc\" after it for a TNC",
     .non_empty = true},
};

// The cast matters where char is signed: a byte such as 0xC3 would be negative, compare below 0x20
// and make every accented letter in UTF-8 a control character.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The protocol's limits count bytes; for plain ASCII that is what the
// operator calls characters.
std::string Length(std::string_view value) {
  // Nine letters of which one is "é" take ten bytes in UTF-8 and are reported as "10 bytes",
  // whereas ten plain letters are "10 characters". The unit changes so that the count does not
  // seem to contradict what the operator typed.
  const bool ascii = std::all_of(value.begin(), value.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return std::to_string(value.size()) + (ascii ? " characters" : " bytes");
}

}  // namespace

std::span<const SettingInfo> TopLevelSettings() { return kTopLevel; }

std::span<const SettingInfo> StationSettings() { return kStation; }

// The comparison is exact and takes the key without its leading "--". The pointer returned refers
// to the constant table, so it stays valid as long as the program runs and must not be freed.
const SettingInfo* FindSetting(std::string_view key) {
  for (const SettingInfo& info : kTopLevel) {
    if (key == info.key) return &info;
  }
  return nullptr;
}

// The tests run in a fixed order and the first failure is the one reported. `info.kind` is not
// looked at: the fields alone decide, so a setting without limits or choices is checked for
// control characters only.
std::optional<std::string> CheckText(const SettingInfo& info, std::string_view value) {
  if (std::any_of(value.begin(), value.end(), IsControl)) {
    return QuotedValue(value) + " holds a control character; " + info.allowed;
  }
  if (info.non_empty && value.empty()) return std::string("empty value; ") + info.allowed;
  // The limit itself is allowed: with max_chars at 9, a value of 9 bytes passes and one of 10 is
  // refused.
  if (info.max_chars > 0 && value.size() > info.max_chars) {
    return QuotedValue(value) + " has " + Length(value) + "; " + info.allowed;
  }
  // The elements are C strings, but comparing one with a string_view compares the characters, not
  // the addresses. Upper and lower case differ, so "Auto" is refused.
  if (!info.text_choices.empty() && std::find(info.text_choices.begin(), info.text_choices.end(),
                                              value) == info.text_choices.end()) {
    return QuotedValue(value) + " is not allowed; " + info.allowed;
  }
  return std::nullopt;
}

std::optional<std::string> CheckInteger(const SettingInfo& info, long long value) {
  // Choices take precedence: a setting that has them ignores its bounds. One with neither would
  // accept only 0, since both bounds default to 0 and are inclusive.
  if (info.integer_choices.empty()) {
    if (value < info.min_integer || value > info.max_integer) {
      return std::to_string(value) + " is out of range; " + info.allowed;
    }
    return std::nullopt;
  }
  // Each int choice is widened to long long for the comparison, so a huge value cannot wrap round
  // onto a choice: 4294967776, which is 2^32 + 480, does not count as 480.
  if (std::find(info.integer_choices.begin(), info.integer_choices.end(), value) ==
      info.integer_choices.end()) {
    return std::to_string(value) + " is not allowed; " + info.allowed;
  }
  return std::nullopt;
}

std::optional<std::string> CheckSeconds(const SettingInfo& info, double value) {
  // The test for finiteness is needed for NaN, which compares false with both bounds and would
  // otherwise pass as in range. std::from_chars does read "nan" and "inf", so such values can get
  // this far.
  if (!std::isfinite(value) || value < kHookTimeoutMinSeconds || value > kHookTimeoutMaxSeconds) {
    return SecondsText(value) + " is out of range; " + info.allowed;
  }
  return std::nullopt;
}

// `value` is filled in even when there is a problem, so callers must look at `problem` first. A
// path is neither expanded nor tested for being absolute here, and a command is checked as one
// string without being split into words.
TextValue ValueFromText(const SettingInfo& info, const std::string& text) {
  if (info.kind == SettingKind::kInteger || info.kind == SettingKind::kSeconds) {
    if (text.empty()) return {text, std::string("empty value; ") + info.allowed};
    const char* end = text.data() + text.size();
    if (info.kind == SettingKind::kInteger) {
      long long number = 0;
      // std::from_chars skips no blanks, takes no leading "+" and ignores the locale. It stops at
      // the first character that does not fit, so "12x" gives no error but leaves `at` before
      // `end`; both conditions are needed. A number too large for long long is refused here as
      // well.
      const auto [at, error] = std::from_chars(text.data(), end, number);
      if (error != std::errc() || at != end) {
        return {text, QuotedValue(text) + " is not a whole number; " + info.allowed};
      }
      // Writing the number out again gives equal values one spelling: "007" is kept as "7".
      return {std::to_string(number), CheckInteger(info, number)};
    }
    double seconds = 0;
    // Exponents are accepted: "1e3" reads as 1000, while "1.50" is kept as "1.5".
    const auto [at, error] = std::from_chars(text.data(), end, seconds);
    if (error != std::errc() || at != end) {
      return {text, QuotedValue(text) + " is not a number; " + info.allowed};
    }
    return {SecondsText(seconds), CheckSeconds(info, seconds)};
  }
  if (info.kind == SettingKind::kFlag) {
    // Only these two lower-case spellings count; "yes", "1" and the empty string are refused.
    if (text == "true" || text == "false") return {text, std::nullopt};
    return {text, QuotedValue(text) + " is neither; " + info.allowed};
  }
  return {text, CheckText(info, text)};
}

std::string SecondsText(double seconds) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough. std::to_chars
  // writes no terminating zero, which is why the string is built from the two ends.
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, seconds);
  if (error != std::errc()) return "?";
  return std::string(text, end);
}

std::string QuotedValue(std::string_view value) {
  std::string quoted = "\"";
  // The cut is made on the raw bytes before anything is escaped, so the text shown may be longer
  // than the limit. With 39 plain letters and then "é" (0xC3 0xA9), the first byte left out is
  // 0xA9, a continuation byte; the loop drops one more byte, and 39 remain.
  std::string_view shown = value.substr(0, kQuotedValueBytes);
  // Not inside a character of UTF-8.
  while (shown.size() < value.size() && !shown.empty() &&
         (static_cast<unsigned char>(value[shown.size()]) & 0xC0) == 0x80) {
    shown.remove_suffix(1);
  }
  for (const char c : shown) {
    // Quotes and backslashes are escaped too, so that the closing quote is unmistakable and a real
    // backslash is not taken for the start of an escape.
    if (IsControl(c) || c == '"' || c == '\\') {
      char escape[8];
      if (c == '"' || c == '\\') {
        std::snprintf(escape, sizeof escape, "\\%c", c);
      } else {
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
      }
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // The sizes compared are those before escaping, so a value of exactly 40 bytes is shown whole
  // and without a count.
  if (shown.size() < value.size()) quoted += "... (" + std::to_string(value.size()) + " bytes)";
  return quoted;
}

std::optional<std::string> ExpandHome(const std::string& path, const std::string& home) {
  // Only the current user's home is handled: "~other/x" comes back unchanged. For "~/x" the slash
  // stays in the part appended, so a home of "/home/a" gives "/home/a/x".
  if (path != "~" && !path.starts_with("~/")) return path;
  if (home.empty()) return std::nullopt;
  return home + path.substr(1);
}

}  // namespace quarn_app
