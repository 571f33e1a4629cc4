// The narrow contract between code that runs on the PC and the PC itself:
// registers, the real-mode address space, interrupts, far calls and I/O ports.
// QUARN's own code sees the machine only through this header.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace pc {

inline constexpr uint32_t kAddressSpaceBytes = 1u << 20;
inline constexpr uint16_t kVideoSegment = 0xA000;
inline constexpr uint32_t kVideoWindowBase = uint32_t{kVideoSegment} << 4;
inline constexpr uint32_t kVideoWindowBytes = 0x10000;
// A register file wired to a port has a register for every value of its index
// byte, so that a write needs no range test; a device with fewer registers
// never reads the others.
inline constexpr size_t kRegisterFileBytes = 256;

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

struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  uint16_t si = 0, di = 0, bp = 0, sp = 0;
  uint16_t cs = 0, ds = 0, es = 0, ss = 0;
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

// A bug in the model or in code running on it: a call to an address where no
// routine was placed, a port or memory access the model cannot serve.
class MachineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A device behind I/O ports.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual void OutByte(uint16_t port, uint8_t value) = 0;
  virtual uint8_t InByte(uint16_t port) = 0;
};

// The memory behind the 64 KB window at segment A000h.
class VideoWindow {
 public:
  virtual ~VideoWindow() = default;
  virtual void WriteVideo(uint16_t offset, uint8_t value) = 0;
  virtual uint8_t ReadVideo(uint16_t offset) = 0;
};

// Planar video memory as the bus reaches it without a call per byte: four
// planes, and the register whose low four bits select the planes a write reaches.
struct PlanarMemory {
  uint8_t* planes[4];
  const uint8_t* write_mask;
};

// One entry in the machine's event trace.
struct TraceEvent {
  enum class Kind : uint8_t { kPortWrite, kVideoWrite, kDosCall, kDosReturn };
  Kind kind;
  uint16_t a;  // port, video offset, or AX of the DOS call
  uint16_t b;  // value written, or BX of the DOS call; CF then AX on return
  uint16_t c;  // CX of the DOS call
  uint16_t d;  // DX of the DOS call
  constexpr bool operator==(const TraceEvent&) const = default;
};

class Cpu;
// Code placed at a far address. It runs with the CPU's registers as they are
// when control reaches it, and leaves its results in them.
using Routine = std::function<void(Cpu&)>;

class Cpu {
 public:
  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Registers& regs() { return regs_; }
  const Registers& regs() const { return regs_; }

  // Memory by far address. The A000h window reaches the adapter.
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
      std::memcpy(out.data(), memory_ + linear, out.size());
      return;
    }
    ReadBlockByBytes(address, out);
  }
  void WriteBlock(FarPtr address, std::span<const uint8_t> data) {
    if (data.empty()) return;
    const uint32_t linear = address.Linear();
    if (data.size() <= 0x10000u &&
        IsPlainBlock(address, linear, static_cast<uint32_t>(data.size()))) [[likely]] {
      std::memcpy(memory_ + linear, data.data(), data.size());
      return;
    }
    WriteBlockByBytes(address, data);
  }
  void FillBlock(FarPtr address, uint16_t count, uint8_t value);

  // Control transfer. Int pushes flags, CS and a return offset, as the CPU does;
  // FarCall pushes CS and a return offset. Both run the routine at the target with
  // CS set to the target's segment, then pop what they pushed and restore CS.
  void Int(uint8_t vector);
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
  // The lowest SP reached since the last reset; callers that own a stack reset it
  // before a call to learn how deep the call went.
  uint16_t stack_low_water() const { return stack_low_water_; }
  void ResetStackLowWater() { stack_low_water_ = regs_.sp; }

  // I/O ports. A register of a file chosen by an index (the Sequencer's and
  // Graphics Controller's data ports) is the hot case and is served inline.
  void Out(uint16_t port, uint8_t value) {
    if (tracing_ || port >= kPortCount) [[unlikely]] {
      OutTraced(port, value);
      return;
    }
    const PortSlot& slot = ports_[port];
    if (slot.kind == PortSlot::Kind::kIndexed) [[likely]] {
      StoreRegister(slot.latch + *slot.index, value);
      return;
    }
    OutToSlot(slot, port, value);
  }
  uint8_t In(uint16_t port);

  // The event trace, off unless a sink is set.
  bool tracing() const { return tracing_; }
  void Trace(const TraceEvent& event) {
    if (tracing_) trace_(event);
  }

 protected:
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
    if ((linear & 0xF0000) == kVideoWindowBase) return ReadVideoByte(linear);
    return memory_[linear];
  }
  void WriteLinear(uint32_t linear, uint8_t value) {
    if ((linear & 0xF0000) == kVideoWindowBase) {
      WriteVideoByte(linear, value);
      return;
    }
    memory_[linear] = value;
  }
  uint8_t ReadVideoByte(uint32_t linear) const;
  void WriteVideoByte(uint32_t linear, uint8_t value) {
    const auto offset = static_cast<uint16_t>(linear);
    // One plane at a time, untraced, is the common case: one store.
    if (uint8_t* const plane = selected_plane_) [[likely]] {
      plane[offset] = value;
      return;
    }
    WriteVideoPlanes(offset, value);
  }
  void WriteVideoPlanes(uint16_t offset, uint8_t value);
  struct PortSlot;
  void OutToSlot(const PortSlot& slot, uint16_t port, uint8_t value);
  void OutTraced(uint16_t port, uint8_t value);
  // A wired register was written; when it is the planar write mask, the planes
  // it selects are decoded now rather than at every video write. Everything is
  // read before the register is stored, since that store might (for all the
  // compiler knows) change any of it.
  void StoreRegister(uint8_t* reg, uint8_t value) {
    uint8_t* const selected =
        __builtin_expect(reg == planar_.write_mask, 1) ? PlaneSelectedBy(value) : selected_plane_;
    *reg = value;
    selected_plane_ = selected;
  }
  uint8_t* PlaneSelectedBy(uint8_t mask) const {
    const unsigned planes = mask & 0x0Fu;
    if (tracing_ || !std::has_single_bit(planes)) [[unlikely]]
      return nullptr;
    return planar_.planes[std::countr_zero(planes)];
  }
  void SelectPlanes(uint8_t mask) { selected_plane_ = PlaneSelectedBy(mask); }
  void TracePortWrite(uint16_t port, uint8_t value);
  void TraceVideoWrite(uint16_t offset, uint8_t value);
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
  uint8_t* memory_;  // kAddressSpaceBytes
  VideoWindow* video_ = nullptr;
  PlanarMemory planar_{};
  // The plane a video write reaches when the write mask selects exactly one and
  // nothing is traced; nullptr when it selects none or several, while tracing,
  // or when no planar memory is attached.
  uint8_t* selected_plane_ = nullptr;
  bool tracing_ = false;
  // What a port is wired to: nothing, a plain register, one register of a file
  // chosen by an index register, or a device that decodes the write itself.
  struct PortSlot {
    enum class Kind : uint8_t { kNone, kLatch, kIndexed, kDevice };
    Kind kind = Kind::kNone;
    const uint8_t* index = nullptr;
    uint8_t* latch = nullptr;
    PortDevice* device = nullptr;
  };
  static constexpr uint16_t kPortCount = 0x400;  // the ISA bus decodes ten address lines
  PortSlot ports_[kPortCount] = {};
  std::function<void(const TraceEvent&)> trace_;
  uint16_t stack_low_water_ = 0xFFFF;
  struct RoutineTable;
  RoutineTable* routines_;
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
