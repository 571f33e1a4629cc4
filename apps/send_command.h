// The send command: an image file in, a transfer out, and on the command line
// the options that shape, tone, dither and mark it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "apps/sender.h"

namespace CLI {
class App;
}

namespace quarn_app {

inline constexpr int kDefaultBaud = 1200;

struct SendCommand {
  std::string image;  // a file, or "-": standard input
  SendOptions options;
  std::optional<std::filesystem::path> output;   // unset: standard output
  std::optional<std::filesystem::path> preview;  // the picture as the receiver will save it
  int baud = kDefaultBaud;
};

// Returns the exit code; InputError and Failure are left to the caller.
// Refuses (InputError) to write the transfer to standard output when that is a terminal.
int RunSend(const SendCommand& command, int stdin_fd, int stdout_fd, std::ostream& err);

// Seconds that `bytes` take on an asynchronous link at `baud`, ten bits a byte (8N1).
double TransferSeconds(size_t bytes, int baud);

// The "send" subcommand of `app` and its options. Keep it alive through the parse.
class SendCommandLine {
 public:
  explicit SendCommandLine(CLI::App& app);
  ~SendCommandLine();
  SendCommandLine(const SendCommandLine&) = delete;
  SendCommandLine& operator=(const SendCommandLine&) = delete;

  CLI::App* app() const;
  bool parsed() const;
  // The command as given; InputError for options that do not go together.
  SendCommand Command() const;

  struct Values;

 private:
  std::unique_ptr<Values> values_;
};

}  // namespace quarn_app
