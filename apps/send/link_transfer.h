// SPDX-License-Identifier: GPL-3.0-or-later
// A transfer put on a link: written as the link's flow control allows, what
// reached the far end followed, then its acknowledgement awaited. A stop
// request ends the writing at the next line end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "apps/send/send_link.h"
#include "apps/send/send_progress.h"
#include "apps/send/sender.h"

namespace quarn_app {

struct LinkTransferOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // How long to wait for the acknowledgement once "eop" is written, counted
  // again from each further byte the link confirms.
  std::chrono::milliseconds ack_timeout{120000};
  // How long to let the link confirm what it has before it is closed.
  std::chrono::milliseconds settle_timeout{10000};
  std::string sender;  // the calls the acknowledgement must carry; empty: any
  std::string receiver;
  int stop_fd = -1;               // readable once a stop is asked for
  std::function<bool()> stopped;  // whether it has been
  double bytes_per_second = 0;    // at most this fast; 0: as fast as the link takes
};

struct LinkTransferResult {
  enum class Outcome {
    kAcknowledged,
    kNotConnected,
    kStopped,
    kLinkEnded,
    kNoAcknowledgement,
  };
  Outcome outcome = Outcome::kNotConnected;
  std::string acknowledgement;  // the line, when it came
  std::string how;              // how the link ended, when it did
  uint64_t bytes_arrived = 0;
  // Absolute, the rows kept from before included; a row that arrived in part
  // counts, as the receiver makes a row of it when its input ends.
  int rows_arrived = 0;
  bool row_cut_short = false;
  bool end_arrived = false;
};

LinkTransferResult RunLinkTransfer(SendLink& link, const TransferText& transfer,
                                   const LinkTransferOptions& options, SendProgress& progress);

}  // namespace quarn_app
