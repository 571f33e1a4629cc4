// SPDX-License-Identifier: GPL-3.0-or-later
// The PC model as the platform sees it: the CPU contract plus the set-up that
// only the platform does (placing routines, attaching devices, the trace, the
// stack's depth). QUARN's code never includes this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "machine/cpu.h"

namespace pc {

using bus::DeviceByte;
using bus::PlaneTarget;
using TraceEvent = bus::Event;

// A device behind I/O ports. Writes land in the device's registers (see
// RegisterFileWiring), so that a port write costs no call; reads ask the device.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t InByte(uint16_t port) = 0;
};

// Reads of the 64 KB window at segment A000h.
class VideoReader {
 public:
  virtual ~VideoReader() = default;
  virtual uint8_t ReadVideo(uint16_t offset) = 0;
};

// A device's registers behind an index port and a data port: what the index
// port keeps, where each index value sends a data write, and, when one of the
// registers chooses the planes that video writes reach (see AttachVideo), that
// register's index.
struct RegisterFileWiring {
  uint16_t index_port = 0;
  uint16_t data_port = 0;
  DeviceByte* index_register = nullptr;
  std::span<DeviceByte* const, 256> by_index;
  uint16_t plane_select = 0x100;  // 100h: none
};

class Machine : public Cpu {
 public:
  Machine();
  ~Machine();

  // Places native code at a far address. A later placement at the same linear
  // address replaces the earlier one.
  void PlaceRoutine(FarPtr address, Routine routine);
  void PlaceRoutine(FarPtr address, NativeRoutine routine);
  void RemoveRoutine(FarPtr address);
  bool HasRoutine(FarPtr address) const;

  // Devices. A port has at most one owner: attaching a second, or a port
  // outside the I/O range, is a MachineFault naming the port. Detaching
  // releases only the ports the device owns, and unwires them.
  void AttachPorts(std::span<const uint16_t> ports, PortDevice* device);
  void DetachPorts(std::span<const uint16_t> ports, const PortDevice* device);
  // Both ports must be owned by the same device. The routing starts at the
  // index the index register holds. At most one file chooses planes.
  void WireRegisterFile(const RegisterFileWiring& wiring);
  // Planar video memory behind the window: a write reaches the planes of
  // targets[v], v the last value written to the plane-select register
  // (`initial` until then); reads go to `reader`. A second video device is a
  // MachineFault.
  void AttachVideo(VideoReader* reader, std::span<const PlaneTarget, 256> targets, uint8_t initial);
  void DetachVideo(const VideoReader* reader);

  // Raw access to conventional memory for the platform (loaders, tests).
  std::span<uint8_t> memory() { return {memory_.get(), kAddressSpaceBytes}; }
  std::span<const uint8_t> memory() const { return {memory_.get(), kAddressSpaceBytes}; }

  // Events are recorded only while a sink is set; nullptr turns tracing off.
  // A traced write takes the same path as an untraced one and is recorded on
  // the way. Port and video writes reach the sink at the next INT, far call or
  // its return, port read, DOS event (Trace) or FlushTrace, in order; more than
  // kTraceBufferEvents of them in between is a MachineFault.
  static constexpr uint32_t kTraceBufferEvents = uint32_t{1} << 18;
  void SetTraceSink(std::function<void(const TraceEvent&)> sink);
  bool tracing() const { return trace_events_ != nullptr; }
  void Trace(const TraceEvent& event);
  void FlushTrace() { Cpu::FlushTrace(); }

  // A count of the changes that may change what a routine answers: the trace
  // switched, routines placed or removed, and whatever a stand-in that keeps
  // answers notes of its own. An answer kept with the count it was made at
  // holds while the count stays the same.
  uint64_t changes() const { return changes_; }
  void NoteChange() { ++changes_; }

  // The lowest SP reached since the last reset; callers that own a stack reset it
  // before a call to learn how deep the call went.
  uint16_t stack_low_water() const { return stack_low_water_; }
  void ResetStackLowWater() { stack_low_water_ = regs_.sp; }

 private:
  void UseTargets();
};

}  // namespace pc
