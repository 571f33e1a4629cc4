// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes of one stream (a TCP connection, a serial line, standard input),
// cut into connections: the whole stream is one, or the TNC's connection
// periods are, each with the peer the TNC names.
#pragma once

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
  StreamHandler(Station& station, std::string link, const LinkSetting& setting,
                WriteBack write_back);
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
  WriteBack write_back_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<TncStream> tnc_stream_;  // unset: the whole stream is one connection
  bool ended_ = false;
  std::string stream_end_;  // why the stream ended, once it has
};

}  // namespace quarn_app
