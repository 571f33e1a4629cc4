// SPDX-License-Identifier: GPL-3.0-or-later
// The send command: an image file in, a transfer out.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/send/send_options.h"

namespace quarn_app {

// How a send on a link learns that it is to stop (SIGINT, SIGTERM).
struct SendControl {
  int stop_fd = -1;                  // readable once it is to stop
  std::function<int()> stop_signal;  // the signal, or 0
  int err_fd = -1;                   // standard error, when it may be a terminal
};

// Returns the exit code; InputError and Failure are left to the caller.
// Refuses (InputError) to write the transfer to standard output when that is a terminal.
// On a link: 0 once acknowledged, 1 when the link was not made, ended or
// brought no acknowledgement, 128 + the signal when stopped.
int RunSend(const SendCommand& command, int stdin_fd, int stdout_fd, std::ostream& err,
            const SendControl& control = {});

// The command that sends the rest of the picture: `words` (after the
// program's name) without their --from-row, and --from-row `row`, quoted
// for a POSIX shell.
std::string ContinueCommand(const std::vector<std::string>& words, int row);

// Seconds that `bytes` take on an asynchronous link at `baud`, ten bits a byte (8N1).
double TransferSeconds(size_t bytes, int baud);

}  // namespace quarn_app
