// SPDX-License-Identifier: GPL-3.0-or-later
// One kind of link the station serves (a TCP listener, a serial line,
// standard input, a software TNC over AGW): it starts in its constructor, or throws saying why it
// cannot, and hands each stream it gets to a StreamLink of its own.
#pragma once

namespace quarn_app {

class Link {
 public:
  virtual ~Link() = default;
  // Ends its streams' connections, which write their outputs, and takes no more.
  virtual void Stop() = 0;
  // False while it still winds down after Stop() (an AGW link waits for its
  // TNC): the loop runs on until every link has stopped, told by LinkStopped().
  virtual bool stopped() const { return true; }
};

}  // namespace quarn_app
