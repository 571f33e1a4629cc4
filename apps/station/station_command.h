// The station's command line: `quarn station [LINK ...] [OPTIONS]`, added to
// the tool's command-line parser.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>

#include "apps/base/config.h"
#include "apps/station/station_options.h"

namespace quarn_app {

class StationCommand {
 public:
  explicit StationCommand(CLI::App& app);
  ~StationCommand();
  StationCommand(const StationCommand&) = delete;
  StationCommand& operator=(const StationCommand&) = delete;

  CLI::App* app() const { return app_; }
  bool parsed() const;
  // The configuration file given with --config, if any.
  std::optional<std::filesystem::path> ConfigFile() const;
  // The options in force: the command line over `config` (already loaded and
  // overridden by this command's options). InputError naming the option when
  // one is bad.
  StationOptions Resolve(const Configuration& config, const Environment& environment) const;

 private:
  struct Options;
  std::unique_ptr<Options> options_;
  CLI::App* app_;
};

}  // namespace quarn_app
