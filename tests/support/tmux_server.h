// SPDX-License-Identifier: GPL-3.0-or-later
// A tmux server of the test's own, on a socket in the test's directory and
// with no status line, so that a command meets a terminal as a user's would.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

class TmuxServer {
 public:
  static bool Installed();

  explicit TmuxServer(const std::filesystem::path& directory);
  ~TmuxServer();  // the server and its panes end with it
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Runs one tmux command; its standard output.
  std::string Run(const std::string& arguments) const;

  // A detached session `name`, `columns` × `rows`, running `shell_command`
  // (single-quoted for tmux: it holds no single quote).
  void Start(const std::string& name, const std::string& shell_command, int columns,
             int rows) const;

  // The pane's text; with `attributes`, also the escape sequences of the
  // cells' attributes and colours and the coloured blanks at the lines' ends.
  std::string Pane(const std::string& name, bool attributes = false) const;

  // A tmux format (such as "#{cursor_flag}") for the session, without its newline.
  std::string Display(const std::string& name, const std::string& format) const;

  // Polls the pane until `done` holds; the last pane seen, a test failure
  // when `timeout` passed first.
  std::string WaitForPane(const std::string& name,
                          const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout, bool attributes = false) const;

 private:
  std::filesystem::path socket_;
  std::filesystem::path config_;
};

}  // namespace testing_support
