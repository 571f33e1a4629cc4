// SPDX-License-Identifier: GPL-3.0-or-later
#include "dos/int21.h"

namespace quarn::dos {

namespace {

// DS is the caller's data segment; a name or buffer may lie elsewhere (on the
// stack), so DS is pointed at it for the call and put back afterwards.
DosResult CallWithDsDx(pc::Cpu& cpu, pc::FarPtr ds_dx) {
  // A reference to the live registers, so after the interrupt it shows what DOS returned.
  pc::Registers& r = cpu.regs();
  const uint16_t saved_ds = r.ds;
  r.ds = ds_dx.segment;
  r.dx = ds_dx.offset;
  cpu.Int(kDosInterrupt);
  r.ds = saved_ds;
  // With carry set AX is an error code; otherwise it is the call's value, such as a handle or a
  // byte count.
  return {r.carry, r.ax};
}

}  // namespace

// DOS returns the major number in AL and the minor in AH, so 3.30 yields 3.
uint8_t GetVersionMajor(pc::Cpu& cpu) {
  cpu.regs().set_ah(kGetVersion);
  cpu.Int(kDosInterrupt);
  return cpu.regs().al();
}

DosResult Open(pc::Cpu& cpu, pc::FarPtr name, uint8_t access) {
  cpu.regs().set_ah(kOpenFile);
  cpu.regs().set_al(access);
  return CallWithDsDx(cpu, name);
}

DosResult Create(pc::Cpu& cpu, pc::FarPtr name, uint16_t attribute) {
  cpu.regs().set_ah(kCreateFile);
  cpu.regs().cx = attribute;
  return CallWithDsDx(cpu, name);
}

void Close(pc::Cpu& cpu, uint16_t handle) {
  cpu.regs().set_ah(kCloseFile);
  cpu.regs().bx = handle;
  cpu.Int(kDosInterrupt);
}

// At the end of the file DOS reports success with fewer bytes than asked for, or zero, so callers
// must look at the count as well as the carry.
DosResult Read(pc::Cpu& cpu, uint16_t handle, pc::FarPtr buffer, uint16_t count) {
  cpu.regs().set_ah(kReadFile);
  cpu.regs().bx = handle;
  cpu.regs().cx = count;
  return CallWithDsDx(cpu, buffer);
}

// A count of zero makes DOS cut or extend the file to the current pointer.
DosResult Write(pc::Cpu& cpu, uint16_t handle, pc::FarPtr data, uint16_t count) {
  cpu.regs().set_ah(kWriteFile);
  cpu.regs().bx = handle;
  cpu.regs().cx = count;
  return CallWithDsDx(cpu, data);
}

void Delete(pc::Cpu& cpu, pc::FarPtr name) {
  cpu.regs().set_ah(kDeleteFile);
  CallWithDsDx(cpu, name);
}

namespace {

MoveResult MovePointer(pc::Cpu& cpu, uint16_t handle, uint8_t method, uint32_t distance) {
  pc::Registers& r = cpu.regs();
  r.set_ah(kMoveFilePointer);
  r.set_al(method);
  r.bx = handle;
  // The distance travels as CX:DX, high word first: 0x00012345 becomes CX = 1 and DX = 0x2345.
  r.cx = static_cast<uint16_t>(distance >> 16);
  r.dx = static_cast<uint16_t>(distance);
  cpu.Int(kDosInterrupt);
  // Carry decides how AX is read: an error code here, the low word of the new position below.
  if (r.carry) return {true, 0, r.ax};
  return {false, (uint32_t{r.dx} << 16) | r.ax, 0};
}

}  // namespace

// Zero bytes from the end, so the position returned is the file's size.
MoveResult MoveToEnd(pc::Cpu& cpu, uint16_t handle) {
  return MovePointer(cpu, handle, kFromEnd, 0);
}

MoveResult MoveFromStart(pc::Cpu& cpu, uint16_t handle, uint32_t position) {
  return MovePointer(cpu, handle, kFromStart, position);
}

// The resident size is in 16-byte paragraphs: 0x100 keeps 4096 bytes. Control must not come back
// from the interrupt, so reaching the throw is a machine fault.
void StayResident(pc::Cpu& cpu, uint8_t exit_code, uint16_t paragraphs) {
  cpu.regs().set_ah(kStayResident);
  cpu.regs().set_al(exit_code);
  cpu.regs().dx = paragraphs;
  cpu.Int(kDosInterrupt);
  throw pc::MachineFault("DOS returned from terminate and stay resident");
}

void EndProgram(pc::Cpu& cpu, uint8_t exit_code) {
  cpu.regs().set_ah(kEndProgram);
  cpu.regs().set_al(exit_code);
  cpu.Int(kDosInterrupt);
  throw pc::MachineFault("DOS returned from end program");
}

}  // namespace quarn::dos
