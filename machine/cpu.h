// SPDX-License-Identifier: GPL-3.0-or-later
// The narrow contract between code that runs on the PC and the PC itself:
// registers, the real-mode address space, interrupts, far calls, I/O ports and
// the stack. QUARN's own code sees the machine only through this header; the
// platform's set-up (devices, routines, the trace) is in machine.h.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace pc {

inline constexpr uint32_t kAddressSpaceBytes = 1u << 20;
inline constexpr uint16_t kVideoSegment = 0xA000;
inline constexpr uint32_t kVideoWindowBase = uint32_t{kVideoSegment} << 4;
inline constexpr uint32_t kVideoWindowBytes = 0x10000;

// Segment and offset. In memory: offset word, then segment word, each little-endian.
struct FarPtr {
  uint16_t segment = 0;
  uint16_t offset = 0;

  constexpr bool IsNil() const { return segment == 0 && offset == 0; }
  constexpr uint32_t Linear() const {
    return ((uint32_t{segment} << 4) + offset) & (kAddressSpaceBytes - 1);
  }
  // Offsets are 16-bit: moving past FFFFh wraps within the segment.
  constexpr FarPtr operator+(uint16_t delta) const {
    return {segment, static_cast<uint16_t>(offset + delta)};
  }
  constexpr bool operator==(const FarPtr&) const = default;
};

std::string ToString(FarPtr address);

// SS follows SP, so that the stack's place is one word to the INT's test.
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  uint16_t si = 0, di = 0, bp = 0, sp = 0;
  uint16_t ss = 0, cs = 0, ds = 0, es = 0;
  bool carry = false;

  constexpr uint8_t al() const { return Low(ax); }
  constexpr uint8_t ah() const { return High(ax); }
  constexpr uint8_t bl() const { return Low(bx); }
  constexpr uint8_t bh() const { return High(bx); }
  constexpr uint8_t cl() const { return Low(cx); }
  constexpr uint8_t ch() const { return High(cx); }
  constexpr uint8_t dl() const { return Low(dx); }
  constexpr uint8_t dh() const { return High(dx); }
  constexpr void set_al(uint8_t v) { ax = WithLow(ax, v); }
  constexpr void set_ah(uint8_t v) { ax = WithHigh(ax, v); }
  constexpr void set_bl(uint8_t v) { bx = WithLow(bx, v); }
  constexpr void set_bh(uint8_t v) { bx = WithHigh(bx, v); }
  constexpr void set_cl(uint8_t v) { cx = WithLow(cx, v); }
  constexpr void set_ch(uint8_t v) { cx = WithHigh(cx, v); }
  constexpr void set_dl(uint8_t v) { dx = WithLow(dx, v); }
  constexpr void set_dh(uint8_t v) { dx = WithHigh(dx, v); }

  constexpr FarPtr es_bx() const { return {es, bx}; }
  constexpr FarPtr es_dx() const { return {es, dx}; }
  constexpr FarPtr ds_dx() const { return {ds, dx}; }
  constexpr FarPtr ss_sp() const { return {ss, sp}; }

  constexpr bool operator==(const Registers&) const = default;

 private:
  static constexpr uint8_t Low(uint16_t w) { return static_cast<uint8_t>(w); }
  static constexpr uint8_t High(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
  static constexpr uint16_t WithLow(uint16_t w, uint8_t v) {
    return static_cast<uint16_t>((w & 0xFF00) | v);
  }
  static constexpr uint16_t WithHigh(uint16_t w, uint8_t v) {
    return static_cast<uint16_t>((w & 0x00FF) | (v << 8));
  }
};

// A copy of 8 to 64 bytes, a row of any picture, between blocks that do not
// overlap: two pieces of 8, 16 or 32 bytes, those at the end overlapping
// those at the start, without a loop or a call.
inline void CopyRowBytes(uint8_t* to, const uint8_t* from, size_t count) {
  constexpr size_t kShort = 8;
  constexpr size_t kLong = 16;
  if (count <= kLong) {
    std::memcpy(to, from, kShort);
    std::memcpy(to + count - kShort, from + count - kShort, kShort);
  } else if (count <= 2 * kLong) {
    std::memcpy(to, from, kLong);
    std::memcpy(to + count - kLong, from + count - kLong, kLong);
  } else {
    std::memcpy(to, from, 2 * kLong);
    std::memcpy(to + count - 2 * kLong, from + count - 2 * kLong, 2 * kLong);
  }
}

