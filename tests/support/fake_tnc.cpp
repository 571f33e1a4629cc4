// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_tnc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testing_support {

namespace agw = quarn_app::agw;

namespace {

// Runs a small AGW server on loopback in one background thread, which does all socket reading and
// writing. Run polls, accepts clients, decodes their frames, and acts on them through
// registrations_, links_ and timers_. Data waits in the sender's queue of a link until Deliver
// turns it into frames for the other side; replies gather in each client's `out` buffer and leave
// when its socket is writable. Tests call the public methods from other threads, so mutex_ guards
// the shared state, and the private helpers that touch it expect it to be held.
constexpr uint32_t kVersionMajor = 2005;
constexpr uint32_t kVersionMinor = 127;
// Also bounds how late a timer may fire, because the poll in Run does not look at when the next
// one is due.
constexpr int kIdleWaitMs = 50;

std::vector<uint8_t> Text(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back('\r');
  bytes.push_back(0);
  return bytes;
}

// Lowest byte first: 2005 is 0x07D5 and becomes D5 07 00 00.
std::vector<uint8_t> U32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

// One accepted connection. `out` holds encoded bytes the socket has not yet taken. There is no
// destructor to close `fd`; CloseClient and ~FakeTnc do that.
struct FakeTnc::Client {
  int id = 0;
  int fd = -1;
  bool silent = false;
  std::vector<uint8_t> out;
  agw::FrameDecoder decoder;
  std::vector<std::pair<uint8_t, std::string>> calls;  // what it registered
  explicit Client(uint32_t data_len_max) : decoder(data_len_max) {}
};

FakeTnc::FakeTnc(FakeTncOptions options) : options_(std::move(options)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is 0, so the system picks a free one and getsockname reads back which.
  // Parallel tests therefore do not collide.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("fake TNC: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Run uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { Run(); });
}

FakeTnc::~FakeTnc() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Gets Run out of poll at once rather than after the idle wait. The sockets are closed only
  // after the join, when nothing else can use them.
  Wake();
  thread_.join();
  for (auto& [id, client] : clients_) ::close(client->fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeTnc::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeTnc::Wake() {
  const char byte = 1;
  // The result may be ignored: the pipe does not block, and if it is full, the bytes in it already
  // wake the poll.
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

// The general hold and the holds per call are separate: releasing one leaves the other in force.
// Waking Run makes released data move without waiting out the poll.
void FakeTnc::Hold(bool hold, const std::string& from) {
  std::lock_guard lock(mutex_);
  if (from.empty()) {
    hold_ = hold;
  } else if (hold) {
    held_from_.push_back(from);
  } else {
    std::erase(held_from_, from);
  }
  Wake();
}

void FakeTnc::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void FakeTnc::SetDown(bool down) {
  std::lock_guard lock(mutex_);
  down_ = down;
}

void FakeTnc::Restart(const std::string& call) {
  std::lock_guard lock(mutex_);
  // The ids are gathered first because CloseClient erases from clients_, which would break the
  // loop over it. An id listed twice does no harm, since CloseClient ignores one that is gone.
  std::vector<int> gone;
  for (const auto& [id, client] : clients_) {
    for (const auto& registration : client->calls) {
      if (registration.second == call) gone.push_back(id);
    }
  }
  for (const int id : gone) CloseClient(id);
  changed_.notify_all();
}

void FakeTnc::Inject(uint8_t port, const std::string& call, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const int id = RegisteredClient(port, call);
  if (id < 0) throw std::runtime_error("fake TNC: nobody registered " + call);
  auto& out = clients_.at(id)->out;
  // The bytes go behind what is already waiting and are not checked or encoded, so a test can send
  // malformed frames. Run must wake to start polling this socket for writing.
  out.insert(out.end(), bytes.begin(), bytes.end());
  Wake();
}

std::vector<std::string> FakeTnc::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t FakeTnc::LogIndex(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  const auto at = std::find(log_.begin(), log_.end(), entry);
  return at == log_.end() ? std::string::npos : static_cast<size_t>(at - log_.begin());
}

size_t FakeTnc::discarded() const {
  std::lock_guard lock(mutex_);
  return discarded_;
}

size_t FakeTnc::clients() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

bool FakeTnc::registered(uint8_t port, const std::string& call) const {
  std::lock_guard lock(mutex_);
  return RegisteredClient(port, call) >= 0;
}

bool FakeTnc::WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    // The condition usually calls methods such as Log or registered, which lock mutex_ themselves;
    // holding it here would deadlock.
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    // A change between the check and this wait can be missed, but Run notifies after every round,
    // idle ones included, so the next check follows soon. After the timeout the condition gets one
    // last try.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return condition();
    }
  }
}

