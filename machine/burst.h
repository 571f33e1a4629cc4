// SPDX-License-Identifier: GPL-3.0-or-later
// A run of writes to one data port and to the video window, as a tight loop of
// OUT and STOSB makes them: code running on the machine hands the run to
// pc::Burst, with the values it writes to the port, and Burst calls it once
// with a bus that offers Out and WriteByte as Cpu does. Every write is still
// made, in order, with the same effect on the device's registers, the latched
// planes and the planes; the bus only checks and looks up its routing once for
// the whole run instead of at every write.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>

#include "machine/cpu.h"

namespace pc {

// The values a burst's code announces that it writes to the port: a set of
// values below 32. The bus checks once, for the whole run, that each of them
// reaches exactly one plane, so that a video write after one of them is a
// single store; any other value goes its usual way through Cpu.
class BurstValues {
 public:
  constexpr BurstValues(std::initializer_list<uint8_t> values) {
    for (const uint8_t v : values) {
      if (v < kLimit) bits_ |= uint32_t{1} << v;
    }
  }
  constexpr bool Has(uint8_t value) const { return value < kLimit && ((bits_ >> value) & 1) != 0; }
  constexpr uint32_t bits() const { return bits_; }  // bit v: value v

 private:
  static constexpr uint8_t kLimit = 32;
  uint32_t bits_ = 0;
};

// The bus of a burst while the machine is not tracing, `port` is the data port
// of the register that chooses the planes, and every announced value reaches
// exactly one plane. It keeps, in its own members, where a write to `port`
// lands and the plane chosen; they change only when a write goes elsewhere or
// writes a value not announced, which goes through Cpu and is followed by a
// reload. Its members are copies, not views of the machine, so that the
// compiler may keep them in registers across the run.
//
// The register's last value reaches the device, and the bus's latch, when the
// burst ends or before anything else runs on the machine: nothing inside a run
// of plain stores can read either, and a write that is not plain goes through
// Cpu only after them.
class PlainBus {
 public:
  // Made by Burst once PlainBus::Serves(cpu, port, values) holds.
  PlainBus(Cpu& cpu, uint16_t port, BurstValues values) : cpu_(cpu), port_(port), values_(values) {
    LoadRouting();
  }
  ~PlainBus() { StoreRegister(); }
  PlainBus(const PlainBus&) = delete;
  PlainBus& operator=(const PlainBus&) = delete;

  // Checked once until the machine's routing or tracing changes (its change
  // count): a burst per row line need not look it up again.
  static bool Serves(Cpu& cpu, uint16_t port, BurstValues values) {
    Cpu::BurstServed& served = cpu.burst_served_;
    if (served.changes == cpu.changes_ && served.port == port && served.values == values.bits())
        [[likely]] {
      return true;
    }
    if (!cpu.ChoosesPlanes(port)) return false;
    for (uint32_t left = values.bits(); left != 0; left &= left - 1) {
      if (cpu.plane_singles_[std::countr_zero(left)] == nullptr) return false;
    }
    served = {cpu.changes_, values.bits(), port};
    return true;
  }

  void Out(uint16_t port, uint8_t value) {
    if (port == port_ && chooses_planes_ && values_.Has(value)) [[likely]] {
      value_ = value;
      written_ = true;
      plane_ = singles_[value];
      one_plane_ = true;
      return;
    }
    StoreRegister();
    cpu_.Out(port, value);
    chooses_planes_ = cpu_.ChoosesPlanes(port_);
    LoadRouting();
  }

  void WriteByte(FarPtr address, uint8_t value) {
    if (address.segment == kVideoSegment) [[likely]] {
      if (one_plane_) [[likely]] {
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
    one_plane_ = plane_ != nullptr;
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
  const BurstValues values_;
  bool chooses_planes_ = true;
  bool written_ = false;
  bool one_plane_ = false;  // the chosen planes are exactly one: plane_
  uint8_t value_ = 0;
  bus::DeviceByte* data_ = nullptr;
  bus::DeviceByte* const* singles_ = nullptr;
  bus::DeviceByte* plane_ = nullptr;
};

// Calls body(bus) once. While the machine traces, or the announced values do
// not each choose one plane through `port`, bus is the Cpu itself, so that
// every write takes its usual path (and is recorded there); otherwise it is a
// PlainBus.
template <class Body>
void Burst(Cpu& cpu, uint16_t port, BurstValues values, Body&& body) {
  if (PlainBus::Serves(cpu, port, values)) [[likely]] {
    PlainBus bus(cpu, port, values);
    body(bus);
    return;
  }
  body(cpu);
}

}  // namespace pc
