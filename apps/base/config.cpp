// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/config.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "apps/base/config_reader.h"
#include "apps/base/errors.h"
#include "apps/base/hooks.h"
#include "apps/base/picture_store.h"

namespace quarn_app {

namespace {

// The options' targets: CLI11 wants somewhere to put a value, and
// Configuration reads the results.
struct OptionTargets {
  // CLI11 keeps references to these values. Map entries do not move when others are added, so
  // earlier options stay bound while later ones are created.
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flags;
  std::map<std::string, std::vector<std::string>> words;
};

// Flags return early and get no text check. The check on the others holds a reference to `info`,
// so the setting's description must outlive the option. An option of kind kWords takes one value
// each time it is given, so it does not swallow the arguments after it; repeating it adds further
// values.
CLI::Option* AddOption(CLI::App& app, const SettingInfo& info, OptionTargets& targets) {
  const std::string name = std::string("--") + info.key;
  if (info.kind == SettingKind::kFlag)
    return app.add_flag(name, targets.flags[info.key], info.help);
  CLI::Option* option =
      info.kind == SettingKind::kWords
          ? app.add_option(name, targets.words[info.key], info.help)->allow_extra_args(false)
          : app.add_option(name, targets.text[info.key], info.help);
  // The same rules as the file's, so the option is refused as the key would be.
  option->check(CLI::Validator(
      [&info](std::string& value) {
        return ValueFromText(info, value).problem.value_or(std::string());
      },
      "", info.key));
  return option->type_name(info.placeholder);
}

// A command's options by their long names, taken in one pass: CLI11 finds an
// option by name by asking each option in turn, which for every setting
// would cost most of a parse.
struct LongName {
  // Views the option's own string, so an entry is good only while the command keeps that option.
  std::string_view name;  // without the dashes
  const CLI::Option* option;
};

std::vector<LongName> LongNames(const CLI::App& command) {
  std::vector<LongName> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back({name, option});
  }
  return names;
}

// The first entry of that name wins; nullptr when there is none.
const CLI::Option* OptionNamed(const std::vector<LongName>& names, std::string_view name) {
  for (const LongName& entry : names) {
    if (entry.name == name) return entry.option;
  }
  return nullptr;
}

// `value` is written only on success. Unset, empty and relative variables all give false, and a
// caller that must tell them apart looks at the variable again.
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
  // With XDG_DATA_HOME=/data the pictures go to /data/quarn/pictures; with only HOME=/home/me they
  // go to /home/me/.local/share/quarn/pictures.
  std::string base;
  if (AbsoluteVariable(environment, variable, base)) {
    return {{(std::filesystem::path(base) / "quarn" / leaf).string()},
            SettingSource::kEnvironment,
            variable};
  }
  // An empty variable counts as unset and gives no warning.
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
    // No values means no directory. The reason travels in `origin`, which ResolveReceiveSettings
    // puts into its error message when the directory is needed.
    return {{}, SettingSource::kDefault, std::string("neither ") + variable + " nor HOME is set"};
  }
  return {{}, SettingSource::kDefault, std::string("HOME (") + home + ") is not an absolute path"};
}

