// SPDX-License-Identifier: GPL-3.0-or-later
// A transfer through a software TNC's AGW port, as the calling station: the
// own call registered, a connection to the receiver (through digipeaters if
// given), data in frames of whole lines with at most a window of them not yet
// acknowledged by the far TNC ('Y'), and the disconnect only once none is.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "apps/agw/agw_frame.h"
#include "apps/send/send_link.h"

namespace quarn_app {

// Dire Wolf's PACLEN: a longer 'D' is segmented, which other stacks may lack.
inline constexpr size_t kAgwFrameBytes = 256;
inline constexpr uint32_t kAgwWindowFrames = 8;

struct AgwLinkSettings {
  std::string host;
  uint16_t port = 0;
  std::string own;
  std::string to;
  std::vector<std::string> via;  // digipeaters, in order
  uint32_t window = kAgwWindowFrames;
};

class AgwLink final : public SendLink {
 public:
  explicit AgwLink(AgwLinkSettings settings);
  ~AgwLink() override;
  AgwLink(const AgwLink&) = delete;
  AgwLink& operator=(const AgwLink&) = delete;

  std::string Name() const override;
  bool Open(std::chrono::milliseconds timeout, int stop_fd) override;
  size_t Write(std::string_view bytes) override;
  uint64_t Confirmed() override { return confirmed_; }
  pollfd PollFor(bool want_write) const override;
  std::string Service(short revents) override;
  void Close(std::chrono::milliseconds timeout) noexcept override;

 private:
  agw::Frame LinkFrame(char kind) const;
  void SendFrame(const agw::Frame& frame);
  // Reads what the TNC sent; false at the end of the connection.
  bool ReadFrames();
  void OnFrame(const agw::Frame& frame);
  enum class Awaited { kGot, kTimedOut, kStopped };
  // The next frame from the TNC that `match` takes, those before it dropped.
  Awaited AwaitFrame(const std::function<bool(const agw::Frame&)>& match,
                     std::chrono::steady_clock::time_point deadline, int stop_fd, agw::Frame& out);
  void AskOutstanding();
  void OnOutstanding(uint32_t count);
  // Each false when a stop came first.
  bool Greet(std::chrono::milliseconds timeout, int stop_fd);
  bool Connect(std::chrono::milliseconds timeout, int stop_fd);
  [[noreturn]] void End(const std::string& how);

  AgwLinkSettings settings_;
  int fd_ = -1;
  uint8_t radio_port_ = 0;
  bool connected_ = false;
  agw::FrameDecoder decoder_;
  std::deque<agw::Frame> frames_;   // from the TNC, not yet looked at
  std::string incoming_;            // data from the peer, not yet returned
  std::deque<size_t> unconfirmed_;  // sizes of the frames sent and not known to have arrived
  uint64_t confirmed_ = 0;
  // One 'Y' at a time: the frames sent when it was asked.
  bool asking_ = false;
  size_t frames_sent_ = 0;
  size_t frames_sent_at_ask_ = 0;
  std::chrono::steady_clock::time_point asked_at_{};
  std::string ended_;
};

}  // namespace quarn_app
