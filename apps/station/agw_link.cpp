// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/agw_link.h"

#include "apps/agw/agw_texts.h"
#include "apps/base/errors.h"
#include "apps/receive/tnc_stream.h"
#include "apps/station/connection.h"
#include "apps/station/station.h"
#include "apps/station/tcp_link.h"

namespace quarn_app {

namespace {

using std::chrono::milliseconds;

constexpr auto kAnswerWait = std::chrono::seconds(5);  // for 'R', 'G' and 'X'
constexpr auto kProbeInterval = std::chrono::seconds(30);
constexpr milliseconds kBackoffFirst{500};
constexpr milliseconds kBackoffMax{8000};
// The end: how long the TNC may take to send what is queued, then to confirm 'd'.
constexpr auto kDrainWait = std::chrono::seconds(10);
constexpr auto kDisconnectWait = std::chrono::seconds(5);
constexpr milliseconds kDrainPoll{200};
// Acknowledgement frames out before the link asks 'Y' whether the TNC got them away.
constexpr uint32_t kWindowFrames = 4;

std::string PortsText(const std::vector<uint8_t>& ports) {
  std::string text;
  for (const uint8_t port : ports) text += (text.empty() ? "" : ", ") + std::to_string(port);
  return text;
}

}  // namespace

AgwLink::AgwLink(Station& station, const LinkSetting& setting)
    : station_(station),
      setting_(setting),
      socket_(station.io()),
      timer_(station.io()),
      probe_timer_(station.io()),
      backoff_(kBackoffFirst) {
  std::error_code error;
  asio::ip::tcp::resolver resolver(station.io());
  const auto results = resolver.resolve(setting.host, std::to_string(setting.port),
                                        asio::ip::resolver_base::numeric_service, error);
  if (error || results.empty()) {
    throw InputError("--agw: " + setting.text + ": cannot resolve " + setting.host +
                     (error ? ": " + error.message() : ""));
  }
  endpoint_ = results.begin()->endpoint();
  name_ = "agw " + Endpoint(endpoint_);
  station_.log().Line(name_ + ": connecting as " + setting_.call);
  Connect();
}

AgwLink::~AgwLink() = default;

void AgwLink::Connect() {
  phase_ = Phase::kConnecting;
  decoder_ = agw::FrameDecoder();
  out_.clear();
  const uint64_t generation = ++generation_;
  socket_.async_connect(endpoint_, [this, generation](std::error_code error) {
    if (generation != generation_ || phase_ != Phase::kConnecting) return;
    if (error) {
      if (!reported_down_) {
        station_.log().Line("warning: " + name_ + ": cannot connect: " + error.message() +
                            "; retrying");
      }
      reported_down_ = true;
      std::error_code ignored;
      socket_.close(ignored);
      Retry();
      return;
    }
    Connected();
  });
}

void AgwLink::Connected() {
  std::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // A TNC with no free client slot accepts and never answers: the version query tells.
  phase_ = Phase::kVersion;
  Send({0, agw::kVersion, 0, "", "", {}});
  const uint64_t generation = generation_;
  timer_.expires_after(kAnswerWait);
  timer_.async_wait([this, generation](std::error_code error) {
    if (error || generation != generation_) return;
    if (phase_ == Phase::kVersion) {
      Lost("no answer to the version query: no free client slot?");
    } else if (phase_ == Phase::kPorts || phase_ == Phase::kRegistering) {
      Lost("no answer to the port list or the registration");
    }
  });
  Read();
}

void AgwLink::Read() {
  const uint64_t generation = generation_;
  socket_.async_read_some(
      asio::buffer(buffer_), [this, generation](std::error_code error, size_t count) {
        if (generation != generation_) return;
        if (count > 0) OnBytes({buffer_.data(), count});
        if (generation != generation_) return;  // the bytes ended this connection
        if (error) {
          Lost(error == asio::error::eof ? "the TNC closed the connection"
                                         : "the TNC connection failed: " + error.message());
          return;
        }
        Read();
      });
}

void AgwLink::OnBytes(std::span<const uint8_t> bytes) {
  const uint64_t generation = generation_;
  const bool ok = decoder_.Feed(bytes, [this, generation](const agw::Frame& frame) {
    if (generation == generation_) OnFrame(frame);
  });
  if (!ok && generation == generation_) Lost("protocol error: " + decoder_.error());
}

void AgwLink::OnFrame(const agw::Frame& frame) {
  probe_due_ = false;  // any frame shows the TNC is there
  switch (frame.kind) {
    case agw::kVersion:
      if (phase_ == Phase::kVersion) {
        phase_ = Phase::kPorts;
        Send({0, agw::kPortList, 0, "", "", {}});
      }
      break;
    case agw::kPortList:
      if (phase_ == Phase::kPorts) OnPortList(frame);
      break;
    case agw::kRegister:
      if (phase_ == Phase::kRegistering) OnRegistered(frame);
      break;
    case agw::kConnect:
      OnConnected(frame);
      break;
    case agw::kData:
      OnData(frame);
      break;
    case agw::kDisconnect:
      OnDisconnected(frame);
      break;
    case agw::kOutstanding:
      OnOutstanding(frame);
      break;
    default:
      ++ignored_frames_;
      break;
  }
}

void AgwLink::OnPortList(const agw::Frame& frame) {
  const auto list = agw::ParsePortList(frame.data);
  if (!list) {
    Lost("the port list is not one: \"" + std::string(agw::DataText(frame.data)) + "\"");
    return;
  }
  ports_.clear();
  for (const agw::RadioPort& port : *list) {
    const bool wanted =
        setting_.radio_ports.empty() ||
        std::count(setting_.radio_ports.begin(), setting_.radio_ports.end(), port.index) > 0;
    if (wanted) ports_.push_back(port.index);
  }
  for (const uint8_t wanted : setting_.radio_ports) {
    if (std::count(ports_.begin(), ports_.end(), wanted) == 0) {
      station_.log().Line("warning: " + name_ + ": the TNC has no port " + std::to_string(wanted));
    }
  }
  registered_.clear();
  answers_due_ = ports_.size();
  phase_ = Phase::kRegistering;
  for (const uint8_t port : ports_) Send({port, agw::kRegister, 0, setting_.call, "", {}});
  if (ports_.empty()) OnRegistered({});
}

void AgwLink::OnRegistered(const agw::Frame& frame) {
  if (answers_due_ > 0) {
    --answers_due_;
    if (!frame.data.empty() && frame.data[0] == 1) {
      registered_.push_back(frame.port);
    } else {
      station_.log().Line("warning: " + name_ + ": the TNC refused " + setting_.call + " on port " +
                          std::to_string(frame.port));
    }
  }
  if (answers_due_ > 0) return;
  timer_.cancel();
  if (registered_.empty()) {
    Lost(setting_.call + " registered on no port");
    return;
  }
  phase_ = Phase::kServing;
  reported_down_ = false;
  backoff_ = kBackoffFirst;
  station_.log().Line(name_ + ": " + setting_.call + " registered on port" +
                      (registered_.size() > 1 ? "s " : " ") + PortsText(registered_));
  probe_due_ = false;
  Probe();
}

void AgwLink::OnConnected(const agw::Frame& frame) {
  if (phase_ != Phase::kServing) return;
  const agw::LinkText text = agw::ParseLinkText(frame.data);
  std::string peer = frame.call_from;
  if (!IsValidCallSign(peer)) {
    const std::string& fallback = station_.options().stations.peer_station;
    station_.log().Line("warning: " + name_ + ": the TNC reported call sign \"" + peer +
                        "\", which is no call sign; using " + fallback);
    peer = fallback;
  }
  if (text.kind == agw::LinkText::Kind::kUnknown) {
    station_.log().Line("warning: " + name_ + ": connection from " + peer + " reported as \"" +
                        std::string(agw::DataText(frame.data)) + "\"");
  }
  const Key key{frame.port, peer};
  EndPeer(key, "a new connection began");
  Begin(key);
}

void AgwLink::Begin(const Key& key) {
  const std::string link = name_ + " port " + std::to_string(key.first);
  std::string why;
  const auto lease = station_.drives().Acquire(key.second, why);
  if (!lease) {
    station_.log().Line("warning: " + link + ": refused the connection of " + key.second + ": " +
                        why);
    Send({key.first, agw::kDisconnect, 0, setting_.call, key.second, {}});
    return;
  }
  Peer& peer = peers_[key];
  unknown_reported_.erase(key);
  try {
    peer.connection = std::make_unique<Connection>(
        station_, station_.io().get_executor(), station_.NextConnectionId(), link, key.second,
        station_.PeerName(key.second), *lease,
        [this, key](std::span<const uint8_t> text) { SendBack(key, text); });
  } catch (const std::exception& e) {
    station_.log().Line("warning: " + link + ": cannot start QUARN for " + key.second + ": " +
                        e.what());
    peers_.erase(key);
  }
}

void AgwLink::OnData(const agw::Frame& frame) {
  const Key key{frame.port, frame.call_from};
  const auto it = peers_.find(key);
  if (it == peers_.end() || !it->second.connection) {
    if (phase_ == Phase::kServing && !unknown_reported_[key]) {
      unknown_reported_[key] = true;
      station_.log().Line("warning: " + name_ + ": data from " + frame.call_from + " on port " +
                          std::to_string(frame.port) + " without a connection: ignored");
    }
    return;
  }
  it->second.connection->Feed(frame.data);
}

void AgwLink::OnDisconnected(const agw::Frame& frame) {
  const Key key{frame.port, frame.call_from};
  const auto it = peers_.find(key);
  if (it == peers_.end()) return;
  const bool failed = agw::ParseLinkText(frame.data).kind == agw::LinkText::Kind::kRetriesExhausted;
  EndPeer(key, failed ? "link failure: retry count exceeded" : "the peer disconnected");
  if (phase_ == Phase::kClosing) Drain();
}

void AgwLink::EndPeer(const Key& key, const std::string& why) {
  const auto it = peers_.find(key);
  if (it == peers_.end()) return;
  // Ended here, not released under its own call: QUARN's send may be running.
  std::unique_ptr<Connection> connection = std::move(it->second.connection);
  peers_.erase(it);
  if (connection) connection->End(why);
}

// Inside QUARN's call: it queues and never throws.
void AgwLink::SendBack(const Key& key, std::span<const uint8_t> text) noexcept {
  try {
    const auto it = peers_.find(key);
    if (it == peers_.end() || phase_ == Phase::kStopped) return;
    Peer& peer = it->second;
    const size_t paclen = static_cast<size_t>(setting_.paclen);
    for (size_t at = 0; at < text.size(); at += paclen) {
      const auto piece = text.subspan(at, std::min(paclen, text.size() - at));
      peer.waiting.emplace_back(piece.begin(), piece.end());
    }
    Flush(key, peer);
  } catch (...) {
    station_.log().Line("warning: " + name_ + ": " + key.second + ": an acknowledgement is lost");
  }
}

// Hands the TNC what the window lets through, and asks how far it got.
void AgwLink::Flush(const Key& key, Peer& peer) {
  while (!peer.waiting.empty() && peer.outstanding < kWindowFrames) {
    Send({key.first, agw::kData, agw::kPidNoLayer3, setting_.call, key.second,
          std::move(peer.waiting.front())});
    peer.waiting.pop_front();
    ++peer.outstanding;
  }
  if (!peer.waiting.empty()) AskOutstanding(key, peer);
}

void AgwLink::AskOutstanding(const Key& key, Peer& peer) {
  if (peer.asking) return;
  peer.asking = true;
  // Dire Wolf counts a link's frames only when asked as (own, peer), whoever called.
  Send({key.first, agw::kOutstanding, 0, setting_.call, key.second, {}});
}

void AgwLink::OnOutstanding(const agw::Frame& frame) {
  const Key key{frame.port, frame.call_to};
  const auto it = peers_.find(key);
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  peer.asking = false;
  peer.outstanding = agw::DataU32(frame.data).value_or(0);
  if (!peer.waiting.empty()) {
    if (peer.outstanding >= kWindowFrames) {
      // Asked again after a while: the TNC sends at the radio's pace.
      const uint64_t generation = generation_;
      asio::post(station_.io(), [this, generation, key] {
        if (generation != generation_) return;
        const auto again = peers_.find(key);
        if (again != peers_.end()) AskOutstanding(key, again->second);
      });
    }
    Flush(key, peer);
  }
}

void AgwLink::Send(const agw::Frame& frame) {
  agw::AppendFrame(out_, frame);
  if (writing_.empty()) WriteNext();
}

void AgwLink::WriteNext() {
  if (out_.empty()) return;
  writing_.swap(out_);
  const uint64_t generation = generation_;
  asio::async_write(
      socket_, asio::buffer(writing_), [this, generation](std::error_code error, size_t) {
        if (generation != generation_) return;
        writing_.clear();
        if (error) {
          Lost("cannot send to the TNC: " + error.message());
          return;
        }
        if (phase_ == Phase::kClosing && out_.empty() && peers_.empty() && registered_.empty()) {
          Finish();
          return;
        }
        WriteNext();
      });
}

// The TNC connection is gone: its connections end with their pictures kept.
void AgwLink::Lost(const std::string& why) {
  ++generation_;
  std::error_code ignored;
  timer_.cancel();
  probe_timer_.cancel();
  socket_.close(ignored);
  writing_.clear();
  out_.clear();
  const bool stopping = phase_ == Phase::kClosing;
  station_.log().Line("warning: " + name_ + ": " + why + (stopping ? "" : "; connecting again"));
  std::vector<Key> keys;
  for (const auto& [key, peer] : peers_) keys.push_back(key);
  for (const Key& key : keys) EndPeer(key, "the TNC went away");
  registered_.clear();
  if (stopping) {
    Finish();
    return;
  }
  reported_down_ = true;
  Retry();
}

void AgwLink::Retry() {
  phase_ = Phase::kWaiting;
  timer_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, kBackoffMax);
  const uint64_t generation = generation_;
  timer_.async_wait([this, generation](std::error_code error) {
    if (!error && generation == generation_ && phase_ == Phase::kWaiting) Connect();
  });
}