// Text with a double quote or backslash but no single quote or line break goes out between single
// quotes, unescaped: a"b becomes 'a"b'. Anything else goes between double quotes, with escapes
// where needed.
std::string TomlString(const std::string& value) {
  // A literal string where it can be one, so that the file reads back.
  if (value.find('\'') == std::string::npos && value.find_first_of("\n\r") == std::string::npos) {
    if (value.find_first_of("\"\\") != std::string::npos) return "'" + value + "'";
  }
  std::string text = "\"";
  for (const char c : value) {
    // As a signed char, a UTF-8 byte of 80h or more would be negative, pass the test for control
    // characters and be escaped.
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

// Letters, digits, '-' and '_' may stand bare, so my-hook stays as it is and "my hook" is quoted.
// An empty key must be quoted as well.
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

// A hook's words; its arguments hidden unless `show_secrets` (a password, a
// token on a command line).
std::string HookToml(std::vector<std::string> words, bool show_secrets) {
  // Starts at 1, so the program's name stays visible. The words are a copy; the configuration
  // keeps the real arguments.
  if (!show_secrets) {
    for (size_t i = 1; i < words.size(); ++i) words[i] = "(hidden)";
  }
  return TomlArray(words);
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

// An empty path means that neither variable is absolute; Load then goes on without a file.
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

// Builds the settings from the weakest source up: fixed defaults, directories from the
// environment, then the file. ApplyCommandLine comes after this, so that its values win.
Configuration Configuration::Load(const std::optional<std::filesystem::path>& file,
                                  const Environment& environment) {
  Configuration config;
  const auto fixed = [](std::string value) {
    return SettingValue{{std::move(value)}, SettingSource::kDefault, ""};
  };
  // Every setting that TopLevelSettings lists needs an entry here, even one without values,
  // because ToToml calls Get for each and Get throws on a missing key.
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
  config.settings_["max-hooks"] = fixed(std::to_string(kDefaultMaxHooks));
  config.settings_["max-rows"] = fixed(std::to_string(kDefaultMaxPictureRows));
  config.settings_["view"] = fixed("auto");
  config.settings_["station.links"] = SettingValue{{}, SettingSource::kDefault, ""};
  // Set before the file's path is resolved, since HomePath expands "~/" with it. Without an
  // absolute HOME it keeps its initial state.
  if (std::string home; AbsoluteVariable(environment, "HOME", home)) config.home_ = home;

  std::filesystem::path path;
  // A file that was asked for goes to the reader without a look at whether it exists; only the
  // default file may be absent.
  if (file) {
    path = *file;
    if (path.empty()) throw InputError("--config: no file given");
    try {
      path = config.HomePath(path.string());
    } catch (const InputError& e) {
      throw InputError(std::string("--config: ") + e.what());
    }
  } else {
    path = DefaultConfigFile(environment);
    std::error_code error;
    // The error_code overload does not throw, so a default path that cannot be examined counts as
    // absent.
    if (path.empty() || !std::filesystem::exists(path, error)) return config;
  }
  ConfigurationReader::Read(path, config.home_, config);
  config.file_ = path;
  return config;
}

// Call it after the command has been parsed and after Load. Each option given replaces the whole
// setting, its source included; it does not add to the file's values.
void Configuration::ApplyCommandLine(const CLI::App& command) {
  std::vector<LongName> given = LongNames(command);
  // Options not given are dropped, or their empty results would replace what the file or the
  // defaults set.
  std::erase_if(given, [](const LongName& name) { return name.option->count() == 0; });
  for (const SettingInfo& info : TopLevelSettings()) {
    const CLI::Option* option = OptionNamed(given, info.key);
    if (option == nullptr) continue;
    const std::string name = std::string("--") + info.key;
    std::vector<std::string> values = option->results();
    // Reduces the spellings CLI11 accepts for a flag to the two words used here; Flag compares
    // with "true" exactly.
    if (info.kind == SettingKind::kFlag) values = {option->as<bool>() ? "true" : "false"};
    for (std::string& value : values) {
      const TextValue checked = ValueFromText(info, value);
      if (checked.problem) throw InputError(name + ": " + *checked.problem);
      value = checked.value;
      if (info.kind == SettingKind::kPath) {
        try {
          value = HomePath(value);
        } catch (const InputError& e) {
          throw InputError(name + ": " + e.what());
        }
      }
      // Each value is one command; checked here so that a bad one fails before any work.
      if (info.kind == SettingKind::kWords) SplitCommandWords(value, name);
    }
    // Reached once all the option's values have passed. For a kWords setting each value is still
    // one whole, unsplit command, unlike the file's, where the values are the words of a single
    // command.
    settings_[info.key] = {values, SettingSource::kCommandLine, ""};
  }
}

const SettingValue& Configuration::Get(const std::string& key) const {
  const auto found = settings_.find(key);
  // An unknown key is a mistake in the program, not in the user's input, so it is no InputError.
  if (found == settings_.end()) throw std::logic_error("no setting " + key);
  return found->second;
}

// An unset setting reads as an empty string. Flag then gives false and Directory nullopt, but
// Integer and Number throw, so those need a setting that has a value.
std::string Configuration::String(const std::string& key) const {
  const SettingValue& value = Get(key);
  return value.values.empty() ? std::string() : value.values.front();
}

bool Configuration::Flag(const std::string& key) const { return String(key) == "true"; }

int Configuration::Integer(const std::string& key) const { return std::stoi(String(key)); }

double Configuration::Number(const std::string& key) const { return std::stod(String(key)); }

// The message names only the path; callers put the option's name in front of it.
std::string Configuration::HomePath(const std::string& path) const {
  const std::optional<std::string> expanded = ExpandHome(path, home_);
  if (!expanded) {
    throw InputError(QuotedValue(path) +
                     " starts with ~/, and there is no home (HOME); give an absolute path");
  }
  return *expanded;
}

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

// The name set directly comes first, then the [names] entry for the current peer, then the peer's
// call sign. It is looked up on each call, so it follows a peer changed on the command line.
std::string Configuration::PeerName() const {
  const SettingValue& name = Get("peer-name");
  if (!name.values.empty()) return name.values.front();
  const auto entry = names_.find(String("peer"));
  if (entry != names_.end()) return entry->second.values.front();
  return String("peer");
}

// Hooks from the command line replace both the file's on-picture and its [hooks] table. Otherwise
// on-picture comes first, if set, then the table's hooks in the order of their labels. The source
// decides how the values are read: a command each, or the words of one.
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

// Top-level keys must all come before the first table header, since TOML counts any key after a
// header as part of that table; that is why TablesToml is appended last.
std::string Configuration::ToToml(bool show_secrets) const {
  const auto command = [show_secrets](const std::vector<std::string>& words) {
    return HookToml(words, show_secrets);
  };
  std::string toml =
      "# The settings in force; after each value where it came from: default, environment,\n"
      "# file (with its line) or command line.\n";
  if (file_) toml += "# Configuration file: " + file_->string() + "\n";
  const std::vector<std::vector<std::string>> hooks = Hooks();
  // A hook of one word has nothing to hide, so the note appears only when some hook has arguments.
  const bool hidden = !show_secrets && std::any_of(hooks.begin(), hooks.end(),
                                                   [](const auto& h) { return h.size() > 1; });
  if (hidden) toml += "# The hooks' arguments are hidden; --show-secrets shows them.\n";
  for (const SettingInfo& info : TopLevelSettings()) {
    const std::string key = info.key;
    const SettingValue& value = Get(key);
    std::string shown;
    if (key == "on-picture") {
      // The key holds the words of one command, so several commands cannot be written under it.
      if (value.source == SettingSource::kCommandLine && hooks.size() > 1) {
        continue;  // shown in [hooks] below
      }
      shown = command(value.source == SettingSource::kCommandLine && !hooks.empty() ? hooks.front()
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
      // Written as a comment, because an empty string would read back as a value that was set.
      toml += "# " + key + " is not set  " + SourceComment(value) + "\n";
      continue;
    } else if (info.kind == SettingKind::kText || info.kind == SettingKind::kPath) {
      shown = TomlString(value.values.front());
    } else {
      shown = value.values.front();
    }
    toml += TomlKey(key) + " = " + shown + "  " + SourceComment(value) + "\n";
  }
  if (!OwnGiven()) toml += "# No own call sign: the acknowledgement says QJ.\n";
  return toml + TablesToml(show_secrets);
}

std::string Configuration::TablesToml(bool show_secrets) const {
  std::string toml = "\n[station]\n";
  const SettingValue& links = Get("station.links");
  toml += "links = " + TomlArray(links.values) + "  " + SourceComment(links) + "\n";

  toml += "\n[names]\n";
  for (const auto& [call_sign, name] : names_) {
    toml += TomlKey(call_sign) + " = " + TomlString(name.values.front()) + "  " +
            SourceComment(name) + "\n";
  }

  toml += "\n[hooks]\n";
  if (Get("on-picture").source == SettingSource::kCommandLine) {
    const std::vector<std::vector<std::string>> hooks = Hooks();
    // A single command already stands as on-picture above, so only two or more are listed,
    // numbered from 1. The file's hooks are left out in this branch, as Hooks does not return them
    // either.
    for (size_t i = 0; hooks.size() > 1 && i < hooks.size(); ++i) {
      toml += "command-line-" + std::to_string(i + 1) + " = " + HookToml(hooks[i], show_secrets) +
              "  # command line\n";
    }
  } else {
    for (const auto& [label, words] : hooks_) {
      toml += TomlKey(label) + " = " + HookToml(words.values, show_secrets) + "  " +
              SourceComment(words) + "\n";
    }
  }
  return toml;
}

// Turns the merged settings into typed values and insists on what receiving needs: a drive
// directory, and a pictures directory unless no-save is set. Without no-save a missing pictures
// directory is an error, so pictures are not dropped unnoticed.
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
  // Adding 0.5 before the cast rounds to the nearest millisecond: 2.5 seconds gives 2500.5 and so
  // 2500, and 0.0015 gives 2.
  settings.hook_timeout = std::chrono::milliseconds(
      static_cast<long long>(config.Number("hook-timeout") * 1000.0 + 0.5));
  settings.max_hooks = config.Integer("max-hooks");
  settings.max_rows = config.Integer("max-rows");
  settings.view = config.String("view");
  if (const char* epoch = environment("SOURCE_DATE_EPOCH"); epoch != nullptr) {
    const std::string text = epoch;
    // Set but empty is an error, not the same as unset. Twelve digits at most keep stoll within
    // range, and a sign or blank is refused.
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      throw InputError("SOURCE_DATE_EPOCH: \"" + text + "\" is no count of seconds");
    }
    settings.fixed_time = std::chrono::sys_seconds(std::chrono::seconds(std::stoll(text)));
  }
  return settings;
}

// An empty `keys` means all top-level settings. The caller must hold the returned pointer until
// parsing is done and the results are read, as CLI11 writes into what it owns; it is null when no
// option was added.
std::shared_ptr<void> AddSettingOptions(CLI::App& command, const std::vector<std::string>& keys) {
  std::shared_ptr<OptionTargets> targets;
  // Taken before anything is added, so an option the command declared itself under a setting's
  // name is kept, where CLI11 would refuse a second one.
  const std::vector<LongName> declared = LongNames(command);
  for (const SettingInfo& info : TopLevelSettings()) {
    const bool wanted = keys.empty() || std::find(keys.begin(), keys.end(), info.key) != keys.end();
    if (wanted && OptionNamed(declared, info.key) == nullptr) {
      if (!targets) targets = std::make_shared<OptionTargets>();
      AddOption(command, info, *targets);
    }
  }
  return targets;
}

}  // namespace quarn_app
