// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/quarn_program.h"

#include <algorithm>
#include <array>

#include "dos/int21.h"
#include "dos/runtime.h"
#include "host/host_link.h"
#include "picture/emblem.h"
#include "picture/picture_state.h"
#include "plugin/plugin_state.h"

namespace quarn::plugin {

namespace {

// Builds the executable that is loaded as QUARN: a header, a load image computed at compile time
// and a table of native routines at fixed code offsets. The static asserts hold the memory layout
// together, so a region that grows into its neighbour stops the build. ProgramEntry runs first,
// registers the start and line handlers, and then either stays resident or prints a message and
// ends.
static_assert(kResidentParagraphs == 602);
static_assert(kLoadImageBytes % kParagraphBytes == 0);
// The array's closing zero is left out, since the message is written by its length.
static_assert(kMessageBytes == sizeof kHostMissingMessage - 1);
// Each module's state has a region of its own, in this order, and all of it lies
// below the stack.
static_assert(picture::kPictureStateEnd <= dos::kProgramPspOffset);
static_assert(dos::kRuntimeStateEnd <= host::kHostLinkStateBegin);
static_assert(host::kHostLinkStateEnd <= kPluginStateBegin);
static_assert(kPluginStateEnd <= kDataSegmentBytes);
// Initialised data must lie in the load image.
static_assert(picture::kGreyRampOffset + picture::kGreyRampBytes <= kInitialisedDataBytes);
static_assert(host::kHostVersionOffset + 2 <= kInitialisedDataBytes);
static_assert(kMessageOffset + kMessageBytes <= kInitialisedDataBytes);

constexpr std::array<uint8_t, kLoadImageBytes> BuildLoadImage() {
  // The first kCodeBytes bytes stay zero, because the routines are native functions placed through
  // kCode; just the data is copied in.
  std::array<uint8_t, kLoadImageBytes> image{};
  auto data = [&](uint16_t offset) { return image.begin() + kCodeBytes + offset; };
  std::copy(picture::kEmblem.begin(), picture::kEmblem.end(), data(picture::kEmblemOffset));
  std::copy(picture::kGreyRamp.begin(), picture::kGreyRamp.end(), data(picture::kGreyRampOffset));
  std::copy(std::begin(host::kHostVersionAtLoad), std::end(host::kHostVersionAtLoad),
            data(host::kHostVersionOffset));
  std::copy(kHostMissingMessage, kHostMissingMessage + kMessageBytes, data(kMessageOffset));
  return image;
}

constexpr std::array<uint8_t, kLoadImageBytes> kLoadImage = BuildLoadImage();

void ProgramEntry(pc::Cpu& cpu, uint16_t load_segment) {
  dos::RunTimeStartUp(cpu, DataSegmentOf(load_segment), kInitialisedDataBytes, kDataSegmentBytes);
  host::InitHostLink(cpu);
  const uint16_t code_segment = cpu.regs().cs;
  // The two empty arguments mean that no spare handlers are offered.
  if (host::RegisterWithHost(cpu, {code_segment, kPrepareTransferOffset},
                             {code_segment, kHandleLineOffset}, {}, {})) {
    const uint16_t psp = dos::ProgramPsp(cpu);
    // This word is the segment just past the program's block, so subtracting the PSP gives its
    // size in paragraphs. The header asks for equal minimum and maximum extra memory, which makes
    // it 16 + 396 + 190 = 602.
    const uint16_t block_end = cpu.ReadWord({psp, dos::kPspBlockEndOffset});
    // Staying resident ends the program here, so the message below is reached when registration
    // fails.
    dos::StayResident(cpu, 0, static_cast<uint16_t>(block_end - psp));
  }
  dos::Write(cpu, dos::kStandardOutput, Near(cpu, kMessageOffset), kMessageBytes);
  dos::EndProgram(cpu, 0);
}

// Adapts a trampoline, which wants the data segment, to the placement signature, which supplies
// the load segment.
template <void (*Trampoline)(pc::Cpu&, uint16_t)>
void Relocated(pc::Cpu& cpu, uint16_t load_segment) {
  Trampoline(cpu, DataSegmentOf(load_segment));
}

// The two handlers ignore the load segment and find their state through DS, so DS must hold
// QUARN's data segment when they run.
const pc::CodePlacement kCode[] = {
    {0, kProgramEntryOffset, ProgramEntry},
    {0, host::kStartTrampolineOffset, Relocated<host::StartTrampoline>},
    {0, host::kLineTrampolineOffset, Relocated<host::LineTrampoline>},
    {0, host::kSpareTrampoline1Offset, Relocated<host::SpareTrampoline1>},
    {0, host::kSpareTrampoline2Offset, Relocated<host::SpareTrampoline2>},
    {0, kPrepareTransferOffset, [](pc::Cpu& cpu, uint16_t) { PrepareTransfer(cpu); }},
    {0, kHandleLineOffset,
     [](pc::Cpu& cpu, uint16_t) { HandleLine(cpu, host::LineHandlerArgument(cpu)); }},
};

}  // namespace

const pc::Executable& QuarnExecutable() {
  static const pc::Executable executable{
      .header = {.load_image_bytes = kLoadImageBytes,
                 .min_extra_paragraphs = kExtraParagraphs,
                 .max_extra_paragraphs = kExtraParagraphs,
                 .initial_ss = kStackSegment,
                 .initial_sp = kStackBytes,
                 .initial_cs = 0,
                 .initial_ip = kProgramEntryOffset},
      .load_image = kLoadImage,
      .code = kCode,
  };
  return executable;
}

}  // namespace quarn::plugin
