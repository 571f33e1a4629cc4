// SPDX-License-Identifier: GPL-3.0-or-later
// The send command's options: `quarn send IMAGE [OPTIONS]`, added to the
// tool's command-line parser. Parsing them needs no image library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apps/send/sender.h"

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

// The send command's options, declared on `command`. Keep it alive through the parse.
class SendCommandLine {
 public:
  explicit SendCommandLine(CLI::App& command);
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
