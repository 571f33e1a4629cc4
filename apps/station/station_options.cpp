// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station_options.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "apps/agw/ax25_address.h"
#include "apps/base/errors.h"

namespace quarn_app {

namespace {

std::pair<std::string, bool> SplitTncSuffix(const std::string& value, bool tnc_default) {
  constexpr std::string_view kSuffix = ",tnc";
  // The length is compared first because the subtraction is unsigned: for a shorter value it would
  // wrap and substr would throw.
  if (value.size() >= kSuffix.size() &&
      std::string_view(value).substr(value.size() - kSuffix.size()) == kSuffix) {
    return {value.substr(0, value.size() - kSuffix.size()), true};
  }
  return {value, tnc_default};
}

// Digits only, so signs and spaces fail, while leading zeros pass. The digit limit also keeps the
// std::stoi that callers run afterwards from overflowing, so this test must come first in their
// conditions.
bool IsNumber(const std::string& text, size_t digits_max) {
  return !text.empty() && text.size() <= digits_max &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// "HOST:PORT", "HOST", ":PORT", "[V6]:PORT" or nothing, for an AGW link.
void ParseAgwAddress(const std::string& text, LinkSetting& setting, const std::string& where) {
  // Both defaults are set first, and each part found in the text then replaces its own. ":8001"
  // therefore keeps the default host, and "tnc.local" keeps the default port.
  setting.host = kDefaultListenHost;
  setting.port = kDefaultAgwPort;
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      throw InputError(where + " is not [HOST]:PORT");
    }
    // The host's own colons are why the port is looked for after the bracket. In "[::1]:8000" the
    // bracket closes at index 4, so the host is "::1" and the port starts at index 6.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!host.empty()) setting.host = host;
  if (text.find(':') != std::string::npos) {
    // Port 0 is refused, unlike for a listening link, because this is a port to connect to and
    // there is no free one to pick.
    if (!IsNumber(port, 5) || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      throw InputError(where + ": the port must be 1 to 65535");
    }
    setting.port = static_cast<uint16_t>(std::stoi(port));
  }
}

}  // namespace

LinkSetting ParseAgwLink(const std::string& value, const char* option) {
  LinkSetting setting;
  setting.kind = LinkSetting::Kind::kAgw;
  setting.text = value;
  const std::string where = std::string(option) + ": " + value;
  std::vector<std::string> items;
  // Runs at least once, so even an empty value yields one empty item and items.front() is valid. A
  // trailing comma yields an empty last item, which the option loop rejects.
  for (size_t at = 0;;) {
    const size_t comma = value.find(',', at);
    items.push_back(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ParseAgwAddress(items.front(), setting, where);
  bool in_ports = false;  // bare numbers after ports= are more ports
  for (size_t i = 1; i < items.size(); ++i) {
    std::string item = items[i];
    // The prefix is cut off so that the first port goes through the same check as the bare numbers
    // after it. A second ports= adds to the list; a second call= or paclen= replaces the earlier
    // one.
    if (item.starts_with("ports=")) {
      item = item.substr(6);
      in_ports = true;
    } else if (!IsNumber(item, 3)) {
      // Anything but a short number closes the port list, so in "ports=1,call=N0CALL,2" the 2 is
      // an unknown item and not a port.
      in_ports = false;
    }
    if (in_ports) {
      // The bound of 255 makes the cast to uint8_t lossless. A bare "ports=" fails here too, since
      // an empty text is no number.
      if (!IsNumber(item, 3) || std::stoi(item) > 255) {
        throw InputError(where + ": ports= takes port numbers 0 to 255 (0 is the TNC's Port1)");
      }
      setting.radio_ports.push_back(static_cast<uint8_t>(std::stoi(item)));
    } else if (item.starts_with("call=")) {
      setting.call = item.substr(5);
      // An empty call means "use the own station" to ResolveAgwCall(), so an explicit empty one
      // has to be stopped here.
      if (setting.call.empty()) throw InputError(where + ": call= is empty");
    } else if (item.starts_with("paclen=")) {
      const std::string paclen = item.substr(7);
      if (!IsNumber(paclen, 3) || std::stoi(paclen) < 1 || std::stoi(paclen) > kAgwPaclenMax) {
        throw InputError(where + ": paclen= must be 1 to " + std::to_string(kAgwPaclenMax));
      }
      setting.paclen = std::stoi(paclen);
    } else {
      throw InputError(where + ": \"" + item +
                       "\" is none of call=CALL, ports=N[,M...] and paclen=N");
    }
  }
  return setting;
}

// Needs the final own call, so it runs after the settings are resolved. The address is checked in
// both cases, because an own call the station accepts need not fit AX.25; the message then says
// where the call came from.
void ResolveAgwCall(LinkSetting& setting, const std::string& own, const char* option) {
  const bool given = !setting.call.empty();
  const std::string call = given ? setting.call : own;
  if (!agw::IsAx25Address(call)) {
    throw InputError(std::string(option) + ": " + setting.text + ": \"" + call + "\"" +
                     (given ? "" : " (the own station, from --own)") +
                     " is no AX.25 address (1 to 6 letters and digits, then -0 to -15 or "
                     "nothing)" +
                     (given ? "" : "; give call=CALL or an --own that is one"));
  }
  setting.call = call;
}

// Text without a colon is a port, not a host as in an AGW link: "8001" listens on the default
// host. Otherwise the last colon outside brackets divides the two.
LinkSetting ParseListenLink(const std::string& value, bool tnc_default, const char* option) {
  const auto [text, tnc] = SplitTncSuffix(value, tnc_default);
  LinkSetting setting;
  setting.kind = LinkSetting::Kind::kTcp;
  setting.tnc = tnc;
  setting.text = value;
  std::string host = kDefaultListenHost;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw InputError(std::string(option) + ": " + value + " is not [HOST]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // ":8001" ends here. Listening on every address has to be written out and is not the result of a
  // forgotten host.
  if (host.empty()) {
    throw InputError(std::string(option) + ": " + value +
                     ": no host (write 0.0.0.0 or [::] to listen on every address)");
  }
  // At most five digits reach std::stoi, so it cannot overflow. Zero passes and asks for a free
  // port.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw InputError(std::string(option) + ": " + value + ": the port must be 0 to 65535");
  }
  setting.host = host;
  setting.port = static_cast<uint16_t>(std::stoi(port));
  return setting;
}

// "/dev/ttyUSB0:1200,tnc" gives the device /dev/ttyUSB0 at 1200 baud in TNC mode. Whatever follows
// the last colon is read as the speed, so a device path that contains a colon needs its speed
// written out.
LinkSetting ParseSerialLink(const std::string& value, bool tnc_default) {
  const auto [text, tnc] = SplitTncSuffix(value, tnc_default);
  LinkSetting setting;
  setting.kind = LinkSetting::Kind::kSerial;
  setting.tnc = tnc;
  setting.text = value;
  setting.device = text;
  setting.baud = kDefaultSerialBaud;
  if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    const std::string baud = text.substr(colon + 1);
    setting.device = text.substr(0, colon);
    // Six digits are enough for 115200 and stay within int. Text that is no number becomes rate 0,
    // which is not in the table, so it gets the same error as an unlisted speed.
    const bool digits = !baud.empty() && baud.size() <= 6 &&
                        baud.find_first_not_of("0123456789") == std::string::npos;
    const int rate = digits ? std::stoi(baud) : 0;
    const bool known = std::any_of(std::begin(kSerialBauds), std::end(kSerialBauds),
                                   [rate](int known_rate) { return known_rate == rate; });
    if (!known) {
      throw InputError("--serial: " + value +
                       ": the speed must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
                       "115200");
    }
    setting.baud = rate;
  }
  // Checked after the speed is cut off, so that ":9600" is caught as well as an empty value.
  if (setting.device.empty()) throw InputError("--serial: " + value + ": no device");
  return setting;
}

LinkSetting ParseStandardInputLink(const std::string& value, bool tnc_default) {
  const auto [text, tnc] = SplitTncSuffix(value, tnc_default);
  if (text != "-") throw InputError("link " + value + ": neither - nor -,tnc");
  LinkSetting setting;
  setting.kind = LinkSetting::Kind::kStandardInput;
  setting.tnc = tnc;
  setting.text = value;
  return setting;
}

// A limit of 1024 gives (1024 - 128) / 4 = 224 connections. A limit of 100 gives a negative
// quotient, which the clamp lifts to 1, so the station serves at least one. Clamping happens in
// long, before the narrowing to int.
int DefaultMaxConnections(long descriptors) {
  const long usable = descriptors - kDescriptorsReserved;
  return static_cast<int>(
      std::clamp(usable / kDescriptorsPerConnection, 1L, static_cast<long>(kMaxConnectionsMax)));
}

// The prefix picks the parser and is cut off first, so the link's text, used in messages, lacks
// it. An agw: link takes no tnc_default, because its parser has no TNC mode.
LinkSetting ParseConfiguredLink(const std::string& value, bool tnc_default) {
  if (value.starts_with("tcp:")) return ParseListenLink(value.substr(4), tnc_default, "links");
  if (value.starts_with("serial:")) return ParseSerialLink(value.substr(7), tnc_default);
  if (value.starts_with("agw:")) return ParseAgwLink(value.substr(4), "links");
  if (value == "-" || value == "-,tnc") return ParseStandardInputLink(value, tnc_default);
  throw InputError("links: \"" + value +
                   "\" is none of tcp:HOST:PORT, serial:DEVICE[:BAUD] or - (each with ,tnc), "
                   "or agw:HOST:PORT");
}

}  // namespace quarn_app
