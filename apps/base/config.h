// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's settings: defaults, the environment's directories, the
// configuration file (TOML 1.0, read with toml++, its keys the long option
// names of settings_schema.h), then the command line, each later one
// overriding. Every value remembers where it came from, so `quarn config` can
// say.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/base/settings_schema.h"

namespace CLI {
class App;
}

namespace quarn_app {

enum class SettingSource { kDefault, kEnvironment, kFile, kCommandLine };

struct SettingValue {
  std::vector<std::string> values;  // one for a scalar, any number for a list
  SettingSource source = SettingSource::kDefault;
  std::string origin;  // the variable, or FILE:LINE
};

// The most a configuration file may hold.
inline constexpr size_t kConfigurationMaxBytes = 1 << 20;

// Looks up an environment variable; nullptr when unset.
using Environment = std::function<const char*(const char*)>;
Environment ProcessEnvironment();

// $XDG_CONFIG_HOME/quarn/config.toml, else ~/.config/quarn/config.toml; empty
// when neither variable gives an absolute directory.
std::filesystem::path DefaultConfigFile(const Environment& environment);

class Configuration {
 public:
  // The defaults and the environment's directories, then the file: `file` when
  // given (it must exist), else the default file if there is one. Only a
  // regular file of at most kConfigurationMaxBytes is read. InputError as
  // "FILE:LINE:COLUMN: KEY: what is wrong; what is allowed" for an unknown key
  // or a bad value.
  static Configuration Load(const std::optional<std::filesystem::path>& file,
                            const Environment& environment);

  // Each option of `command` whose long name is a key and that was given on
  // the command line overrides that key; a leading ~/ of a path is the home
  // the environment of Load gave. InputError for a bad value.
  void ApplyCommandLine(const CLI::App& command);

  const SettingValue& Get(const std::string& key) const;
  std::string String(const std::string& key) const;
  bool Flag(const std::string& key) const;
  int Integer(const std::string& key) const;
  double Number(const std::string& key) const;
  // `path` with a leading ~/ as the home; InputError when there is none.
  std::string HomePath(const std::string& path) const;
  // Empty when the key holds no directory (no HOME, say).
  std::optional<std::filesystem::path> Directory(const std::string& key) const;

  // The peer's name: --peer-name or `peer-name`, else the [names] entry of
  // the peer, else the peer itself.
  std::string PeerName() const;
  // The [names] table: call sign to name.
  std::map<std::string, std::string> Names() const;
  bool OwnGiven() const { return Get("own").source != SettingSource::kDefault; }
  // Every hook, a program and its arguments: on-picture values from the
  // command line (each one command), else the file's on-picture and [hooks].
  std::vector<std::vector<std::string>> Hooks() const;

  // What the environment got wrong without stopping anything: a relative
  // XDG directory, ignored.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // The file read, if any.
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // The settings in force as TOML, a comment after each value naming its
  // source. The arguments of hooks (passwords, say) are shown only when
  // `show_secrets`.
  std::string ToToml(bool show_secrets = false) const;

 private:
  std::string TablesToml(bool show_secrets) const;

  std::map<std::string, SettingValue> settings_;  // top level, then "station.KEY"
  std::map<std::string, SettingValue> names_;     // call sign -> name
  std::map<std::string, SettingValue> hooks_;     // [hooks] label -> words
  std::optional<std::filesystem::path> file_;
  std::string home_;  // for ~/ on the command line; empty: none
  std::vector<std::string> warnings_;

  friend class ConfigurationReader;
};

// What `quarn receive` takes from the settings.
struct ReceiveSettings {
  std::string own;
  std::string peer;
  std::string peer_name;
  bool own_given = false;  // false: the acknowledgement says QJ, which deserves a warning
  std::filesystem::path drive;
  int scan_lines = 480;
  std::optional<std::filesystem::path> pictures;  // unset: --no-save
  std::vector<std::vector<std::string>> hooks;
  std::chrono::milliseconds hook_timeout{};
  int max_hooks = 0;
  int max_rows = 0;
  std::string view;
  // SOURCE_DATE_EPOCH, the reproducible-output convention: the time given to
  // every picture instead of the clock's, so that one transcript always gives
  // the same files.
  std::optional<std::chrono::sys_seconds> fixed_time;
};
// InputError when a directory is needed and none can be found, or
// SOURCE_DATE_EPOCH is no count of seconds.
ReceiveSettings ResolveReceiveSettings(const Configuration& config, const Environment& environment);

// Adds an option for each setting of `keys` (all of them when empty) that
// `command` does not have yet, each checked as in the file (`quarn config`
// takes them all, to show what a command line changes). The result holds the
// options' targets: keep it as long as `command`; null when none was added.
[[nodiscard]] std::shared_ptr<void> AddSettingOptions(CLI::App& command,
                                                      const std::vector<std::string>& keys = {});

}  // namespace quarn_app
