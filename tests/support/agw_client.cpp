// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/agw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace agw = quarn_app::agw;
using Clock = std::chrono::steady_clock;

namespace {

// Talks to an AGW server over one blocking TCP socket, with no thread of its own: bytes are read
// only while a caller waits. Pump does that reading and sorts decoded frames, data into data_ and
// the rest into pending_. The request methods send a frame, then have Next search pending_ and
// pump until the answer or the deadline. Once closed_ is set, nothing more is read, but what was
// collected stays available.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait forever, so a deadline in the past becomes 0.
  // Fractions are cut: 0.4 ms left also gives 0.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

AgwClient::AgwClient(const std::string& host, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton takes only a dotted IPv4 address, so a host name such as "localhost" ends in the
  // exception.
  if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("AGW client: cannot connect to " + host + ":" + std::to_string(port));
  }
}

AgwClient::~AgwClient() { ::close(fd_); }

void AgwClient::Send(const Frame& frame) { SendRaw(agw::EncodeFrame(frame)); }

void AgwClient::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

bool AgwClient::Pump(Duration timeout) {
  if (closed_) return false;
  pollfd fd = {fd_, POLLIN, 0};
  // True means "still open", not "something came": a timeout gives true as well, and the callers'
  // deadlines end the waiting.
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return true;
  uint8_t buffer[8192];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  const bool ok = decoder_.Feed(std::span(buffer, static_cast<size_t>(n)), [&](const Frame& f) {
    if (f.kind == agw::kData) {
      // The key is the sender's call, not the own call, so data from one peer on one port runs
      // together in arrival order.
      data_[{f.port, f.call_from}].append(f.data.begin(), f.data.end());
    } else {
      pending_.push_back(f);
    }
  });
  if (!ok) closed_ = true;
  return ok;
}

std::optional<AgwClient::Frame> AgwClient::Next(const std::function<bool(const Frame&)>& match,
                                                Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t checked = 0;
  while (true) {
    // New frames join at the back, so `checked` stays valid across Pump and no frame is tested
    // twice in one call. Pending frames are tested before the deadline, so a timeout of 0 still
    // finds one that is already there.
    for (; checked < pending_.size(); ++checked) {
      if (match(pending_[checked])) {
        Frame frame = std::move(pending_[checked]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(checked));
        return frame;
      }
    }
    if (Clock::now() >= deadline || !Pump(Duration(Remaining(deadline)))) return std::nullopt;
  }
}

std::optional<AgwClient::Frame> AgwClient::NextOfKind(char kind, Duration timeout) {
  return Next([kind](const Frame& f) { return f.kind == kind; }, timeout);
}

bool AgwClient::Register(uint8_t port, const std::string& call, Duration timeout) {
  Send({port, agw::kRegister, 0, call, "", {}});
  const auto answer =
      Next([&](const Frame& f) { return f.kind == agw::kRegister && f.port == port; }, timeout);
  return answer && !answer->data.empty() && answer->data[0] == 1;
}

bool AgwClient::Connect(uint8_t port, const std::string& own, const std::string& peer,
                        Duration timeout) {
  Send({port, agw::kConnect, 0, own, peer, {}});
  const auto answer = Next(
      [&](const Frame& f) {
        // The answer comes from the peer's side, so its call_from is the peer of the request.
        // Taking 'd' too lets a refusal end the wait early.
        return (f.kind == agw::kConnect || f.kind == agw::kDisconnect) && f.port == port &&
               f.call_from == peer;
      },
      timeout);
  return answer && answer->kind == agw::kConnect;
}

std::optional<uint32_t> AgwClient::Outstanding(uint8_t port, const std::string& own,
                                               const std::string& peer, Duration timeout) {
  Send({port, agw::kOutstanding, 0, own, peer, {}});
  const auto answer =
      Next([&](const Frame& f) { return f.kind == agw::kOutstanding && f.port == port; }, timeout);
  if (!answer) return std::nullopt;
  return agw::DataU32(answer->data);
}

bool AgwClient::SendData(uint8_t port, const std::string& own, const std::string& peer,
                         const std::string& data, size_t paclen, uint32_t window,
                         Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // `paclen` must be above 0 or `at` never advances. With 300 bytes and a paclen of 128 the pieces
  // are 128, 128 and 44.
  for (size_t at = 0; at < data.size(); at += paclen) {
    while (true) {
      const auto outstanding = Outstanding(port, own, peer, Duration(Remaining(deadline)));
      if (!outstanding || Clock::now() >= deadline) return false;
      // With a window of 2, a frame goes out at 0 or 1 outstanding, which makes at most 2. A
      // window of 0 lets nothing through.
      if (*outstanding < window) break;
      std::this_thread::sleep_for(Duration(20));  // what the TNC's queue does next is airtime
    }
    const std::string piece = data.substr(at, paclen);
    Send({port, agw::kData, agw::kPidNoLayer3, own, peer, {piece.begin(), piece.end()}});
  }
  // Send reports no failure itself; it shows only in closed_. True means handed to the TNC, not
  // acknowledged.
  return !closed_;
}

std::optional<std::string> AgwClient::WaitForData(uint8_t port, const std::string& peer,
                                                  const std::string& needle, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The search covers all data collected so far, so a needle split over two frames is found, and
    // so is one that came before this call. Nothing is consumed.
    const std::string& got = data_[{port, peer}];
    if (got.find(needle) != std::string::npos) return got;
    if (Clock::now() >= deadline || !Pump(Duration(Remaining(deadline)))) return std::nullopt;
  }
}

std::string AgwClient::Data(uint8_t port, const std::string& peer) const {
  const auto it = data_.find({port, peer});
  return it == data_.end() ? std::string() : it->second;
}

bool AgwClient::Disconnect(uint8_t port, const std::string& own, const std::string& peer,
                           Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto outstanding = Outstanding(port, own, peer, Duration(Remaining(deadline)));
    if (!outstanding || Clock::now() >= deadline) return false;
    // 'd' may discard data still queued, so it is sent only once the count is 0.
    if (*outstanding == 0) break;
    std::this_thread::sleep_for(Duration(20));
  }
  Send({port, agw::kDisconnect, 0, own, peer, {}});
  return Next(
             [&](const Frame& f) {
               return f.kind == agw::kDisconnect && f.port == port && f.call_from == peer;
             },
             Duration(Remaining(deadline)))
      .has_value();
}

}  // namespace testing_support
