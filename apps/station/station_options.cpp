#include "apps/station/station_options.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "apps/base/errors.h"

namespace quarn_app {

namespace {

std::pair<std::string, bool> SplitTncSuffix(const std::string& value, bool tnc_default) {
  constexpr std::string_view kSuffix = ",tnc";
  if (value.size() >= kSuffix.size() &&
      std::string_view(value).substr(value.size() - kSuffix.size()) == kSuffix) {
    return {value.substr(0, value.size() - kSuffix.size()), true};
  }
  return {value, tnc_default};
}

}  // namespace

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
  if (host.empty()) {
    throw InputError(std::string(option) + ": " + value +
                     ": no host (write 0.0.0.0 or [::] to listen on every address)");
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw InputError(std::string(option) + ": " + value + ": the port must be 0 to 65535");
  }
  setting.host = host;
  setting.port = static_cast<uint16_t>(std::stoi(port));
  return setting;
}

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

LinkSetting ParseConfiguredLink(const std::string& value, bool tnc_default) {
  if (value.starts_with("tcp:")) return ParseListenLink(value.substr(4), tnc_default, "links");
  if (value.starts_with("serial:")) return ParseSerialLink(value.substr(7), tnc_default);
  if (value == "-" || value == "-,tnc") return ParseStandardInputLink(value, tnc_default);
  throw InputError("links: \"" + value +
                   "\" is none of tcp:HOST:PORT, serial:DEVICE[:BAUD] or - (each with ,tnc)");
}

}  // namespace quarn_app
