// SPDX-License-Identifier: GPL-3.0-or-later
// Peak resident memory of `quarn receive` on one picture of a given height:
// writes the transfer to a temporary file, runs the tool on it and reports the
// child's peak resident set. ROW_BYTES 0 sends ROWS "eop" lines instead, each
// answered with an acknowledgement.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Generates a transfer from the row count and row width, lets one child process read it, and takes
// the peak from the resource usage the kernel returns when that child is reaped. The file is
// complete and closed before the child starts, and the directory is removed only after it has
// ended.
extern char** environ;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s QUARN_EXECUTABLE ROWS ROW_BYTES\n", argv[0]);
    return 2;
  }
  const std::string quarn = argv[1];
  const int rows = std::stoi(argv[2]);
  const int row_bytes = std::stoi(argv[3]);
  if (row_bytes != 0 && row_bytes != 14 && row_bytes != 28 && row_bytes != 42 && row_bytes != 56) {
    return 2;
  }

  std::string dir_pattern = (std::filesystem::temp_directory_path() / "quarn-mem-XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = dir_pattern;
  const auto transcript = dir / "transfer.txt";
  {
    std::ofstream out(transcript, std::ios::binary);
    // The fixed seed makes the same arguments give the same file, so runs can be compared.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    // The digit is the width in units of 14 bytes: 56 gives sop4. Without the max, a width of 0
    // would give sop0.
    out << "sop" << std::max(row_bytes / 14, 1) << "\r\n";
    for (int i = 0; i < rows && row_bytes == 0; ++i) out << "eop\r\n";
    for (int i = 0; i < rows && row_bytes != 0; ++i) {
      // Each character carries seven bits, so a row of 56 bytes, 448 bits, takes 64 characters.
      for (int c = 0; c < 8 * row_bytes / 7; ++c) out.put(static_cast<char>(printable(random)));
      out << "\r\n";
    }
    if (row_bytes != 0) out << "eop\r\n";
  }
  const std::string drive = (dir / "drive").string();
  const std::string transcript_path = transcript.string();
  std::filesystem::create_directories(drive);
  char* child_argv[] = {const_cast<char*>(quarn.c_str()),
                        const_cast<char*>("receive"),
                        const_cast<char*>("--drive"),
                        const_cast<char*>(drive.c_str()),
                        const_cast<char*>(transcript_path.c_str()),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn returns an error number instead of -1, so anything but zero is a failure.
  if (posix_spawn(&pid, quarn.c_str(), &actions, nullptr, child_argv, environ) != 0) return 1;
  int status = 0;
  rusage usage{};
  // Unlike getrusage for all children, wait4 reports this one child; Linux gives ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  std::filesystem::remove_all(dir);
  std::printf("rows %d row_bytes %d exit %d peak_rss_kib %ld\n", rows, row_bytes,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss);
  // A child ended by a signal prints exit -1 and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
