// SPDX-License-Identifier: GPL-3.0-or-later
// quarn station: any number of links served at once from one event loop. Each
// connection on a link gets its own PC with QUARN resident and its own drive,
// one drive per peer call sign, so that two pictures can never share a spool
// file; each connection's acknowledgements go back on that connection only.
// The loop owns every PC; the page's threads post to it and wait.
#pragma once

#include <asio.hpp>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/base/hooks.h"
#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"
#include "apps/station/drive_registry.h"
#include "apps/station/link.h"
#include "apps/station/station_log.h"
#include "apps/station/station_options.h"
#include "apps/station/station_page.h"

namespace quarn_app {

class Connection;

// Serves the links until every link has ended for good (standard input at its
// end; listening and serial links run until a signal). Returns the exit code:
// 0, or 130/143 after SIGINT/SIGTERM once every connection has written its outputs.
// InputError before anything starts when an option is bad.
int RunStation(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err);

// What the links and their connections share: the loop, the drives, the
// page, the picture store and the settings.
class Station {
 public:
  Station(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err);
  ~Station();

  // Says at once, in the log and on the page, which of the drives' and the
  // pictures' directories cannot be written.
  void CheckDirectories();
  int Run();

  asio::io_context& io() { return io_; }
  StationLog& log() { return log_; }
  DriveRegistry& drives() { return drives_; }
  const StationOptions& options() const { return options_; }
  StationPage* page() { return page_.get(); }
  PictureStore* pictures() { return pictures_.get(); }
  HookRunner* hooks() { return hooks_.get(); }
  int NextConnectionId() { return ++last_connection_id_; }
  // A stream's place under --max-connections: false when every place is taken.
  bool TakeStreamPlace();
  void ReleaseStreamPlace() { --streams_; }
  int max_connections() const { return max_connections_; }
  void Register(Connection* connection);
  void Unregister(Connection* connection);
  bool stopping() const { return stopping_; }
  // Links whose end ends the station (standard input).
  void LinkOpened() { ++open_links_; }
  void LinkEnded() {
    if (--open_links_ == 0) Stop(0);
  }
  // Ends every link: after a signal, `why` names it and the station is interrupted.
  void Stop(int exit_code, std::string why = "the station stopped", bool interrupted = false);
  // Why the links end when the station stops.
  const std::string& stop_reason() const { return stop_reason_; }
  bool interrupted() const { return interrupted_; }
  // A link that wound down after Stop() has now stopped.
  void LinkStopped();

  std::optional<RgbImage> Screen(int connection_id);
  std::string PeerName(const std::string& peer) const;

 private:
  void StartPage();
  void StartLink(const LinkSetting& setting);

  StationOptions options_;
  int stdin_fd_;
  int stdout_fd_;
  asio::io_context io_;
  StationLog log_;
  std::unique_ptr<HookRunner> hooks_;  // after the log: it reports there until it ends
  DriveRegistry drives_;
  asio::signal_set signals_;
  std::unique_ptr<StationPage> page_;
  std::unique_ptr<PictureStore> pictures_;
  std::map<int, Connection*> connections_;  // before the links: their connections leave it
  std::vector<std::unique_ptr<Link>> links_;
  int last_connection_id_ = 0;
  int max_connections_ = 0;
  int streams_ = 0;
  int open_links_ = 0;
  bool stopping_ = false;
  bool interrupted_ = false;
  std::string stop_reason_ = "the station stopped";
  std::vector<std::string> warnings_;  // what keeps the station from keeping pictures
  int exit_code_ = 0;
};

}  // namespace quarn_app