// At least 8 bytes, without a call: longer than a row, in 16-byte pieces.
inline void CopyEightOrMore(uint8_t* to, const uint8_t* from, size_t count) {
  constexpr size_t kLong = 16;
  if (count <= 64) {
    CopyRowBytes(to, from, count);
    return;
  }
  for (size_t i = 0; i + kLong < count; i += kLong) std::memcpy(to + i, from + i, kLong);
  std::memcpy(to + count - kLong, from + count - kLong, kLong);
}

// Any copy between blocks that do not overlap; a row's by CopyRowBytes.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t count) {
  if (count < 8 || count > 64) [[unlikely]] {
    std::memcpy(to, from, count);
    return;
  }
  CopyRowBytes(to, from, count);
}

// A bug in the model or in code running on it: a call to an address where no
// routine was placed, a port or memory access the model cannot serve.
class MachineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Cpu;
// Code placed at a far address. It runs with the CPU's registers as they are
// when control reaches it, and leaves its results in them.
using Routine = std::function<void(Cpu&)>;

// Native code as a plain function and the object it serves, called without the
// indirection of a std::function: for the routines reached on every call.
struct NativeRoutine {
  void (*code)(void* context, Cpu& cpu) = nullptr;
  void* context = nullptr;
};

// What the inline port and video paths of Cpu read and write. It is declared
// here only because those paths are inline; devices reach it through
// machine.h, and code running on the machine never does.
namespace bus {

inline constexpr uint16_t kPortCount = 0x400;  // the ISA bus decodes ten address lines

// A byte of device memory (registers, video planes). It is no character type,
// so the compiler knows that a store to one changes no other object and keeps
// the bus's state in registers across a run of port and video writes.
enum class DeviceByte : uint8_t {};

// The planes a video write reaches, as the device chose them.
struct PlaneTarget {
  DeviceByte* single = nullptr;         // the plane, when there is exactly one
  std::array<DeviceByte*, 4> planes{};  // the first `count` are written
  uint8_t count = 0;
  uint8_t mask = 0;  // bit k: plane k is reached
};
// The value of the plane-select register as the bus latched it: an index into
// the device's PlaneTargets. A type of its own, so that no other store can
// change it as far as the compiler knows.
enum class PlaneChoice : uint8_t {};
// Where video writes go while no planar memory is attached: nowhere.
inline constexpr PlaneTarget kNoPlanes[256] = {};

// One entry in the machine's event trace.
struct Event {
  enum class Kind : uint8_t { kPortWrite, kVideoWrite, kDosCall, kDosReturn };
  Kind kind;
  uint16_t a;  // port, video offset, or AX of the DOS call
  uint16_t b;  // value written, or BX of the DOS call; CF then AX on return
  uint16_t c;  // the planes a video write reached (bit k: plane k), or CX of the DOS call
  uint16_t d;  // DX of the DOS call
  constexpr bool operator==(const Event&) const = default;
};

// A device's registers behind an index port and a data port. The device says
// where each index value sends a data write and which register, if any,
// chooses the planes video writes reach; the bus keeps the routing the last
// index write set up.
struct RegisterFile {
  DeviceByte* index_register = nullptr;   // keeps the index port's last value
  DeviceByte* const* by_index = nullptr;  // 256 entries
  uint16_t plane_select = 0x100;          // 100h: no register chooses planes
  PlaneChoice* plane_choice = nullptr;    // the bus's latch, for the plane-select register
  // Set by the last index write: where a data write lands, and where its value
  // is latched as the plane choice (`no_choice` unless it is the plane-select
  // register), so that a data write is two stores and no test.
  DeviceByte* data = nullptr;
  PlaneChoice* latch = nullptr;
  PlaneChoice no_choice{};

