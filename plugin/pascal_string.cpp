// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/pascal_string.h"

#include <algorithm>
#include <array>

namespace quarn::plugin {

// Works on strings in the machine's memory that hold a length byte and then the characters.
// Copying and appending a string pass through a local array, and both AppendString and AppendText
// end in AppendCharacters, where the 255-character limit is applied. The comparisons check the
// lengths first and then read byte by byte, stopping at the first difference.
uint8_t Length(const pc::Cpu& cpu, pc::FarPtr string) { return cpu.ReadByte(string); }

void SetLength(pc::Cpu& cpu, pc::FarPtr string, uint8_t length) { cpu.WriteByte(string, length); }

void CopyString(pc::Cpu& cpu, pc::FarPtr destination, pc::FarPtr source) {
  std::array<uint8_t, kStringBytes> bytes;
  // 1 + length is at most 256, which just fits the array; destination bytes past the copied string
  // keep their old values.
  const auto used = std::span(bytes).first(1u + Length(cpu, source));
  cpu.ReadBlock(source, used);
  cpu.WriteBlock(destination, used);
}

void AppendCharacters(pc::Cpu& cpu, pc::FarPtr string, std::span<const uint8_t> characters) {
  const uint8_t length = Length(cpu, string);
  // With 250 characters present room is 5, so a tail of 9 gives its first 5 and the length becomes
  // 255.
  const size_t room = kStringMax - length;
  const auto kept = characters.first(std::min(room, characters.size()));
  cpu.WriteBlock(string + static_cast<uint16_t>(1 + length), kept);
  SetLength(cpu, string, static_cast<uint8_t>(length + kept.size()));
}

void AppendString(pc::Cpu& cpu, pc::FarPtr string, pc::FarPtr tail) {
  std::array<uint8_t, kStringMax> characters;
  const auto used = std::span(characters).first(Length(cpu, tail));
  // The tail is read out completely before anything is written, so a string can be appended to
  // itself.
  cpu.ReadBlock(tail + 1, used);
  AppendCharacters(cpu, string, used);
}

void AppendText(pc::Cpu& cpu, pc::FarPtr string, std::string_view text) {
  AppendCharacters(cpu, string, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

bool EqualStrings(const pc::Cpu& cpu, pc::FarPtr a, pc::FarPtr b) {
  const uint8_t length = Length(cpu, a);
  if (length != Length(cpu, b)) return false;
  // The counter is wider than the length: an 8-bit one would wrap at 255 and never end the loop.
  for (uint16_t i = 1; i <= length; ++i) {
    if (cpu.ReadByte(a + i) != cpu.ReadByte(b + i)) return false;
  }
  return true;
}

bool EqualsText(const pc::Cpu& cpu, pc::FarPtr string, std::string_view text) {
  if (Length(cpu, string) != text.size()) return false;
  for (uint16_t i = 0; i < text.size(); ++i) {
    if (cpu.ReadByte(string + static_cast<uint16_t>(1 + i)) != static_cast<uint8_t>(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace quarn::plugin
