#include "apps/base/config.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "apps/base/errors.h"
#include "apps/base/hooks.h"

namespace quarn_app {

namespace {

enum class Kind { kText, kFlag, kInteger, kSeconds, kWords };

struct KeyInfo {
  const char* key;
  Kind kind;
  const char* placeholder;
  const char* help;
  size_t max_chars;  // 0: no limit
  bool non_empty;
};

constexpr size_t kStationIdChars = 9;
constexpr size_t kPeerNameChars = 255;
constexpr double kHookTimeoutMaxSeconds = 24 * 3600;
constexpr double kHookTimeoutMinSeconds = 0.001;

constexpr KeyInfo kKeys[] = {
    {"own", Kind::kText, "ID", "Own station identifier, at most 9 characters (default: QJ)",
     kStationIdChars, true},
    {"peer", Kind::kText, "ID", "Peer station identifier, at most 9 characters (default: PEER)",
     kStationIdChars, true},
    {"peer-name", Kind::kText, "NAME",
     "Peer's name, at most 255 characters (default: from [names], else the peer identifier)",
     kPeerNameChars, false},
    {"pictures", Kind::kText, "DIR",
     "Save each finished picture here (default: $XDG_DATA_HOME/quarn/pictures or "
     "~/.local/share/quarn/pictures)",
     0, true},
    {"no-save", Kind::kFlag, "", "Save no pictures", 0, false},
    {"drive", Kind::kText, "DIR",
     "Host directory mounted as drive C: (default: $XDG_STATE_HOME/quarn/drive or "
     "~/.local/state/quarn/drive)",
     0, true},
    {"scan-lines", Kind::kInteger, "480|350", "QJ's display mode: 480 or 350 (default: 480)", 0,
     true},
    {"on-picture", Kind::kWords, "COMMAND",
     "Run COMMAND ('PROGRAM ARG ...', no shell) after each saved picture; {path}, {peer}, "
     "{width}, {rows} are replaced (repeatable)",
     0, false},
    {"hook-timeout", Kind::kSeconds, "SECONDS",
     "Kill a hook still running after this many seconds (default: 60)", 0, true},
    {"view", Kind::kText, "auto|symbols|sixels|kitty|off", "The live view (default: auto)", 0,
     true},
};
constexpr KeyInfo kStationKeyInfo[] = {
    {"links", Kind::kWords, "LINK", "The station's links", 0, false},
};

constexpr const char* kViewModes[] = {"auto", "symbols", "sixels", "kitty", "off"};

const KeyInfo* FindKey(const std::string& section, const std::string& key) {
  if (section.empty()) {
    for (const KeyInfo& info : kKeys) {
      if (key == info.key) return &info;
    }
  } else if (section == "station") {
    for (const KeyInfo& info : kStationKeyInfo) {
      if (key == info.key) return &info;
    }
  }
  return nullptr;
}

CLI::Validator LengthAtMost(size_t max_chars) {
  return CLI::Validator(
      [max_chars](std::string& value) -> std::string {
        if (value.size() <= max_chars) return {};
        return "\"" + value + "\" has " + std::to_string(value.size()) + " characters; at most " +
               std::to_string(max_chars) + " fit";
      },
      "", "LENGTH");
}

const CLI::Validator kNonEmpty([](std::string& value)
                                   -> std::string { return value.empty() ? "is empty" : ""; },
                               "", "NONEMPTY");

// Typed targets that let CLI11 check a value; the settings keep the strings.
struct SchemaTargets {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flags;
  std::map<std::string, int> integers;
  std::map<std::string, double> numbers;
  std::map<std::string, std::vector<std::string>> words;
};

// `in_file`: an option that reads a file's entry; on the command line a list
// option takes one value each time it is given.
CLI::Option* AddOption(CLI::App& app, const KeyInfo& info, SchemaTargets& targets, bool in_file) {
  const std::string name = std::string("--") + info.key;
  CLI::Option* option = nullptr;
  switch (info.kind) {
    case Kind::kFlag:
      return app.add_flag(name, targets.flags[info.key], info.help);
    case Kind::kText:
      option = app.add_option(name, targets.text[info.key], info.help);
      break;
    case Kind::kInteger:
      option = app.add_option(name, targets.integers[info.key], info.help)
                   ->check(CLI::IsMember({480, 350}).description(""));
      break;
    case Kind::kSeconds:
      option =
          app.add_option(name, targets.numbers[info.key], info.help)
              ->check(CLI::Range(kHookTimeoutMinSeconds, kHookTimeoutMaxSeconds).description(""));
      break;
    case Kind::kWords:
      option = app.add_option(name, targets.words[info.key], info.help);
      if (!in_file) option->allow_extra_args(false);
      break;
  }
  option->type_name(info.placeholder);
  if (info.non_empty) option->check(kNonEmpty);
  if (info.max_chars > 0) option->check(LengthAtMost(info.max_chars));
  if (std::string_view(info.key) == "view") {
    option->check(
        CLI::IsMember(std::vector<std::string>(std::begin(kViewModes), std::end(kViewModes)))
            .description(""));
  }
  return option;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// One "key = value" of the file, with the lines it spans.
struct Entry {
  std::string section;  // "" for the top level
  std::string key;
  int line;
  std::string text;  // one line: the key, '=' and the value without comments
};

// Checks what CLI11's reader would misread (it takes '#' inside a string for a
// comment, keeps backslashes and cannot nest arrays) and notes where each key
// stands, so that every error can name its line.
std::vector<Entry> ScanEntries(const std::string& text, const std::string& file) {
  std::vector<Entry> entries;
  std::string section;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  const auto fail = [&](int line, const std::string& key, const std::string& message) {
    throw InputError(file + ":" + std::to_string(line) + ": " + (key.empty() ? "" : key + ": ") +
                     message);
  };
  while (std::getline(in, raw)) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.rfind("[[", 0) == 0) fail(number, "", "arrays of tables are not supported");
      const size_t close = line.find(']');
      if (close == std::string::npos ||
          (close + 1 < line.size() && Trim(line.substr(close + 1))[0] != '#')) {
        fail(number, "", "a table header is [NAME]");
      }
      section = Trim(line.substr(1, close - 1));
      if (section != "station" && section != "names" && section != "hooks") {
        fail(number, "[" + section + "]", "unknown table (known: [station], [names], [hooks])");
      }
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) fail(number, "", "expected KEY = VALUE");
    std::string key = Trim(line.substr(0, equals));
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') &&
        key.back() == key.front()) {
      key = key.substr(1, key.size() - 2);
    } else if (key.find('.') != std::string::npos) {
      fail(number, key, "dotted keys are not supported; use a [table]");
    }
    if (key.empty()) fail(number, "", "a key is missing before '='");
    Entry entry{section, key, number, line.substr(0, equals + 1)};
    // The value, over continuation lines while an array is open.
    std::string value = line.substr(equals + 1);
    int depth = 0;
    char quote = 0;
    bool seen_value = false;
    for (;;) {
      // The value goes to CLI11's reader on one line (it misses an array
      // opened alone on its line), without comments or a trailing comma.
      size_t i = 0;
      for (; i < value.size(); ++i) {
        const char c = value[i];
        if (quote != 0) {
          if (c == quote) {
            quote = 0;
          } else if (c == '#') {
            fail(number, key, "'#' inside a quoted value is not supported");
          } else if (c == '\\' && quote == '"') {
            fail(number, key, "backslashes are not supported in \"...\"; use '...'");
          }
          continue;
        }
        if (c == '#') break;
        if (c == '"' || c == '\'') {
          quote = c;
          seen_value = true;
        } else if (c == '[') {
          if (++depth > 1) fail(number, key, "arrays inside arrays are not supported");
          seen_value = true;
        } else if (c == ']') {
          --depth;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          seen_value = true;
        }
      }
      if (quote != 0) fail(number, key, "the quoted value is not closed on its line");
      entry.text += " " + Trim(value.substr(0, i));
      if (depth <= 0) break;
      if (!std::getline(in, raw)) fail(entry.line, key, "the array is not closed");
      ++number;
      value = raw;
    }
    const size_t close = entry.text.rfind(']');
    if (close != std::string::npos) {
      const size_t last = entry.text.find_last_not_of(" \t", close - 1);
      if (last != std::string::npos && entry.text[last] == ',') entry.text.erase(last, 1);
    }
    entry.text += "\n";
    if (!seen_value) fail(entry.line, key, "no value after '='");
    for (const Entry& earlier : entries) {
      if (earlier.section == section && earlier.key == key) {
        fail(entry.line, key, "given twice (first on line " + std::to_string(earlier.line) + ")");
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ReadText(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw InputError(path.string() + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path.string() + ": cannot open: " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(path.string() + ": cannot read");
  return text;
}

// CLI11's messages name the option; here the key and the line say it already.
std::string WithoutOptionName(std::string message, const std::string& key) {
  for (const std::string& prefix : {"--" + key + ": ", key + ": "}) {
    if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
  }
  return message;
}

bool AbsoluteVariable(const Environment& environment, const char* name, std::string& value) {
  const char* text = environment(name);
  if (text == nullptr || text[0] != '/') return false;
  value = text;
  return true;
}

// $VARIABLE/quarn/LEAF, else $HOME/FALLBACK/quarn/LEAF. A relative VARIABLE is
// ignored, as the XDG rules say, with a warning; without an absolute HOME
// there is no default, and `origin` says why.
SettingValue DirectoryDefault(const Environment& environment, const char* variable,
                              const char* fallback, const char* leaf,
                              std::vector<std::string>& warnings) {
  std::string base;
  if (AbsoluteVariable(environment, variable, base)) {
    return {{(std::filesystem::path(base) / "quarn" / leaf).string()},
            SettingSource::kEnvironment,
            variable};
  }
  if (const char* relative = environment(variable); relative != nullptr && relative[0] != '\0') {
    const std::string warning =
        std::string(variable) + " (" + relative + ") is not an absolute path; it is ignored";
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
      warnings.push_back(warning);
    }
  }
  if (AbsoluteVariable(environment, "HOME", base)) {
    return {{(std::filesystem::path(base) / fallback / "quarn" / leaf).string()},
            SettingSource::kEnvironment,
            "HOME"};
  }
  const char* home = environment("HOME");
  if (home == nullptr || home[0] == '\0') {
    return {{}, SettingSource::kDefault, std::string("neither ") + variable + " nor HOME is set"};
  }
  return {{}, SettingSource::kDefault, std::string("HOME (") + home + ") is not an absolute path"};
}

std::string TomlString(const std::string& value) {
  // A literal string where it can be one, so that the file reads back.
  if (value.find('\'') == std::string::npos && value.find_first_of("\n\r") == std::string::npos) {
    if (value.find_first_of("\"\\") != std::string::npos) return "'" + value + "'";
  }
  std::string text = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text + "\"";
}

std::string TomlKey(const std::string& key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  return bare ? key : TomlString(key);
}

std::string SourceComment(const SettingValue& value) {
  switch (value.source) {
    case SettingSource::kDefault:
      return "# default";
    case SettingSource::kEnvironment:
      return "# environment (" + value.origin + ")";
    case SettingSource::kFile:
      return "# file " + value.origin;
    case SettingSource::kCommandLine:
      return "# command line";
  }
  return "";
}

std::string TomlArray(const std::vector<std::string>& words) {
  std::string text = "[";
  for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : ", ") + TomlString(words[i]);
  return text + "]";
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::filesystem::path DefaultConfigFile(const Environment& environment) {
  std::string base;
  if (AbsoluteVariable(environment, "XDG_CONFIG_HOME", base)) {
    return std::filesystem::path(base) / "quarn" / "config.toml";
  }
  if (AbsoluteVariable(environment, "HOME", base)) {
    return std::filesystem::path(base) / ".config" / "quarn" / "config.toml";
  }
  return {};
}

Configuration Configuration::Load(const std::optional<std::filesystem::path>& file,
                                  const Environment& environment) {
  Configuration config;
  const auto fixed = [](std::string value) {
    return SettingValue{{std::move(value)}, SettingSource::kDefault, ""};
  };
  config.settings_["own"] = fixed("QJ");
  config.settings_["peer"] = fixed("PEER");
  config.settings_["peer-name"] = SettingValue{{}, SettingSource::kDefault, ""};
  config.settings_["pictures"] =
      DirectoryDefault(environment, "XDG_DATA_HOME", ".local/share", "pictures", config.warnings_);
  config.settings_["no-save"] = fixed("false");
  config.settings_["drive"] =
      DirectoryDefault(environment, "XDG_STATE_HOME", ".local/state", "drive", config.warnings_);
  config.settings_["scan-lines"] = fixed("480");
  config.settings_["on-picture"] = SettingValue{{}, SettingSource::kDefault, ""};
  config.settings_["hook-timeout"] = fixed(std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(kDefaultHookTimeout).count()));
  config.settings_["view"] = fixed("auto");
  config.settings_["station.links"] = SettingValue{{}, SettingSource::kDefault, ""};

  std::filesystem::path path;
  if (file) {
    path = *file;
    if (path.empty()) throw InputError("--config: no file given");
  } else {
    path = DefaultConfigFile(environment);
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error)) return config;
  }
  const std::string text = ReadText(path);
  const std::string name = path.string();
  config.file_ = path;

