// SPDX-License-Identifier: GPL-3.0-or-later
#include "machine/cpu.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "machine/machine.h"

namespace pc {

namespace {
constexpr uint8_t kFloatingBus = 0xFF;

std::string PortName(uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "%04Xh", port);
  return text;
}

// The faults of a control transfer, out of line so that the transfer itself
// keeps little in registers.
[[noreturn, gnu::cold, gnu::noinline]] void NoHandlerFor(uint8_t vector) {
  throw MachineFault("interrupt " + std::to_string(vector) + " has no handler");
}
[[noreturn, gnu::cold, gnu::noinline]] void NoRoutineAt(FarPtr target) {
  throw MachineFault("no routine at " + ToString(target));
}

// Without the wrap at the first megabyte: a frame past it fails the test for a
// frame below the video window and goes word by word, wrapping there.
constexpr uint32_t UnwrappedLinear(uint16_t segment, uint16_t offset) {
  return (uint32_t{segment} << 4) + offset;
}

// The routines by linear address: a page of slots for each kilobyte of the
// address space that holds one, so that finding the routine an INT or a far
// call reaches is two loads. Routines placed as std::function are kept beside
// the pages; their slots call them through CallFunction.
struct RoutineTable {
  static constexpr uint32_t kPageBits = 10;
  static constexpr uint32_t kPageSlots = uint32_t{1} << kPageBits;
  static constexpr uint32_t kPages = kAddressSpaceBytes >> kPageBits;
  // Every page without a routine is this one.
  static constexpr std::array<NativeRoutine, kPageSlots> kNoRoutines{};
  std::array<const NativeRoutine*, kPages> pages;
  std::array<std::unique_ptr<NativeRoutine[]>, kPages> owned_pages;
  std::unordered_map<uint32_t, Routine> functions;

  RoutineTable() { pages.fill(kNoRoutines.data()); }
  const NativeRoutine* Find(uint32_t linear) const {
    const NativeRoutine* const slot = pages[linear >> kPageBits] + (linear & (kPageSlots - 1));
    return slot->code != nullptr ? slot : nullptr;
  }
  NativeRoutine& SlotAt(uint32_t linear) {
    std::unique_ptr<NativeRoutine[]>& page = owned_pages[linear >> kPageBits];
    if (!page) {
      page = std::make_unique<NativeRoutine[]>(kPageSlots);
      pages[linear >> kPageBits] = page.get();
    }
    return page[linear & (kPageSlots - 1)];
  }
  static void CallFunction(void* function, Cpu& cpu) { (*static_cast<Routine*>(function))(cpu); }
  void Place(uint32_t linear, Routine routine) {
    Routine& kept = functions[linear] = std::move(routine);
    SlotAt(linear) = {&CallFunction, &kept};
  }
  void Place(uint32_t linear, NativeRoutine routine) {
    SlotAt(linear) = routine;
    functions.erase(linear);
  }
  void Remove(uint32_t linear) {
    if (const std::unique_ptr<NativeRoutine[]>& page = owned_pages[linear >> kPageBits]) {
      page[linear & (kPageSlots - 1)] = {};
    }
    functions.erase(linear);
  }
};

}  // namespace

struct Cpu::Platform {
  // What the ports nobody wired reach: sinks.
  DeviceByte sink{};
  std::array<DeviceByte*, 256> sinks;
  bus::RegisterFile floating;
  Platform() {
    sinks.fill(&sink);
    floating.index_register = &sink;
    floating.by_index = sinks.data();
    floating.SelectIndex(0);
  }

  std::array<PortDevice*, kPortCount> owners{};
  // Register files by their data port; the bus's port slots point into them.
  std::map<uint16_t, bus::RegisterFile> files;
  VideoReader* video_reader = nullptr;
  std::function<void(const TraceEvent&)> trace;
  // Made once for a sink, without being filled: only what is recorded is touched.
  std::unique_ptr<bus::Event[]> trace_buffer;
  // The device's plane targets, and the same without `single` for tracing.
  const PlaneTarget* device_targets = bus::kNoPlanes;
  std::array<DeviceByte*, 256> singles{};  // from the device's targets; all nullptr while tracing
  RoutineTable routines;
};

std::string ToString(FarPtr address) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", address.segment, address.offset);
  return text;
}

