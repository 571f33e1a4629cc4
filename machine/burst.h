// A run of writes to one data port and to the video window, as a tight loop of
// OUT and STOSB makes them: code running on the machine hands the run to
// pc::Burst, which calls it once with a bus that offers Out and WriteByte as
// Cpu does. Every write is still made, in order, with the same effect on the
// device's registers, the latched planes and the planes; the bus only looks
// its routing up once for the whole run instead of at every write.
#pragma once

#include <cstdint>

#include "machine/cpu.h"

namespace pc {

// The bus of a burst while the machine is not tracing and `port` is the data
// port of the register that chooses the planes. It keeps, in its own members,
// where a write to `port` lands and the planes chosen; they change only when
// a write goes to another port (an index port, say), which goes through Cpu
// and is followed by a reload. Its members are copies, not views of the
// machine, so that the compiler may keep them in registers across the run.
//
// The register's last value reaches the device, and the bus's latch, when the
// burst ends or before anything else runs on the machine: nothing inside a run
// of plain stores can read either, and a write that is not plain goes through
// Cpu only after them.
class PlainBus {
 public:
  // Made by Burst once cpu.ChoosesPlanes(port) holds.
  PlainBus(Cpu& cpu, uint16_t port) : cpu_(cpu), port_(port) { LoadRouting(); }
  ~PlainBus() { StoreRegister(); }
  PlainBus(const PlainBus&) = delete;
  PlainBus& operator=(const PlainBus&) = delete;

  void Out(uint16_t port, uint8_t value) {
    if (port == port_ && chooses_planes_) [[likely]] {
      value_ = value;
      written_ = true;
      plane_ = singles_[value];
      return;
    }
    StoreRegister();
    cpu_.Out(port, value);
    chooses_planes_ = cpu_.ChoosesPlanes(port_);
    LoadRouting();
  }

  void WriteByte(FarPtr address, uint8_t value) {
    if (address.segment == kVideoSegment) [[likely]] {
      if (plane_ != nullptr) [[likely]] {
        plane_[address.offset] = bus::DeviceByte{value};
        return;
      }
      StoreRegister();
      cpu_.WriteVideoByte(address.offset, value);
      return;
    }
    StoreRegister();
    cpu_.WriteByte(address, value);
  }

 private:
  void LoadRouting() {
    data_ = cpu_.ports_[port_].file->data;
    singles_ = cpu_.plane_singles_;
    plane_ = singles_[static_cast<uint8_t>(cpu_.plane_choice_)];
  }
  // The stores a write to the port makes (Cpu::Out), for the last value written.
  void StoreRegister() {
    if (!written_) return;
    *data_ = bus::DeviceByte{value_};
    cpu_.plane_choice_ = bus::PlaneChoice{value_};
    written_ = false;
  }

  Cpu& cpu_;
  const uint16_t port_;
  bool chooses_planes_ = true;
  bool written_ = false;
  uint8_t value_ = 0;
  bus::DeviceByte* data_ = nullptr;
  bus::DeviceByte* const* singles_ = nullptr;
  bus::DeviceByte* plane_ = nullptr;  // nullptr: the chosen planes are not exactly one
};

// Calls body(bus) once. While the machine traces, or a write to `port` does
// not choose the planes, bus is the Cpu itself, so that every write takes its
// usual path (and is recorded there); otherwise it is a PlainBus.
template <class Body>
void Burst(Cpu& cpu, uint16_t port, Body&& body) {
  if (cpu.ChoosesPlanes(port)) [[likely]] {
    PlainBus bus(cpu, port);
    body(bus);
    return;
  }
  body(cpu);
}

}  // namespace pc
