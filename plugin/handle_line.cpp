// SPDX-License-Identifier: GPL-3.0-or-later
#include "dos/int21.h"
#include "host/host_link.h"
#include "picture/row_decoder.h"
#include "picture/screen_output.h"
#include "plugin/plugin_state.h"

namespace quarn::plugin {

namespace {

struct Keyword {
  const char* text;
  uint8_t row_bytes;  // 0: the end of a picture
};

// In the order they are compared.
constexpr Keyword kKeywords[] = {
    {"sop1", 14}, {"sop2", 28}, {"sop3", 42}, {"sop4", 56}, {"eop", 0},
};

constexpr char kJoin[] = " de ";
constexpr char kShownToNamesake[] = " Uw picture is getoond OM";
constexpr char kShownTo[] = " Uw picture is getoond ";
constexpr uint8_t kLineEnd[] = {0x0D, 0x0A};

// The frame: the working line, the acknowledgement, the clean-up's file variable.
constexpr uint16_t kWorkingLine = 0;
constexpr uint16_t kAcknowledgement = kWorkingLine + kStringBytes;
constexpr uint16_t kCleanUpFile = kAcknowledgement + kStringBytes;
constexpr uint16_t kCleanUpFileBytes = 128;
constexpr uint16_t kFrameBytes = kCleanUpFile + kCleanUpFileBytes;
static_assert(kFrameBytes == 640);

pc::FarPtr StationField(const pc::Cpu& cpu, uint16_t field) {
  return Near(cpu, static_cast<uint16_t>(kStationInfoOffset + field));
}

// The spool name DOS is handed: SpoolPathZ's characters, which end in its zero.
pc::FarPtr SpoolName(const pc::Cpu& cpu) { return Near(cpu, kSpoolPathZOffset + 1); }

// SpoolPathZ is empty only before the first start call; no file is touched then.
bool HaveSpoolPath(const pc::Cpu& cpu) { return Length(cpu, Near(cpu, kSpoolPathZOffset)) > 0; }

void BuildAcknowledgement(pc::Cpu& cpu, pc::FarPtr acknowledgement) {
  const pc::FarPtr peer_station = StationField(cpu, kPeerStationField);
  const pc::FarPtr peer_name = StationField(cpu, kPeerNameField);
  CopyString(cpu, acknowledgement, peer_station);
  AppendText(cpu, acknowledgement, kJoin);
  AppendString(cpu, acknowledgement, StationField(cpu, kOwnStationField));
  if (EqualStrings(cpu, peer_station, peer_name)) {
    AppendText(cpu, acknowledgement, kShownToNamesake);
  } else {
    AppendText(cpu, acknowledgement, kShownTo);
    AppendString(cpu, acknowledgement, peer_name);
  }
  AppendCharacters(cpu, acknowledgement, kLineEnd);
}

// Create (emptying it), close, delete: each step whatever the one before gave.
void CleanUpSpoolFile(pc::Cpu& cpu, pc::FarPtr file_variable) {
  const pc::FarPtr name = SpoolName(cpu);
  const dos::DosResult created = dos::Create(cpu, name, dos::kNormalAttribute);
  cpu.WriteWord(file_variable, created.failed ? 0 : created.value);
  if (!created.failed && created.value >= dos::kPredefinedHandles) {
    dos::Close(cpu, cpu.ReadWord(file_variable));
  }
  dos::Delete(cpu, name);
}

void EndPicture(pc::Cpu& cpu, pc::FarPtr frame) {
  const uint8_t row_bytes = RowBytes(cpu);
  if (row_bytes != 0) {
    BuildAcknowledgement(cpu, frame + kAcknowledgement);
    host::SendText(cpu, frame + kAcknowledgement);
    if (HaveSpoolPath(cpu)) picture::RedrawPicture(cpu, Near(cpu, kSpoolPathZOffset), row_bytes);
  }
  if (HaveSpoolPath(cpu)) CleanUpSpoolFile(cpu, frame + kCleanUpFile);
  picture::StampEmblem(cpu);
  host::SetPluginStatus(cpu, host::kStatusFinished);
}

}  // namespace

void HandleLine(pc::Cpu& cpu, pc::FarPtr line) {
  pc::StackFrame frame(cpu, kFrameBytes);
  const pc::FarPtr working = frame.at(kWorkingLine);
  CopyString(cpu, working, line);
  // Every delivered line ends in one terminating character.
  if (const uint8_t length = Length(cpu, working); length > 0) SetLength(cpu, working, length - 1);

  for (const Keyword& keyword : kKeywords) {
    if (!EqualsText(cpu, working, keyword.text)) continue;
    if (keyword.row_bytes != 0) {
      SetRowBytes(cpu, keyword.row_bytes);
    } else {
      EndPicture(cpu, frame.base());
    }
    return;
  }

  const uint8_t row_bytes = RowBytes(cpu);
  if (row_bytes == 0 || !HaveSpoolPath(cpu)) return;
  const pc::FarPtr spool_path_z = Near(cpu, kSpoolPathZOffset);
  picture::DecodeAndAppendRow(cpu, working, spool_path_z, row_bytes);
  picture::RedrawPicture(cpu, spool_path_z, row_bytes);
}

}  // namespace quarn::plugin
