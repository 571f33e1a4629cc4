#include "machine/cpu.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "machine/machine.h"

namespace pc {

namespace {
constexpr uint16_t kFlagsPushed = 0x0202;   // IF set, reserved bit 1
constexpr uint16_t kReturnOffset = 0xFFFF;  // native callers have no IP; a marker
}  // namespace

// The routines by linear address, and a direct-mapped cache in front of the
// table for the few addresses that are called over and over (INT 21h, QJ's
// services, the plug-in's entries). Placing or removing a routine clears it.
struct Cpu::RoutineTable {
  std::unordered_map<uint32_t, Routine> by_linear;
  static constexpr size_t kCacheSlots = 64;
  struct CacheSlot {
    uint32_t linear = kNoAddress;
    Routine* routine = nullptr;
  };
  static constexpr uint32_t kNoAddress = ~uint32_t{0};
  std::array<CacheSlot, kCacheSlots> cache{};

  static size_t SlotOf(uint32_t linear) { return (linear ^ (linear >> 6)) % kCacheSlots; }
  Routine* Find(uint32_t linear) {
    CacheSlot& slot = cache[SlotOf(linear)];
    if (slot.linear == linear) return slot.routine;
    const auto found = by_linear.find(linear);
    if (found == by_linear.end()) return nullptr;
    // Nodes of the table stay put while others are added, so the pointer holds.
    slot = {linear, &found->second};
    return slot.routine;
  }
  void Forget() { cache.fill({}); }
};

std::string ToString(FarPtr address) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", address.segment, address.offset);
  return text;
}

Cpu::Cpu() : memory_(new uint8_t[kAddressSpaceBytes]()), routines_(new RoutineTable) {}

Cpu::~Cpu() {
  delete[] memory_;
  delete routines_;
}

// A block that wraps or reaches the video window goes byte by byte.
void Cpu::ReadBlockByBytes(FarPtr address, std::span<uint8_t> out) const {
  for (size_t i = 0; i < out.size(); ++i) out[i] = ReadByte(address + static_cast<uint16_t>(i));
}

void Cpu::WriteBlockByBytes(FarPtr address, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) WriteByte(address + static_cast<uint16_t>(i), data[i]);
}

void Cpu::FillBlock(FarPtr address, uint16_t count, uint8_t value) {
  for (uint16_t i = 0; i < count; ++i) WriteByte(address + i, value);
}

uint8_t Cpu::ReadVideoByte(uint32_t linear) const {
  if (video_ == nullptr) return 0xFF;  // no adapter: the bus floats
  return video_->ReadVideo(static_cast<uint16_t>(linear));
}

void Cpu::WriteVideoPlanes(uint16_t offset, uint8_t value) {
  if (tracing_) TraceVideoWrite(offset, value);
  if (planar_.write_mask != nullptr) {
    const unsigned mask = *planar_.write_mask & 0x0Fu;
    for (int k = 0; k < 4; ++k) {
      if (mask & (1u << k)) planar_.planes[k][offset] = value;
    }
  } else if (video_ != nullptr) {
    video_->WriteVideo(offset, value);
  }
}

void Cpu::TraceVideoWrite(uint16_t offset, uint8_t value) {
  trace_({TraceEvent::Kind::kVideoWrite, offset, value, 0, 0});
}

void Cpu::TracePortWrite(uint16_t port, uint8_t value) {
  trace_({TraceEvent::Kind::kPortWrite, port, value, 0, 0});
}

void Cpu::SetInterruptVector(uint8_t vector, FarPtr handler) {
  WriteFarPtr({0, uint16_t(vector * 4)}, handler);
}

void Cpu::AllocateStack(uint16_t bytes) {
  regs_.sp = static_cast<uint16_t>(regs_.sp - bytes);
  NoteStackPointer();
}

void Cpu::RunRoutineAt(FarPtr target) {
  Routine* const routine = routines_->Find(target.Linear());
  if (routine == nullptr) throw MachineFault("no routine at " + ToString(target));
  regs_.cs = target.segment;
  (*routine)(*this);
}

