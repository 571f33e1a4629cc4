// SPDX-License-Identifier: GPL-3.0-or-later
// The send command's options: `quarn send IMAGE [OPTIONS]`, added to the
// tool's command-line parser. Parsing them needs no image library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/send/sender.h"

namespace CLI {
class App;
}

namespace quarn_app {

inline constexpr int kDefaultBaud = 1200;
inline constexpr int kDefaultSerialLinkBaud = 9600;
inline constexpr std::chrono::seconds kDefaultAckTimeout{120};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

// Where the transfer goes instead of a file.
struct SendDestination {
  enum class Kind { kNone, kTcp, kSerial, kAgw };
  Kind kind = Kind::kNone;
  std::string host;  // kTcp, kAgw: the TNC's AGW port
  uint16_t port = 0;
  std::vector<std::string> via;  // kAgw: digipeaters
  std::string device;            // kSerial
  int baud = kDefaultSerialLinkBaud;
  std::string text;  // as given, for messages
};

struct SendCommand {
  std::string image;  // a file, or "-": standard input
  SendOptions options;
  std::optional<std::filesystem::path> output;   // unset: standard output
  std::optional<std::filesystem::path> preview;  // the picture as the receiver will save it
  int baud = kDefaultBaud;
  SendDestination destination;
  std::string own;    // the own call sign; empty: not given
  std::string to;     // the receiving station; empty: any
  int from_row = 0;   // rows the receiver already holds
  bool pace = false;  // write no faster than `baud`
  bool quiet = false;
  std::chrono::milliseconds ack_timeout = kDefaultAckTimeout;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // The words after the program's name, for the command that continues.
  std::vector<std::string> words;
};

// "HOST:PORT" or "[IPv6]:PORT"; InputError naming `option`.
void ParseHostPort(const std::string& value, const char* option, std::string& host, uint16_t& port);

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
  // The options' targets as they were declared.
  void Reset();

  struct Values;

 private:
  std::unique_ptr<Values> values_;
  std::unique_ptr<const Values> declared_;
};

}  // namespace quarn_app
