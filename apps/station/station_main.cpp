// SPDX-License-Identifier: GPL-3.0-or-later
// quarn-station: `quarn station`, the one command that links the web server.
#include <unistd.h>

#include <iostream>

#include "apps/cli/tool_main.h"
#include "apps/station/station.h"

namespace {

int RunStationLine(const quarn_app::CommandLine& line, quarn_app::Reporter&) {
  return quarn_app::RunStation(line.station, STDIN_FILENO, STDOUT_FILENO, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  return quarn_app::ToolMain(argc, argv,
                             quarn_app::HelperMain{quarn_app::kStationHelper, RunStationLine});
}
