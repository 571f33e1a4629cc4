// SPDX-License-Identifier: GPL-3.0-or-later
// Running the tool from a benchmark: a process with no input, its output
// thrown away and its standard error kept in a file to read back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarn_bench {

// The whole of a file, empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

// Starts `args` (args[0] the program) with standard error to `err`: its pid, or -1.
pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& err);

}  // namespace quarn_bench
