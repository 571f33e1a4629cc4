// The send command: an image file in, a transfer out.
#pragma once

#include <cstddef>
#include <ostream>

#include "apps/send/send_options.h"

namespace quarn_app {

// Returns the exit code; InputError and Failure are left to the caller.
// Refuses (InputError) to write the transfer to standard output when that is a terminal.
int RunSend(const SendCommand& command, int stdin_fd, int stdout_fd, std::ostream& err);

// Seconds that `bytes` take on an asynchronous link at `baud`, ten bits a byte (8N1).
double TransferSeconds(size_t bytes, int baud);

}  // namespace quarn_app
