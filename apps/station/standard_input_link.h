// SPDX-License-Identifier: GPL-3.0-or-later
// Standard input, with acknowledgements on standard output. A pipe or a
// terminal is waited on; a regular file, which cannot be, is read a chunk per
// turn of the loop. Its end is the station's end once every such link has ended.
#pragma once

#include <memory>
#include <span>

#include "apps/station/link.h"
#include "apps/station/station_options.h"
#include "apps/station/stream_link.h"

namespace quarn_app {

class Station;

class StandardInputLink : public Link {
 public:
  StandardInputLink(Station& station, const LinkSetting& setting, int stdin_fd, int stdout_fd);
  ~StandardInputLink() override;
  void Stop() override;

 private:
  void WriteBack(std::span<const uint8_t> text);
  void ReadFile();
  void Finished();

  Station& station_;
  int fd_ = -1;
  int stdout_fd_;
  std::shared_ptr<FdStreamLink> link_;      // a pipe or a terminal
  std::unique_ptr<StreamHandler> handler_;  // a regular file
  bool ended_ = false;
};

}  // namespace quarn_app
