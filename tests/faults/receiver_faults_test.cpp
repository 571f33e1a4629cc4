// SPDX-License-Identifier: GPL-3.0-or-later
// The receiver under file faults. A reference transfer runs once clean, then once
// for every DOS call it made: with exactly that call failing, with the disk full
// from that call on, with room for only part of a row from that call on, and with
// no free handle from that call on; the fault is cleared after that call's line.
// Whatever the fault, QUARN goes on: QJ gets the same acknowledgements, no file
// but the spool file is touched, no handle stays open, the spool file holds whole
// rows, and the next picture is drawn as in the clean run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/planar_adapter.h"
#include "msdos/errors.h"
#include "msdos/int21_dispatch.h"
#include "support/pc_rig.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PcRig;
using EventKind = pc::TraceEvent::Kind;

using msdos::kCloseFile;
using msdos::kCreateFile;
using msdos::kDeleteFile;
using msdos::kGetVersion;
using msdos::kMoveFilePointer;
using msdos::kOpenFile;
using msdos::kReadFile;
using msdos::kWriteFile;

constexpr uint8_t kAllPlanes = 0x0F;
// Put in place before every line, so that a line that leaves the Map Mask and the
// Sequencer index alone shows it.
constexpr uint8_t kStrayMapMask = 0x05;
constexpr uint8_t kStraySequencerIndex = 0x00;
// Room for a few bytes: less than the narrowest row.
constexpr uint64_t kPartRowBytes = 5;

constexpr int kPictureTopScanLine = 112;
constexpr int kEmblemScanLines = 48;
constexpr int kEmblemFirstColumn = 64;
constexpr int kEmblemColumns = 6;

const fs::path kSpoolFile = fs::path("PLUG") / "QUARN.TMP";

// ---------------------------------------------------------------------------
// The reference transfer.

enum class LineKind { kStartCall, kKeyword, kRow, kEop };

struct Step {
  LineKind kind;
  std::string line;    // without its terminating CR
  uint16_t row_bytes;  // RowBytes while the line is handled
};

struct Script {
  std::vector<Step> steps;
  size_t recovery_begin = 0;  // the first line of the recovery picture
  int recovery_rows = 0;
  uint16_t recovery_row_bytes = 0;
};

// A full row line, different for every seed.
std::string RowText(uint16_t row_bytes, int seed) {
  std::string text(8u * row_bytes / 7, ' ');
  for (size_t j = 0; j < text.size(); ++j) {
    text[j] = static_cast<char>(0x21 + (seed * 37 + static_cast<int>(j) * 11) % 90);
  }
  return text;
}

Script ReferenceScript() {
  Script script;
  uint16_t row_bytes = 0;
  int seed = 0;
  auto start = [&] {
    row_bytes = 0;
    script.steps.push_back({LineKind::kStartCall, "", 0});
  };
  auto keyword = [&](int n) {
    row_bytes = static_cast<uint16_t>(14 * n);
    script.steps.push_back({LineKind::kKeyword, "sop" + std::to_string(n), row_bytes});
  };
  auto rows = [&](int count) {
    for (int i = 0; i < count; ++i) {
      script.steps.push_back({LineKind::kRow, RowText(row_bytes, ++seed), row_bytes});
    }
  };
  auto eop = [&] { script.steps.push_back({LineKind::kEop, "eop", row_bytes}); };

  start();
  keyword(1), rows(3), eop();
  keyword(2), rows(2), keyword(3), rows(2), eop();
  keyword(4), rows(2);  // never finished
  start();
  keyword(1), rows(1), eop();
  eop(), eop();
  script.recovery_begin = script.steps.size();
  script.recovery_rows = 4;
  keyword(2), rows(script.recovery_rows), eop();
  script.recovery_row_bytes = 28;
  return script;
}

const Script& TheScript() {
  static const Script script = ReferenceScript();
  return script;
}

// ---------------------------------------------------------------------------
// What a run records.

// Which part of QUARN made a DOS call.
enum class Role { kPrepare, kDecoder, kRedraw, kCleanUp, kOther };