  void SelectIndex(uint8_t index) {
    *index_register = DeviceByte{index};
    data = by_index[index];
    latch = index == plane_select ? plane_choice : &no_choice;
  }
};

// A port reaches a register file, as its index port or its data port; a port
// nobody wired reaches a file whose every register is a sink. `special` is set
// for an index port, and for every port while tracing.
struct PortSlot {
  RegisterFile* file = nullptr;
  bool index_port = false;
  bool special = false;
};

}  // namespace bus

class Cpu {
 public:
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Registers& regs() { return regs_; }
  const Registers& regs() const { return regs_; }

  // Memory by far address. The A000h window reaches the display adapter.
  uint8_t ReadByte(FarPtr address) const { return ReadLinear(address.Linear()); }
  void WriteByte(FarPtr address, uint8_t value) { WriteLinear(address.Linear(), value); }
  uint16_t ReadWord(FarPtr address) const {
    const uint32_t linear = address.Linear();
    if (IsPlainWord(address, linear)) [[likely]] {
      return static_cast<uint16_t>(memory_[linear] | (memory_[linear + 1] << 8));
    }
    return static_cast<uint16_t>(ReadByte(address) | (ReadByte(address + 1) << 8));
  }
  void WriteWord(FarPtr address, uint16_t value) {
    const uint32_t linear = address.Linear();
    if (IsPlainWord(address, linear)) [[likely]] {
      memory_[linear] = static_cast<uint8_t>(value);
      memory_[linear + 1] = static_cast<uint8_t>(value >> 8);
      return;
    }
    WriteByte(address, static_cast<uint8_t>(value));
    WriteByte(address + 1, static_cast<uint8_t>(value >> 8));
  }
  FarPtr ReadFarPtr(FarPtr address) const {
    const uint16_t offset = ReadWord(address);
    return {ReadWord(address + 2), offset};
  }
  void WriteFarPtr(FarPtr address, FarPtr value) {
    WriteWord(address, value.offset);
    WriteWord(address + 2, value.segment);
  }
  // Blocks advance the offset and wrap within the segment, as string moves do.
  void ReadBlock(FarPtr address, std::span<uint8_t> out) const {
    if (out.empty()) return;
    const uint32_t linear = address.Linear();
    if (out.size() <= 0x10000u && IsPlainBlock(address, linear, static_cast<uint32_t>(out.size())))
        [[likely]] {
      CopyBytes(out.data(), memory_.get() + linear, out.size());
      return;
    }
    ReadBlockByBytes(address, out);
  }
  void WriteBlock(FarPtr address, std::span<const uint8_t> data) {
    if (data.empty()) return;
    const uint32_t linear = address.Linear();
    if (data.size() <= 0x10000u &&
        IsPlainBlock(address, linear, static_cast<uint32_t>(data.size()))) [[likely]] {
      CopyBytes(memory_.get() + linear, data.data(), data.size());
      return;
    }
    WriteBlockByBytes(address, data);
  }
  void FillBlock(FarPtr address, uint16_t count, uint8_t value);
  // The bytes of a block outside the video window, without a wrap, to be read
  // in place, as ReadBlock would copy them; nullptr for an empty block or any
  // other, which ReadBlock reads. Valid until the next write to the block.
  const uint8_t* PlainBytes(FarPtr address, uint16_t count) const {
    const uint32_t linear = address.Linear();
    if (count == 0 || !IsPlainBlock(address, linear, count)) return nullptr;
    return memory_.get() + linear;
  }