  for (const Entry& entry : ScanEntries(text, name)) {
    const std::string where = name + ":" + std::to_string(entry.line);
    std::istringstream lines((entry.section.empty() ? "" : "[" + entry.section + "]\n") +
                             entry.text);
    if (entry.section == "names" || entry.section == "hooks") {
      std::vector<CLI::ConfigItem> items;
      try {
        items = CLI::ConfigTOML().from_config(lines);
      } catch (const CLI::ParseError& e) {
        throw InputError(where + ": " + entry.key + ": " + e.what());
      }
      for (const CLI::ConfigItem& item : items) {
        if (item.name == "++" || item.name == "--") continue;
        if (entry.section == "names") {
          if (item.inputs.size() != 1) {
            throw InputError(where + ": " + entry.key + ": a name is one string");
          }
          if (item.inputs[0].size() > kPeerNameChars) {
            throw InputError(where + ": " + entry.key + ": the name has " +
                             std::to_string(item.inputs[0].size()) + " characters; at most " +
                             std::to_string(kPeerNameChars) + " fit");
          }
          config.names_[entry.key] = {item.inputs, SettingSource::kFile, where};
        } else {
          if (item.inputs.empty() || item.inputs[0].empty()) {
            throw InputError(where + ": " + entry.key + ": no program given");
          }
          config.hooks_[entry.key] = {item.inputs, SettingSource::kFile, where};
        }
      }
      continue;
    }
    const KeyInfo* info = FindKey(entry.section, entry.key);
    if (info == nullptr) {
      throw InputError(where + ": " + entry.key + ": unknown key" +
                       (entry.section.empty() ? "" : " in [" + entry.section + "]"));
    }
    // CLI11 reads the entry into the option it belongs to and checks its value.
    CLI::App schema;
    schema.allow_config_extras(CLI::config_extras_mode::error);
    SchemaTargets targets;
    CLI::App* table = &schema;
    if (!entry.section.empty()) table = schema.add_subcommand(entry.section);
    CLI::Option* option = AddOption(*table, *info, targets, true);
    const std::string value = Trim(entry.text.substr(entry.text.find('=') + 1));
    const bool empty_list = info->kind == Kind::kWords && value.front() == '[' &&
                            Trim(value.substr(1, value.size() - 2)).empty();
    try {
      if (!empty_list) schema.parse_from_stream(lines);
    } catch (const CLI::ParseError& e) {
      throw InputError(where + ": " + entry.key + ": " + WithoutOptionName(e.what(), entry.key));
    }
    std::vector<std::string> values = option->results();
    if (info->kind == Kind::kFlag) values = {option->as<bool>() ? "true" : "false"};
    if (info->kind == Kind::kWords) {
      if (value[0] != '[' && values.size() == 1) {
        // A plain string is one command, split as on the command line.
        values = SplitCommandWords(values.front(), where + ": " + entry.key);
      }
      if (!values.empty() && values.front().empty()) {
        throw InputError(where + ": " + entry.key + ": no program given");
      }
    }
    const std::string key = entry.section.empty() ? entry.key : entry.section + "." + entry.key;
    config.settings_[key] = {values, SettingSource::kFile, where};
  }
  return config;
}

