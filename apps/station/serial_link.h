// SPDX-License-Identifier: GPL-3.0-or-later
// A serial line, raw 8N1: a hang-up ends the connection, and the line is
// opened again for the next; a line that cannot be opened is tried again.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "apps/station/link.h"
#include "apps/station/station_options.h"
#include "apps/station/stream_link.h"

namespace quarn_app {

class Station;

class SerialLink : public Link {
 public:
  SerialLink(Station& station, const LinkSetting& setting);
  void Stop() override;

 private:
  void Open();
  void Retry();

  Station& station_;
  LinkSetting setting_;
  std::shared_ptr<FdStreamLink> link_;
  asio::steady_timer retry_;
  std::string failure_;  // the cause last said, until the line opens again
  bool stopped_ = false;
};

}  // namespace quarn_app
