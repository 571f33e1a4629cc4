// SPDX-License-Identifier: GPL-3.0-or-later
// The adapter's registers as they stood, put back through its ports, as a
// program would set them: what puts a PC back as it was made between runs
// (the fuzz targets, kept sessions) uses it.
#pragma once

#include <cstdint>
#include <iterator>
#include <utility>

#include "adapter/planar_adapter.h"
#include "machine/machine.h"

namespace ega {

struct RegisterSnapshot {
  Sequencer sequencer;
  GraphicsController graphics;

  static RegisterSnapshot Take(const PlanarAdapter& adapter) {
    return {adapter.sequencer(), adapter.graphics()};
  }

  // The Map Mask last of the Sequencer's, so that the bus latches the planes
  // it chooses; each index register as it stood.
  void Restore(pc::Machine& machine) const {
    const Sequencer& s = sequencer;
    for (const auto& [index, value] : {std::pair{0, s.reset},
                                       {1, s.clocking_mode},
                                       {3, s.character_map_select},
                                       {4, s.memory_mode},
                                       {int{kMapMaskRegister}, s.map_mask}}) {
      machine.Out(kSequencerIndex, static_cast<uint8_t>(index));
      machine.Out(kSequencerData, static_cast<uint8_t>(value));
    }
    machine.Out(kSequencerIndex, static_cast<uint8_t>(s.index));
    const GraphicsController& g = graphics;
    const pc::DeviceByte registers[] = {g.set_reset,     g.enable_set_reset, g.color_compare,
                                        g.data_rotate,   g.read_map_select,  g.graphics_mode,
                                        g.miscellaneous, g.color_dont_care,  g.bit_mask};
    for (size_t index = 0; index < std::size(registers); ++index) {
      machine.Out(kGraphicsIndex, static_cast<uint8_t>(index));
      machine.Out(kGraphicsData, static_cast<uint8_t>(registers[index]));
    }
    machine.Out(kGraphicsIndex, static_cast<uint8_t>(g.index));
  }
};

}  // namespace ega
