// SPDX-License-Identifier: GPL-3.0-or-later
// `quarn pictures`: the saved pictures of a directory, newest first.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "apps/base/config.h"

namespace quarn_app {

struct PicturesCommand {
  std::optional<std::filesystem::path> directory;  // unset: the configured pictures directory
  bool json = false;
};

// Returns the exit code; InputError for a directory that cannot be read.
int RunPictures(const PicturesCommand& command, const Configuration& config, std::ostream& out,
                std::ostream& err);

}  // namespace quarn_app
