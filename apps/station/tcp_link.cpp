// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/tcp_link.h"

#include "apps/base/errors.h"
#include "apps/station/station.h"

namespace quarn_app {

namespace {

asio::ip::tcp::endpoint Resolve(asio::io_context& io, const LinkSetting& setting,
                                const char* option) {
  std::error_code error;
  asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(
      setting.host, std::to_string(setting.port),
      asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service, error);
  if (error || results.empty()) {
    throw InputError(std::string(option) + ": " + setting.text + ": cannot resolve " +
                     setting.host + (error ? ": " + error.message() : ""));
  }
  return results.begin()->endpoint();
}

}  // namespace

std::string Endpoint(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

TcpLink::TcpLink(Station& station, const LinkSetting& setting)
    : station_(station), setting_(setting), acceptor_(station.io()) {
  const asio::ip::tcp::endpoint endpoint = Resolve(station.io(), setting, "--listen");
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  std::error_code error;
  acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw Failure("cannot listen on " + Endpoint(endpoint) + ": " + error.message());
  where_ = Endpoint(acceptor_.local_endpoint());
  station_.log().Line("listening on tcp " + where_);
  Accept();
}

void TcpLink::Accept() {
  acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
    if (error || stopped_ || station_.stopping()) return;
    Accepted(std::move(socket));
    Accept();
  });
}

void TcpLink::Accepted(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  const std::string from = Endpoint(socket.remote_endpoint(ignored));
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto link = std::make_shared<TcpStreamLink>(station_, std::move(socket),
                                              "tcp " + where_ + " from " + from, setting_, nullptr);
  live_.insert(link);
  std::weak_ptr<TcpStreamLink> weak = link;
  link->SetOnClosed([this, weak](const std::string&) {
    // Forgotten on the next turn of the loop, not under its own closing call.
    asio::post(station_.io(), [this, weak] {
      if (auto closed = weak.lock()) live_.erase(closed);
    });
  });
  link->Start();
}

void TcpLink::Stop() {
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& link : live_) link->Close(station_.stop_reason());
  live_.clear();
}

}  // namespace quarn_app