const char* RoleName(Role role) {
  switch (role) {
    case Role::kPrepare:
      return "preparation";
    case Role::kDecoder:
      return "row append";
    case Role::kRedraw:
      return "redraw";
    case Role::kCleanUp:
      return "clean-up";
    case Role::kOther:
      break;
  }
  return "other";
}

struct DosCall {
  size_t step;
  uint8_t function;
  uint32_t nth;  // among the run's calls of this function, from 1
  Role role;
  uint16_t bx;  // the handle of a close, read, write or move
  bool failed;
  uint16_t result;  // AX on return: handle, byte count or error
  size_t event;     // where its call and its return lie in the step's events
  size_t return_event;
};

// Every file and directory of the drive, the spool file left out.
struct DriveContents {
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  bool operator==(const DriveContents&) const = default;
};

struct RunRecord {
  std::vector<DosCall> calls;
  std::vector<uint8_t> status;                    // BL after each step
  std::vector<std::optional<std::string>> spool;  // the spool file after each step
  std::vector<std::vector<uint8_t>> screens;      // the planes after each step (clean run only)
  std::vector<qj::SentText> sent;
  std::vector<uint8_t> final_planes;
  // The faulty step's events, and the screen and adapter as it left them.
  std::vector<pc::TraceEvent> target_events;
  std::vector<DosCall> target_calls;
  std::vector<uint8_t> planes_after_target;
  uint8_t map_mask_after_target = 0;
  uint8_t sequencer_index_after_target = 0;
  bool completed = false;
};

std::string Hex(unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

std::string CallName(const DosCall& call) {
  return Hex(call.function) + "h#" + std::to_string(call.nth);
}

std::string Describe(const DosCall& call) {
  const Step& step = TheScript().steps[call.step];
  std::string line = step.kind == LineKind::kStartCall ? "start call" : "\"" + step.line + "\"";
  if (line.size() > 12) line = line.substr(0, 9) + "...\"";
  return CallName(call) + " (step " + std::to_string(call.step) + ", " + line + ", " +
         RoleName(call.role) + ")";
}

std::vector<uint8_t> AllPlanes(const ega::PlanarAdapter& adapter) {
  std::vector<uint8_t> planes;
  planes.reserve(ega::kPlaneCount * ega::kPlaneBytes);
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    const auto plane = adapter.plane(k);
    planes.insert(planes.end(), plane.begin(), plane.end());
  }
  return planes;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

DriveContents ReadDrive(const fs::path& drive) {
  DriveContents contents;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    const fs::path relative = entry.path().lexically_relative(drive);
    if (relative == kSpoolFile) continue;
    if (entry.is_directory()) {
      contents.directories.insert(relative.string());
    } else {
      contents.files[relative.string()] = ReadFile(entry.path()).value_or("<unreadable>");
    }
  }
  return contents;
}

// Files a careless clean-up or a wrong spool name would hit.
void SeedDecoys(const fs::path& drive) {
  fs::create_directories(drive / "PLUG" / "TMP");
  fs::create_directories(drive / "QJ");
  const std::map<fs::path, std::string> decoys = {
      {fs::path("PLUG") / "QUARN.EXE", "MZ the program file"},
      {fs::path("PLUG") / "QUARN.TM", "a name one letter short"},
      {fs::path("PLUG") / "QUARN.BAK", "another extension"},
      {fs::path("PLUG") / "TMP" / "QUARN.TMP", "the same name one directory down"},
      {fs::path("QUARN.TMP"), "the same name in the root"},
      {fs::path("QJ") / "QJ.EXE", "MZ the host"},
  };
  for (const auto& [path, text] : decoys) std::ofstream(drive / path, std::ios::binary) << text;
}