  // Control transfer. Int pushes flags, CS and a return offset, as the CPU does;
  // FarCall pushes CS and a return offset. Both run the routine at the target with
  // CS set to the target's segment, then pop what they pushed and restore CS.
  void Int(uint8_t vector) {
    // The vector table lies at 0000:0000, in conventional memory, without a wrap.
    const uint8_t* const entry = memory_.get() + 4u * vector;
    const uint32_t handler = uint32_t{entry[0]} | uint32_t{entry[1]} << 8 |
                             uint32_t{entry[2]} << 16 | uint32_t{entry[3]} << 24;
    const IntRoute& route = int_routes_[vector];
    const uint32_t stack = Stack();
    // Inline only what every DOS call of a program meets: the vector as the
    // general path last found its routine, the stack where it last pushed a
    // frame in place. Anything else goes the general way, with the same effects.
    if (uint64_t{handler} + 1 != route.key || stack != int_frame_.stack) [[unlikely]] {
      IntByTheGeneralPath(vector);
      return;
    }
    // PUSHF, PUSH CS, PUSH IP: the flags lie highest.
    uint8_t* const words = int_frame_.words;
    StoreWords(words + 2, regs_.cs, kFlagsPushed);
    StoreWord(words, kReturnOffset);
    SetStack(stack - kIntFrameBytes);
    NoteStackPointer();
    regs_.cs = static_cast<uint16_t>(handler >> 16);
    // A route is kept only while nothing is traced: no trace waits to be
    // handed over before the routine.
    route.routine.code(route.routine.context, *this);
    // IRET, with the handler's carry standing (RETF 2): CS from the frame, in
    // place when the stack is at a frame the general path pushed in place.
    // Neither a route nor a frame's place is kept while tracing, and starting
    // to trace forgets the place: a routine that turned tracing on, whose
    // writes wait to be handed over, returns the general way too.
    const uint32_t top = Stack();
    if (top != int_frame_.frame) [[unlikely]] {
      ReturnFromIntByWords();
      return;
    }
    const uint8_t* const popped = int_frame_.words;
    regs_.cs = static_cast<uint16_t>(popped[2] | popped[3] << 8);
    SetStack(top + kIntFrameBytes);
  }
  void FarCall(FarPtr target);
  // A far jump: runs the routine at the target without pushing anything; used to
  // chain to a previous interrupt handler.
  void FarJump(FarPtr target);
  FarPtr InterruptVector(uint8_t vector) const {
    return ReadFarPtr({0, static_cast<uint16_t>(vector * 4)});
  }
  void SetInterruptVector(uint8_t vector, FarPtr handler);

  // The stack at SS:SP.
  void Push(uint16_t value) {
    regs_.sp = static_cast<uint16_t>(regs_.sp - 2);
    NoteStackPointer();
    WriteWord(regs_.ss_sp(), value);
  }
  uint16_t Pop() {
    const uint16_t value = ReadWord(regs_.ss_sp());
    regs_.sp = static_cast<uint16_t>(regs_.sp + 2);
    return value;
  }
  // SUB SP,bytes: room on the stack for working storage.
  void AllocateStack(uint16_t bytes);

  // I/O ports 0 to kPortCount - 1; any other port is a MachineFault that names
  // it. A write lands in the device register the port reaches; a port nobody
  // has wired floats: writes are lost, reads return FFh.
  static constexpr uint16_t kPortCount = bus::kPortCount;
  void Out(uint16_t port, uint8_t value) {
    if (port >= kPortCount) [[unlikely]]
      PortFault(port, "write to");
    // Everything is loaded before the test, so that the compiler may keep it in
    // registers across a run of writes.
    const bus::PortSlot& slot = ports_[port];
    bus::RegisterFile& file = *slot.file;
    bus::DeviceByte* const data = file.data;
    bus::PlaneChoice* const latch = file.latch;
    if (slot.special) [[unlikely]] {
      if (trace_events_ != nullptr) Record(bus::Event::Kind::kPortWrite, port, value, 0);
      if (slot.index_port) {
        file.SelectIndex(value);
        ++changes_;  // where the data port's writes go
        return;
      }
    }
    *data = bus::DeviceByte{value};
    // The planes are latched when their register is written, as the hardware does.
    *latch = bus::PlaneChoice{value};
  }
  uint8_t In(uint16_t port);
  // Whether a write to the port is a plain store into the register that
  // chooses the planes: the port is a data port whose index selects that
  // register, and the machine is not tracing.
  bool ChoosesPlanes(uint16_t port) const {
    return port < kPortCount && !ports_[port].special && ports_[port].file->latch == &plane_choice_;
  }

 protected:
  Cpu();