// A TNC that hangs keeps the socket open and says nothing: a version query
// now and then must be answered.
void AgwLink::Probe() {
  const uint64_t generation = generation_;
  probe_timer_.expires_after(probe_due_ ? kAnswerWait : kProbeInterval);
  probe_timer_.async_wait([this, generation](std::error_code error) {
    if (error || generation != generation_ || phase_ != Phase::kServing) return;
    if (probe_due_) {
      Lost("no answer to the version query");
      return;
    }
    probe_due_ = true;
    Send({0, agw::kVersion, 0, "", "", {}});
    Probe();
  });
}

void AgwLink::Stop() {
  if (phase_ == Phase::kClosing || phase_ == Phase::kStopped) return;
  if (phase_ != Phase::kServing) {
    ++generation_;
    std::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    phase_ = Phase::kStopped;
    return;
  }
  phase_ = Phase::kClosing;
  probe_timer_.cancel();
  // The sessions end now, their outputs written; the TNC still holds their acknowledgements.
  for (auto& [key, peer] : peers_) {
    if (peer.connection) peer.connection->End(station_.stop_reason());
    peer.connection.reset();
  }
  drain_deadline_ = Clock::now() + kDrainWait;
  Drain();
}

// Dire Wolf throws away what a link has not sent when it is told 'd', so each
// link is disconnected only once 'Y' says its frames are out, or at the deadline.
void AgwLink::Drain() {
  if (phase_ != Phase::kClosing) return;
  const bool late = Clock::now() >= drain_deadline_;
  for (auto& [key, peer] : peers_) {
    if (peer.disconnecting) continue;
    if (late || (peer.waiting.empty() && peer.outstanding == 0 && !peer.asking)) {
      if (!peer.waiting.empty() || peer.outstanding > 0) {
        station_.log().Line("warning: " + name_ + ": " + key.second +
                            ": disconnecting with data the TNC has not sent");
      }
      peer.disconnecting = true;
      Send({key.first, agw::kDisconnect, 0, setting_.call, key.second, {}});
    } else {
      Flush(key, peer);
      AskOutstanding(key, peer);
    }
  }
  if (peers_.empty() || Clock::now() >= drain_deadline_ + kDisconnectWait) {
    Unregister();
    return;
  }
  const uint64_t generation = generation_;
  timer_.expires_after(kDrainPoll);
  timer_.async_wait([this, generation](std::error_code error) {
    if (!error && generation == generation_) Drain();
  });
}

void AgwLink::Unregister() {
  timer_.cancel();
  peers_.clear();
  for (const uint8_t port : registered_) Send({port, agw::kUnregister, 0, setting_.call, "", {}});
  registered_.clear();
  if (writing_.empty() && out_.empty()) Finish();
}

void AgwLink::Finish() {
  ++generation_;
  std::error_code ignored;
  timer_.cancel();
  probe_timer_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  phase_ = Phase::kStopped;
  if (ignored_frames_ > 0) {
    station_.log().Line(name_ + ": ignored " + Counted(ignored_frames_, "frame") +
                        " of kinds the station does not use");
  }
  station_.log().Line(name_ + ": closed");
  station_.LinkStopped();
}

}  // namespace quarn_app