void Configuration::ApplyCommandLine(const CLI::App& command) {
  for (const KeyInfo& info : kKeys) {
    const CLI::Option* option = command.get_option_no_throw(std::string("--") + info.key);
    if (option == nullptr || option->count() == 0) continue;
    std::vector<std::string> values = option->results();
    if (info.kind == Kind::kFlag) values = {option->as<bool>() ? "true" : "false"};
    if (info.kind == Kind::kWords) {
      // Each value is one command; checked here so that a bad one fails before any work.
      for (const std::string& value : values) SplitCommandWords(value, "--on-picture");
    }
    settings_[info.key] = {values, SettingSource::kCommandLine, ""};
  }
}

const SettingValue& Configuration::Get(const std::string& key) const {
  const auto found = settings_.find(key);
  if (found == settings_.end()) throw std::logic_error("no setting " + key);
  return found->second;
}

std::string Configuration::String(const std::string& key) const {
  const SettingValue& value = Get(key);
  return value.values.empty() ? std::string() : value.values.front();
}

bool Configuration::Flag(const std::string& key) const { return String(key) == "true"; }

int Configuration::Integer(const std::string& key) const { return std::stoi(String(key)); }

double Configuration::Number(const std::string& key) const { return std::stod(String(key)); }

std::optional<std::filesystem::path> Configuration::Directory(const std::string& key) const {
  const std::string value = String(key);
  if (value.empty()) return std::nullopt;
  return std::filesystem::path(value);
}