bool FakeTnc::WaitForLog(const std::string& entry, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return LogIndex(entry) != std::string::npos; }, timeout);
}

int FakeTnc::RegisteredClient(uint8_t port, const std::string& call) const {
  // Searched from the newest, so when two clients register the same call the later one receives
  // its connections. If that one leaves, the earlier one counts again.
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
    if (it->first.first == port && it->first.second == call) return it->second;
  }
  return -1;
}

void FakeTnc::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The listener is entry 0 and the wake pipe entry 1, so the client with ids[i] is at fds[i +
    // 2].
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<int> ids;
    for (const auto& [id, client] : clients_) {
      fds.push_back(
          {client->fd, static_cast<short>(POLLIN | (client->out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    // The lock is given up only around poll, which is when the public methods get their turn.
    lock.unlock();
    ::poll(fds.data(), fds.size(), kIdleWaitMs);
    lock.lock();
    if (stop_) break;
    char drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
    if (fds[0].revents & POLLIN) Accept();
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto it = clients_.find(ids[i]);
      // Restart may have closed this client during the poll. Ids count up and are not reused,
      // while a descriptor number may already belong to a new connection, so the lookup goes by
      // id.
      if (it == clients_.end()) continue;
      Client& client = *it->second;
      if (fds[i + 2].revents & POLLOUT && !client.out.empty()) {
        const ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        // The socket may take only part; the rest stays in order for the next round.
        if (n > 0) client.out.erase(client.out.begin(), client.out.begin() + n);
      }
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) ReadClient(client);
    }
    FireTimers();
    Deliver();
    changed_.notify_all();
  }
}

void FakeTnc::Accept() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The connection is accepted and then closed, so the client sees connect succeed and the
    // connection end right after.
    if (down_) {
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<Client>(options_.data_len_max);
    client->id = next_client_++;
    client->fd = fd;
    // Copied at accept, so a later SetSilent does not change clients that are already connected.
    client->silent = silent_;
    clients_.emplace(client->id, std::move(client));
  }
}

void FakeTnc::ReadClient(Client& client) {
  uint8_t buffer[4096];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    CloseClient(client.id);
    return;
  }
  // The bytes are read and dropped rather than left in the socket, so that the end of a silent
  // client's connection is still noticed above.
  if (client.silent) return;
  const int id = client.id;
  const bool ok =
      client.decoder.Feed(std::span(buffer, static_cast<size_t>(n)), [&](const agw::Frame& frame) {
        if (!clients_.count(id)) return;
        OnFrame(client, frame);
        // If a 'D' and a 'd' arrive in one read, the data must move on before the 'd' is handled,
        // or OnDisconnect would discard it.
        Deliver();  // in the order the frames came
      });
  if (!ok) {
    // Logged first, because the error text belongs to the decoder, which CloseClient destroys with
    // the client.
    log_.push_back("refused " + client.decoder.error());
    CloseClient(id);
  }
}

// After this the Client object is gone, so callers must not touch a reference to it. Only clients
// that registered something are logged, under their first call.
void FakeTnc::CloseClient(int id) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (!it->second->calls.empty()) log_.push_back("closed " + it->second->calls.front().second);
  ::close(it->second->fd);
  std::erase_if(registrations_, [&](const auto& r) { return r.second == id; });
  OrphanLinksOf(id);
  clients_.erase(it);
}

// The client's links end without DISC: the other side hears nothing more and
// gives up when its retries run out.
void FakeTnc::OrphanLinksOf(int id) {
  const auto now = std::chrono::steady_clock::now();
  for (Link& link : links_) {
    for (auto [mine, other] :
         {std::pair{&link.caller, &link.callee}, {&link.callee, &link.caller}}) {
      if (mine->client != id) continue;
      // The link itself stays while the other side is alive, so that side's data remains in the
      // queue and its 'Y' keeps counting until the timer ends the link.
      mine->client = -1;
      if (other->client >= 0) {
        timers_.push_back({now + options_.retryout,
                           other->client,
                           true,
                           {link.port, agw::kDisconnect, 0, mine->call, other->call,
                            Text("*** DISCONNECTED RETRYOUT With " + mine->call)}});
      }
    }
  }
  std::erase_if(links_, [](const Link& l) { return l.caller.client < 0 && l.callee.client < 0; });
}

