// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP listener: every accepted connection is a stream of its own.
#pragma once

#include <asio.hpp>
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
  void Stop() override;

 private:
  void Accept();
  void Accepted(asio::ip::tcp::socket socket);

  Station& station_;
  LinkSetting setting_;
  asio::ip::tcp::acceptor acceptor_;
  std::string where_;
  std::set<std::shared_ptr<TcpStreamLink>> live_;
  bool stopped_ = false;
};

// "HOST:PORT", with an IPv6 host in brackets.
std::string Endpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quarn_app
