// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/resident_state.h"

#include "dos/runtime.h"
#include "host/host_link.h"
#include "picture/picture_state.h"
#include "plugin/plugin_state.h"
#include "plugin/quarn_program.h"

namespace quarn::plugin {

// The map in the header, as the modules lay it out: each region ends before
// the next begins, and all of it lies below the stack.
static_assert(picture::kPictureStateEnd <= dos::kProgramPspOffset);
static_assert(dos::kRuntimeStateEnd <= host::kHostLinkStateBegin);
static_assert(host::kHostLinkStateEnd <= kPluginStateBegin);
// The plug-in state ends at 0x08A4 + 614 = 0x0B0A, well below 0x10A0.
static_assert(kPluginStateEnd <= kDataSegmentBytes);
// The offsets the header's map gives.
static_assert(kPspParagraphs == 0x10 && kDataSegment == 0x100);
// 6336 - 4096 = 2240 is 0x08C0. The stack segment is 602 - 16 - 64 = 522, and 522 - 256 = 266
// paragraphs make 0x10A0 bytes.
static_assert(kInitialisedDataBytes == 0x08C0 && kDataSegmentBytes == 0x10A0);
static_assert(picture::kGreyRampOffset == 0x0480 && picture::kRowAccumulatorOffset == 0x0484 &&
              picture::kReadBufferOffset == 0x04BE && picture::kPlaneAccumulatorsOffset == 0x04F7 &&
              picture::kSpoolHandleOffset == 0x04FB);
static_assert(dos::kProgramPspOffset == 0x0500);
static_assert(host::kHostVersionOffset == 0x0510 && host::kPluginStatusOffset == 0x0512 &&
              host::kPluginSlotOffset == 0x0513 && host::kStartHandlerOffset == 0x0514 &&
              host::kRegistrationBlockOffset == 0x0524 && host::kStationInfoEntryOffset == 0x0536);
// 0x0560 + 67 is 0x05A3; one byte on, three strings of 256 bytes lead from 0x05A4 to 0x08A4.
static_assert(kMessageOffset == 0x0560 && kRowBytesOffset == 0x05A3 &&
              kProgramDirOffset == 0x05A4 && kStationInfoOffset == 0x08A4);

uint16_t ResidentState::code_segment() const {
  return static_cast<uint16_t>(psp_ + kPspParagraphs);
}

// The code begins at the load segment, so DataSegmentOf applies to it directly: PSP 0x1000 gives
// code 0x1010 and data 0x1110.
uint16_t ResidentState::data_segment() const { return DataSegmentOf(code_segment()); }

uint8_t ResidentState::RowBytes() const { return Byte(kRowBytesOffset); }
std::string ResidentState::ProgramDir() const { return String(kProgramDirOffset); }
std::string ResidentState::SpoolPath() const { return String(kSpoolPathOffset); }
// The closing zero is counted in the stored length, so it is part of the returned string.
std::string ResidentState::SpoolPathZ() const { return String(kSpoolPathZOffset); }

std::string ResidentState::OwnStation() const {
  return String(kStationInfoOffset + kOwnStationField);
}
std::string ResidentState::PeerStation() const {
  return String(kStationInfoOffset + kPeerStationField);
}
std::string ResidentState::PeerName() const { return String(kStationInfoOffset + kPeerNameField); }

uint8_t ResidentState::PluginSlot() const { return Byte(host::kPluginSlotOffset); }
uint8_t ResidentState::PluginStatus() const { return Byte(host::kPluginStatusOffset); }

// Near works from the recorded PSP and not from the DS register, so the result does not depend on
// which program is running.
uint8_t ResidentState::Byte(uint16_t offset) const { return memory_->ReadByte(Near(offset)); }

std::vector<uint8_t> ResidentState::Bytes(uint16_t offset, uint16_t count) const {
  std::vector<uint8_t> bytes(count);
  memory_->ReadBlock(Near(offset), bytes);
  return bytes;
}

std::string ResidentState::String(uint16_t offset) const {
  // The byte at the offset gives the count and the characters start one further on; a length of 0
  // gives an empty string.
  const std::vector<uint8_t> bytes = Bytes(static_cast<uint16_t>(offset + 1), Byte(offset));
  // Building from a range keeps zero bytes, which SpoolPathZ needs; a C string would stop at the
  // first one.
  return {bytes.begin(), bytes.end()};
}

}  // namespace quarn::plugin