// Splits one line's events into its DOS calls, numbering each function's calls
// across the run and naming the part of QUARN that made them: in a row line the
// redraw begins with its write to the Sequencer index, after the row append; at
// "eop" the clean-up begins with its create, after the redraw.
void CollectCalls(const std::vector<pc::TraceEvent>& events, size_t step, LineKind kind,
                  std::map<uint8_t, uint32_t>& counts, std::vector<DosCall>& calls) {
  bool redraw_begun = false;
  bool clean_up_begun = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const pc::TraceEvent& e = events[i];
    if (e.kind == EventKind::kPortWrite && e.a == ega::kSequencerIndex) redraw_begun = true;
    if (e.kind == EventKind::kDosCall) {
      const auto function = static_cast<uint8_t>(e.a >> 8);
      if (kind == LineKind::kEop && function == kCreateFile) clean_up_begun = true;
      Role role = kind == LineKind::kStartCall ? Role::kPrepare : Role::kOther;
      if (kind == LineKind::kRow) role = redraw_begun ? Role::kRedraw : Role::kDecoder;
      if (kind == LineKind::kEop) {
        role = clean_up_begun ? Role::kCleanUp : redraw_begun ? Role::kRedraw : Role::kOther;
      }
      calls.push_back({step, function, ++counts[function], role, e.b, false, 0, i, i});
    }
    if (e.kind == EventKind::kDosReturn && !calls.empty()) {
      calls.back().failed = e.b != 0;
      calls.back().result = e.a;
      calls.back().return_event = i;
    }
  }
}

// ---------------------------------------------------------------------------
// Running the script.

enum class FaultKind { kNone, kFailCall, kDiskFull, kPartRowRoom, kNoFreeHandle };

const char* FaultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone:
      return "clean";
    case FaultKind::kFailCall:
      return "failing";
    case FaultKind::kDiskFull:
      return "disk full from";
    case FaultKind::kPartRowRoom:
      return "room for part of a row from";
    case FaultKind::kNoFreeHandle:
      return "no free handle from";
  }
  return "";
}

struct FaultPlan {
  FaultKind kind = FaultKind::kNone;
  size_t call = 0;  // index into the clean run's calls
};

// A plausible DOS error for a failing call; QUARN tells none of them apart.
uint16_t PlausibleError(uint8_t function, uint32_t nth) {
  if (function == kOpenFile || function == kCreateFile || function == kDeleteFile) {
    static constexpr uint16_t kNameErrors[] = {msdos::kFileNotFound, msdos::kPathNotFound,
                                               msdos::kTooManyOpenFiles, msdos::kAccessDenied};
    return kNameErrors[nth % std::size(kNameErrors)];
  }
  return nth % 2 == 0 ? msdos::kAccessDenied : msdos::kInvalidHandle;
}

std::string WhereIn(size_t step) { return "after step " + std::to_string(step) + ": "; }

std::string SizeText(const std::optional<std::string>& file) {
  return file ? std::to_string(file->size()) + " bytes" : "absent";
}

size_t SizeOf(const std::optional<std::string>& file) { return file ? file->size() : 0; }

// The spool file after a row line: the row appended whole, the row lost whole, or
// (when only the create could reach the file) a new file of that row alone.
bool HoldsWholeRows(const std::optional<std::string>& before,
                    const std::optional<std::string>& after, uint16_t row_bytes) {
  const size_t was = SizeOf(before);
  const size_t is = SizeOf(after);
  return (!after && !before) || (after && (is == was || is == was + row_bytes || is == row_bytes));
}

