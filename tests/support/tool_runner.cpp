// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

// POSIX has the program declare environ itself. Environment walks the array up to its closing null
// pointer.
extern char** environ;

namespace tool_testing {

namespace {

// O_CLOEXEC keeps the raw pipe ends out of the child; it keeps just the copies dup2 puts on 0, 1
// and 2, which lose the flag. If the child inherited the write end of its own input, it would
// never read an end of file there.
void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Drops each inherited entry whose name is in changes, then appends the new values, so a changed
// name is not listed twice. An empty value is dropped but not appended again, which removes the
// variable.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

}  // namespace

std::vector<std::string> ToolEnvironment(const ToolInvocation& invocation) {
  std::map<std::string, std::string> changes = {
      {"XDG_CONFIG_HOME", (invocation.directory / "xdg-config").string()},
      {"XDG_DATA_HOME", (invocation.directory / "xdg-data").string()},
      {"SOURCE_DATE_EPOCH", kPictureEpoch}};
  // The invocation's entries come last and overwrite the defaults above. An empty
  // SOURCE_DATE_EPOCH, for example, makes Environment leave the variable out.
  for (const auto& [name, value] : invocation.environment) changes[name] = value;
  return Environment(changes);
}

pid_t SpawnTool(const std::filesystem::path& executable, const ToolInvocation& invocation,
                const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> args = {executable.string()};
  args.insert(args.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change from here until the
  // spawn. The same holds for envp and environment.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ToolEnvironment(invocation);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and it does not search PATH, so
  // executable has to be a path.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

std::filesystem::path ToolPath() { return QUARN_TOOL; }

ToolRun RunTool(const ToolInvocation& invocation) { return RunTool(invocation, ToolPath()); }

ToolRun RunTool(const ToolInvocation& invocation, const std::filesystem::path& executable) {
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, invocation.directory.c_str());

  const pid_t pid = SpawnTool(executable, invocation, actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends. While it held a write end of out or err, read would
  // never report the end and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) throw std::runtime_error("cannot start " + executable.string());

  // Feed standard input and drain both outputs together, so that no pipe fills up.
  ToolRun run;
  size_t written = 0;
  int in_fd = in[1];
  if (invocation.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  // Writing to a tool that has already closed its input would otherwise kill the test process;
  // ignored, the signal becomes a failed write with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // poll skips a negative descriptor and sets its revents to 0, so drain returns at once for an
    // output that has ended.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buffer[65536];
    auto drain = [&](pollfd& fd, bool& open, std::string& into) {
      // POLLHUP can come while bytes are still in the pipe, so it leads to a read too; the output
      // counts as ended when read returns 0 or fails.
      if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t count = read(fd.fd, buffer, sizeof buffer);
      if (count <= 0) {
        open = false;
      } else {
        into.append(buffer, static_cast<size_t>(count));
      }
    };
    drain(fds[0], out_open, run.out);
    drain(fds[1], err_open, run.err);
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t count =
          write(in_fd, invocation.input.data() + written, invocation.input.size() - written);
      if (count > 0) written += static_cast<size_t>(count);
      // Closing after the last byte gives the tool its end of input. A failed write drops the
      // remaining input, but the outputs are still collected.
      if (count < 0 || written == invocation.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Still open when the tool closed both outputs before taking all its input.
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The two cases exclude each other: exit code 3 leaves signal at 0, and an end by signal 9
  // leaves exit_code at -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string WithoutDurations(const std::string& text) {
  const std::string marker = " ended after ";
  std::string out = text;
  // The replacement starts after the marker, so the marker stays at this position and searching
  // from at + 1 moves on even though the text changed length.
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    const size_t from = at + marker.size();
    const size_t colon = out.find(':', from);
    if (colon == std::string::npos) break;
    // The colon is not in the set, so the search stops exactly there if everything before it looks
    // like a duration. "0.2 s:" passes; "error:" stops at its first letter and is kept.
    const bool duration = colon > from && out.find_first_not_of("0123456789. hmins", from) == colon;
    if (duration) out.replace(from, colon - from, "…");
  }
  return out;
}

}  // namespace tool_testing
