// SPDX-License-Identifier: GPL-3.0-or-later
// A software TNC reached over AGW (Dire Wolf's port 8000): the station
// registers its call on the TNC's radio ports, and every AX.25 connection a
// peer makes to it is one connection of the station, keyed by (radio port,
// peer). All of it runs on the station's loop: connecting, the version query
// that tells a TNC without a free client slot, registration, the frames, the
// acknowledgements going out, and the orderly end. When the TNC goes away its
// connections end with their pictures kept, and the link connects again.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/agw/agw_frame.h"
#include "apps/station/link.h"
#include "apps/station/station_options.h"

namespace quarn_app {

class Connection;
class Station;

class AgwLink : public Link {
 public:
  // InputError when the host does not resolve; the TNC itself is reached later.
  AgwLink(Station& station, const LinkSetting& setting);
  ~AgwLink() override;
  // Ends the connections, then lets the TNC send what they handed over before
  // it disconnects each, unregisters and closes; the station waits for that.
  void Stop() override;
  bool stopped() const override { return phase_ == Phase::kStopped; }

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<uint8_t, std::string>;  // radio port, peer
  enum class Phase {
    kWaiting,
    kConnecting,
    kVersion,
    kPorts,
    kRegistering,
    kServing,
    kClosing,
    kStopped
  };

  struct Peer {
    std::unique_ptr<Connection> connection;
    std::deque<std::vector<uint8_t>> waiting;  // acknowledgement bytes the window holds back
    uint32_t outstanding = 0;                  // frames the TNC holds, as last known
    bool asking = false;                       // a 'Y' is out
    bool disconnecting = false;                // 'd' sent
  };

  void Connect();
  void Connected();
  void Read();
  void OnBytes(std::span<const uint8_t> bytes);
  void OnFrame(const agw::Frame& frame);
  void OnPortList(const agw::Frame& frame);
  void OnRegistered(const agw::Frame& frame);
  void OnConnected(const agw::Frame& frame);
  void OnData(const agw::Frame& frame);
  void OnDisconnected(const agw::Frame& frame);
  void OnOutstanding(const agw::Frame& frame);
  void Begin(const Key& key);
  void EndPeer(const Key& key, const std::string& why);
  void SendBack(const Key& key, std::span<const uint8_t> text) noexcept;
  void Flush(const Key& key, Peer& peer);
  void AskOutstanding(const Key& key, Peer& peer);
  void Send(const agw::Frame& frame);
  void WriteNext();
  void Lost(const std::string& why);
  void Retry();
  void Probe();
  void Drain();
  void Unregister();
  void Finish();

  Station& station_;
  LinkSetting setting_;
  std::string name_;  // "agw HOST:PORT"
  asio::ip::tcp::endpoint endpoint_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;        // connecting again, answers due, the end's steps
  asio::steady_timer probe_timer_;  // the version query while serving
  Phase phase_ = Phase::kWaiting;
  agw::FrameDecoder decoder_;
  std::array<uint8_t, 4096> buffer_{};
  std::vector<uint8_t> out_;      // frames not yet handed to the socket
  std::vector<uint8_t> writing_;  // the frames the socket is writing now
  std::vector<uint8_t> ports_;    // asked to register on, in order
  std::vector<uint8_t> registered_;
  size_t answers_due_ = 0;  // 'X' answers still to come
  std::map<Key, Peer> peers_;
  std::map<Key, bool> unknown_reported_;  // data without a connection, said once per key
  std::chrono::milliseconds backoff_;
  Clock::time_point drain_deadline_{};
  uint64_t ignored_frames_ = 0;
  uint64_t generation_ = 0;  // a new one per TNC connection: older handlers do nothing
  bool reported_down_ = false;
  bool probe_due_ = false;
};

}  // namespace quarn_app
