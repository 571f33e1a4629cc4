// SPDX-License-Identifier: GPL-3.0-or-later
// What `quarn station` serves: its links, as the command line or the
// configuration gives them, and the settings every connection shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qj/qj_host.h"

namespace quarn_app {

struct LinkSetting {
  enum class Kind { kTcp, kSerial, kStandardInput, kAgw };
  Kind kind = Kind::kStandardInput;
  std::string host;                  // kTcp, kAgw (the TNC's)
  uint16_t port = 0;                 // kTcp (0 picks a free one), kAgw
  std::string device;                // kSerial
  int baud = 9600;                   // kSerial
  bool tnc = false;                  // the peer comes from the TNC's connection messages
  std::string text;                  // as given, for messages
  std::string call;                  // kAgw: the call registered; empty until resolved from own
  std::vector<uint8_t> radio_ports;  // kAgw: the TNC's port indexes (0 is Port1); empty: all
  int paclen = 128;                  // kAgw: the most data bytes in one 'D' frame
};

inline constexpr char kDefaultListenHost[] = "127.0.0.1";
inline constexpr int kDefaultSerialBaud = 9600;
// The speeds a serial link may be given.
inline constexpr int kSerialBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
inline constexpr uint16_t kDefaultAgwPort = 8000;
inline constexpr int kDefaultAgwPaclen = 128;
inline constexpr int kAgwPaclenMax = 256;  // AX.25's N1: larger needs segmentation

// "HOST:PORT[,tnc]" or "PORT[,tnc]" for --listen and --http (the host defaults
// to 127.0.0.1), "DEVICE[:BAUD][,tnc]" for --serial, "-" or "-,tnc" for
// standard input. `tnc_default` is --tnc. InputError naming `option` on bad input.
LinkSetting ParseListenLink(const std::string& value, bool tnc_default, const char* option);
LinkSetting ParseSerialLink(const std::string& value, bool tnc_default);
LinkSetting ParseStandardInputLink(const std::string& value, bool tnc_default);
// "[HOST][:PORT][,call=CALL][,ports=N[,M...]][,paclen=N]" for --agw: a software
// TNC's AGW port (127.0.0.1:8000 by default).
LinkSetting ParseAgwLink(const std::string& value, const char* option);
// An AGW link's call: the one given, else `own`; InputError naming `option`
// unless it is an AX.25 address.
void ResolveAgwCall(LinkSetting& setting, const std::string& own, const char* option);
// A link of the configuration's [station] links: "tcp:HOST:PORT[,tnc]",
// "serial:DEVICE[:BAUD][,tnc]", "agw:HOST:PORT[,...]" or "-[,tnc]".
LinkSetting ParseConfiguredLink(const std::string& value, bool tnc_default);

struct StationOptions {
  std::vector<LinkSetting> links;
  std::optional<LinkSetting> http;  // kTcp: where the page is served
  qj::StationFields stations;       // own, the default peer and its name
  bool peer_name_given = false;     // else a peer's name is looked up, or equals its call sign
  std::map<std::string, std::string> names;  // call sign to name
  std::filesystem::path state_directory;     // the drives lie under it
  std::optional<std::filesystem::path> pictures;
  int scan_lines = 480;
  // Programs run after each saved picture, each a program and its arguments.
  std::vector<std::vector<std::string>> hooks;
  std::chrono::milliseconds hook_timeout{60'000};
  int max_hooks = 4;    // running at once; the others wait
  int max_rows = 4000;  // a picture's later row lines are dropped
  // The time given to every picture (SOURCE_DATE_EPOCH); unset: the clock's.
  std::optional<std::chrono::sys_seconds> picture_time;
  // Streams served at once over every link; 0: sized from the descriptor limit.
  int max_connections = 0;
  // Loops serving the TCP connections, a thread each; 0: one per processor it may use.
  int threads = 0;
};

inline constexpr int kThreadsMax = 1024;

// Descriptors one connection may hold at once: its socket, its drive's lock,
// its spool file, and a picture being saved.
inline constexpr int kDescriptorsPerConnection = 4;
// Kept back for the page, hooks, logs and the loop itself.
inline constexpr int kDescriptorsReserved = 128;
inline constexpr int kMaxConnectionsMax = 1'000'000;
// The default --max-connections for a soft limit of `descriptors`.
int DefaultMaxConnections(long descriptors);

}  // namespace quarn_app
