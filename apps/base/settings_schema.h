// SPDX-License-Identifier: GPL-3.0-or-later
// The settings every command may share, each declared once: its key in the
// configuration (also its long option), what it holds, its help, and what it
// allows. The file and the command line check a value with the same rules, so
// they refuse the same values with the same words.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_app {

enum class SettingKind {
  kText,     // a string
  kPath,     // a string; a leading ~/ is the home directory
  kFlag,     // true or false
  kInteger,  // one of `integer_choices`, or within the integer bounds below
  kSeconds,  // a finite number of seconds within the bounds below
  kWords,    // a command: a string split as a shell would, or an array of its words
};

struct SettingInfo {
  const char* key;  // also the long option, after "--"
  SettingKind kind;
  const char* placeholder;  // in the help: ID, DIR, ...
  const char* help;
  const char* allowed;   // said after what is wrong: "give ..."
  size_t max_chars = 0;  // 0: no limit
  bool non_empty = false;
  // A relative path from the file would be taken from whatever directory the
  // tool runs in: refused there (the command line's is the user's own).
  bool absolute_in_file = false;
  std::span<const char* const> text_choices = {};
  std::span<const int> integer_choices = {};
  long long min_integer = 0;  // without choices
  long long max_integer = 0;
};

inline constexpr size_t kStationIdChars = 9;
inline constexpr size_t kPeerNameChars = 255;
inline constexpr double kHookTimeoutMinSeconds = 0.001;
inline constexpr double kHookTimeoutMaxSeconds = 24 * 3600;
// Quoted in a message, a value is cut to this many bytes.
inline constexpr size_t kQuotedValueBytes = 40;

// The settings of the top level, in the order `quarn config` shows them.
std::span<const SettingInfo> TopLevelSettings();
// The settings of the [station] table, keyed "station.KEY" by Configuration.
std::span<const SettingInfo> StationSettings();
// The top-level setting `key`, or nullptr.
const SettingInfo* FindSetting(std::string_view key);

// What is wrong with a string value for `info` and what is allowed, or nothing
// when it is fine. Holds for text, paths and each word of a command.
std::optional<std::string> CheckText(const SettingInfo& info, std::string_view value);
// The same for numbers: `value` within the setting's choices or bounds.
std::optional<std::string> CheckInteger(const SettingInfo& info, long long value);
std::optional<std::string> CheckSeconds(const SettingInfo& info, double value);

// A command-line word as the value of `info`, in the form Configuration keeps
// (a whole number in decimal, seconds in their shortest form, flags as
// true/false). The problem, as CheckText says it, when it is not one.
struct TextValue {
  std::string value;
  std::optional<std::string> problem;
};
TextValue ValueFromText(const SettingInfo& info, const std::string& text);

// Seconds in the shortest form that reads back the same.
std::string SecondsText(double seconds);

// `value` for a message: in double quotes, control bytes as \xNN, cut after
// kQuotedValueBytes bytes with the whole length said.
std::string QuotedValue(std::string_view value);

// A leading "~/" (or a lone "~") as `home`; any other '~' is kept. Nothing
// when the path starts with ~/ and `home` is empty.
std::optional<std::string> ExpandHome(const std::string& path, const std::string& home);

}  // namespace quarn_app
