// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration file into a Configuration: a bounded read of a regular
// file, then toml++ and the settings' schema over each key.
#pragma once

#include <filesystem>
#include <string>

#include "apps/base/config.h"

namespace quarn_app {

class ConfigurationReader {
 public:
  // Sets what the file at `path` gives in `config`. `home` is what a leading
  // ~/ stands for (empty: there is no home). InputError as
  // "FILE:LINE:COLUMN: KEY: what is wrong; what is allowed".
  static void Read(const std::filesystem::path& path, const std::string& home,
                   Configuration& config);
};

// The whole of a regular file of at most `max_bytes`; InputError naming the
// file for anything else (a pipe, a device, a directory, a larger file), so
// that neither a FIFO without writer nor /dev/zero holds the tool up.
std::string ReadBoundedRegularFile(const std::filesystem::path& path, size_t max_bytes);

}  // namespace quarn_app