Cpu::Cpu()
    : memory_(static_cast<uint8_t*>(std::calloc(kAddressSpaceBytes, 1))),
      ports_(std::make_unique<bus::PortSlot[]>(kPortCount)),
      platform_(std::make_unique<Platform>()) {
  if (!memory_) throw std::bad_alloc();
  plane_singles_ = platform_->singles.data();
  for (uint16_t port = 0; port < kPortCount; ++port) ports_[port] = {&platform_->floating};
}

Cpu::~Cpu() = default;

// A block that wraps or reaches the video window goes byte by byte.
void Cpu::ReadBlockByBytes(FarPtr address, std::span<uint8_t> out) const {
  for (size_t i = 0; i < out.size(); ++i) out[i] = ReadByte(address + static_cast<uint16_t>(i));
}

void Cpu::WriteBlockByBytes(FarPtr address, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) {
    WriteByte(address + static_cast<uint16_t>(i), data[i]);
    // A block longer than the window would otherwise fill the trace's buffer.
    if ((i & 0xFFFF) == 0xFFFF) FlushTrace();
  }
  FlushTrace();
}

void Cpu::FillBlock(FarPtr address, uint16_t count, uint8_t value) {
  const uint32_t linear = address.Linear();
  if (IsPlainBlock(address, linear, count)) {
    std::memset(memory_.get() + linear, value, count);
  } else {
    for (uint16_t i = 0; i < count; ++i) WriteByte(address + i, value);
  }
  FlushTrace();
}

uint8_t Cpu::ReadVideoByte(uint16_t offset) const {
  VideoReader* const reader = platform_->video_reader;
  return reader != nullptr ? reader->ReadVideo(offset) : kFloatingBus;
}

uint8_t Cpu::In(uint16_t port) {
  if (port >= kPortCount) PortFault(port, "read from");
  FlushTrace();
  if (PortDevice* const owner = platform_->owners[port]) return owner->InByte(port);
  return kFloatingBus;
}

void Cpu::PortFault(uint16_t port, const char* access) {
  throw MachineFault(std::string(access) + " port " + PortName(port) + ", outside the I/O range");
}

void Cpu::HandOverTrace() {
  Platform& p = *platform_;
  const uint32_t count = trace_count_;
  const bool overflowed = count == trace_capacity_;
  // The sink may turn tracing off or on again, or throw: the events are taken
  // out of the buffer first, and it gets them back unless the sink gave it
  // another.
  trace_count_ = 0;
  const uint32_t capacity = trace_capacity_;
  std::unique_ptr<bus::Event[]> events = std::move(p.trace_buffer);
  struct GiveBack {
    std::unique_ptr<bus::Event[]>& buffer;
    std::unique_ptr<bus::Event[]>& events;
    ~GiveBack() {
      if (!buffer) buffer = std::move(events);
    }
  } give_back{p.trace_buffer, events};
  for (uint32_t i = 0; i < count; ++i) p.trace(events[i]);
  if (overflowed) {
    throw MachineFault("more than " + std::to_string(capacity) +
                       " port and video writes without a pause: the trace cannot keep them");
  }
}

void Cpu::SetInterruptVector(uint8_t vector, FarPtr handler) {
  WriteFarPtr({0, uint16_t(vector * 4)}, handler);
}

void Cpu::AllocateStack(uint16_t bytes) {
  regs_.sp = static_cast<uint16_t>(regs_.sp - bytes);
  NoteStackPointer();
}

// Control leaves the inline paths here, so what they recorded goes to the
// trace's sink before the routine runs and after it returns.
[[gnu::always_inline]] inline void Cpu::RunRoutineAt(FarPtr target) {
  FlushTrace();
  const NativeRoutine* const routine = platform_->routines.Find(target.Linear());
  if (routine == nullptr) [[unlikely]]
    NoRoutineAt(target);
  regs_.cs = target.segment;
  routine->code(routine->context, *this);
  FlushTrace();
}

