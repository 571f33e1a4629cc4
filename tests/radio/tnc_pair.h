// SPDX-License-Identifier: GPL-3.0-or-later
// Two Dire Wolf TNCs on one simulated radio channel, in a test's directory:
// A (PE1XYZ's side) and B (PA3ABC's), each transmitting into ALSA's "file"
// plugin, a FIFO that radio_channel.py plays into the other's UDP audio input.
// Run inside a private network namespace: the ports are fixed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace radio_testing {

inline constexpr uint16_t kAgwPortA = 8010;
inline constexpr uint16_t kAgwPortB = 8020;

class TncPair {
 public:
  // Starts the channel and both TNCs at 1200 or 9600 baud; throws when they do not come up.
  TncPair(const std::filesystem::path& directory, int baud);
  ~TncPair();
  TncPair(const TncPair&) = delete;
  TncPair& operator=(const TncPair&) = delete;

  void Kill(char tnc);   // as a crash: no goodbye to anyone
  void Start(char tnc);  // and waits until it takes AGW clients
  // A's signal fades out the moment B next ends a transmission, so that A has
  // heard all B said and B hears nothing more of A; until Restore.
  void FadeA();
  void RestoreA();
  std::string Log(char tnc) const;  // 'A', 'B', or 'C' for the channel

 private:
  void WriteConfig(char tnc, const std::string& call, int udp_port, uint16_t agw_port) const;
  pid_t StartTnc(char tnc);
  void WaitReady(char tnc, int starts) const;

  std::filesystem::path directory_;
  int baud_;
  pid_t channel_ = -1;
  pid_t pids_[2] = {-1, -1};
  int starts_[2] = {0, 0};
};

}  // namespace radio_testing
