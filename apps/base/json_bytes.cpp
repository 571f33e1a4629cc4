// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/json_bytes.h"

#include <cstdio>

namespace quarn_app {

// Turns raw bytes into printable text: JsonBytes walks its input once, escaping what JSON
// reserves, and uses HexDigits, which pads with zeros, for bytes outside printable ASCII.
std::string HexDigits(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string JsonBytes(std::span<const uint8_t> bytes) {
  std::string json = "\"";
  for (const uint8_t byte : bytes) {
    switch (byte) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          json += static_cast<char>(byte);
        } else {
          json += "\\u00" + HexDigits(byte, 2);
        }
    }
  }
  return json + "\"";
}

}  // namespace quarn_app