// The return frame of an INT or a far call, pushed and popped as consecutive
// PUSH and POP instructions would. A frame below the video window without a
// wrap of the offset, where every stack of a program lies, is stored in place;
// any other goes word by word.
template <size_t N>
[[gnu::always_inline]] inline void Cpu::PushFrame(const std::array<uint16_t, N>& words) {
  constexpr uint16_t kBytes = 2 * N;
  const uint16_t sp = regs_.sp;
  const auto bottom = static_cast<uint16_t>(sp - kBytes);
  const uint32_t linear = UnwrappedLinear(regs_.ss, bottom);
  if (sp >= kBytes && linear + kBytes <= kVideoWindowBase) [[likely]] {
    uint8_t* const frame = memory_.get() + linear;
    for (size_t i = 0; i < N; ++i) {
      // The first word pushed lies highest.
      frame[2 * (N - 1 - i)] = static_cast<uint8_t>(words[i]);
      frame[2 * (N - 1 - i) + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    regs_.sp = bottom;
    NoteStackPointer();
    return;
  }
  // A copy taken here, so that the common path need not store the words first.
  const std::array<uint16_t, N> copy = words;
  PushWords(copy);
}

template <size_t N>
[[gnu::always_inline]] inline std::array<uint16_t, N> Cpu::PopFrame() {
  constexpr uint16_t kBytes = 2 * N;
  const uint16_t sp = regs_.sp;
  const uint32_t linear = UnwrappedLinear(regs_.ss, sp);
  if (sp <= 0x10000 - kBytes && linear + kBytes <= kVideoWindowBase) [[likely]] {
    std::array<uint16_t, N> words;
    const uint8_t* const frame = memory_.get() + linear;
    for (size_t i = 0; i < N; ++i) {
      words[i] = static_cast<uint16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
    }
    regs_.sp = static_cast<uint16_t>(sp + kBytes);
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

void Cpu::IntByTheGeneralPath(uint8_t vector) {
  const uint8_t* const entry = memory_.get() + 4u * vector;
  const FarPtr handler{static_cast<uint16_t>(entry[2] | entry[3] << 8),
                       static_cast<uint16_t>(entry[0] | entry[1] << 8)};
  if (handler.IsNil()) NoHandlerFor(vector);
  const uint32_t stack = Stack();
  PushFrame<3>({kFlagsPushed, regs_.cs, kReturnOffset});
  const uint32_t frame = UnwrappedLinear(regs_.ss, regs_.sp);
  if (trace_events_ == nullptr && Stack() == stack - kIntFrameBytes &&
      frame + kIntFrameBytes <= kVideoWindowBase) {
    int_frame_ = {stack, Stack(), memory_.get() + frame};
  }
  FlushTrace();
  const NativeRoutine* const routine = platform_->routines.Find(handler.Linear());
  if (routine == nullptr) [[unlikely]]
    NoRoutineAt(handler);
  if (trace_events_ == nullptr) {
    int_routes_[vector] = {(uint64_t{handler.segment} << 16 | handler.offset) + 1, *routine};
  }
  regs_.cs = handler.segment;
  routine->code(routine->context, *this);
  FlushTrace();
  // The handler's carry stands, as after RETF 2.
  regs_.cs = PopFrame<3>()[1];
}

void Cpu::ReturnFromIntByWords() {
  FlushTrace();
  regs_.cs = PopWords<3>()[1];
}

void Cpu::FarCall(FarPtr target) {
  PushFrame<2>({regs_.cs, kReturnOffset});
  RunRoutineAt(target);
  regs_.cs = PopFrame<2>()[1];
}

void Cpu::FarJump(FarPtr target) { RunRoutineAt(target); }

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

Machine::Machine() = default;
Machine::~Machine() = default;

void Machine::PlaceRoutine(FarPtr address, Routine routine) {
  ForgetIntRoutes();
  platform_->routines.Place(address.Linear(), std::move(routine));
}

void Machine::PlaceRoutine(FarPtr address, NativeRoutine routine) {
  if (routine.code == nullptr) throw MachineFault("no code to place at " + ToString(address));
  ForgetIntRoutes();
  platform_->routines.Place(address.Linear(), routine);
}

void Machine::RemoveRoutine(FarPtr address) {
  ForgetIntRoutes();
  platform_->routines.Remove(address.Linear());
}

bool Machine::HasRoutine(FarPtr address) const {
  return platform_->routines.Find(address.Linear()) != nullptr;
}

void Machine::AttachPorts(std::span<const uint16_t> ports, PortDevice* device) {
  Platform& p = *platform_;
  // All or nothing: every port is checked before any is taken.
  for (const uint16_t port : ports) {
    if (port >= kPortCount) PortFault(port, "attach to");
    if (p.owners[port] != nullptr && p.owners[port] != device) {
      throw MachineFault("port " + PortName(port) + " already has an owner");
    }
  }
  for (const uint16_t port : ports) p.owners[port] = device;
}

void Machine::DetachPorts(std::span<const uint16_t> ports, const PortDevice* device) {
  Platform& p = *platform_;
  for (const uint16_t port : ports) {
    if (port >= kPortCount || p.owners[port] != device) continue;
    p.owners[port] = nullptr;
    if (ports_[port].file != &p.floating) {
      // A file goes with either of its ports.
      const bus::RegisterFile* const file = ports_[port].file;
      for (uint16_t other = 0; other < kPortCount; ++other) {
        if (ports_[other].file == file) ports_[other] = {&p.floating, false, tracing()};
      }
      std::erase_if(p.files, [file](const auto& entry) { return &entry.second == file; });
      ++changes_;
    }
  }
}

void Machine::WireRegisterFile(const RegisterFileWiring& wiring) {
  Platform& p = *platform_;
  for (const uint16_t port : {wiring.index_port, wiring.data_port}) {
    if (port >= kPortCount) PortFault(port, "wire");
  }
  for (const uint16_t port : {wiring.index_port, wiring.data_port}) {
    if (p.owners[port] == nullptr || p.owners[port] != p.owners[wiring.index_port]) {
      throw MachineFault("port " + PortName(port) + " is not the wiring device's");
    }
    if (ports_[port].file != &p.floating) {
      throw MachineFault("port " + PortName(port) + " is wired");
    }
  }
  if (wiring.plane_select < 0x100) {
    for (const auto& [port, file] : p.files) {
      if (file.plane_select < 0x100) throw MachineFault("another register file chooses the planes");
    }
  }
  bus::RegisterFile& file = p.files[wiring.data_port];
  file = {wiring.index_register, wiring.by_index.data(), wiring.plane_select, &plane_choice_};
  file.SelectIndex(static_cast<uint8_t>(*wiring.index_register));
  ports_[wiring.index_port] = {&file, true, true};
  ports_[wiring.data_port] = {&file, false, tracing()};
  ++changes_;
}

void Machine::AttachVideo(VideoReader* reader, std::span<const PlaneTarget, 256> targets,
                          uint8_t initial) {
  Platform& p = *platform_;
  if (p.video_reader != nullptr) throw MachineFault("the video window already has a device");
  p.video_reader = reader;
  p.device_targets = targets.data();
  plane_choice_ = bus::PlaneChoice{initial};
  UseTargets();
}

void Machine::DetachVideo(const VideoReader* reader) {
  Platform& p = *platform_;
  if (p.video_reader != reader) return;
  p.video_reader = nullptr;
  p.device_targets = bus::kNoPlanes;
  // Whatever the plane-select register is set to, writes now reach nothing.
  UseTargets();
}

void Machine::SetTraceSink(std::function<void(const TraceEvent&)> sink) {
  Platform& p = *platform_;
  FlushTrace();
  p.trace = std::move(sink);
  trace_count_ = 0;
  if (p.trace) {
    if (!p.trace_buffer)
      p.trace_buffer = std::make_unique_for_overwrite<bus::Event[]>(kTraceBufferEvents);
    trace_events_ = p.trace_buffer.get();
    trace_capacity_ = kTraceBufferEvents;
  } else {
    p.trace_buffer.reset();
    trace_events_ = nullptr;
    trace_capacity_ = 0;
  }
  for (uint16_t port = 0; port < kPortCount; ++port) {
    ports_[port].special = ports_[port].index_port || tracing();
  }
  UseTargets();
  if (tracing()) ForgetIntRoutes();
  ++changes_;
}

void Machine::UseTargets() {
  Platform& p = *platform_;
  ++changes_;
  plane_targets_ = p.device_targets;
  for (size_t v = 0; v < p.singles.size(); ++v) {
    p.singles[v] = tracing() ? nullptr : p.device_targets[v].single;
  }
}

void Machine::Trace(const TraceEvent& event) {
  if (!tracing()) return;
  FlushTrace();
  platform_->trace(event);
}

}  // namespace pc