// Runs the whole script on a fresh PC with the planned fault, checking after every
// line what holds whatever the fault: no exception, the decoys untouched, no
// handle left open (but one whose close was made to fail), and the spool file
// whole. `clean` is the clean run, whose calls the plan counts in.
RunRecord RunScript(const FaultPlan& plan, const RunRecord* clean,
                    std::vector<std::string>& problems) {
  const Script& script = TheScript();
  RunRecord record;
  const bool faulty = plan.kind != FaultKind::kNone;
  const DosCall* target = faulty ? &clean->calls.at(plan.call) : nullptr;

  testing_support::RigOptions options;
  options.qj.stations = {"PA3ABC", "PE1XYZ", "Jan"};
  PcRig rig(options);
  if (!rig.StartQuarn().resident) {
    problems.push_back("QUARN did not stay resident");
    return record;
  }
  SeedDecoys(rig.drive());
  const DriveContents decoys = ReadDrive(rig.drive());
  const std::vector<uint16_t> predefined = rig.dos().OpenHandles(rig.qj().psp());
  std::set<uint16_t> expected_handles(predefined.begin(), predefined.end());

  msdos::Faults& faults = rig.dos().faults();
  if (plan.kind == FaultKind::kFailCall) {
    faults.fail_calls.push_back(
        {target->function, target->nth, PlausibleError(target->function, target->nth)});
  }

  std::vector<pc::TraceEvent> events;
  size_t calls_made = 0;
  bool recording = false;
  rig.machine().SetTraceSink([&](const pc::TraceEvent& e) {
    // QJ's own process switch around each call is not QUARN's doing.
    if (!recording || rig.qj().in_own_dos_call()) return;
    if (e.kind == EventKind::kDosCall) {
      // Armed inside the call itself: the kernel reads its faults after the trace.
      if (faulty && calls_made == plan.call) {
        if (plan.kind == FaultKind::kDiskFull) faults.disk_free_bytes = 0;
        if (plan.kind == FaultKind::kPartRowRoom) faults.disk_free_bytes = kPartRowBytes;
        if (plan.kind == FaultKind::kNoFreeHandle) faults.no_free_handle = true;
      }
      ++calls_made;
    }
    events.push_back(e);
  });

  std::map<uint8_t, uint32_t> counts;
  std::optional<std::string> spool;
  for (size_t s = 0; s < script.steps.size(); ++s) {
    const Step& step = script.steps[s];
    rig.machine().Out(ega::kSequencerIndex, ega::kMapMaskRegister);
    rig.machine().Out(ega::kSequencerData, kStrayMapMask);
    rig.machine().Out(ega::kSequencerIndex, kStraySequencerIndex);
    rig.machine().FlushTrace();  // the stray writes are no part of the call
    events.clear();
    recording = true;
    uint8_t bl = 0;
    try {
      bl = step.kind == LineKind::kStartCall ? rig.Start().bl : rig.Line(step.line + "\r").bl;
    } catch (const std::exception& e) {
      problems.push_back(WhereIn(s) + "the call threw: " + e.what());
      return record;
    }
    recording = false;

    const size_t first_call = record.calls.size();
    CollectCalls(events, s, step.kind, counts, record.calls);
    for (size_t c = first_call; c < record.calls.size(); ++c) {
      const DosCall& call = record.calls[c];
      // The stand-in keeps a handle whose close it was made to fail.
      if (call.function == kCloseFile && call.failed) expected_handles.insert(call.bx);
    }
    if (target != nullptr && s == target->step) {
      record.target_events = events;
      record.target_calls.assign(record.calls.begin() + static_cast<long>(first_call),
                                 record.calls.end());
      record.planes_after_target = AllPlanes(rig.adapter());
      record.map_mask_after_target = rig.adapter().map_mask();
      record.sequencer_index_after_target = rig.adapter().sequencer_index();
      if (plan.kind == FaultKind::kFailCall && !faults.fail_calls.empty()) {
        problems.push_back(WhereIn(s) + "the failure was never injected");
      }
      faults.fail_calls.clear();
      faults.disk_free_bytes.reset();
      faults.no_free_handle = false;
    }

    record.status.push_back(bl);
    const std::optional<std::string> before = spool;
    spool = ReadFile(rig.drive() / kSpoolFile);
    record.spool.push_back(spool);
    if (!faulty) record.screens.push_back(AllPlanes(rig.adapter()));

    const std::vector<uint16_t> open = rig.dos().OpenHandles(rig.qj().psp());
    if (std::set<uint16_t>(open.begin(), open.end()) != expected_handles) {
      std::string list;
      for (uint16_t h : open) list += " " + std::to_string(h);
      problems.push_back(WhereIn(s) + "QJ's process holds the handles" + list);
    }
    if (ReadDrive(rig.drive()) != decoys) {
      problems.push_back(WhereIn(s) + "a file or directory besides the spool file changed");
    }
    switch (step.kind) {
      case LineKind::kStartCall:
      case LineKind::kKeyword:
        if (spool != before) problems.push_back(WhereIn(s) + "the spool file changed");
        break;
      case LineKind::kRow:
        if (!HoldsWholeRows(before, spool, step.row_bytes)) {
          problems.push_back(WhereIn(s) + "the spool file went from " + SizeText(before) + " to " +
                             SizeText(spool) + " with rows of " + std::to_string(step.row_bytes));
        }
        break;
      case LineKind::kEop: {
        // Only a delete made to fail leaves the file, emptied by the create.
        const bool delete_failed =
            std::any_of(record.calls.begin() + static_cast<long>(first_call), record.calls.end(),
                        [](const DosCall& c) { return c.function == kDeleteFile && c.failed; });
        if (spool && !(delete_failed && spool->empty())) {
          problems.push_back(WhereIn(s) + "the clean-up left a spool file of " + SizeText(spool));
        }
        break;
      }
    }
  }
  record.sent = rig.qj().sent_texts();
  record.final_planes = AllPlanes(rig.adapter());
  record.completed = true;
  return record;
}

