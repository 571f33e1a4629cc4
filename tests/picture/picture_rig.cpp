// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture_rig.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "dos/int21.h"
#include "picture/emblem.h"
#include "picture/picture_state.h"
#include "support/allocation_counter.h"

namespace picture_test {

using testing_support::PauseCounting;

// The memory layout is fixed here: DS and ES share the data segment and the stack has its own. The
// emblem and the grey ramp are copied into the data segment, where a test can replace them through
// Write.
PictureRig::PictureRig() {
  dos_.MountDrive('C', drive_.path());
  dos_.SetCurrentDirectory('C', "\\");
  pc::Registers& r = machine_.regs();
  r.ds = kDataSegment;
  r.es = kDataSegment;
  r.ss = kStackSegment;
  // The stack starts at the top word of its segment; a push lowers SP first, so the first one
  // lands at FFFCh.
  r.sp = 0xFFFE;
  using quarn::picture::kEmblem;
  using quarn::picture::kGreyRamp;
  Write(quarn::picture::kEmblemOffset, kEmblem);
  Write(quarn::picture::kGreyRampOffset, kGreyRamp);
  SetSpoolPath(kSpoolDosPath);
}

void PictureRig::SetLine(std::span<const uint8_t> characters) {
  // The length is stored in one byte, so 256 characters would be written as length 0.
  if (characters.size() > 255) throw std::invalid_argument("a line holds at most 255 characters");
  machine_.WriteByte(line(), static_cast<uint8_t>(characters.size()));
  machine_.WriteBlock(line() + 1, characters);
}

void PictureRig::SetLine(const std::string& characters) {
  SetLine(std::span(reinterpret_cast<const uint8_t*>(characters.data()), characters.size()));
}

void PictureRig::SetSpoolPath(const std::string& dos_path) {
  std::vector<uint8_t> bytes(dos_path.begin(), dos_path.end());
  // C:\QUARN.TMP has 12 characters, so its length byte becomes 13.
  bytes.push_back(0);
  machine_.WriteByte(spool_path_z(), static_cast<uint8_t>(bytes.size()));
  machine_.WriteBlock(spool_path_z() + 1, bytes);
}

std::vector<uint8_t> PictureRig::Read(uint16_t offset, uint16_t count) const {
  std::vector<uint8_t> bytes(count);
  machine_.ReadBlock({kDataSegment, offset}, bytes);
  return bytes;
}

void PictureRig::Write(uint16_t offset, std::span<const uint8_t> bytes) {
  machine_.WriteBlock({kDataSegment, offset}, bytes);
}

std::vector<uint8_t> PictureRig::SpoolBytes() const {
  std::ifstream file(HostSpoolPath(), std::ios::binary);
  // A missing file throws, while an empty one gives an empty vector; a caller unsure of the file
  // asks SpoolExists first.
  if (!file) throw std::runtime_error("no spool file");
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void PictureRig::WriteSpool(std::span<const uint8_t> bytes) {
  // The old content is dropped, and the stream closes at the end of the function, so the bytes are
  // in the file before the next DOS call.
  std::ofstream file(HostSpoolPath(), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

bool PictureRig::NoFileHandleOpen() const {
  const std::vector<uint16_t> open = dos_.OpenHandles(dos_.current_psp());
  return std::ranges::all_of(open, [](uint16_t h) { return h < quarn::dos::kPredefinedHandles; });
}

void PictureRig::StartTrace() {
  trace_.clear();
  // The sink holds this rig's address, so the rig must stay in place while the trace runs.
  machine_.SetTraceSink([this](const pc::TraceEvent& event) { trace_.push_back(event); });
}

std::vector<uint16_t> PictureRig::DosCalls() const {
  std::vector<uint16_t> calls;
  for (const pc::TraceEvent& event : trace_) {
    if (event.kind == pc::TraceEvent::Kind::kDosCall) calls.push_back(event.a);
  }
  return calls;
}

void PictureRig::PauseCountingInsideDos() {
  constexpr pc::FarPtr kWrapper{0xF000, 0x0100};
  // The old vector is read before it is replaced. A second call on the same rig would pick up
  // kWrapper here and make the wrapper jump to itself.
  const pc::FarPtr dos_entry = machine_.InterruptVector(0x21);
  machine_.PlaceRoutine(kWrapper, [dos_entry](pc::Cpu& cpu) {
    PauseCounting pause;
    cpu.FarJump(dos_entry);
  });
  machine_.SetInterruptVector(0x21, kWrapper);
}

void PictureRig::FillPlanes(uint8_t value) {
  // The fill goes straight to plane storage, so the Map Mask plays no part in it.
  for (int k = 0; k < ega::kPlaneCount; ++k) std::ranges::fill(adapter_.plane(k), value);
}

// The planes are copied, so a later redraw leaves an earlier snapshot as it was.
std::vector<std::vector<uint8_t>> PictureRig::Planes() const {
  std::vector<std::vector<uint8_t>> planes;
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    const auto plane = adapter_.plane(k);
    planes.emplace_back(plane.begin(), plane.end());
  }
  return planes;
}

}  // namespace picture_test
