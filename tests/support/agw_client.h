// SPDX-License-Identifier: GPL-3.0-or-later
// A blocking AGW client for tests and benchmarks: either side of a link (it
// can register a call and take connections, or connect out and send), against
// the fake TNC or a real Dire Wolf. Every wait has a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "apps/agw/agw_frame.h"

namespace testing_support {

class AgwClient {
 public:
  using Frame = quarn_app::agw::Frame;
  using Duration = std::chrono::milliseconds;

  // Throws std::runtime_error when the TNC cannot be reached.
  AgwClient(const std::string& host, uint16_t port);
  ~AgwClient();
  AgwClient(const AgwClient&) = delete;
  AgwClient& operator=(const AgwClient&) = delete;

  void Send(const Frame& frame);
  void SendRaw(const std::vector<uint8_t>& bytes);
  // The next frame (but 'D', which is collected per link) that `match` takes;
  // frames passed over stay for later calls.
  std::optional<Frame> Next(const std::function<bool(const Frame&)>& match, Duration timeout);
  std::optional<Frame> NextOfKind(char kind, Duration timeout);

  bool Register(uint8_t port, const std::string& call, Duration timeout = Duration(5000));
  // Connects own to peer: true on "CONNECTED With", false on a 'd' or the timeout.
  bool Connect(uint8_t port, const std::string& own, const std::string& peer, Duration timeout);
  // 'Y' as (own, peer); nothing on the timeout.
  std::optional<uint32_t> Outstanding(uint8_t port, const std::string& own, const std::string& peer,
                                      Duration timeout = Duration(5000));
  // Data in frames of at most `paclen` bytes, with at most `window` of them
  // unacknowledged at once ('Y' before each frame). False on the timeout.
  bool SendData(uint8_t port, const std::string& own, const std::string& peer,
                const std::string& data, size_t paclen, uint32_t window, Duration timeout);
  // Waits until the data from peer holds `needle`; returns all of it so far.
  std::optional<std::string> WaitForData(uint8_t port, const std::string& peer,
                                         const std::string& needle, Duration timeout);
  std::string Data(uint8_t port, const std::string& peer) const;
  // Waits until 'Y' is 0, then 'd' and its confirmation.
  bool Disconnect(uint8_t port, const std::string& own, const std::string& peer, Duration timeout);
  // The TNC closed the connection.
  bool closed() const { return closed_; }
  // Reads what is there for at most `timeout`; false once the connection is closed.
  bool Pump(Duration timeout);

 private:
  int fd_ = -1;
  bool closed_ = false;
  quarn_app::agw::FrameDecoder decoder_;
  std::deque<Frame> pending_;
  std::map<std::pair<uint8_t, std::string>, std::string> data_;
};

}  // namespace testing_support