// The return frame of an INT or a far call, pushed and popped as consecutive
// PUSH and POP instructions would. When the frame lies in conventional memory
// without a wrap, it is written in one go with SS and SP in locals; otherwise
// word by word.
template <size_t N>
void Cpu::PushFrame(const std::array<uint16_t, N>& words) {
  const uint16_t sp = regs_.sp;
  const FarPtr bottom{regs_.ss, static_cast<uint16_t>(sp - 2 * N)};
  if (sp >= 2 * N && IsPlainBlock(bottom, bottom.Linear(), 2 * N)) [[likely]] {
    uint8_t* const frame = memory_ + bottom.Linear();
    for (size_t i = 0; i < N; ++i) {
      // The first word pushed lies highest.
      frame[2 * (N - 1 - i)] = static_cast<uint8_t>(words[i]);
      frame[2 * (N - 1 - i) + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    regs_.sp = bottom.offset;
    NoteStackPointer();
    return;
  }
  PushWords(words);
}

template <size_t N>
std::array<uint16_t, N> Cpu::PopFrame() {
  const FarPtr top = regs_.ss_sp();
  if (top.offset <= 0x10000 - 2 * N && IsPlainBlock(top, top.Linear(), 2 * N)) [[likely]] {
    std::array<uint16_t, N> words;
    const uint8_t* const frame = memory_ + top.Linear();
    for (size_t i = 0; i < N; ++i) {
      words[i] = static_cast<uint16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
    }
    regs_.sp = static_cast<uint16_t>(top.offset + 2 * N);
    return words;
  }
  return PopWords<N>();
}

template <size_t N>
void Cpu::PushWords(const std::array<uint16_t, N>& words) {
  for (const uint16_t word : words) Push(word);
}

template <size_t N>
std::array<uint16_t, N> Cpu::PopWords() {
  std::array<uint16_t, N> words;
  for (uint16_t& word : words) word = Pop();
  return words;
}

void Cpu::Int(uint8_t vector) {
  const FarPtr handler = InterruptVector(vector);
  if (handler.IsNil())
    throw MachineFault("interrupt " + std::to_string(vector) + " has no handler");
  PushFrame<3>({kFlagsPushed, regs_.cs, kReturnOffset});
  RunRoutineAt(handler);
  // The handler's carry stands, as after RETF 2.
  regs_.cs = PopFrame<3>()[1];
}

void Cpu::FarCall(FarPtr target) {
  PushFrame<2>({regs_.cs, kReturnOffset});
  RunRoutineAt(target);
  regs_.cs = PopFrame<2>()[1];
}

void Cpu::FarJump(FarPtr target) { RunRoutineAt(target); }

void Cpu::OutTraced(uint16_t port, uint8_t value) {
  if (tracing_) TracePortWrite(port, value);
  if (port < kPortCount) OutToSlot(ports_[port], port, value);
}

void Cpu::OutToSlot(const PortSlot& slot, uint16_t port, uint8_t value) {
  switch (slot.kind) {
    case PortSlot::Kind::kNone:
      return;
    case PortSlot::Kind::kLatch:
      StoreRegister(slot.latch, value);
      return;
    case PortSlot::Kind::kIndexed:
      StoreRegister(slot.latch + *slot.index, value);
      return;
    case PortSlot::Kind::kDevice:
      slot.device->OutByte(port, value);
      // The device may have changed the planes a video write reaches.
      if (planar_.write_mask != nullptr) SelectPlanes(*planar_.write_mask);
      return;
  }
}

uint8_t Cpu::In(uint16_t port) {
  if (port < kPortCount && ports_[port].device != nullptr) return ports_[port].device->InByte(port);
  return 0xFF;
}

StackFrame::StackFrame(Cpu& cpu, uint16_t bytes) : cpu_(cpu) {
  Registers& r = cpu.regs();
  cpu.Push(r.bp);
  r.bp = r.sp;
  cpu.AllocateStack(bytes);
  base_ = {r.ss, r.sp};
}

StackFrame::~StackFrame() {
  Registers& r = cpu_.regs();
  r.sp = r.bp;
  r.bp = cpu_.Pop();
}

void Machine::PlaceRoutine(FarPtr address, Routine routine) {
  routines_->by_linear[address.Linear()] = std::move(routine);
  routines_->Forget();
}

void Machine::RemoveRoutine(FarPtr address) {
  routines_->by_linear.erase(address.Linear());
  routines_->Forget();
}

bool Machine::HasRoutine(FarPtr address) const {
  return routines_->by_linear.contains(address.Linear());
}

void Machine::AttachPorts(std::span<const uint16_t> ports, PortDevice* device) {
  for (const uint16_t port : ports) {
    if (port >= kPortCount) throw MachineFault("port outside the I/O range");
    ports_[port] = {PortSlot::Kind::kDevice, nullptr, nullptr, device};
  }
}

void Machine::WirePortToRegister(uint16_t port, uint8_t* reg) {
  if (port >= kPortCount) throw MachineFault("port outside the I/O range");
  ports_[port].kind = PortSlot::Kind::kLatch;
  ports_[port].latch = reg;
}

void Machine::WirePortToRegisterFile(uint16_t port, const uint8_t* index,
                                     std::span<uint8_t, kRegisterFileBytes> registers) {
  if (port >= kPortCount) throw MachineFault("port outside the I/O range");
  ports_[port].kind = PortSlot::Kind::kIndexed;
  ports_[port].index = index;
  ports_[port].latch = registers.data();
}

}  // namespace pc
