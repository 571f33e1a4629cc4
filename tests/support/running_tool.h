// SPDX-License-Identifier: GPL-3.0-or-later
// The quarn executable running in the background, as an operator leaves it
// running: its standard output and error go to files in its directory, which
// a test waits on; it can be signalled and waited for, each wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/tool_runner.h"

namespace tool_testing {

class RunningTool {
 public:
  // Standard input is /dev/null; `name` names the output files (NAME.out, NAME.err).
  RunningTool(const ToolInvocation& invocation, const std::string& name);
  ~RunningTool();  // kills it if it still runs
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `needle`; the word after it, or "" after
  // `timeout` (with a test failure).
  std::string WaitFor(const std::string& needle,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Signal(int signal) const;
  // The exit code, 128 + the signal when one ended it, -1 after the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tool_testing
