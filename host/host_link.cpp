// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/host_link.h"

#include "dos/runtime.h"

namespace quarn::host {

namespace {

// Links the plug-in and QJ through state kept at fixed offsets in the plug-in's data segment, so
// DS must hold that segment whenever the state is touched. RegisterWithHost stores the handlers,
// announces the trampolines, and keeps the service entries and slot that QJ returns; SendText and
// GetStationInfo later call through these. In the other direction QJ calls a trampoline, which
// sets DS and far-calls the stored handler. InitHostLink has to come first, since registration
// fills in only part of the block.
pc::FarPtr Near(const pc::Cpu& cpu, uint16_t offset) { return {cpu.regs().ds, offset}; }

// Makes one multiplex call with AX loaded and nothing else; true when QJ answered.
bool Multiplex(pc::Cpu& cpu, uint16_t function) {
  // The function codes all differ from the signature, so an AX that comes back unchanged counts as
  // no answer.
  cpu.regs().ax = function;
  cpu.Int(kMultiplexInterrupt);
  return cpu.regs().ax == kHostSignature;
}

// DS is set before Near is called, because Near takes its segment from DS. Neither AX nor DS is
// restored here, and LoadStatus afterwards relies on DS still being the plug-in's.
void RunHandler(pc::Cpu& cpu, uint16_t data_segment, uint16_t handler_offset) {
  pc::Registers& r = cpu.regs();
  r.ax = data_segment;
  r.ds = r.ax;
  cpu.FarCall(cpu.ReadFarPtr(Near(cpu, handler_offset)));
}

void LoadStatus(pc::Cpu& cpu) { cpu.regs().set_bl(PluginStatus(cpu)); }

}  // namespace

void InitHostLink(pc::Cpu& cpu) {
  cpu.WriteByte(Near(cpu, kPluginSlotOffset), 0);
  cpu.FillBlock(Near(cpu, kRegistrationBlockOffset), kRegistrationBlockBytes, 0);
}

bool RegisterWithHost(pc::Cpu& cpu, pc::FarPtr start_handler, pc::FarPtr line_handler,
                      pc::FarPtr spare_handler1, pc::FarPtr spare_handler2) {
  cpu.WriteFarPtr(Near(cpu, kStartHandlerOffset), start_handler);
  cpu.WriteFarPtr(Near(cpu, kLineHandlerOffset), line_handler);
  cpu.WriteFarPtr(Near(cpu, kSpareHandler1Offset), spare_handler1);
  cpu.WriteFarPtr(Near(cpu, kSpareHandler2Offset), spare_handler2);

  const pc::FarPtr block = Near(cpu, kRegistrationBlockOffset);
  cpu.WriteWord(block + kOwnerPspField, dos::ProgramPsp(cpu));
  const uint16_t code_segment = cpu.regs().cs;
  const struct {
    pc::FarPtr handler;
    uint16_t field;
    uint16_t trampoline;
  } entries[] = {
      {start_handler, kStartEntryField, kStartTrampolineOffset},
      {line_handler, kLineEntryField, kLineTrampolineOffset},
      {spare_handler1, kSpareEntry1Field, kSpareTrampoline1Offset},
      {spare_handler2, kSpareEntry2Field, kSpareTrampoline2Offset},
  };
  for (const auto& entry : entries) {
    // A nil handler gets no entry, so its field keeps the zeros from InitHostLink. For a line
    // handler, the far pointer CS:0110 goes to block + 6, which is DS:052A.
    if (!entry.handler.IsNil()) {
      cpu.WriteFarPtr(block + entry.field, {code_segment, entry.trampoline});
    }
  }

  pc::Registers& r = cpu.regs();
  if (!Multiplex(cpu, kInstallCheck)) return false;
  cpu.WriteByte(Near(cpu, kHostVersionOffset), r.bh());
  cpu.WriteByte(Near(cpu, kHostVersionOffset + 1), r.bl());

  // The answer is held back so that ES:BX is stored either way, and before both registers are
  // reloaded with the block's address for the registration call.
  const bool station_info_answered = Multiplex(cpu, kStationInfoQuery);
  cpu.WriteFarPtr(Near(cpu, kStationInfoEntryOffset), r.es_bx());
  if (!station_info_answered) return false;

  r.es = block.segment;
  r.bx = block.offset;
  const bool registered = Multiplex(cpu, kRegistration);
  cpu.WriteFarPtr(Near(cpu, kSendTextEntryOffset), r.es_bx());
  cpu.WriteByte(Near(cpu, kPluginSlotOffset), r.cl());
  if (!registered) return false;

  // Leaving this query unanswered also makes the result false, though the slot and the send-text
  // entry are already stored by then.
  const bool spare_answered = Multiplex(cpu, kSpareServiceQuery);
  cpu.WriteFarPtr(Near(cpu, kSpareServiceEntryOffset), r.es_bx());
  return spare_answered;
}

void StartTrampoline(pc::Cpu& cpu, uint16_t data_segment) {
  RunHandler(cpu, data_segment, kStartHandlerOffset);
  LoadStatus(cpu);
}

void LineTrampoline(pc::Cpu& cpu, uint16_t data_segment) {
  // The handler's argument is ES:DX, pushed segment first as a far reference.
  const pc::FarPtr line = cpu.regs().es_dx();
  cpu.Push(line.segment);
  cpu.Push(line.offset);
  RunHandler(cpu, data_segment, kLineHandlerOffset);
  // The two pops drop the argument's offset and segment, so the handler must return with both
  // words still on the stack.
  cpu.Pop();
  cpu.Pop();
  LoadStatus(cpu);
}

void SpareTrampoline1(pc::Cpu& cpu, uint16_t data_segment) {
  RunHandler(cpu, data_segment, kSpareHandler1Offset);
  LoadStatus(cpu);
}

// Unlike the other trampolines, this one does not load the status: BL stays as the handler left
// it.
void SpareTrampoline2(pc::Cpu& cpu, uint16_t data_segment) {
  RunHandler(cpu, data_segment, kSpareHandler2Offset);
}

pc::FarPtr LineHandlerArgument(const pc::Cpu& cpu) {
  constexpr uint16_t kReturnAddressBytes = 4;
  const pc::Registers& r = cpu.regs();
  // If SP is 1000h before the trampoline's pushes, the argument brings it to 0FFCh and the far
  // call to 0FF8h; adding 4 skips the return address and lands on the offset word, with the
  // segment above it.
  return cpu.ReadFarPtr({r.ss, static_cast<uint16_t>(r.sp + kReturnAddressBytes)});
}

void SendText(pc::Cpu& cpu, pc::FarPtr text) {
  pc::Registers& r = cpu.regs();
  r.es = text.segment;
  r.dx = text.offset;
  // For an empty text the byte tested is the length byte itself, 0.
  const uint8_t length = cpu.ReadByte(text);
  // The text starts with its length byte, so text + length is its last character: for 03 'H' 'I'
  // 0D that is the 0D, and BH becomes 0. Any other ending, or an empty text, gives 1.
  r.set_bh(cpu.ReadByte(text + length) == kCarriageReturn ? 0 : 1);
  r.set_bl(cpu.ReadByte(Near(cpu, kPluginSlotOffset)));
  r.set_cl(0);
  cpu.FarCall(cpu.ReadFarPtr(Near(cpu, kSendTextEntryOffset)));
}

// Needs the entry and the slot that RegisterWithHost stored, and DS at the plug-in's data segment.
void GetStationInfo(pc::Cpu& cpu, pc::FarPtr info) {
  pc::Registers& r = cpu.regs();
  r.es = info.segment;
  r.dx = info.offset;
  r.set_bl(cpu.ReadByte(Near(cpu, kPluginSlotOffset)));
  cpu.FarCall(cpu.ReadFarPtr(Near(cpu, kStationInfoEntryOffset)));
}

uint8_t PluginStatus(const pc::Cpu& cpu) { return cpu.ReadByte(Near(cpu, kPluginStatusOffset)); }

// A status set while a handler runs reaches QJ in BL, as the trampoline reads this byte once the
// handler has returned.
void SetPluginStatus(pc::Cpu& cpu, uint8_t status) {
  cpu.WriteByte(Near(cpu, kPluginStatusOffset), status);
}

}  // namespace quarn::host