 private:
  friend class Machine;
  friend class PlainBus;

  static constexpr uint16_t kIntFrameBytes = 6;
  // The routine an INT through a vector reached, for the vector's value then:
  // key is that value (offset, then segment, as in the table) plus one, 0 for
  // none. Kept only while nothing is traced; forgotten whenever routines are
  // placed or removed or tracing starts.
  struct IntRoute {
    uint64_t key = 0;
    NativeRoutine routine;
  };
  // Where an INT from a stack pushes its frame in place: SS:SP (as SS << 16 |
  // SP) before and after the push and the frame's bytes, for the stack the
  // general path last found its frame below the video window without a wrap,
  // while nothing was traced. None (all ones) matches no SS:SP.
  struct IntFrame {
    uint64_t stack = ~uint64_t{0};
    uint64_t frame = ~uint64_t{0};
    uint8_t* words = nullptr;
  };
  uint32_t Stack() const { return uint32_t{regs_.ss} << 16 | regs_.sp; }
  // SS:SP in one store, so that the load of both that follows is served
  // from it rather than waiting for two stores to reach the cache.
  void SetStack(uint32_t stack) {
    static_assert(offsetof(Registers, ss) == offsetof(Registers, sp) + 2);
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(reinterpret_cast<unsigned char*>(&regs_) + offsetof(Registers, sp), &stack,
                sizeof stack);
  }
  void ForgetIntRoutes() {
    int_routes_.fill({});
    int_frame_ = {};
    ++changes_;
  }
  static constexpr uint16_t kFlagsPushed = 0x0202;   // IF set, reserved bit 1
  static constexpr uint16_t kReturnOffset = 0xFFFF;  // native callers have no IP; a marker
  static void StoreWord(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
  }
  // Two words, the first lower: one store.
  static void StoreWords(uint8_t* at, uint16_t low, uint16_t high) {
    static_assert(std::endian::native == std::endian::little);
    const uint32_t both = uint32_t{low} | uint32_t{high} << 16;
    std::memcpy(at, &both, sizeof both);
  }
  [[gnu::noinline]] void IntByTheGeneralPath(uint8_t vector);
  [[gnu::noinline]] void ReturnFromIntByWords();

