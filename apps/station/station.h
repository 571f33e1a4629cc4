// SPDX-License-Identifier: GPL-3.0-or-later
// quarn station: any number of links served at once. Each connection on a
// link gets its own PC with QUARN resident and its own drive, one drive per
// peer call sign, so that two pictures can never share a spool file; each
// connection's acknowledgements go back on that connection only.
// The main loop holds the links (listeners, serial lines, standard input, AGW
// and its connections) and the signals; the TCP connections are served by
// --threads threads sharing one serving loop, each connection on a strand of
// its own, so that its PC is touched by one thread at a time and any thread
// that is free takes the next connection with work. The page's threads post
// to a connection's strand and wait.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

  // The main loop.
  asio::io_context& io() { return io_; }
  // A strand of the serving loop for a new TCP connection; without serving
  // threads (none could start), a strand of the main loop.
  asio::any_io_executor ServingStrand() {
    return serving_threads_.empty() ? asio::make_strand(io_) : asio::make_strand(serving_);
  }
  StationLog& log() { return log_; }
  DriveRegistry& drives() { return drives_; }
  const StationOptions& options() const { return options_; }
  StationPage* page() { return page_.get(); }
  PictureStore* pictures() { return pictures_.get(); }
  HookRunner* hooks() { return hooks_.get(); }
  int NextConnectionId() { return ++last_connection_id_; }
  // A stream's place under --max-connections: false when every place is taken.
  bool TakeStreamPlace();
  // From any thread; memory the connection held is given back soon after.
  void ReleaseStreamPlace();
  int max_connections() const { return max_connections_; }
  // A connection, and the executor of the loop that serves it.
  void Register(Connection* connection, asio::any_io_executor executor);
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

  std::string PeerName(const std::string& peer) const;

 private:
  struct Registered {
    Connection* connection;
    asio::any_io_executor executor;
  };

  void StartPage();
  void StartLink(const LinkSetting& setting);
  void StartServingLoops();
  // Lets the serving loop finish its work, then joins its threads.
  void StopServingLoops();
  // On the page's thread: the screen rendered on the connection's own loop.
  std::optional<RgbImage> RenderScreen(int connection_id);
  // On the connection's loop.
  std::optional<RgbImage> Screen(int connection_id);
  void TrimSoon();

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
  std::mutex connections_mutex_;
  std::map<int, Registered> connections_;  // before the links: their connections leave it
  asio::steady_timer trim_timer_;
  bool trim_pending_ = false;  // on the main loop
  // Before the links: a TCP link still holding connections when the station
  // ends has sockets on its strands. Its pending work, destroyed with it,
  // still refers to the rest.
  asio::io_context serving_;
  std::vector<std::unique_ptr<Link>> links_;
  std::atomic<int> last_connection_id_ = 0;
  int max_connections_ = 0;
  std::atomic<int> streams_ = 0;
  int open_links_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> interrupted_ = false;
  std::string stop_reason_ = "the station stopped";
  std::vector<std::string> warnings_;  // what keeps the station from keeping pictures
  int exit_code_ = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> serving_work_;
  std::vector<std::thread> serving_threads_;
};

}  // namespace quarn_app
