// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's commands, one entry each: its name, one line of help, its
// examples, the settings of the schema it takes, how it declares its own
// options and how it resolves them with the configuration into what to run.
// ParseCommandLine is a loop over this table.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>
#include <span>

#include "apps/base/config.h"
#include "apps/cli/cli.h"

namespace quarn_app {

struct CommandContext {
  const Configuration* config;  // the settings in force; null when the command reads none
  const Environment& environment;
  const CLI::App& tool;  // the whole command line, for help
  std::ostream& out;
  std::ostream& err;
};

// A command's own options, declared on its CLI::App; keep it as long as that.
class DeclaredOptions {
 public:
  virtual ~DeclaredOptions() = default;
  // What the options and the settings come to, into `line`: its command, or
  // (help) an exit code. InputError naming the option when one is bad.
  virtual void Resolve(const CommandContext& context, CommandLine& line) const = 0;
  // The options' targets back as they were declared, for the next parse.
  virtual void Reset() = 0;
};

struct CommandEntry {
  const char* name;
  const char* help;      // one line
  const char* examples;  // the end of its help
  // Takes --config, and the settings `settings` names (all when `all_settings`)
  // as options, as the configuration's schema declares them.
  bool reads_configuration;
  bool all_settings;
  std::span<const char* const> settings;
  std::unique_ptr<DeclaredOptions> (*declare)(CLI::App& command);
};

std::span<const CommandEntry> Commands();

inline constexpr const char kConfigHelp[] =
    "Configuration file (default: $XDG_CONFIG_HOME/quarn/config.toml or "
    "~/.config/quarn/config.toml)";

}  // namespace quarn_app
