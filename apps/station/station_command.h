// SPDX-License-Identifier: GPL-3.0-or-later
// The station's own options, `quarn station [LINK ...] [OPTIONS]`: its links,
// the page, TNC mode, names and the state directory. The settings it shares
// with receive (own, peer, pictures, ...) come from the configuration's schema.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>

#include "apps/base/config.h"
#include "apps/station/station_options.h"

namespace quarn_app {

// The settings of the schema the station takes as options.
inline constexpr const char* kStationSettingKeys[] = {
    "own",        "peer",       "peer-name",    "pictures",  "no-save",
    "scan-lines", "on-picture", "hook-timeout", "max-hooks", "max-rows"};

class StationCommand {
 public:
  // Declares the station's own options on `command`; keep this as long as it.
  explicit StationCommand(CLI::App& command);
  ~StationCommand();
  StationCommand(const StationCommand&) = delete;
  StationCommand& operator=(const StationCommand&) = delete;

  // The options in force: the command line over `config` (already loaded and
  // overridden by the settings' options). InputError naming the option when
  // one is bad.
  StationOptions Resolve(const Configuration& config, const Environment& environment) const;
  // The options' targets as they were declared.
  void Reset();

 private:
  struct Options;
  std::unique_ptr<Options> options_;
  std::unique_ptr<const Options> declared_;
};

}  // namespace quarn_app
