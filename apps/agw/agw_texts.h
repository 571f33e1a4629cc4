// SPDX-License-Identifier: GPL-3.0-or-later
// What a software TNC says about its links, and the port list it answers 'G'
// with: texts in the data of its frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_app::agw {

// The data of a 'C' or 'd' from the TNC, e.g. "*** CONNECTED To Station PA3ABC" CR NUL.
struct LinkText {
  enum class Kind {
    kUnknown,
    kConnectedTo,       // the peer called us
    kConnectedWith,     // we called the peer
    kDisconnected,      // ended by either side
    kRetriesExhausted,  // the TNC gave up on the link
  };
  Kind kind = Kind::kUnknown;
  std::string peer;  // as the text names it, unchecked; empty when it names none
};

LinkText ParseLinkText(std::span<const uint8_t> data);

struct RadioPort {
  uint8_t index = 0;  // the frames' port number: "Port1" is 0
  std::string description;
};

// The ports of a 'G' answer, "N;Port1 desc;Port2 INVALID CHANNEL;...;", gaps
// left out. N is not the number of entries and is not used. Nothing when the
// text is not a port list.
std::optional<std::vector<RadioPort>> ParsePortList(std::span<const uint8_t> data);

}  // namespace quarn_app::agw
