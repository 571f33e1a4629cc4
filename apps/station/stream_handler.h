// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes of one stream (a TCP connection, a serial line, standard input),
// cut into connections: the whole stream is one, or the TNC's connection
// periods are, each with the peer the TNC names.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "apps/receive/tnc_stream.h"
#include "apps/station/connection.h"
#include "apps/station/station_options.h"

namespace quarn_app {

class Station;

class StreamHandler {
 public:
  // Ends the stream, said why; called inside Feed, so it must only schedule the end.
  using Refuse = std::function<void(const std::string& why)>;

  // A connection that cannot be served (its peer has no drive free) is
  // refused: the stream is ended by `refuse` if given, else what follows is
  // dropped until the stream or the TNC's connection ends.
  // Its connections are served on `executor`'s loop, where it is fed.
  StreamHandler(Station& station, std::string link, const LinkSetting& setting,
                asio::any_io_executor executor, WriteBack write_back, Refuse refuse = nullptr);
  ~StreamHandler() { End("link closed"); }
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  void Feed(std::span<const uint8_t> chunk);
  void End(const std::string& why);

 private:
  void Connected(const std::string& call);
  void Begin(const std::string& peer);
  void EndConnection(const std::string& why);

  Station& station_;
  std::string link_;
  asio::any_io_executor executor_;
  WriteBack write_back_;
  Refuse refuse_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<TncStream> tnc_stream_;  // unset: the whole stream is one connection
  bool ended_ = false;
  bool refused_ = false;    // until the TNC's next connection, or for good without a TNC
  std::string stream_end_;  // why the stream ended, once it has
};

}  // namespace quarn_app
