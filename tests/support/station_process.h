// SPDX-License-Identifier: GPL-3.0-or-later
// `quarn station` as a process of its own for a test: started in a directory
// (its state and pictures under it), its standard error read as it grows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class StationProcess {
 public:
  // Runs `quarn station --state state --pictures pictures ARGS...` in `directory`,
  // by way of `wrapper` (a program and its arguments, such as prlimit) when given.
  StationProcess(const std::filesystem::path& directory, const std::vector<std::string>& args,
                 const std::vector<std::string>& wrapper = {});
  ~StationProcess();  // kills it if it still runs
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  std::string err() const;
  // Waits until standard error holds `needle` `count` times; false on the timeout.
  bool WaitFor(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  size_t Count(const std::string& needle) const;
  // The port of the nth "listening on tcp 127.0.0.1:PORT" line; 0 on the timeout.
  int TcpPort(int nth = 1) const;
  void Signal(int signal);
  // Sends the signal and waits for the end: the exit code, 128 + N after signal N, -1 on the
  // timeout.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::filesystem::path pictures() const { return directory_ / "pictures"; }

 private:
  std::filesystem::path directory_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The sample transcript (examples/sample.txt, 224 x 160) cut to its first `rows` rows.
std::string SampleTranscript(int rows);
// The picture files in a directory, by name.
std::vector<std::string> PictureFiles(const std::filesystem::path& directory);

}  // namespace testing_support
