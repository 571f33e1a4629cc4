// The PC model as the stand-ins see it: the CPU contract plus the set-up that
// only the platform does (placing routines, attaching devices, tracing).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "machine/cpu.h"

namespace pc {

class Machine : public Cpu {
 public:
  Machine() = default;

  // Places native code at a far address. A later placement at the same linear
  // address replaces the earlier one.
  void PlaceRoutine(FarPtr address, Routine routine);
  void RemoveRoutine(FarPtr address);
  bool HasRoutine(FarPtr address) const;

  // Devices. A port may have one owner; writes to unowned ports are ignored
  // (the bus floats) and reads return FFh.
  void AttachPorts(std::span<const uint16_t> ports, PortDevice* device);
  // Ports wired straight to a device's registers, so that a write costs no call:
  // a plain register, or the register of a file that an index register selects
  // (see kRegisterFileBytes). Reads still go to the device attached with
  // AttachPorts.
  void WirePortToRegister(uint16_t port, uint8_t* reg);
  void WirePortToRegisterFile(uint16_t port, const uint8_t* index,
                              std::span<uint8_t, kRegisterFileBytes> registers);
  void AttachVideo(VideoWindow* video) { video_ = video; }
  // Planar memory behind the window: writes reach the planes directly; reads
  // still go to the VideoWindow.
  // The write mask must change only through wired ports or attached devices.
  void AttachPlanarMemory(const PlanarMemory& planar) {
    planar_ = planar;
    selected_plane_ = nullptr;
    if (planar.write_mask != nullptr) SelectPlanes(*planar.write_mask);
  }

  // Raw access to conventional memory for the platform (loaders, tests).
  std::span<uint8_t> memory() { return {memory_, kAddressSpaceBytes}; }
  std::span<const uint8_t> memory() const { return {memory_, kAddressSpaceBytes}; }

  // Events are recorded only while a sink is set; nullptr turns tracing off.
  void SetTraceSink(std::function<void(const TraceEvent&)> sink) {
    trace_ = std::move(sink);
    tracing_ = trace_ != nullptr;
    if (planar_.write_mask != nullptr) SelectPlanes(*planar_.write_mask);
  }
};

}  // namespace pc
