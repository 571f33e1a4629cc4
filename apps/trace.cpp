/*
 * Turns the records of a receive into JSON text by plain string concatenation, one complete object
 * per call and without a line end. Byte text goes through JsonBytes, so quotes and line ends in
 * the data can neither break the object nor split its line. No state is shared, so calls may come
 * in any order.
 */
#include "apps/trace.h"

#include <cstdio>

namespace quarn_app {

namespace {

// The digit count is a minimum: Hex(10, 2) gives "0A", while a larger value is printed whole, not
// cut.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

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
          json += "\\u00" + Hex(byte, 2);
        }
    }
  }
  return json + "\"";
}

std::string StartupTraceLine(const StartupRecord& startup) {
  std::string json = "{\"startup\":{\"multiplex\":[";
  for (size_t i = 0; i < startup.multiplex_calls.size(); ++i) {
    const qj::MultiplexCall& call = startup.multiplex_calls[i];
    if (i > 0) json += ",";
    json += "{\"ax_in\":\"" + Hex(call.ax_in, 4) + "\",\"ax_out\":\"" + Hex(call.ax_out, 4) + "\"}";
  }
  json += "],\"registration_block\":\"";
  for (const uint8_t byte : startup.registration_block) json += Hex(byte, 2);
  json += "\",\"kept_paragraphs\":" + std::to_string(startup.kept_paragraphs);
  json += ",\"exit_code\":" + std::to_string(startup.exit_code) + "}}";
  return json;
}

std::string CallTraceLine(const CallRecord& call) {
  std::string json = "{\"entry\":";
  if (call.entry == CallRecord::Entry::kStart) {
    json += "\"start\"";
  } else {
    // Only a line entry has the "line" key; a start entry leaves it out.
    json += "\"line\",\"line\":" + JsonBytes(call.line);
  }
  json += ",\"bl\":" + std::to_string(call.bl) + ",\"sent\":[";
  for (size_t i = 0; i < call.sent.size(); ++i) {
    if (i > 0) json += ",";
    json += "{\"text\":" + JsonBytes(call.sent[i].text) +
            ",\"bh\":" + std::to_string(call.sent[i].bh) + "}";
  }
  return json + "]}";
}

}  // namespace quarn_app