std::map<std::string, std::string> Configuration::Names() const {
  std::map<std::string, std::string> names;
  for (const auto& [call_sign, name] : names_) {
    if (!name.values.empty()) names[call_sign] = name.values.front();
  }
  return names;
}

std::string Configuration::PeerName() const {
  const SettingValue& name = Get("peer-name");
  if (!name.values.empty()) return name.values.front();
  const auto entry = names_.find(String("peer"));
  if (entry != names_.end()) return entry->second.values.front();
  return String("peer");
}

std::vector<std::vector<std::string>> Configuration::Hooks() const {
  std::vector<std::vector<std::string>> hooks;
  const SettingValue& on_picture = Get("on-picture");
  if (on_picture.source == SettingSource::kCommandLine) {
    for (const std::string& command : on_picture.values) {
      hooks.push_back(SplitCommandWords(command, "--on-picture"));
    }
    return hooks;
  }
  if (!on_picture.values.empty()) hooks.push_back(on_picture.values);
  for (const auto& [label, words] : hooks_) hooks.push_back(words.values);
  return hooks;
}

std::string Configuration::ToToml() const {
  std::string toml =
      "# The settings in force; after each value where it came from: default, environment,\n"
      "# file (with its line) or command line.\n";
  if (file_) toml += "# Configuration file: " + file_->string() + "\n";
  for (const KeyInfo& info : kKeys) {
    const std::string key = info.key;
    const SettingValue& value = Get(key);
    std::string shown;
    if (key == "on-picture") {
      const std::vector<std::vector<std::string>> hooks = Hooks();
      if (value.source == SettingSource::kCommandLine && hooks.size() > 1) {
        continue;  // shown in [hooks] below
      }
      shown =
          TomlArray(value.source == SettingSource::kCommandLine && !hooks.empty() ? hooks.front()
                                                                                  : value.values);
    } else if (key == "peer-name" && value.values.empty()) {
      // Follows the peer, so it stays a comment rather than a fixed value.
      const auto entry = names_.find(String("peer"));
      toml += "# peer-name = " + TomlString(PeerName()) + "  " +
              (entry != names_.end() ? SourceComment(entry->second) + " ([names])"
                                     : SourceComment(value) + ": the peer") +
              "\n";
      continue;
    } else if (value.values.empty()) {
      toml += "# " + key + " is not set  " + SourceComment(value) + "\n";
      continue;
    } else if (info.kind == Kind::kText) {
      shown = TomlString(value.values.front());
    } else {
      shown = value.values.front();
    }
    toml += TomlKey(key) + " = " + shown + "  " + SourceComment(value) + "\n";
  }
  if (!OwnGiven()) toml += "# No own call sign: the acknowledgement says QJ.\n";

  toml += "\n[station]\n";
  const SettingValue& links = Get("station.links");
  toml += "links = " + TomlArray(links.values) + "  " + SourceComment(links) + "\n";

  toml += "\n[names]\n";
  for (const auto& [call_sign, name] : names_) {
    toml += TomlKey(call_sign) + " = " + TomlString(name.values.front()) + "  " +
            SourceComment(name) + "\n";
  }

  toml += "\n[hooks]\n";
  const SettingValue& on_picture = Get("on-picture");
  if (on_picture.source == SettingSource::kCommandLine) {
    const std::vector<std::vector<std::string>> hooks = Hooks();
    if (hooks.size() > 1) {
      for (size_t i = 0; i < hooks.size(); ++i) {
        toml += "command-line-" + std::to_string(i + 1) + " = " + TomlArray(hooks[i]) +
                "  # command line\n";
      }
    }
  } else {
    for (const auto& [label, words] : hooks_) {
      toml += TomlKey(label) + " = " + TomlArray(words.values) + "  " + SourceComment(words) + "\n";
    }
  }
  return toml;
}