// Only appends to the client's buffer; Run sends it in a later round. An id that is gone is
// ignored, which matters for timers that outlive their client.
void FakeTnc::SendTo(int id, const agw::Frame& frame) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  agw::AppendFrame(it->second->out, frame);
}

// Looks at each link from both ends, so either side finds it by its own call first; `mine` is the
// asking side. The pointers lead into links_ and hold only until links are added or removed. If
// nothing matches, they are left unchanged.
FakeTnc::Link* FakeTnc::FindLink(uint8_t port, int client, const std::string& own,
                                 const std::string& peer, Endpoint** mine, Endpoint** other) {
  for (Link& link : links_) {
    if (link.port != port) continue;
    for (auto [a, b] : {std::pair{&link.caller, &link.callee}, {&link.callee, &link.caller}}) {
      if (a->client == client && a->call == own && b->call == peer) {
        *mine = a;
        *other = b;
        return &link;
      }
    }
  }
  return nullptr;
}

void FakeTnc::OnFrame(Client& client, const agw::Frame& frame) {
  std::string entry = std::string(1, frame.kind) + " " + std::to_string(frame.port);
  if (!frame.call_from.empty()) entry += " " + frame.call_from;
  if (!frame.call_to.empty()) entry += " " + frame.call_to;
  if (frame.kind == agw::kData) entry += " " + std::to_string(frame.data.size());
  log_.push_back(entry);
  Endpoint* mine = nullptr;
  Endpoint* other = nullptr;
  switch (frame.kind) {
    case agw::kVersion: {
      std::vector<uint8_t> data = U32(kVersionMajor);
      const std::vector<uint8_t> minor = U32(kVersionMinor);
      data.insert(data.end(), minor.begin(), minor.end());
      SendTo(client.id, {0, agw::kVersion, 0, "", "", data});
      break;
    }
    case agw::kPortList: {
      std::vector<uint8_t> data(options_.port_list.begin(), options_.port_list.end());
      data.push_back(0);
      SendTo(client.id, {0, agw::kPortList, 0, "", "", data});
      break;
    }
    case agw::kRegister: {
      // A port outside the list is answered with 0 and nothing is stored. A call that is already
      // registered is accepted again.
      const bool ok = std::count(options_.ports.begin(), options_.ports.end(), frame.port) > 0;
      if (ok) {
        registrations_.push_back({{frame.port, frame.call_from}, client.id});
        client.calls.push_back({frame.port, frame.call_from});
      }
      SendTo(
          client.id,
          {frame.port, agw::kRegister, 0, frame.call_from, "", {static_cast<uint8_t>(ok ? 1 : 0)}});
      break;
    }
    case agw::kUnregister:
      std::erase_if(registrations_, [&](const auto& r) {
        return r.second == client.id && r.first == std::pair{frame.port, frame.call_from};
      });
      break;
    case agw::kConnect:
      OnConnect(client, frame);
      break;
    case agw::kData:
      // Data for a link that does not exist is logged but otherwise dropped, without an answer.
      if (FindLink(frame.port, client.id, frame.call_from, frame.call_to, &mine, &other)) {
        mine->queue.push_back(frame.data);
      }
      break;
    case agw::kDisconnect:
      OnDisconnect(client, frame);
      break;
    case agw::kOutstanding: {
      uint32_t count = 0;
      if (FindLink(frame.port, client.id, frame.call_from, frame.call_to, &mine, &other)) {
        // Counts frames, not bytes, and only the asking side's. Without a link the answer is 0.
        count = static_cast<uint32_t>(mine->queue.size());
      }
      SendTo(client.id,
             {frame.port, agw::kOutstanding, 0, frame.call_from, frame.call_to, U32(count)});
      break;
    }
    case agw::kPortQueue:
      SendTo(client.id, {frame.port, agw::kPortQueue, 0, "", "", U32(0)});
      break;
    default:
      break;  // Dire Wolf answers nothing it does not know
  }
}

