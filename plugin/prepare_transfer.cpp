// SPDX-License-Identifier: GPL-3.0-or-later
#include "dos/int21.h"
#include "dos/runtime.h"
#include "host/host_link.h"
#include "plugin/plugin_state.h"

namespace quarn::plugin {

namespace {

inline constexpr uint8_t kFirstVersionWithProgramPath = 3;
inline constexpr uint8_t kBackslash = 0x5C;
inline constexpr uint16_t kPathSearchBytes = 256;
inline constexpr uint16_t kWorkingStringBytes = kStringBytes;

// Memory control block, the paragraph before every block DOS allocates.
inline constexpr uint16_t kMcbSignatureField = 0;
inline constexpr uint16_t kMcbParagraphsField = 3;
inline constexpr uint8_t kMcbMiddle = 0x4D;
inline constexpr uint8_t kMcbLast = 0x5A;

// The environment's size from its memory control block; 0 when the block does
// not look like one DOS made, so that nothing outside it is read.
uint32_t EnvironmentBytes(const pc::Cpu& cpu, uint16_t environment) {
  const pc::FarPtr mcb{static_cast<uint16_t>(environment - 1), 0};
  const uint8_t signature = cpu.ReadByte(mcb + kMcbSignatureField);
  if (signature != kMcbMiddle && signature != kMcbLast) return 0;
  const uint32_t bytes = uint32_t{cpu.ReadWord(mcb + kMcbParagraphsField)} * 16;
  return bytes < 0x10000 ? bytes : 0x10000;
}

// The full path of the program file into `path`: from DOS 3 on it follows the
// environment's strings, the empty string that ends them, and a word.
void ReadProgramPath(pc::Cpu& cpu, pc::FarPtr path) {
  SetLength(cpu, path, 0);
  if (dos::GetVersionMajor(cpu) < kFirstVersionWithProgramPath) return;
  const uint16_t environment = cpu.ReadWord({dos::ProgramPsp(cpu), dos::kPspEnvironmentOffset});
  const uint32_t end = EnvironmentBytes(cpu, environment);
  auto at = [&](uint32_t offset) {
    return cpu.ReadByte({environment, static_cast<uint16_t>(offset)});
  };
  uint32_t offset = 0;
  while (offset < end && at(offset) != 0) {
    while (offset < end && at(offset) != 0) ++offset;
    ++offset;
  }
  offset += 1 + 2;  // the empty string's zero, then the word
  uint32_t length = 0;
  while (length < kPathSearchBytes && offset + length < end && at(offset + length) != 0) ++length;
  if (length > kStringMax) length = kStringMax;
  for (uint32_t i = 0; i < length; ++i) {
    cpu.WriteByte(path + static_cast<uint16_t>(1 + i), at(offset + i));
  }
  SetLength(cpu, path, static_cast<uint8_t>(length));
}

void CutToDirectory(pc::Cpu& cpu, pc::FarPtr path) {
  uint8_t length = Length(cpu, path);
  while (length > 0 && cpu.ReadByte(path + length) != kBackslash) --length;
  SetLength(cpu, path, length);
}

}  // namespace

uint8_t RowBytes(const pc::Cpu& cpu) { return cpu.ReadByte(Near(cpu, kRowBytesOffset)); }

void SetRowBytes(pc::Cpu& cpu, uint8_t row_bytes) {
  cpu.WriteByte(Near(cpu, kRowBytesOffset), row_bytes);
}

void PrepareTransfer(pc::Cpu& cpu) {
  host::SetPluginStatus(cpu, host::kStatusGoingOn);
  SetRowBytes(cpu, 0);

  pc::StackFrame frame(cpu, kWorkingStringBytes);
  const pc::FarPtr working = frame.base();
  ReadProgramPath(cpu, working);
  CutToDirectory(cpu, working);
  // A directory too long for the spool name and its zero would hand DOS a cut
  // name; it counts as no directory at all.
  if (Length(cpu, working) > kLongestProgramDir) SetLength(cpu, working, 0);
  CopyString(cpu, Near(cpu, kProgramDirOffset), working);

  AppendText(cpu, working, kSpoolFileName);
  CopyString(cpu, Near(cpu, kSpoolPathOffset), working);
  const uint8_t zero = 0;
  AppendCharacters(cpu, working, {&zero, 1});
  CopyString(cpu, Near(cpu, kSpoolPathZOffset), working);

  host::GetStationInfo(cpu, Near(cpu, kStationInfoOffset));
}

}  // namespace quarn::plugin
