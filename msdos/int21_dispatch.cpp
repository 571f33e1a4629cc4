// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/int21_dispatch.h"

#include <string_view>

#include "msdos/errors.h"
#include "msdos/kernel.h"

namespace msdos {

namespace {

using pc::Registers;

void Succeed(Registers& r) { r.carry = false; }

// Unlike the overload above, this one overwrites AX, so it suits only calls that return a value
// there.
void Succeed(Registers& r, uint16_t ax) {
  r.carry = false;
  r.ax = ax;
}

void Fail(Registers& r, uint16_t error) {
  r.carry = true;
  r.ax = error;
}

// The error alone decides: when it is nonzero the value is dropped, and when it is 0 the value
// goes to AX, even a value of 0.
void Answer(Registers& r, const CallResult& result) {
  if (result.error != 0) {
    Fail(r, result.error);
  } else {
    Succeed(r, result.value);
  }
}

// For calls that have nothing to return but an error. On success AX keeps what the program passed
// in, the function number in AH included.
void Answer(Registers& r, uint16_t error) {
  if (error != 0) {
    Fail(r, error);
  } else {
    Succeed(r);
  }
}

// The zero-terminated name at DS:DX; false when no zero lies within the scan.
bool ReadName(const pc::Cpu& cpu, pc::FarPtr at, char (&storage)[kNameScanBytes],
              std::string_view& name) {
  // The view handed back points into storage, so it lasts no longer than the caller's buffer. The
  // zero must fall within the 256 bytes scanned, which leaves at most 255 for the name; a zero in
  // the first byte gives an empty name and still counts as read.
  for (uint16_t i = 0; i < kNameScanBytes; ++i) {
    const uint8_t c = cpu.ReadByte(at + i);
    if (c == 0) {
      name = {storage, i};
      return true;
    }
    storage[i] = static_cast<char>(c);
  }
  return false;
}

void Serve(Kernel& kernel, pc::Cpu& cpu, uint8_t function) {
  Registers& r = cpu.regs();
  char storage[kNameScanBytes];
  std::string_view name;
  switch (function) {
    case kGetVersion:
      r.set_al(kernel.version_major());
      r.set_ah(kernel.version_minor());
      r.bx = 0;
      r.cx = 0;
      Succeed(r);
      return;
    case kStayResident:
      // Terminate leaves by an exception on both of its paths, so control does not run on into the
      // next case.
      kernel.Terminate(r.al(), true, r.dx);
    case kEndProgram:
      kernel.Terminate(r.al(), false, 0);
    case kSetVector:
      cpu.SetInterruptVector(r.al(), r.ds_dx());
      Succeed(r);
      return;
    case kGetVector: {
      const pc::FarPtr handler = cpu.InterruptVector(r.al());
      r.es = handler.segment;
      r.bx = handler.offset;
      Succeed(r);
      return;
    }
    case kCreateFile:
      // A name without its zero is answered here as a bad path, and the kernel is not called.
      if (!ReadName(cpu, r.ds_dx(), storage, name)) return Fail(r, kPathNotFound);
      return Answer(r, kernel.Create(name, r.cx));
    case kOpenFile:
      if (!ReadName(cpu, r.ds_dx(), storage, name)) return Fail(r, kPathNotFound);
      return Answer(r, kernel.Open(name, r.al()));
    case kCloseFile:
      return Answer(r, kernel.Close(r.bx));
    case kReadFile:
      return Answer(r, kernel.Read(r.bx, r.ds_dx(), r.cx));
    case kWriteFile:
      return Answer(r, kernel.Write(r.bx, r.ds_dx(), r.cx));
    case kDeleteFile:
      if (!ReadName(cpu, r.ds_dx(), storage, name)) return Fail(r, kPathNotFound);
      return Answer(r, kernel.Delete(name));
    case kMoveFilePointer: {
      // CX holds the high half and DX the low half of a signed distance: CX=FFFFh and DX=FFF6h
      // make -10.
      const auto offset = static_cast<int32_t>((uint32_t{r.cx} << 16) | r.dx);
      const SeekResult moved = kernel.Seek(r.bx, r.al(), offset);
      if (moved.error != 0) return Fail(r, moved.error);
      // The new position goes back in two halves: 00012345h leaves DX=0001h and AX=2345h.
      r.dx = static_cast<uint16_t>(moved.position >> 16);
      return Succeed(r, static_cast<uint16_t>(moved.position));
    }
    case kAllocateMemory: {
      const MemoryResult block = kernel.Allocate(r.bx, kernel.current_psp());
      // BX is overwritten only for this error, so that the program can ask again with the size
      // that would fit.
      if (block.error == kInsufficientMemory) r.bx = block.largest;
      if (block.error != 0) return Fail(r, block.error);
      return Succeed(r, block.segment);
    }
    case kFreeMemory:
      return Answer(r, kernel.Free(r.es));
    case kResizeMemory: {
      const MemoryResult block = kernel.Resize(r.es, r.bx);
      if (block.error == kInsufficientMemory) r.bx = block.largest;
      return Answer(r, block.error);
    }
    case kSetPsp:
      kernel.SetCurrentPsp(r.bx);
      return Succeed(r);
    case kGetPsp:
    case kGetPspAlias:
      r.bx = kernel.current_psp();
      return Succeed(r);
    default:
      return Fail(r, kInvalidFunction);
  }
}

// Every call, recorded in the trace when it is on. Anything it does may change
// what a kept read answers.
[[gnu::noinline]] void ServeAnyCall(Kernel& kernel, pc::Cpu& cpu) {
  Registers& r = cpu.regs();
  pc::Machine& machine = kernel.machine();
  // Noted before the call is served, so a kept read is out of date even if the call is made to
  // fail or leaves by an exception.
  machine.NoteChange();
  if (machine.tracing()) machine.Trace({pc::TraceEvent::Kind::kDosCall, r.ax, r.bx, r.cx, r.dx});
  const uint8_t function = r.ah();
  FailCalls& fail_calls = kernel.faults().fail_calls;
  // An injected error takes the place of the call: the kernel does not serve it, so its files and
  // memory stay as they were.
  const uint16_t error = fail_calls.empty() ? 0 : fail_calls.Take(function);
  if (error != 0) {
    Fail(r, error);
  } else {
    Serve(kernel, cpu, function);
  }
  // A call that ends the program throws out of Serve and does not get here, so its trace has a
  // call entry without a return entry.
  if (machine.tracing()) {
    machine.Trace({pc::TraceEvent::Kind::kDosReturn, r.ax, uint16_t{r.carry}, r.cx, r.dx});
  }
}

// A read that the file's window holds, while nothing is traced or injected,
// is answered without the rest, and kept for the next with the same registers.
[[gnu::noinline]] void ServeAfterTheKeptRead(Kernel& kernel, pc::Cpu& cpu) {
  Registers& r = cpu.regs();
  // Tracing and injected errors both need to see each read, so either one sends the read down the
  // full path.
  if (r.ah() == kReadFile && !kernel.machine().tracing() && kernel.faults().fail_calls.empty()) {
    if (kernel.ReadFromWindow(r.bx, r.ds_dx(), r.cx)) [[likely]] {
      kernel.KeepReadAnswer(r);
      // The window held the whole count, so the number of bytes read is CX itself.
      return Succeed(r, r.cx);
    }
  }
  ServeAnyCall(kernel, cpu);
}

}  // namespace

void ServeInt21(void* context, pc::Cpu& cpu) {
  Kernel& kernel = *static_cast<Kernel*>(context);
  // Reads come by the hundred per row line, each like the one before.
  if (kernel.ReadAsBefore(cpu.regs())) [[likely]]
    return;
  // Reached when the kept answer does not fit these registers; the window is tried next, and the
  // full dispatch comes last.
  ServeAfterTheKeptRead(kernel, cpu);
}

}  // namespace msdos
