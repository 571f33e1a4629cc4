// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/text_encoding.h"

#include <cstdint>
#include <cstdio>

namespace quarn_app {

namespace {

// The code point at the front of `bytes` and its length in bytes; length 0
// when the front is no well-formed UTF-8.
struct Decoded {
  uint32_t code_point = 0;
  size_t length = 0;
};

// `bytes` must not be empty, since the first byte is read unconditionally. The lead byte gives the
// length and the top bits, and each continuation byte adds six more: 0xC3 0xA9 gives 3 << 6 |
// 0x29, which is 0xE9.
Decoded DecodeFront(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  uint32_t code_point = 0;
  // The smallest code point that needs the chosen length. It exposes overlong forms: 0xC0 0xAF
  // decodes to 0x2F, which is below 0x80 and so is refused.
  uint32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07u, least = 0x10000;
  } else {
    // A continuation byte standing alone, or 0xF8 and above, starts no character.
    return {};
  }
  if (bytes.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code_point = code_point << 6 | (byte(i) & 0x3Fu);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (code_point < least || surrogate || code_point > 0x10FFFF) return {};
  return {code_point, length};
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    // Exactly enough for a backslash, "x", two digits and the terminating zero.
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<uint8_t>(c));
    out += escape;
  }
}

}  // namespace

bool IsAscii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// Empty input counts as UTF-8.
bool IsUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded front = DecodeFront(bytes);
    if (front.length == 0) return false;
    bytes.remove_prefix(front.length);
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      // For bytes from 0x80 the shift leaves 2 or 3, so the lead byte is 0xC2 or 0xC3: 0xE9
      // becomes 0xC3 0xA9.
      utf8 += static_cast<char>(0xC0 | byte >> 6);
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

// One character that does not fit discards the whole result. Empty input gives an empty string,
// not nullopt.
std::optional<std::string> Utf8ToLatin1(std::string_view utf8) {
  std::string latin1;
  while (!utf8.empty()) {
    const Decoded front = DecodeFront(utf8);
    if (front.length == 0 || front.code_point > 0xFF) return std::nullopt;
    latin1 += static_cast<char>(front.code_point);
    utf8.remove_prefix(front.length);
  }
  return latin1;
}

std::string EscapeControls(std::string_view text) {
  constexpr uint8_t kDelete = 0x7F;
  constexpr uint32_t kLastC1 = 0x9F;
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<uint8_t>(text.front());
    if (lead >= 0x80) {
      const Decoded front = DecodeFront(text);
      // A malformed front gives up a single byte, and decoding resumes at the next: 0xE2 followed
      // by "A" shows as "\xe2A", so the readable letter is kept. Taking at least one byte also
      // guarantees that the loop ends.
      const size_t length = front.length == 0 ? 1 : front.length;
      // A C1 control, written as UTF-8 or as its one byte, is a terminal's
      // command as surely as ESC.
      if (front.length == 0 || front.code_point <= kLastC1) {
        AppendEscaped(shown, text.substr(0, length));
      } else {
        shown.append(text.substr(0, length));
      }
      text.remove_prefix(length);
      continue;
    }
    // Line feeds and carriage returns are escaped with the rest; only the tab passes.
    if ((lead < 0x20 && lead != '\t') || lead == kDelete) {
      AppendEscaped(shown, text.substr(0, 1));
    } else {
      shown += text.front();
    }
    text.remove_prefix(1);
  }
  return shown;
}

}  // namespace quarn_app
