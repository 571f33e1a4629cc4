// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station_page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

namespace quarn_app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// True when the socket is ready for `events` (or has failed, which the next
// call then reports) before `deadline`.
bool WaitFor(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready = {socket, events, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000)));
    if (count > 0) return true;
    if (count < 0 && errno != EINTR) return false;
  }
}

std::string Address(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    *port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    *port = ntohs(v6.sin6_port);
  }
  return text;
}

// A connection's socket under deadlines: every read of one request ends by
// the request's deadline, every write within the write timeout.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int socket, std::chrono::milliseconds write_timeout)
      : socket_(socket), write_timeout_(write_timeout) {}

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  bool is_readable() const override { return WaitFor(socket_, POLLIN, deadline_); }
  bool is_writable() const override {
    return WaitFor(socket_, POLLOUT, Clock::now() + write_timeout_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) {
      late_ = true;
      return -1;
    }
    return ::recv(socket_, ptr, size, MSG_DONTWAIT);
  }
  // A request that missed its deadline ends its connection, answered or not.
  bool late() const { return late_; }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    const ssize_t sent = ::send(socket_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(::getsockname, ip, port);
  }
  int socket() const override { return socket_; }

 private:
  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    port = 0;
    ip = get(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? Address(address, &port)
                                                                         : "";
  }

  const int socket_;
  const std::chrono::milliseconds write_timeout_;
  Clock::time_point deadline_ = Clock::now();
  bool late_ = false;
};

void Refuse(int socket) {
  ::send(socket, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(socket, SHUT_WR);
  // What the client sent is read first, or closing would reset the answer away.
  char discard[4096];
  while (::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  ::close(socket);
}

class RoomMakingPool : public httplib::ThreadPool {
 public:
  RoomMakingPool(size_t threads, std::function<void()> make_room)
      : ThreadPool(threads), make_room_(std::move(make_room)) {}
  // Called on the accepting thread for each new connection.
  void enqueue(std::function<void()> serve) override {
    make_room_();
    ThreadPool::enqueue(std::move(serve));
  }

 private:
  std::function<void()> make_room_;
};

// A handler runs on its connection's thread, so this tells that connection.
thread_local bool close_after_response = false;

}  // namespace

void PageServer::CloseAfterResponse() { close_after_response = true; }

PageServer::PageServer(const PageLimits& limits) : limits_(limits) {
  new_task_queue = [this, threads = limits.threads] {
    return new RoomMakingPool(threads, [this] { MakeRoom(); });
  };
  const auto write = std::chrono::duration_cast<std::chrono::microseconds>(limits.write);
  set_write_timeout(write.count() / 1'000'000, write.count() % 1'000'000);
  // The page asks for nothing with a body.
  set_payload_max_length(64 * 1024);
  set_keep_alive_max_count(100);
}

void PageServer::WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

void PageServer::CloseConnections() {
  const std::lock_guard lock(mutex_);
  closing_ = true;
  for (Connection& connection : connections_) ::shutdown(connection.socket, SHUT_RDWR);
}

void PageServer::MakeRoom() {
  const std::lock_guard lock(mutex_);
  ++accepted_;
  size_t taken = accepted_;
  for (const Connection& connection : connections_) {
    if (!connection.evicted) ++taken;
  }
  // Every accepted connection still queued for a thread needs one, the
  // newcomer last: as many of the oldest still waiting for their request are
  // ended. Ending only one would let queued ones take the thread it frees
  // and leave the newcomer behind them until their deadlines.
  for (Connection& connection : connections_) {
    if (taken <= limits_.threads) break;
    if (connection.evicted || !connection.waiting) continue;
    connection.evicted = true;
    ::shutdown(connection.socket, SHUT_RDWR);
    --taken;
  }
}

PageServer::Connection* PageServer::Admit(int socket, const std::string& address) {
  const std::lock_guard lock(mutex_);
  if (accepted_ > 0) --accepted_;
  if (closing_) return nullptr;
  size_t same = 0;
  Connection* oldest_waiting = nullptr;
  for (Connection& connection : connections_) {
    if (connection.address != address || connection.evicted) continue;
    ++same;
    if (connection.waiting && oldest_waiting == nullptr) oldest_waiting = &connection;
  }
  if (same >= limits_.connections_per_address) {
    // The newcomer takes the place of one that is still only trickling in.
    if (oldest_waiting == nullptr) return nullptr;
    oldest_waiting->evicted = true;
    ::shutdown(oldest_waiting->socket, SHUT_RDWR);
  }
  return &connections_.emplace_back(Connection{socket, address});
}

void PageServer::SetWaiting(Connection& connection, bool waiting) {
  const std::lock_guard lock(mutex_);
  connection.waiting = waiting;
}

void PageServer::Release(Connection& connection) {
  const std::lock_guard lock(mutex_);
  connections_.remove_if([&](const Connection& c) { return &c == &connection; });
}

bool PageServer::process_and_close_socket(int socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  int port = 0;
  const std::string address = ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0
                                  ? Address(peer, &port)
                                  : "";
  Connection* connection = Admit(socket, address);
  if (connection == nullptr) {
    Refuse(socket);
    return false;
  }
  DeadlineStream stream(socket, limits_.write);
  bool served = true;
  auto deadline = Clock::now() + limits_.request;
  for (size_t left = keep_alive_max_count_; left > 0 && served && is_running(); --left) {
    SetWaiting(*connection, true);
    if (!WaitFor(socket, POLLIN, deadline)) break;
    if (left != keep_alive_max_count_) deadline = Clock::now() + limits_.request;
    stream.SetDeadline(deadline);
    bool closed = false;
    close_after_response = false;
    served = process_request(stream, left == 1, closed,
                             [&](httplib::Request&) { SetWaiting(*connection, false); });
    if (closed || close_after_response || stream.late()) break;
    deadline = Clock::now() + limits_.idle;
  }
  Release(*connection);
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
  return served;
}

}  // namespace quarn_app
