// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarn_app {

// A JSON string of raw bytes: printable ASCII as itself, every other byte as
// the code point of the same value (\u00XX), so that no byte is lost.
std::string JsonBytes(std::span<const uint8_t> bytes);

// `value` in upper-case hexadecimal, at least `digits` wide: registers and
// bytes in the trace's lines.
std::string HexDigits(unsigned value, int digits);

}  // namespace quarn_app
