// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/tmux_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testing_support {

// Drives a private tmux server through the tmux command line. The other calls go through Run,
// which names the same socket and configuration each time, so they all reach one server. Run
// discards error output and ignores the exit status, so a failed command shows only in what it
// printed, if anything.
bool TmuxServer::Installed() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

TmuxServer::TmuxServer(const std::filesystem::path& directory)
    : socket_(directory / "tmux.sock"), config_(directory / "tmux.conf") {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first command can start a server that reads it. A status line would take a row from the pane.
  std::ofstream(config_) << "set -g status off\n";
}

TmuxServer::~TmuxServer() { Run("kill-server"); }

std::string TmuxServer::Run(const std::string& arguments) const {
  // A shell splits this line into words, so arguments must bring its own quotes where it needs
  // them.
  const std::string command =
      "tmux -S " + socket_.string() + " -f " + config_.string() + " " + arguments + " 2>/dev/null";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

void TmuxServer::Start(const std::string& name, const std::string& shell_command, int columns,
                       int rows) const {
  Run("new-session -d -s " + name + " -x " + std::to_string(columns) + " -y " +
      std::to_string(rows) + " '" + shell_command + "'");
}

std::string TmuxServer::Pane(const std::string& name, bool attributes) const {
  return Run(std::string("capture-pane -p ") + (attributes ? "-e -N " : "") + "-t " + name);
}

std::string TmuxServer::Display(const std::string& name, const std::string& format) const {
  // Without the quotes the shell would take a leading "#" in a format such as "#{cursor_flag}" as
  // the start of a comment.
  std::string value = Run("display-message -p -t " + name + " '" + format + "'");
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string TmuxServer::WaitForPane(const std::string& name,
                                    const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds timeout, bool attributes) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string pane;
  while (std::chrono::steady_clock::now() < deadline) {
    // Kept outside the loop so that the failure message can show the last capture.
    pane = Pane(name, attributes);
    if (done(pane)) return pane;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the pane never showed what was awaited:\n" << pane;
  return pane;
}

}  // namespace testing_support
