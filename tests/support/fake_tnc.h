// SPDX-License-Identifier: GPL-3.0-or-later
// A software TNC on a loopback port that speaks AGW as Dire Wolf 1.6 was seen
// to, with a perfect radio channel between its own clients: a client that
// registers a call takes the connections other clients make to it, so one
// fake serves the receiving station and its scripted peers (or a sender) alike.
//
// As Dire Wolf: 'R' is answered 2005.127, 'G' with the port list, 'X' with 0 on
// a port that is not in the list; a connection to a call nobody registered
// ends in RETRYOUT; 'Y' asked as (own, peer) counts the link's data not yet
// delivered, asked the other way round it is 0; 'd' discards that data; a
// client that goes away ends its links without a word, so its peers hear
// nothing until their retries run out. On top: data can be held back (so that
// 'Y' stays above 0), a TNC can restart under its clients, and clients can be
// accepted and never answered (a TNC without a free client slot).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/agw/agw_frame.h"

namespace testing_support {

struct FakeTncOptions {
  std::string port_list = "1;Port1 fake radio;";  // the 'G' answer, before its NUL
  std::vector<uint8_t> ports = {0};               // the ports 'X' registers on
  // How long a link to nobody, or to a TNC that went away, takes to give up.
  std::chrono::milliseconds retryout{300};
  // The longest data it takes from a client (Dire Wolf 1.6: 2,122 bytes); a
  // longer frame closes that client's connection.
  uint32_t data_len_max = 2122;
};

class FakeTnc {
 public:
  explicit FakeTnc(FakeTncOptions options = {});
  ~FakeTnc();
  FakeTnc(const FakeTnc&) = delete;
  FakeTnc& operator=(const FakeTnc&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"

  // Held data stays in its link's queue, counted by 'Y', until released: the
  // data every client sends, or only what the client of call `from` sends.
  void Hold(bool hold, const std::string& from = "");
  // Clients accepted from now on are never answered.
  void SetSilent(bool silent);
  // Connections are closed as soon as they are accepted (the TNC is down).
  void SetDown(bool down);
  // The TNC that serves `call` restarts: the connections of the clients that
  // registered it close; their links end without a word to the other side.
  void Restart(const std::string& call);
  // Raw bytes to the client that registered `call` on `port` last.
  void Inject(uint8_t port, const std::string& call, std::vector<uint8_t> bytes);

  // What the clients sent, one line a frame, in order: "X 0 PA3ABC",
  // "D 0 PA3ABC PE1XYZ 46", "Y 0 PA3ABC PE1XYZ", "d 0 PA3ABC PE1XYZ", "x 0 PA3ABC";
  // and "closed CALL" when a client that registered CALL goes away.
  std::vector<std::string> Log() const;
  size_t LogIndex(const std::string& entry) const;  // the first such line; npos if none
  // Bytes that 'd' threw away before they were delivered.
  size_t discarded() const;
  size_t clients() const;
  bool registered(uint8_t port, const std::string& call) const;
  // Waits until the condition holds (checked after every step of the TNC).
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForLog(const std::string& entry,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Client;
  struct Endpoint {
    int client = -1;  // -1: gone without a word
    std::string call;
    std::deque<std::vector<uint8_t>> queue;  // its data not yet delivered
  };
  struct Link {
    uint8_t port = 0;
    Endpoint caller, callee;
  };
  struct Timer {
    std::chrono::steady_clock::time_point at;
    int client;
    bool orphaned;  // the other side of a live link went away (else: a call to nobody)
    quarn_app::agw::Frame frame;  // sent to the client when the time comes, if it is still there
  };

  void Run();
  void Accept();
  void ReadClient(Client& client);
  void CloseClient(int id);
  void OnFrame(Client& client, const quarn_app::agw::Frame& frame);
  void OnConnect(Client& client, const quarn_app::agw::Frame& frame);
  void OnDisconnect(Client& client, const quarn_app::agw::Frame& frame);
  void Deliver();
  void FireTimers();
  void SendTo(int client, const quarn_app::agw::Frame& frame);
  void OrphanLinksOf(int client);
  Link* FindLink(uint8_t port, int client, const std::string& own, const std::string& peer,
                 Endpoint** mine, Endpoint** other);
  int RegisteredClient(uint8_t port, const std::string& call) const;
  void Wake();

  FakeTncOptions options_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::vector<std::pair<std::pair<uint8_t, std::string>, int>> registrations_;  // newest last
  std::vector<Link> links_;
  std::vector<Timer> timers_;
  std::vector<std::string> log_;
  size_t discarded_ = 0;
  int next_client_ = 1;
  bool hold_ = false;
  std::vector<std::string> held_from_;
  bool silent_ = false;
  bool down_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testing_support
