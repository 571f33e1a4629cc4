// quarn station: any number of links served at once from one event loop. Each
// connection on a link gets its own PC with QUARN resident and its own drive,
// one drive per peer call sign, so that two pictures can never share a spool
// file; each connection's acknowledgements go back on that connection only.
#pragma once

#include <ostream>

#include "apps/station/station_options.h"

namespace quarn_app {

// Serves the links until every link has ended for good (standard input at its
// end; listening and serial links run until a signal). Returns the exit code:
// 0, or 130/143 after SIGINT/SIGTERM once every connection has written its outputs.
// InputError before anything starts when an option is bad.
int RunStation(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err);

}  // namespace quarn_app
