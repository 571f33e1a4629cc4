// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/row_decoder.h"

#include <array>
#include <span>

#include "dos/int21.h"

namespace quarn::picture {

namespace {

constexpr uint8_t kDataBits = 0x7F;
constexpr uint16_t kNoBytes = 0;

// Each character enters the working byte above the row, and the row, the working
// byte and a carry bit turn as one ring through seven right shifts: the row loses
// its seven low bits and gains the character's seven low bits at the top.
struct RowRing {
  std::array<uint8_t, kRowAccumulatorBytes> bytes;
  uint16_t row_bytes;
  uint8_t carry = 0;

  void ShiftIn(uint8_t c) {
    uint8_t* row = bytes.data();
    const uint8_t low_bits = row[0];
    for (uint16_t j = 0; j + 1 < row_bytes; ++j) {
      row[j] = static_cast<uint8_t>((row[j] >> 7) | (row[j + 1] << 1));
    }
    if (row_bytes > 0) {
      row[row_bytes - 1] = static_cast<uint8_t>((row[row_bytes - 1] >> 7) | ((c & kDataBits) << 1));
    }
    // The working byte keeps bit 7 of c, the carry that entered it and the row's
    // bits 0 to 5; the carry leaves holding the row's bit 6.
    const uint8_t dropped = row_bytes > 0 ? low_bits : c;
    row[row_bytes] = static_cast<uint8_t>((c >> 7) | (carry << 1) | ((dropped & 0x3F) << 2));
    carry = (dropped >> 6) & 1;
  }
};

void AppendRow(pc::Cpu& cpu, pc::FarPtr spool_path_z, uint16_t row_bytes) {
  const pc::FarPtr name = spool_path_z + 1;
  dos::DosResult opened = dos::Open(cpu, name, dos::kReadWriteAccess);
  if (opened.failed) {
    opened = dos::Create(cpu, name, dos::kNormalAttribute);
    if (opened.failed) return;
  }
  const uint16_t handle = opened.value;
  const pc::FarPtr row{cpu.regs().ds, kRowAccumulatorOffset};
  const dos::MoveResult end = dos::MoveToEnd(cpu, handle);
  // Written anywhere but at the end, the row would overwrite rows already there;
  // it is lost instead.
  if (!end.failed) {
    const dos::DosResult written = dos::Write(cpu, handle, row, row_bytes);
    if (written.failed || written.value < row_bytes) {
      // A part row would shift every later row out of line for the reader. DOS
      // truncates the file at the pointer on a write of 0 bytes, so the file goes
      // back to its whole rows and this row is lost.
      dos::MoveFromStart(cpu, handle, end.position);
      dos::Write(cpu, handle, row, kNoBytes);
    }
  }
  dos::Close(cpu, handle);
}

}  // namespace

void DecodeAndAppendRow(pc::Cpu& cpu, pc::FarPtr line, pc::FarPtr spool_path_z,
                        uint16_t row_bytes) {
  const uint8_t length = cpu.ReadByte(line);
  if (length == 0 || row_bytes > kWidestRowBytes) return;

  std::array<uint8_t, 255> characters;
  cpu.ReadBlock(line + 1, std::span(characters).first(length));

  const pc::FarPtr accumulator{cpu.regs().ds, kRowAccumulatorOffset};
  const auto used = static_cast<uint16_t>(row_bytes + 1);
  RowRing ring{.bytes = {}, .row_bytes = row_bytes};
  cpu.ReadBlock(accumulator, std::span(ring.bytes).first(used));
  for (uint8_t c : std::span(characters).first(length)) ring.ShiftIn(c);
  cpu.WriteBlock(accumulator, std::span(ring.bytes).first(used));

  AppendRow(cpu, spool_path_z, row_bytes);
}

}  // namespace quarn::picture
