// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP listener: every accepted connection is a stream of its own. It never
// stops accepting: a failed accept is logged once per cause and tried again,
// and when the process is out of descriptors a spare one is given up to take
// the waiting connection and close it, so no peer is left unanswered.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "apps/station/link.h"
#include "apps/station/station_options.h"
#include "apps/station/stream_link.h"

namespace quarn_app {

class Station;

class TcpLink : public Link {
 public:
  // Binds and listens; Failure when it cannot, InputError when the host does not resolve.
  TcpLink(Station& station, const LinkSetting& setting);
  ~TcpLink() override;
  void Stop() override;
  // Once every connection has ended after Stop().
  bool stopped() const override { return stopped_ && live_.empty(); }

 private:
  void Accept();
  void AcceptFailed(const std::error_code& error);
  void RefuseWithSpare();
  void Accepted(asio::ip::tcp::socket socket);

  Station& station_;
  LinkSetting setting_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::string where_;
  std::set<std::shared_ptr<TcpStreamLink>> live_;  // on the main loop
  int spare_fd_ = -1;     // given up to accept and refuse when descriptors run out
  int failing_ = 0;       // the cause (errno) logged for the failures since the last accept
  uint64_t refused_ = 0;  // connections closed unserved since then
  bool stopped_ = false;
};

// "HOST:PORT", with an IPv6 host in brackets.
std::string Endpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quarn_app