const RunRecord& CleanRun() {
  static const RunRecord clean = [] {
    std::vector<std::string> problems;
    RunRecord record = RunScript({}, nullptr, problems);
    for (const std::string& problem : problems) ADD_FAILURE() << "clean run: " << problem;
    return record;
  }();
  return clean;
}

// ---------------------------------------------------------------------------
// Comparing a faulty run with the clean one.

void CompareAcknowledgements(const RunRecord& clean, const RunRecord& faulty,
                             std::vector<std::string>& problems) {
  if (faulty.status != clean.status) {
    for (size_t s = 0; s < clean.status.size(); ++s) {
      if (faulty.status[s] != clean.status[s]) {
        problems.push_back(WhereIn(s) + "BL " + std::to_string(faulty.status[s]) + ", clean " +
                           std::to_string(clean.status[s]));
        break;
      }
    }
  }
  bool same = faulty.sent.size() == clean.sent.size();
  for (size_t i = 0; same && i < clean.sent.size(); ++i) {
    const qj::SentText& a = faulty.sent[i];
    const qj::SentText& b = clean.sent[i];
    same = a.text == b.text && a.bh == b.bh && a.bl == b.bl && a.cl == b.cl;
  }
  if (!same) {
    problems.push_back("QJ was handed " + std::to_string(faulty.sent.size()) +
                       " texts, not the clean run's " + std::to_string(clean.sent.size()) +
                       " acknowledgements");
  }
}

// The recovery picture's rows and the emblem, in every plane.
void CompareRecovery(const RunRecord& clean, const RunRecord& faulty,
                     std::vector<std::string>& problems) {
  const Script& script = TheScript();
  struct Area {
    const char* name;
    int first_scan_line, scan_lines, first_column, columns;
  };
  const Area areas[] = {
      {"the recovery picture", kPictureTopScanLine, script.recovery_rows, 0,
       script.recovery_row_bytes / 2},
      {"the emblem", 0, kEmblemScanLines, kEmblemFirstColumn, kEmblemColumns},
  };
  for (const Area& area : areas) {
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      for (int y = area.first_scan_line; y < area.first_scan_line + area.scan_lines; ++y) {
        for (int x = area.first_column; x < area.first_column + area.columns; ++x) {
          const size_t at = static_cast<size_t>(k) * ega::kPlaneBytes +
                            static_cast<size_t>(y * ega::kBytesPerScanLine + x);
          if (faulty.final_planes[at] != clean.final_planes[at]) {
            problems.push_back(std::string(area.name) + " differs from the clean run in plane " +
                               std::to_string(k) + " at scan line " + std::to_string(y) +
                               ", byte column " + std::to_string(x));
            return;
          }
        }
      }
    }
  }
}

bool IsVideoOrMapMaskWrite(const pc::TraceEvent& e) {
  return e.kind == EventKind::kVideoWrite ||
         (e.kind == EventKind::kPortWrite && e.a == ega::kSequencerData);
}

