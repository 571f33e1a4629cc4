// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the quarn executable as a user would: arguments, standard input, an
// environment, a working directory; collects its outputs and exit status.
#pragma once

#include <spawn.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tool_testing {

// 2026-12-20T10:15:00Z, the time of every picture a test receives.
inline constexpr char kPictureEpoch[] = "1797761700";
inline constexpr char kPictureStamp[] = "20261220T101500Z";

struct ToolRun {
  int exit_code = -1;  // -1 when it ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ToolInvocation {
  std::vector<std::string> args;  // after the program name
  std::string input;              // standard input, then closed
  std::filesystem::path directory = std::filesystem::current_path();
  // Set (or, with an empty value, removed) on top of the test's own environment
  // and of ToolEnvironment's.
  std::map<std::string, std::string> environment;
};

// The environment the tool runs in: the test's, with the user's configuration
// and pictures kept out (XDG_CONFIG_HOME and XDG_DATA_HOME under the
// invocation's directory) and the pictures' time fixed (SOURCE_DATE_EPOCH),
// then the invocation's own changes.
std::vector<std::string> ToolEnvironment(const ToolInvocation& invocation);

// Starts `executable` with the invocation's arguments, directory (set in
// `actions` by the caller) and ToolEnvironment: its pid, or -1.
pid_t SpawnTool(const std::filesystem::path& executable, const ToolInvocation& invocation,
                const posix_spawn_file_actions_t& actions);

// The executable under test.
std::filesystem::path ToolPath();
ToolRun RunTool(const ToolInvocation& invocation);
// Another executable run the same way: a helper, or a copy of the tool.
ToolRun RunTool(const ToolInvocation& invocation, const std::filesystem::path& executable);

// The text with each picture's duration ("picture 1 ended after 0.2 s: ...")
// shown as "after …", for texts whose timing varies from run to run.
std::string WithoutDurations(const std::string& text);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tool_testing