// A new link, or a link connected again: Dire Wolf resets it (its queues go)
// and tells both sides once more.
void FakeTnc::OnConnect(Client& client, const agw::Frame& frame) {
  const std::string& own = frame.call_from;
  const std::string& peer = frame.call_to;
  const int callee = RegisteredClient(frame.port, peer);
  // Only a link set up in the same direction by the same client is replaced; one the peer opened
  // stays.
  std::erase_if(links_, [&](const Link& l) {
    return l.port == frame.port && l.caller.client == client.id && l.caller.call == own &&
           l.callee.call == peer;
  });
  if (callee < 0) {
    // Nobody has the call, so the refusal comes only after `retryout`, as if the retries had run
    // out. It goes from peer to caller, the direction in which a client expects its answer.
    timers_.push_back({std::chrono::steady_clock::now() + options_.retryout,
                       client.id,
                       false,
                       {frame.port, agw::kDisconnect, 0, peer, own,
                        Text("*** DISCONNECTED RETRYOUT With " + peer)}});
    return;
  }
  Link link;
  link.port = frame.port;
  link.caller = {client.id, own, {}};
  link.callee = {callee, peer, {}};
  links_.push_back(std::move(link));
  SendTo(client.id,
         {frame.port, agw::kConnect, 0, peer, own, Text("*** CONNECTED With Station " + peer)});
  // Each side sees the other's call as the sender: if A calls B, A gets a frame from B to A and B
  // gets one from A to B.
  SendTo(callee,
         {frame.port, agw::kConnect, 0, own, peer, Text("*** CONNECTED To Station " + own)});
}

void FakeTnc::OnDisconnect(Client& client, const agw::Frame& frame) {
  Endpoint* mine = nullptr;
  Endpoint* other = nullptr;
  if (!FindLink(frame.port, client.id, frame.call_from, frame.call_to, &mine, &other)) return;
  for (const auto& data : mine->queue) discarded_ += data.size();
  // Copied because `mine` and `other` point into the link erased below.
  const std::string own = mine->call;
  const std::string peer = other->call;
  const int other_client = other->client;
  std::erase_if(links_, [&](const Link& l) { return &l.caller == mine || &l.callee == mine; });
  SendTo(client.id, {frame.port, agw::kDisconnect, 0, peer, own,
                     Text("*** DISCONNECTED From Station " + peer)});
  // A side that is already gone has client -1 and gets no message.
  if (other_client >= 0) {
    SendTo(other_client, {frame.port, agw::kDisconnect, 0, own, peer,
                          Text("*** DISCONNECTED From Station " + own)});
  }
}

// Moves all that is waiting and not held, in both directions of each link. It runs after every
// frame and every round of Run, so without a hold the queues empty at once and 'Y' soon reads 0.
void FakeTnc::Deliver() {
  if (hold_) return;
  for (Link& link : links_) {
    for (auto [from, to] : {std::pair{&link.caller, &link.callee}, {&link.callee, &link.caller}}) {
      if (to->client < 0) continue;  // nobody acknowledges: it stays outstanding
      // The hold goes by the sender's call, so the opposite direction of the same link keeps
      // flowing.
      if (std::count(held_from_.begin(), held_from_.end(), from->call) > 0) continue;
      while (!from->queue.empty()) {
        SendTo(to->client, {link.port, agw::kData, agw::kPidNoLayer3, from->call, to->call,
                            std::move(from->queue.front())});
        from->queue.pop_front();
      }
    }
  }
}

void FakeTnc::FireTimers() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Timer> due;
  // Due timers leave the list before any is handled, so each fires once.
  std::erase_if(timers_, [&](Timer& t) {
    if (t.at > now) return false;
    due.push_back(std::move(t));
    return true;
  });
  for (const Timer& timer : due) {
    Endpoint* mine = nullptr;
    Endpoint* other = nullptr;
    // The stored frame is addressed to the waiting client, so its call_to is that client's own
    // call and its call_from the peer.
    Link* link = FindLink(timer.frame.port, timer.client, timer.frame.call_to,
                          timer.frame.call_from, &mine, &other);
    if (timer.orphaned) {
      // Unless the link ended or was connected again meanwhile.
      if (!link || other->client >= 0) continue;
      std::erase_if(links_, [&](const Link& l) { return &l == link; });
    } else if (link) {
      continue;
    }
    SendTo(timer.client, timer.frame);
  }
}

}  // namespace testing_support
