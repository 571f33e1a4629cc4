// What `quarn station` serves: its links, as the command line or the
// configuration gives them, and the settings every connection shares.
#pragma once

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
  enum class Kind { kTcp, kSerial, kStandardInput };
  Kind kind = Kind::kStandardInput;
  std::string host;    // kTcp
  uint16_t port = 0;   // kTcp; 0 picks a free one
  std::string device;  // kSerial
  int baud = 9600;     // kSerial
  bool tnc = false;    // the peer comes from the TNC's connection messages
  std::string text;    // as given, for messages
};

inline constexpr char kDefaultListenHost[] = "127.0.0.1";
inline constexpr int kDefaultSerialBaud = 9600;
// The speeds a serial link may be given.
inline constexpr int kSerialBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// "HOST:PORT[,tnc]" or "PORT[,tnc]" for --listen and --http (the host defaults
// to 127.0.0.1), "DEVICE[:BAUD][,tnc]" for --serial, "-" or "-,tnc" for
// standard input. `tnc_default` is --tnc. InputError naming `option` on bad input.
LinkSetting ParseListenLink(const std::string& value, bool tnc_default, const char* option);
LinkSetting ParseSerialLink(const std::string& value, bool tnc_default);
LinkSetting ParseStandardInputLink(const std::string& value, bool tnc_default);
// A link of the configuration's [station] links: "tcp:HOST:PORT[,tnc]",
// "serial:DEVICE[:BAUD][,tnc]" or "-[,tnc]".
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
};

}  // namespace quarn_app