ReceiveSettings ResolveReceiveSettings(const Configuration& config,
                                       const Environment& environment) {
  ReceiveSettings settings;
  settings.own = config.String("own");
  settings.peer = config.String("peer");
  settings.peer_name = config.PeerName();
  settings.own_given = config.OwnGiven();
  const std::optional<std::filesystem::path> drive = config.Directory("drive");
  if (!drive) {
    throw InputError("--drive: no directory given, and " + config.Get("drive").origin);
  }
  settings.drive = *drive;
  settings.scan_lines = config.Integer("scan-lines");
  if (!config.Flag("no-save")) {
    settings.pictures = config.Directory("pictures");
    if (!settings.pictures) {
      throw InputError("--pictures: no directory given, and " + config.Get("pictures").origin +
                       "; give --pictures DIR, or --no-save");
    }
  }
  settings.hooks = config.Hooks();
  settings.hook_timeout = std::chrono::milliseconds(
      static_cast<long long>(config.Number("hook-timeout") * 1000.0 + 0.5));
  settings.view = config.String("view");
  if (const char* epoch = environment("SOURCE_DATE_EPOCH"); epoch != nullptr) {
    const std::string text = epoch;
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      throw InputError("SOURCE_DATE_EPOCH: \"" + text + "\" is no count of seconds");
    }
    settings.fixed_time = std::chrono::sys_seconds(std::chrono::seconds(std::stoll(text)));
  }
  return settings;
}

std::shared_ptr<void> AddSettingOptions(CLI::App& command, const std::vector<std::string>& except) {
  // The targets only let CLI11 check the values; Configuration reads the results.
  auto targets = std::make_shared<SchemaTargets>();
  for (const KeyInfo& info : kKeys) {
    if (command.get_option_no_throw(std::string("--") + info.key) == nullptr &&
        std::find(except.begin(), except.end(), info.key) == except.end()) {
      AddOption(command, info, *targets, false);
    }
  }
  return targets;
}

}  // namespace quarn_app
