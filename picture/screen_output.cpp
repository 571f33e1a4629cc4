// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/screen_output.h"

#include <array>
#include <span>
#include <utility>

#include "dos/int21.h"
#include "machine/burst.h"
#include "picture/emblem.h"

namespace quarn::picture {

namespace {

constexpr size_t kPlaneCount = 4;
// The planes in the order their bytes are written, each behind its own Map Mask.
constexpr std::array<uint8_t, kPlaneCount> kPlaneOrder = {3, 2, 1, 0};

using Planes = std::array<uint8_t, kPlaneCount>;

// PlaneAccumulators as one word: byte k is element k, as they lie in memory.
using PackedPlanes = uint32_t;

constexpr PackedPlanes Pack(const Planes& planes) {
  PackedPlanes packed = 0;
  for (size_t k = 0; k < kPlaneCount; ++k) packed |= PackedPlanes{planes[k]} << (8 * k);
  return packed;
}

constexpr Planes Unpack(PackedPlanes packed) {
  Planes planes{};
  for (size_t k = 0; k < kPlaneCount; ++k) planes[k] = static_cast<uint8_t>(packed >> (8 * k));
  return planes;
}

// For each spool-file byte, its four pixels (lowest bit pair leftmost) as one
// nibble per plane, the leftmost pixel in the nibble's bit 3: the low nibble of
// byte k holds plane k.
using PlaneNibbles = std::array<PackedPlanes, 256>;

constexpr PlaneNibbles BuildPlaneNibbles(const std::array<uint8_t, kGreyRampBytes>& ramp) {
  PlaneNibbles table{};
  for (size_t s = 0; s < 256; ++s) {
    PackedPlanes nibbles = 0;
    for (size_t m = 0; m < 4; ++m) {
      const uint8_t colour = ramp[(s >> (2 * m)) & 3];
      for (size_t k = 0; k < kPlaneCount; ++k) {
        if ((colour >> k) & 1) nibbles |= PackedPlanes{1} << (8 * k + 3 - m);
      }
    }
    table[s] = nibbles;
  }
  return table;
}

// The table and the same moved up by four bits. Every entry holds only low
// nibbles, so that after two bytes nothing of what an element held before
// remains: it is the first byte's nibble above the second's.
struct NibbleTables {
  PlaneNibbles low;
  PlaneNibbles high;
};

constexpr NibbleTables BuildNibbleTables(const std::array<uint8_t, kGreyRampBytes>& ramp) {
  NibbleTables tables{BuildPlaneNibbles(ramp), {}};
  for (size_t s = 0; s < 256; ++s) tables.high[s] = tables.low[s] << 4;
  return tables;
}

constexpr NibbleTables kGreyNibbles = BuildNibbleTables(kGreyRamp);

// Shifts the four pixels of each of two source bytes into the plane
// accumulators, the leftmost pixel entering first: every element moves up by
// eight bits, all four at once, and takes the bytes' four bits of its plane.
inline PackedPlanes PlanesOfTwoBytes(const NibbleTables& nibbles, uint8_t first, uint8_t second) {
  return nibbles.high[first] | nibbles.low[second];
}

// The Map Mask values the redraw writes, one plane each.
constexpr pc::BurstValues kPlaneMasks = {1u << kPlaneOrder[0], 1u << kPlaneOrder[1],
                                         1u << kPlaneOrder[2], 1u << kPlaneOrder[3]};

// Bus is the Cpu, or the bus of a burst of writes (machine/burst.h).
template <class Bus, size_t... I>
inline void WritePlanesInOrder(Bus& bus, pc::FarPtr destination, PackedPlanes planes,
                               std::index_sequence<I...>) {
  ((bus.Out(kSequencerDataPort, static_cast<uint8_t>(1u << kPlaneOrder[I])),
    bus.WriteByte(destination, static_cast<uint8_t>(planes >> (8 * kPlaneOrder[I])))),
   ...);
}

template <class Bus>
inline void WritePlanes(Bus& bus, uint16_t offset, PackedPlanes planes) {
  WritePlanesInOrder(bus, {kVideoSegment, offset}, planes, std::make_index_sequence<kPlaneCount>{});
}

// For each emblem byte, its two pixels' bit k as bits 2k + 1 (left, high nibble)
// and 2k (right, low nibble).
constexpr std::array<uint8_t, 256> BuildEmblemPairs() {
  std::array<uint8_t, 256> table{};
  for (size_t b = 0; b < 256; ++b) {
    uint8_t pairs = 0;
    for (size_t k = 0; k < kPlaneCount; ++k) {
      pairs |= static_cast<uint8_t>(((b >> (4 + k)) & 1) << (2 * k + 1));
      pairs |= static_cast<uint8_t>(((b >> k) & 1) << (2 * k));
    }
    table[b] = pairs;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kEmblemPairs = BuildEmblemPairs();

}  // namespace

void RedrawPicture(pc::Cpu& cpu, pc::FarPtr spool_path_z, uint16_t row_bytes) {
  if (row_bytes > kReadBufferBytes) return;
  cpu.Out(kSequencerIndexPort, kMapMaskIndex);
  const dos::DosResult opened = dos::Open(cpu, spool_path_z + 1, dos::kReadWriteAccess);
  if (opened.failed) return;

  const uint16_t ds = cpu.regs().ds;
  const pc::FarPtr handle_word{ds, kSpoolHandleOffset};
  const pc::FarPtr read_buffer{ds, kReadBufferOffset};
  cpu.WriteWord(handle_word, opened.value);

  // The ramp is constant data; the table built from it at compile time serves
  // unless the data segment holds another.
  std::array<uint8_t, kGreyRampBytes> ramp;
  cpu.ReadBlock({ds, kGreyRampOffset}, ramp);
  NibbleTables own_nibbles;
  const NibbleTables* nibbles = &kGreyNibbles;
  if (ramp != kGreyRamp) {
    own_nibbles = BuildNibbleTables(ramp);
    nibbles = &own_nibbles;
  }

  const uint16_t destination_bytes = row_bytes / 2;
  std::array<uint8_t, kReadBufferBytes> row;
  // The accumulators are worked on in a local word whose address is never
  // handed out, so that they stay in a register across the video writes.
  Planes stored_planes;
  cpu.ReadBlock({ds, kPlaneAccumulatorsOffset}, stored_planes);
  PackedPlanes planes = Pack(stored_planes);
  uint16_t destination = kPictureOffset;
  for (;;) {
    const dos::DosResult read = dos::Read(cpu, cpu.ReadWord(handle_word), read_buffer, row_bytes);
    if (read.failed || read.value == 0) break;
    // The whole width is drawn whatever the read returned: the bytes it did not
    // reach are those earlier reads left in ReadBuffer.
    // Read where DOS left it, in conventional memory as ReadBuffer always lies;
    // a copy of just-written bytes would wait for their stores.
    const uint8_t* source = cpu.PlainBytes(read_buffer, row_bytes);
    if (source == nullptr) {
      cpu.ReadBlock(read_buffer, std::span(row).first(row_bytes));
      source = row.data();
    }
    pc::Burst(cpu, kSequencerDataPort, kPlaneMasks, [&](auto& bus) {
      for (uint16_t d = 0; d < destination_bytes; ++d) {
        planes = PlanesOfTwoBytes(*nibbles, source[2u * d], source[2u * d + 1]);
        WritePlanes(bus, destination, planes);
        ++destination;
      }
    });
    destination = static_cast<uint16_t>(destination + kBytesPerScanLine - destination_bytes);
  }
  stored_planes = Unpack(planes);
  cpu.WriteBlock({ds, kPlaneAccumulatorsOffset}, stored_planes);
  dos::Close(cpu, cpu.ReadWord(handle_word));
  cpu.Out(kSequencerDataPort, kAllPlanes);
}

void StampEmblem(pc::Cpu& cpu) {
  const uint16_t ds = cpu.regs().ds;
  cpu.Out(kSequencerIndexPort, kMapMaskIndex);
  std::array<uint8_t, kEmblemRowBytes> source;
  uint16_t destination = kEmblemScreenOffset;
  for (uint16_t r = 0; r < kEmblemRows; ++r) {
    cpu.ReadBlock({ds, static_cast<uint16_t>(kEmblemOffset + r * kEmblemRowBytes)}, source);
    for (uint16_t d = 0; d < kEmblemScreenBytes; ++d) {
      Planes planes{};
      for (unsigned i = 0; i < 4; ++i) {
        const uint8_t pairs = kEmblemPairs[source[4u * d + i]];
        for (size_t k = 0; k < kPlaneCount; ++k) {
          planes[k] = static_cast<uint8_t>(planes[k] | (((pairs >> (2 * k)) & 3) << (6 - 2 * i)));
        }
      }
      WritePlanes(cpu, destination, Pack(planes));
      ++destination;
    }
    destination = static_cast<uint16_t>(destination + kBytesPerScanLine - kEmblemScreenBytes);
  }
  cpu.Out(kSequencerDataPort, kAllPlanes);
}

}  // namespace quarn::picture
