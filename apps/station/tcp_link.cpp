// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/tcp_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "apps/base/errors.h"
#include "apps/receive/picture_keeper.h"
#include "apps/station/station.h"

namespace quarn_app {

namespace {

// Out of descriptors, the listener waits this long before it accepts again.
constexpr auto kDescriptorBackoff = std::chrono::milliseconds(100);
// Any other failure is tried again after this, so a persistent one cannot spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);

// By value: accept's failures are the system's errno values.
bool OutOfDescriptors(const std::error_code& error) {
  return error.value() == EMFILE || error.value() == ENFILE;
}

// Waiting connections refused at most at once, so the loop's other work goes on.
constexpr int kRefusedPerTurn = 256;

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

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
    : station_(station), setting_(setting), acceptor_(station.io()), backoff_(station.io()) {
  const asio::ip::tcp::endpoint endpoint = Resolve(station.io(), setting, "--listen");
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  std::error_code error;
  acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw Failure("cannot listen on " + Endpoint(endpoint) + ": " + error.message());
  // The spare's accept must not wait when another took the connection first.
  acceptor_.non_blocking(true);
  where_ = Endpoint(acceptor_.local_endpoint());
  spare_fd_ = OpenSpare();
  station_.log().Line("listening on tcp " + where_);
  Accept();
}

TcpLink::~TcpLink() {
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

void TcpLink::Accept() {
  // The connection belongs to its strand from the start.
  try {
    acceptor_.async_accept(
        station_.ServingStrand(), [this](std::error_code error, asio::ip::tcp::socket socket) {
          if (stopped_ || station_.stopping() || error == asio::error::operation_aborted) return;
          if (error) {
            AcceptFailed(error);
            return;
          }
          if (failing_ != 0) {
            station_.log().Line(
                "tcp " + where_ + ": accepting again" +
                (refused_ > 0 ? " (" + Counted(refused_, "connection") + " refused meanwhile)"
                              : std::string()));
            failing_ = 0;
            refused_ = 0;
          }
          Accepted(std::move(socket));
          Accept();
        });
  } catch (const std::system_error& e) {
    AcceptFailed(e.code());  // the accept could not even be started
  }
}

void TcpLink::AcceptFailed(const std::error_code& error) {
  const bool out_of_descriptors = OutOfDescriptors(error);
  if (error.value() != failing_) {
    failing_ = error.value();
    station_.log().Line("warning: tcp " + where_ + ": cannot accept: " + error.message() +
                        (out_of_descriptors ? "; refusing connections until descriptors are free"
                                            : "; accepting again"));
  }
  if (out_of_descriptors) RefuseWithSpare();
  backoff_.expires_after(out_of_descriptors ? kDescriptorBackoff : kAcceptRetry);
  backoff_.async_wait([this](std::error_code waited) {
    if (!waited && !stopped_) Accept();
  });
}

// The waiting connections are taken with the spare descriptor and closed at
// once: their peers see the end instead of a connection nobody serves.
void TcpLink::RefuseWithSpare() {
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    spare_fd_ = -1;
  }
  for (int i = 0; i < kRefusedPerTurn; ++i) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    ++refused_;
  }
  spare_fd_ = OpenSpare();
}

void TcpLink::Accepted(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  const std::string from = Endpoint(socket.remote_endpoint(ignored));
  if (!station_.TakeStreamPlace()) {
    station_.log().Line("warning: tcp " + where_ + ": refused the connection from " + from +
                        ": already " + std::to_string(station_.max_connections()) +
                        " connections, the most --max-connections allows");
    socket.close(ignored);
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto link = std::make_shared<TcpStreamLink>(station_, std::move(socket),
                                              "tcp " + where_ + " from " + from, setting_, nullptr);
  live_.insert(link);
  std::weak_ptr<TcpStreamLink> weak = link;
  // The main loop runs until the connection is forgotten there: a connection
  // that ends after the listener stopped posts that from its strand.
  link->SetOnClosed([this, weak, work = asio::make_work_guard(station_.io())](const std::string&) {
    station_.ReleaseStreamPlace();
    // Forgotten on the main loop, not under its own closing call.
    asio::post(station_.io(), [this, weak] {
      if (auto closed = weak.lock()) live_.erase(closed);
      if (stopped_ && live_.empty()) station_.LinkStopped();
    });
  });
  asio::post(link->executor(), [link] { link->Start(); });
}

void TcpLink::Stop() {
  stopped_ = true;
  std::error_code ignored;
  backoff_.cancel();
  acceptor_.close(ignored);
  // Each ends on its own loop, writing its outputs; the station waits for them all.
  for (const auto& link : live_) {
    asio::post(link->executor(), [link, why = station_.stop_reason()] { link->Close(why); });
  }
}

}  // namespace quarn_app
