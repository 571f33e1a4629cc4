// SPDX-License-Identifier: GPL-3.0-or-later
// Length-prefixed strings in the model's memory: one length byte, then that many
// characters. Joining drops whatever goes beyond the 255th character.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "machine/cpu.h"

namespace quarn::plugin {

inline constexpr uint8_t kStringMax = 255;
inline constexpr uint16_t kStringBytes = kStringMax + 1;

uint8_t Length(const pc::Cpu& cpu, pc::FarPtr string);
void SetLength(pc::Cpu& cpu, pc::FarPtr string, uint8_t length);
// Copies the whole string, its length byte and its characters.
void CopyString(pc::Cpu& cpu, pc::FarPtr destination, pc::FarPtr source);
void AppendCharacters(pc::Cpu& cpu, pc::FarPtr string, std::span<const uint8_t> characters);
void AppendString(pc::Cpu& cpu, pc::FarPtr string, pc::FarPtr tail);
void AppendText(pc::Cpu& cpu, pc::FarPtr string, std::string_view text);
// Same length and the same bytes; case counts, nothing is trimmed.
bool EqualStrings(const pc::Cpu& cpu, pc::FarPtr a, pc::FarPtr b);
bool EqualsText(const pc::Cpu& cpu, pc::FarPtr string, std::string_view text);

}  // namespace quarn::plugin
