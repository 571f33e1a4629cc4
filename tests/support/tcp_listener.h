// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP listener on loopback for tests of a sender: it takes one connection,
// reads it to its end, and answers once what it read holds a given text.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class TcpListener {
 public:
  // `reply` is sent as soon as the bytes read hold `after` (at once when empty).
  explicit TcpListener(std::string reply = "", std::string after = "");
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  std::string received() const;

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string after_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace testing_support
