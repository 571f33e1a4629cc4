// SPDX-License-Identifier: GPL-3.0-or-later
// cpp-httplib's server, bounded against clients that would hold its threads:
// a request must arrive whole within a deadline however slowly it trickles in,
// and one address holds only a few connections at a time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>

#include "apps/station/station_page.h"

namespace quarn_app {

class PageServer : public httplib::Server {
 public:
  explicit PageServer(const PageLimits& limits);

  // After binding: cpp-httplib listens with a backlog of 5, which a burst of
  // connections overflows, delaying a browser's by the kernel's retries.
  void WidenBacklog();
  // Ends every connection now, so that stop() waits for none of them.
  void CloseConnections();
  // From a handler: its connection ends after this response.
  static void CloseAfterResponse();

 private:
  struct Connection {
    int socket;
    std::string address;
    bool waiting = true;  // for its request, not yet being answered
    bool evicted = false;
  };

  bool process_and_close_socket(int socket) override;
  // When every thread is taken, a newly accepted connection ends the oldest
  // that is still waiting for its request, so that it gets a thread soon.
  void MakeRoom();
  // Nullptr when the address is at its limit with every connection busy.
  Connection* Admit(int socket, const std::string& address);
  void SetWaiting(Connection& connection, bool waiting);
  void Release(Connection& connection);

  const PageLimits limits_;
  std::mutex mutex_;
  std::list<Connection> connections_;  // oldest first
  size_t accepted_ = 0;                // and not yet on a thread
  bool closing_ = false;
};

}  // namespace quarn_app