  // A block of bytes in conventional memory, without a wrap of the offset or of
  // the address space inside it.
  static constexpr bool IsPlainBlock(FarPtr address, uint32_t linear, uint32_t bytes) {
    return bytes <= 0x10000u - address.offset && linear + bytes <= kAddressSpaceBytes &&
           (linear + bytes <= kVideoWindowBase || linear >= kVideoWindowBase + kVideoWindowBytes);
  }
  // Both bytes in conventional memory, without a wrap of the offset or of the
  // address space between them.
  static constexpr bool IsPlainWord(FarPtr address, uint32_t linear) {
    return address.offset != 0xFFFF && linear + 1 < kAddressSpaceBytes &&
           (linear + 1 < kVideoWindowBase || linear >= kVideoWindowBase + kVideoWindowBytes);
  }
  uint8_t ReadLinear(uint32_t linear) const {
    if ((linear & 0xF0000) == kVideoWindowBase) return ReadVideoByte(static_cast<uint16_t>(linear));
    return memory_[linear];
  }
  void WriteLinear(uint32_t linear, uint8_t value) {
    if ((linear & 0xF0000) == kVideoWindowBase) {
      WriteVideoByte(static_cast<uint16_t>(linear), value);
      return;
    }
    memory_[linear] = value;
  }
  // The single plane each choice reaches has a table of its own, so that the
  // common write is two loads and a store. While tracing that table is all
  // nullptr, so that a traced write comes to the second branch, is recorded
  // there, and then makes the same store.
  void WriteVideoByte(uint16_t offset, uint8_t value) {
    const auto choice = static_cast<uint8_t>(plane_choice_);
    if (bus::DeviceByte* const plane = plane_singles_[choice]) [[likely]] {
      plane[offset] = bus::DeviceByte{value};
      return;
    }
    const bus::PlaneTarget& to = plane_targets_[choice];
    if (trace_events_ != nullptr) Record(bus::Event::Kind::kVideoWrite, offset, value, to.mask);
    if (bus::DeviceByte* const plane = to.single) {
      plane[offset] = bus::DeviceByte{value};
      return;
    }
    for (unsigned k = 0; k < to.count; ++k) to.planes[k][offset] = bus::DeviceByte{value};
  }
  // While tracing, port and video writes are recorded here without a call, and
  // handed to the trace's sink at the next point where control leaves the
  // inline paths (FlushTrace): a call would make the compiler reload the bus's
  // state after every write, traced or not. The count is an integer rather than
  // a pointer, and the event is stored field by field, because a pointer store
  // or a block copy could, for the compiler, change the bus's own pointers.
  void Record(bus::Event::Kind kind, uint16_t a, uint8_t b, uint8_t c) {
    const uint32_t at = trace_count_;
    if (at == trace_capacity_) return;  // FlushTrace reports it
    bus::Event& to = trace_events_[at];
    to.kind = kind;
    to.a = a;
    to.b = b;
    to.c = c;
    to.d = 0;
    trace_count_ = at + 1;
  }
  void FlushTrace() {
    if (trace_count_ != 0) [[unlikely]]
      HandOverTrace();
  }
  void HandOverTrace();
  [[noreturn]] static void PortFault(uint16_t port, const char* access);
  uint8_t ReadVideoByte(uint16_t offset) const;
  void RunRoutineAt(FarPtr target);
  void ReadBlockByBytes(FarPtr address, std::span<uint8_t> out) const;
  void WriteBlockByBytes(FarPtr address, std::span<const uint8_t> data);
  template <size_t N>
  void PushFrame(const std::array<uint16_t, N>& words);
  template <size_t N>
  std::array<uint16_t, N> PopFrame();
  // The same, word by word, for a frame that wraps or leaves conventional memory.
  template <size_t N>
  [[gnu::noinline]] void PushWords(const std::array<uint16_t, N>& words);
  template <size_t N>
  [[gnu::noinline]] std::array<uint16_t, N> PopWords();
  void NoteStackPointer() {
    if (regs_.sp < stack_low_water_) stack_low_water_ = regs_.sp;
  }

  Registers regs_;
  // kAddressSpaceBytes from calloc: the pages no program touches are never made.
  struct FreeMemory {
    void operator()(uint8_t* memory) const { std::free(memory); }
  };
  std::unique_ptr<uint8_t[], FreeMemory> memory_;
  std::unique_ptr<bus::PortSlot[]> ports_;  // kPortCount
  // The device's planes for each plane-select value, and the value latched.
  const bus::PlaneTarget* plane_targets_ = bus::kNoPlanes;
  bus::DeviceByte* const* plane_singles_ = nullptr;  // 256 entries
  bus::PlaneChoice plane_choice_{};
  bus::Event* trace_events_ = nullptr;  // nullptr: not tracing
  uint32_t trace_count_ = 0;
  uint32_t trace_capacity_ = 0;
  uint16_t stack_low_water_ = 0xFFFF;
  std::array<IntRoute, 256> int_routes_{};
  IntFrame int_frame_;
  // The port and the values for which PlainBus::Serves last held, and the
  // change count then: while the count is the same, it holds again.
  struct BurstServed {
    uint64_t changes = ~uint64_t{0};
    uint32_t values = 0;
    uint16_t port = 0;
  };
  BurstServed burst_served_;
  uint64_t changes_ = 0;  // see Machine::changes
  // Devices, routines and the trace: what only the platform's set-up touches.
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

// A stack frame of working storage, as a procedure's prologue makes one:
// PUSH BP, MOV BP,SP, SUB SP,bytes; the destructor undoes it.
class StackFrame {
 public:
  StackFrame(Cpu& cpu, uint16_t bytes);
  ~StackFrame();
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;
  // SS:offset of the frame's first byte; the frame runs up to the saved BP.
  FarPtr base() const { return base_; }
  FarPtr at(uint16_t offset) const { return base_ + offset; }

 private:
  Cpu& cpu_;
  FarPtr base_;
};

}  // namespace pc