// Events between the return of call i and the next call (or the end of the step).
bool AnyBetween(const RunRecord& faulty, size_t i, bool (*what)(const pc::TraceEvent&)) {
  const auto& events = faulty.target_events;
  const size_t end =
      i + 1 < faulty.target_calls.size() ? faulty.target_calls[i + 1].event : events.size();
  for (size_t e = faulty.target_calls[i].return_event + 1; e < end; ++e) {
    if (what(events[e])) return true;
  }
  return false;
}

bool IsVideoWrite(const pc::TraceEvent& e) { return e.kind == EventKind::kVideoWrite; }
bool EnablesAllPlanes(const pc::TraceEvent& e) {
  return e.kind == EventKind::kPortWrite && e.a == ega::kSequencerData && e.b == kAllPlanes;
}

// What each failed (or, for a write, short) call of the faulty step must lead to.
void CheckEffects(const RunRecord& clean, const RunRecord& faulty,
                  std::vector<std::string>& problems) {
  const std::vector<DosCall>& calls = faulty.target_calls;
  if (calls.empty()) return;
  const size_t s = calls.front().step;
  const Step& step = TheScript().steps[s];
  const std::optional<std::string> before = s > 0 ? faulty.spool[s - 1] : std::nullopt;
  const std::optional<std::string>& after = faulty.spool[s];
  const std::optional<std::string>& clean_after = clean.spool[s];
  const uint16_t row_bytes = step.row_bytes;
  auto next = [&](size_t i) -> const DosCall* {
    return i + 1 < calls.size() ? &calls[i + 1] : nullptr;
  };
  uint16_t redraw_handle = 0;
  const bool row_written = std::any_of(calls.begin(), calls.end(), [&](const DosCall& c) {
    return c.role == Role::kDecoder && c.function == kWriteFile && !c.failed &&
           c.result == row_bytes;
  });

  for (size_t i = 0; i < calls.size(); ++i) {
    const DosCall& call = calls[i];
    const std::string where = WhereIn(s) + CallName(call) + " " + RoleName(call.role) + ": ";
    if (call.role == Role::kRedraw && call.function == kOpenFile && !call.failed) {
      redraw_handle = call.result;
    }
    const bool short_write = call.function == kWriteFile && !call.failed && call.result < row_bytes;
    if (!call.failed && !short_write) continue;

    if (call.role == Role::kRedraw && call.function == kOpenFile) {
      if (AnyBetween(faulty, i, IsVideoOrMapMaskWrite)) {
        problems.push_back(where + "the failed open was followed by drawing or a Map Mask write");
      }
      if (step.kind == LineKind::kRow) {
        if (faulty.map_mask_after_target != kStrayMapMask ||
            faulty.sequencer_index_after_target != ega::kMapMaskRegister) {
          problems.push_back(where + "Sequencer index " + Hex(faulty.sequencer_index_after_target) +
                             "h, Map Mask " + Hex(faulty.map_mask_after_target) +
                             "h; expected the Map Mask selected and left alone");
        }
        if (s > 0 && faulty.planes_after_target != clean.screens[s - 1]) {
          problems.push_back(where + "the screen changed although the open failed");
        }
      }
    }
    if (call.role == Role::kRedraw && call.function == kReadFile) {
      const DosCall* close = next(i);
      if (close == nullptr || close->function != kCloseFile || close->bx != redraw_handle) {
        problems.push_back(where + "the failed read was not followed by the close of handle " +
                           std::to_string(redraw_handle));
      } else {
        if (AnyBetween(faulty, i, IsVideoWrite)) {
          problems.push_back(where + "a row was drawn after the failed read");
        }
        if (!AnyBetween(faulty, i + 1, EnablesAllPlanes) ||
            AnyBetween(faulty, i + 1, IsVideoWrite)) {
          problems.push_back(where + "the close was not followed by Map Mask 0Fh alone");
        }
      }
    }
    if (call.role == Role::kCleanUp && call.function == kCreateFile) {
      const DosCall* del = next(i);
      if (del == nullptr || del->function != kDeleteFile) {
        problems.push_back(where + "the failed create was not followed by the delete");
      }
    }
    if (call.role == Role::kDecoder && call.function == kOpenFile) {
      // Only a failed open leads to the create.
      const DosCall* create = next(i);
      if (create != nullptr && create->function == kCreateFile && create->failed) {
        // The row is lost, and only that row.
        const size_t expected =
            SizeOf(clean_after) - std::min<size_t>(row_bytes, SizeOf(clean_after));
        if (!clean_after || SizeOf(after) != expected ||
            (after && clean_after->compare(0, after->size(), *after) != 0)) {
          problems.push_back(where + "the spool file holds " + SizeText(after) + ", expected " +
                             std::to_string(expected) + " bytes of the clean run's " +
                             SizeText(clean_after));
        }
      } else if (create != nullptr && create->function == kCreateFile && row_written) {
        // The create empties what was there: the file starts again with this row.
        const std::string row = SizeOf(clean_after) >= row_bytes
                                    ? clean_after->substr(clean_after->size() - row_bytes)
                                    : std::string();
        if (after != row) {
          problems.push_back(where + "the spool file holds " + SizeText(after) +
                             ", expected the new row alone");
        }
      }
    }
    if (call.role == Role::kDecoder && call.function == kWriteFile) {
      // A row that does not fit is lost whole; the rows before it stay.
      if (after != before && !(SizeOf(before) == 0 && SizeOf(after) == 0)) {
        problems.push_back(where + "the write stored " + std::to_string(call.result) +
                           " bytes of a row; the spool file went from " + SizeText(before) +
                           " to " + SizeText(after));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The tests.

TEST(ReceiverReferenceRunTest, UsesEveryFileOperationOfEveryPart) {
  const RunRecord& clean = CleanRun();
  ASSERT_TRUE(clean.completed);
  std::set<std::pair<Role, uint8_t>> used;
  for (const DosCall& call : clean.calls) used.insert({call.role, call.function});
  const std::set<std::pair<Role, uint8_t>> expected = {
      {Role::kDecoder, kOpenFile},        {Role::kDecoder, kCreateFile},
      {Role::kDecoder, kMoveFilePointer}, {Role::kDecoder, kWriteFile},
      {Role::kDecoder, kCloseFile},       {Role::kRedraw, kOpenFile},
      {Role::kRedraw, kReadFile},         {Role::kRedraw, kCloseFile},
      {Role::kCleanUp, kCreateFile},      {Role::kCleanUp, kCloseFile},
      {Role::kCleanUp, kDeleteFile},      {Role::kPrepare, kGetVersion},
  };
  EXPECT_EQ(used, expected);
}

class ReceiverFaultSweepTest : public testing::TestWithParam<FaultKind> {};

TEST_P(ReceiverFaultSweepTest, QuarnGoesOnAfterAFaultAtEveryCall) {
  const RunRecord& clean = CleanRun();
  ASSERT_TRUE(clean.completed);
  const Script& script = TheScript();
  for (size_t c = 0; c < clean.calls.size(); ++c) {
    const DosCall& call = clean.calls[c];
    std::vector<std::string> problems;
    const RunRecord faulty = RunScript({GetParam(), c}, &clean, problems);
    if (faulty.completed) {
      CompareAcknowledgements(clean, faulty, problems);
      if (call.step < script.recovery_begin) CompareRecovery(clean, faulty, problems);
      CheckEffects(clean, faulty, problems);
    }
    std::string report;
    for (const std::string& problem : problems) report += "\n  " + problem;
    EXPECT_TRUE(problems.empty()) << FaultName(GetParam()) << " " << Describe(call) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReceiverFaultSweepTest,
                         testing::Values(FaultKind::kFailCall, FaultKind::kDiskFull,
                                         FaultKind::kPartRowRoom, FaultKind::kNoFreeHandle),
                         [](const testing::TestParamInfo<FaultKind>& each) {
                           switch (each.param) {
                             case FaultKind::kFailCall:
                               return "EachCallFailing";
                             case FaultKind::kDiskFull:
                               return "DiskFull";
                             case FaultKind::kPartRowRoom:
                               return "RoomForPartOfARow";
                             case FaultKind::kNoFreeHandle:
                               return "NoFreeHandle";
                             case FaultKind::kNone:
                               break;
                           }
                           return "Clean";
                         });

}  // namespace
