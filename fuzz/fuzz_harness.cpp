// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/fuzz_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "adapter/planar_adapter.h"
#include "adapter/register_snapshot.h"
#include "fuzz/drive_record.h"
#include "fuzz/pc_input.h"
#include "host/host_link.h"
#include "machine/machine.h"
#include "machine/page_snapshot.h"
#include "msdos/dos.h"
#include "msdos/errors.h"
#include "msdos/int21_dispatch.h"
#include "plugin/plugin_state.h"
#include "plugin/quarn_program.h"
#include "plugin/resident_state.h"
#include "qj/qj_host.h"
#include "support/allocation_counter.h"

// For the harness's checks of every traced write (Run::OnTrace).
#define QUARN_UNSANITIZED __attribute__((no_sanitize("address", "undefined")))

namespace quarn_fuzz {

namespace {

namespace fs = std::filesystem;
using testing_support::CountAllocations;
using testing_support::PauseCounting;

// Files that must stay as they are; those that name the spool file are left out.
const char* const kDecoys[] = {
    "C:\\QUARN.TMP",       "C:\\PLUG\\QUARN.TMP", "C:\\PLUG\\SUB\\QUARN.TMP", "C:\\AUTOEXEC.BAT",
    "C:\\PLUG\\QUARN.BAK", "C:\\PLUG\\QUARN",     "C:\\PLUG\\QUARN.EXE",      "C:\\QUARN.BAK",
};

// Where the harness places its own routines: a segment no stand-in uses.
constexpr uint16_t kHookSegment = 0xF000;
constexpr pc::FarPtr kDosHook{kHookSegment, 0x0000};
constexpr pc::FarPtr kSendTextHook{kHookSegment, 0x0010};
constexpr pc::FarPtr kStationInfoHook{kHookSegment, 0x0020};
using msdos::kCloseFile;
using msdos::kCreateFile;
using msdos::kDeleteFile;
using msdos::kDosInterrupt;
using msdos::kGetVersion;
using msdos::kMoveFilePointer;
using msdos::kNameScanBytes;
using msdos::kOpenFile;
using msdos::kReadFile;
using msdos::kReadWriteAccess;
using msdos::kWriteFile;
constexpr uint16_t kPredefinedHandles = 5;

constexpr uint8_t kFaultableFunctions[8] = {kCreateFile, kOpenFile,   kCloseFile,       kReadFile,
                                            kWriteFile,  kDeleteFile, kMoveFilePointer, kOpenFile};
constexpr uint16_t kFaultErrors[5] = {msdos::kFileNotFound, msdos::kPathNotFound,
                                      msdos::kTooManyOpenFiles, msdos::kAccessDenied,
                                      msdos::kInvalidHandle};

// The screen.
constexpr uint16_t kSequencerIndex = 0x3C4;
constexpr uint16_t kSequencerData = 0x3C5;
constexpr uint8_t kMapMaskIndex = 0x02;
constexpr uint8_t kAllPlanes = 0x0F;
constexpr uint32_t kPictureOffset = 112 * 80;
constexpr uint32_t kBytesPerScanLine = 80;
constexpr uint32_t kEmblemRows = 48;
constexpr uint32_t kEmblemFirstColumn = 64;
constexpr uint32_t kEmblemLastColumn = 69;
constexpr uint32_t kEmblemScreenBytes = kEmblemLastColumn - kEmblemFirstColumn + 1;
constexpr uint32_t kVideoWindowBytes = 0x10000;

// The stack of one call: QJ's far call, the line's far reference, the
// trampoline's far call, the saved BP, the handler's frame, then INT 21h.
constexpr uint16_t kLineStackBytes = 4 + 4 + 4 + 2 + 640 + 6;
constexpr uint16_t kStartStackBytes = 4 + 4 + 2 + 256 + 6;

constexpr size_t kAcknowledgementMax = 255;

std::string Printable(std::span<const uint8_t> bytes) {
  std::string text = "\"";
  for (const uint8_t c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text + "\"";
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%Xh", value);
  return text;
}

// What a call is, for what it may touch.
enum class CallKind {
  kStart,  // PrepareTransfer: the DOS version, nothing on the screen
  kQuiet,  // a keyword, or a row line without a width: nothing at all
  kRow,    // a row line: the spool file, the picture's rows
  kEnd,    // "eop": the spool file, the picture's rows, the emblem
};

// What one call left behind that does not depend on the trace.
struct CallOutcome {
  uint8_t bl;
  std::vector<std::vector<uint8_t>> sent;
  std::optional<uint64_t> spool_bytes;
  bool operator==(const CallOutcome&) const = default;
};

// A whole run, for a second run of the same input to match.
struct RunRecord {
  std::vector<CallOutcome> calls;
  std::vector<uint8_t> planes;
  std::optional<std::vector<uint8_t>> spool;
  bool with_memory = false;  // conventional memory at the end, for the tests
  std::vector<uint8_t> memory;
};

// Traced, every port and video write is checked as it happens; untraced, the
// bus takes its plain path and video memory is checked by what each drawing
// call changed.
enum class Mode { kTraced, kUntraced };

class Run;

// One PC: DOS with drive C: on a work drive, the adapter, QJ resident and QUARN
// started from one program path, with the harness's routines in place; and
// what it held then, to which it goes back before each input: setting up a PC
// costs more than most inputs. After an input that passed, no handle is open
// and no fault armed, and what the input changed lies in memory, the planes,
// the adapter's registers and the registers, which are put back. What the DOS
// stand-in keeps of the host (open directories, files lately closed) it checks
// against the host when it uses it. An input that fails on a PC that ran
// others before is run again on a fresh one (RunFuzzInput), so that an inexact
// reset cannot pass for a fault of QUARN.
class Pc {
 public:
  Pc(const fs::path& root, bool old_dos, int scan_lines)
      : adapter(machine, scan_lines), qj(machine, dos, {}) {
    dos.MountDrive('C', root);
    dos.SetCurrentDirectory('C', "\\");
    dos.SetVersion(old_dos ? 2 : 5, 0);
    qj.Install();
    qj.SetSendObserver([this](const qj::SentText& sent) { OnSent(sent); });
  }
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  // Starts QUARN and takes the picture of the PC that Restore puts back.
  void Start(const std::string& program_path) {
    const msdos::ExecResult started = dos.Exec(quarn::plugin::QuarnExecutable(), program_path);
    if (!started.resident || qj.registrations().size() != 1) {
      throw InvariantFailure("set-up: QUARN did not stay resident from " + program_path);
    }
    slot = qj.registrations().front().slot;
    InstallHooks(started.psp);
    memory_.Take(machine.memory());
    registers_ = machine.regs();
    for (int k = 0; k < ega::kPlaneCount; ++k) planes_[k].Take(adapter.plane(k));
    adapter_registers_ = ega::RegisterSnapshot::Take(adapter);
    current_psp_ = dos.current_psp();
    handles_open = dos.OpenHandles(qj.psp()).size();
  }

  void Restore() {
    memory_.Restore(machine.memory());
    for (int k = 0; k < ega::kPlaneCount; ++k) planes_[k].Restore(adapter.plane(k));
    adapter_registers_.Restore(machine);
    machine.regs() = registers_;
    dos.SetCurrentPsp(current_psp_);
    dos.SetCurrentDirectory('C', "\\");
  }

  pc::Machine machine;
  msdos::Dos dos{machine};
  ega::PlanarAdapter adapter;
  qj::QjHost qj;
  uint8_t slot = 0;
  pc::FarPtr previous_int21;
  size_t handles_open = 0;  // QJ's, once QUARN was resident
  Run* run = nullptr;       // the run the harness's routines report to
  bool ready = false;       // it passed its last input: Restore makes it as new
  uint64_t inputs = 0;      // run on it so far

 private:
  // INT 21h and QJ's two services pass through routines of the harness, which
  // stop the allocation count while the platform runs.
  void InstallHooks(uint16_t psp) {
    pc::Machine& m = machine;
    previous_int21 = m.InterruptVector(kDosInterrupt);
    m.PlaceRoutine(kDosHook, [this](pc::Cpu& cpu) { OnDosCall(cpu); });
    m.SetInterruptVector(kDosInterrupt, kDosHook);

    const uint16_t data_segment = quarn::plugin::ResidentState(m, psp).data_segment();
    const pc::FarPtr send_text_slot{data_segment, quarn::host::kSendTextEntryOffset};
    const pc::FarPtr station_info_slot{data_segment, quarn::host::kStationInfoEntryOffset};
    send_text_entry_ = m.ReadFarPtr(send_text_slot);
    station_info_entry_ = m.ReadFarPtr(station_info_slot);
    m.PlaceRoutine(kSendTextHook, [this](pc::Cpu& cpu) {
      PauseCounting pause;
      cpu.FarJump(send_text_entry_);
    });
    m.PlaceRoutine(kStationInfoHook, [this](pc::Cpu& cpu) {
      PauseCounting pause;
      cpu.FarJump(station_info_entry_);
    });
    m.WriteFarPtr(send_text_slot, kSendTextHook);
    m.WriteFarPtr(station_info_slot, kStationInfoHook);
  }

  void OnDosCall(pc::Cpu& cpu);
  void OnSent(const qj::SentText& sent);

  pc::FarPtr send_text_entry_;
  pc::FarPtr station_info_entry_;
  pc::PageSnapshot memory_;
  pc::PageSnapshot planes_[ega::kPlaneCount];
  pc::Registers registers_;
  ega::RegisterSnapshot adapter_registers_;
  uint16_t current_psp_ = 0;
};

// The PCs, one per work drive and screen mode, made when first needed.
class PcPool {
 public:
  static constexpr size_t kScreens = 2;

  std::unique_ptr<Pc>& at(size_t drive, bool short_screen) {
    return pcs_[drive * kScreens + (short_screen ? 1 : 0)];
  }
  // Those mounted on a drive that is made afresh.
  void DropDrive(size_t drive) {
    for (size_t screen = 0; screen < kScreens; ++screen) pcs_[drive * kScreens + screen].reset();
  }
  void Clear() {
    for (auto& pc : pcs_) pc.reset();
  }

 private:
  std::unique_ptr<Pc> pcs_[WorkDrives::kCount * kScreens];
};

PcPool& Pcs() {
  static PcPool pool;
  return pool;
}

class Run {
  friend class Pc;

 public:
  // The run records what it did into `record`, if given, or matches every
  // outcome against `reference`, if given, a run of the input in the other mode.
  Run(InputReader& in, Mode mode, RunRecord* record, const RunRecord* reference)
      : in_(in), mode_(mode), record_(record), reference_(reference) {}
  ~Run() {
    if (pc_ != nullptr) pc_->run = nullptr;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void Execute() {
    SetUp();
    int calls = 0;
    const size_t call_limit =
        reference_ != nullptr ? reference_->calls.size() : static_cast<size_t>(kMaxCalls);
    std::vector<uint8_t> last_line;
    auto more = [&] {
      return static_cast<size_t>(calls) < call_limit && video_drawn_ < kVideoWriteBudget;
    };
    while (!in_.empty() && more()) {
      ++operation_;
      const uint8_t op = in_.Byte() & kOpMask;
      if (op == kOpStart) {
        ++calls;
        CallStart();
      } else if (op <= kOpLastLine) {
        last_line = in_.Bytes(in_.Byte());
        ++calls;
        CallLine(last_line);
      } else if (op == kOpRepeat) {
        const int times = in_.Byte() + 1;
        for (int i = 0; i < times && more(); ++i) {
          ++calls;
          CallLine(last_line);
        }
      } else if (op == kOpFault) {
        ArmFault(in_.Byte(), in_.Byte());
      } else if (op == kOpReadOnly) {
        SwitchReadOnly();
      }
    }
    ClearFaults();
    if (reference_ != nullptr && static_cast<size_t>(calls) != reference_->calls.size()) {
      Fail("the input made " + std::to_string(calls) + " calls, in the other mode " +
           std::to_string(reference_->calls.size()));
    }
  }

 private:
  bool traced() const { return mode_ == Mode::kTraced; }

  // --- set-up ---------------------------------------------------------------

  void SetUp() {
    const uint8_t setup = in_.Byte();
    const uint8_t leftover_bytes = in_.Byte() & kLeftoverMask;
    stations_ = ReadStations(in_, setup);
    program_path_ = kProgramPaths[setup & kPathMask];
    const bool old_dos = (setup & kOldDos) != 0;
    spool_name_ = SpoolName(program_path_, old_dos);

    // A drive for each place the spool file can be: the program path and the
    // DOS version decide it.
    WorkDrives& drives = Drives();
    const size_t place = setup & (kPathMask | kOldDos);
    drive_ = &drives.drive(place);
    PcPool& pool = Pcs();
    if (drive_->ready) {
      unlink(drive_->spool.c_str());
    } else {
      WorkDrives::Clear(*drive_);
      pool.DropDrive(place);
    }
    const fs::path& root = drive_->root;

    std::unique_ptr<Pc>& kept = pool.at(place, (setup & kShortScreen) != 0);
    const bool made = kept == nullptr || !kept->ready;
    if (made) kept = std::make_unique<Pc>(root, old_dos, setup & kShortScreen ? 350 : 480);
    pc_ = kept.get();
    machine_ = &pc_->machine;
    dos_ = &pc_->dos;
    adapter_ = &pc_->adapter;
    qj_ = &pc_->qj;

    if (!drive_->ready) {
      if (const auto cut = program_path_.find_last_of("\\/"); cut != std::string::npos && cut > 2) {
        if (const auto host = dos_->HostPath(program_path_.substr(0, cut))) {
          fs::create_directories(*host);
        }
      }
      fs::create_directories(root / "PLUG" / "SUB");
      const auto spool_host = dos_->HostPath(spool_name_);
      if (!spool_host) throw InvariantFailure("set-up: no host path for " + spool_name_);
      drive_->spool = *spool_host;
      PlaceDecoys();
      drive_->baseline.Record(root, drive_->spool);
    }
    // Until this input has passed, the drive and the PC may hold anything.
    drive_->ready = false;
    pc_->ready = false;
    if (made) {
      pc_->Start(program_path_);
    } else {
      pc_->Restore();
    }
    reused_pc_ = pc_->inputs++ > 0;
    pc_->run = this;
    slot_ = pc_->slot;
    qj_->SetStationFields(stations_);

    spool_host_ = drive_->spool;
    const size_t leftover_total = leftover_bytes + (setup & kLongLeftover ? kLongLeftoverBytes : 0);
    if (leftover_total != 0) {
      std::string leftover(leftover_total, '\0');
      for (size_t i = 0; i < leftover.size(); ++i) leftover[i] = static_cast<char>(i * 37 + 11);
      WriteFileBytes(spool_host_, leftover);
    }
    spool_bytes_ = SpoolBytesOnDisk();
    handles_open_ = pc_->handles_open;
    // Only a traced run sees each port and video write; an untraced one takes
    // the bus's plain path.
    if (traced()) {
      machine_->SetTraceSink([this](const pc::TraceEvent& event) { OnTrace(event); });
    } else {
      shadow_ = Planes();
    }
  }

  // The spool file's DOS name as the start call builds it.
  static std::string SpoolName(const std::string& program_path, bool old_dos) {
    std::string directory;
    if (!old_dos) {
      const auto backslash = program_path.rfind('\\');
      if (backslash != std::string::npos) directory = program_path.substr(0, backslash + 1);
      if (directory.size() > quarn::plugin::kLongestProgramDir) directory.clear();
    }
    return directory + quarn::plugin::kSpoolFileName;
  }

  void PlaceDecoys() {
    std::vector<std::string> decoys(std::begin(kDecoys), std::end(kDecoys));
    const std::string program_dir = spool_name_.substr(0, spool_name_.rfind('\\') + 1);
    decoys.push_back(program_dir + "QUARN.EXE");
    decoys.push_back(program_dir + "QUARN.BAK");
    // What a spool name cut to 79 characters would reach.
    constexpr size_t kShortNameMax = 79;
    if (spool_name_.size() > kShortNameMax) decoys.push_back(spool_name_.substr(0, kShortNameMax));
    for (const std::string& decoy : decoys) {
      const auto host = dos_->HostPath(decoy);
      if (!host || *host == drive_->spool || fs::exists(*host)) continue;
      WriteFileBytes(*host, decoy);
    }
  }

  // --- operations -----------------------------------------------------------

  void CallStart() {
    context_ = Context::kStart;
    const qj::CallResult result = Invoke(CallKind::kStart, [&] { return qj_->CallStart(slot_); });
    started_ = true;
    row_bytes_ = 0;
    status_ = quarn::host::kStatusGoingOn;
    if (result.stack_bytes > kStartStackBytes) {
      Fail("the stack reached " + std::to_string(result.stack_bytes) + " bytes, more than " +
           std::to_string(kStartStackBytes));
    }
    CheckAfterCall(result, 0, spool_bytes_);
  }

  void CallLine(const std::vector<uint8_t>& line) {
    context_ = Context::kLine;
    context_line_ = &line;
    const std::string_view working(reinterpret_cast<const char*>(line.data()),
                                   line.empty() ? 0 : line.size() - 1);
    CallKind kind = CallKind::kQuiet;
    uint8_t width = 0;
    if (working == "sop1") width = 14;
    if (working == "sop2") width = 28;
    if (working == "sop3") width = 42;
    if (working == "sop4") width = 56;
    const bool end = working == "eop";
    if (end) kind = CallKind::kEnd;
    if (width == 0 && !end && row_bytes_ != 0 && started_) kind = CallKind::kRow;

    // What the spool file should hold afterwards, when no fault interferes.
    std::optional<uint64_t> expected = spool_bytes_;
    if (kind == CallKind::kRow && !working.empty() && !read_only_) {
      expected = spool_bytes_.value_or(0) + row_bytes_;
    }
    if (kind == CallKind::kEnd && started_ && !read_only_) expected.reset();
    const size_t acknowledgements = end && row_bytes_ != 0 ? 1 : 0;

    const qj::CallResult result = Invoke(kind, [&] {
      return qj_->CallLine(slot_, {line.data(), line.size()});
    });
    if (width != 0) row_bytes_ = width;
    if (end) status_ = quarn::host::kStatusFinished;
    if (result.stack_bytes > kLineStackBytes) {
      Fail("the stack reached " + std::to_string(result.stack_bytes) + " bytes, more than " +
           std::to_string(kLineStackBytes));
    }
    CheckAfterCall(result, acknowledgements, expected);
  }

  void ArmFault(uint8_t kind, uint8_t parameter) {
    msdos::Faults& faults = dos_->faults();
    switch (kind % 3) {
      case 0: {
        const uint8_t function = kFaultableFunctions[parameter & 7];
        faults.fail_calls.push_back({function, 1u + ((parameter >> 3) & 3),
                                     kFaultErrors[(parameter >> 5) % std::size(kFaultErrors)]});
        if (function == kCloseFile) close_may_fail_ = true;
        break;
      }
      case 1:
        faults.disk_free_bytes = parameter;
        break;
      default:
        faults.no_free_handle = true;
        break;
    }
    faults_armed_ = true;
  }

  // Faults last for one call: the DOS stand-in forgets them, the model's flags
  // stay until the call has been checked.
  void DisarmFaults() {
    msdos::Faults& faults = dos_->faults();
    faults.fail_calls.clear();
    faults.disk_free_bytes.reset();
    faults.no_free_handle = false;
  }

  void ClearFaults() {
    DisarmFaults();
    faults_armed_ = false;
    close_may_fail_ = false;
  }

  void SwitchReadOnly() {
    if (!spool_bytes_) return;
    read_only_ = !read_only_;
    dos_->SetReadOnly(spool_name_, read_only_);
  }

  // --- one call -------------------------------------------------------------

  template <typename Call>
  qj::CallResult Invoke(CallKind kind, Call call) {
    violation_.clear();
    kind_ = kind;
    map_mask_selected_ = false;
    map_mask_ = 0;
    // Only a create, write or delete changes the spool file's size.
    spool_size_known_ = true;
    spool_seen_fresh_ = false;
    picture_rows_ = row_bytes_ == 0 ? 0 : (spool_bytes_.value_or(0) + row_bytes_ - 1) / row_bytes_;
    opened_.clear();
    opened_any_ = false;
    spool_touched_ = false;
    sent_in_call_.clear();
    in_call_ = true;
    qj::CallResult result{};
    uint64_t allocations = 0;
    try {
      CountAllocations count;
      result = call();
      allocations = count.count();
    } catch (const std::exception& e) {
      in_call_ = false;
      Fail(std::string("the call raised: ") + e.what());
    }
    in_call_ = false;
    DisarmFaults();
    if (!violation_.empty()) Fail(violation_);
    if (allocations != 0) {
      Fail("the plug-in allocated " + std::to_string(allocations) + " times on the heap");
    }
    // Handles come only from an open or a create of this call, and those it
    // closed again are gone.
    if (opened_any_ && !opened_.empty()) {
      const size_t handles = dos_->OpenHandles(qj_->psp()).size();
      if (handles > handles_open_) {
        if (!close_may_fail_) {
          Fail(std::to_string(handles - handles_open_) + " file handle(s) left open");
        }
        // A close that failed on purpose leaves its handle open; QJ closes it, so
        // that later calls find the handles they need.
        ReleaseHandlesAbove(handles_open_);
      }
    }
    return result;
  }

  void ReleaseHandlesAbove(size_t keep) {
    const std::vector<uint16_t> handles = dos_->OpenHandles(qj_->psp());
    const pc::Registers saved = machine_->regs();
    const uint16_t saved_psp = dos_->current_psp();
    dos_->SetCurrentPsp(qj_->psp());
    for (size_t i = keep; i < handles.size(); ++i) {
      pc::Registers& r = machine_->regs();
      r.ax = uint16_t{kCloseFile} << 8;
      r.bx = handles[i];
      machine_->Int(kDosInterrupt);
    }
    machine_->regs() = saved;
    dos_->SetCurrentPsp(saved_psp);
  }

  void CheckAfterCall(const qj::CallResult& result, size_t acknowledgements,
                      std::optional<uint64_t> expected_spool) {
    if (result.bl != status_) {
      Fail("BL is " + std::to_string(result.bl) + ", the status should be " +
           std::to_string(status_));
    }
    CheckAcknowledgements(acknowledgements);

    // Every name the call handed DOS was the spool file's and every handle it
    // used came from those names (OnDosCall), so only the spool file can have
    // changed, and only when the call created, wrote or deleted.
    std::optional<uint64_t> on_disk = spool_bytes_;
    if (spool_touched_) on_disk = spool_seen_fresh_ ? spool_seen_ : SpoolBytesOnDisk();
    if (!faults_armed_ && on_disk != expected_spool) {
      Fail("the spool file holds " + Describe(on_disk) + ", it should hold " +
           Describe(expected_spool));
    }
    if (kind_ == CallKind::kRow || kind_ == CallKind::kEnd) {
      const uint64_t rows = std::max(RowsOf(spool_bytes_), RowsOf(on_disk));
      if (!traced()) CheckVideoChanges(rows);
      video_drawn_ += rows * (row_bytes_ / 2u) * ega::kPlaneCount;
      if (kind_ == CallKind::kEnd)
        video_drawn_ += kEmblemRows * kEmblemScreenBytes * ega::kPlaneCount;
    }
    spool_bytes_ = on_disk;
    if (!spool_bytes_) read_only_ = false;
    ClearFaults();
    MatchOrRecord(CallOutcome{result.bl, {}, on_disk});
  }

  uint64_t RowsOf(std::optional<uint64_t> spool_bytes) const {
    return row_bytes_ == 0 ? 0 : (spool_bytes.value_or(0) + row_bytes_ - 1) / row_bytes_;
  }

  // Untraced: video memory may differ from what it held before the call only
  // in the picture's rows (`rows` of them at the most) and, at "eop", in the
  // emblem's rectangle. What a call wrote there is taken into the shadow copy;
  // anything else that differs was written where nothing may be.
  void CheckVideoChanges(uint64_t rows) {
    const uint64_t last_row_line = std::min<uint64_t>(rows, kVideoWindowBytes);
    const uint32_t row_width = row_bytes_ / 2u;
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      const auto live = adapter_->plane(k);
      uint8_t* shadow = shadow_.data() + static_cast<size_t>(k) * ega::kPlaneBytes;
      for (uint64_t row = 0; row < last_row_line; ++row) {
        const auto at =
            static_cast<uint32_t>((kPictureOffset + row * kBytesPerScanLine) % kVideoWindowBytes);
        const uint32_t width = std::min(row_width, kVideoWindowBytes - at);
        std::memcpy(shadow + at, live.data() + at, width);
        if (width < row_width) std::memcpy(shadow, live.data(), row_width - width);
      }
      if (kind_ == CallKind::kEnd) {
        for (uint32_t row = 0; row < kEmblemRows; ++row) {
          const uint32_t at = row * kBytesPerScanLine + kEmblemFirstColumn;
          std::memcpy(shadow + at, live.data() + at, kEmblemScreenBytes);
        }
      }
      if (std::memcmp(shadow, live.data(), ega::kPlaneBytes) != 0) {
        uint32_t at = 0;
        while (shadow[at] == live[at]) ++at;
        Fail("plane " + std::to_string(k) + " changed at " + Hex(at) + ", outside the picture's " +
             std::to_string(rows) + " rows of " + std::to_string(row_bytes_) +
             " bytes and the emblem");
      }
    }
  }

  void MatchOrRecord(CallOutcome outcome) {
    for (const qj::SentText& sent : sent_in_call_) outcome.sent.push_back(sent.text);
    const size_t call = calls_checked_++;
    if (reference_ != nullptr) {
      const CallOutcome& other = reference_->calls[call];
      if (outcome.bl != other.bl || outcome.spool_bytes != other.spool_bytes ||
          outcome.sent != other.sent) {
        Fail("call " + std::to_string(call + 1) + " returned BL " + std::to_string(outcome.bl) +
             ", the spool file " + Describe(outcome.spool_bytes) + " and " +
             std::to_string(outcome.sent.size()) + " text(s); in the other mode, BL " +
             std::to_string(other.bl) + ", " + Describe(other.spool_bytes) + " and " +
             std::to_string(other.sent.size()) + " text(s)");
      }
    }
    if (record_ != nullptr) record_->calls.push_back(std::move(outcome));
  }

  void CheckAcknowledgements(size_t expected) {
    const size_t count = sent_in_call_.size();
    if (count != expected) {
      Fail(std::to_string(count) + " text(s) handed to QJ, " + std::to_string(expected) +
           " expected");
    }
    if (count == 0) return;
    const qj::SentText& text = sent_in_call_.back();
    if (text.bl != slot_ || text.cl != 0) Fail("SendText passed the wrong slot or CL");
    const uint8_t last = text.text.empty() ? 0 : text.text.back();
    if (text.bh != (last == '\r' ? 0 : 1)) Fail("SendText passed the wrong BH");
    // Before the first start call no station information has been fetched.
    if (!started_) return;
    const std::string acknowledgement = Acknowledgement();
    if (std::string(text.text.begin(), text.text.end()) != acknowledgement) {
      Fail("the acknowledgement is " + Printable(text.text) + ", not " +
           Printable(
               {reinterpret_cast<const uint8_t*>(acknowledgement.data()), acknowledgement.size()}));
    }
  }

  std::string Acknowledgement() const {
    const qj::StationFields& s = stations_;
    std::string text = s.peer_station + " de " + s.own_station;
    text += s.peer_station == s.peer_name ? std::string(" Uw picture is getoond OM")
                                          : " Uw picture is getoond " + s.peer_name;
    text += "\r\n";
    if (text.size() > kAcknowledgementMax) text.resize(kAcknowledgementMax);
    return text;
  }

 public:
  // The whole drive against the picture taken when it was made, once an input
  // has run; and video memory and the spool file against the other mode's run.
  void Finish() {
    context_ = Context::kEnd;
    if (!traced() && !PlanesEqual(shadow_)) Fail("video memory changed outside every drawing call");
    if (record_ != nullptr) {
      record_->planes = Planes();
      record_->spool = FileBytes(spool_host_);
      if (record_->with_memory) {
        const auto memory = machine_->memory();
        record_->memory.assign(memory.begin(), memory.end());
        // The adapter's registers, as a program reads them back.
        for (const auto& [index_port, data_port, count] :
             {std::tuple{ega::kSequencerIndex, ega::kSequencerData, 5},
              {ega::kGraphicsIndex, ega::kGraphicsData, 9}}) {
          const uint8_t index = adapter_->InByte(index_port);
          record_->memory.push_back(index);
          for (int i = 0; i < count; ++i) {
            machine_->Out(index_port, static_cast<uint8_t>(i));
            record_->memory.push_back(adapter_->InByte(data_port));
          }
          machine_->Out(index_port, index);
        }
      }
    }
    if (reference_ != nullptr) {
      if (!PlanesEqual(reference_->planes)) {
        Fail("video memory differs from the other mode's run");
      }
      if (FileBytes(spool_host_) != reference_->spool) {
        Fail("the spool file differs from the other mode's run");
      }
    }
    if (const std::string change = drive_->baseline.Difference(); !change.empty()) {
      Fail("a file other than the spool file changed: " + change);
    }
    unlink(spool_host_.c_str());
    drive_->ready = true;
    if (traced()) machine_->SetTraceSink(nullptr);
    pc_->ready = dos_->OpenHandles(qj_->psp()).size() == pc_->handles_open;
  }

  bool reused_pc() const { return reused_pc_; }

 private:
  std::vector<uint8_t> Planes() const {
    std::vector<uint8_t> planes(size_t{ega::kPlaneCount} * ega::kPlaneBytes);
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      const auto plane = adapter_->plane(k);
      std::memcpy(planes.data() + static_cast<size_t>(k) * ega::kPlaneBytes, plane.data(),
                  plane.size());
    }
    return planes;
  }

  bool PlanesEqual(const std::vector<uint8_t>& planes) const {
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      const auto plane = adapter_->plane(k);
      if (std::memcmp(planes.data() + static_cast<size_t>(k) * ega::kPlaneBytes, plane.data(),
                      plane.size()) != 0) {
        return false;
      }
    }
    return true;
  }

  static std::string Describe(std::optional<uint64_t> bytes) {
    return bytes ? std::to_string(*bytes) + " bytes" : std::string("nothing (absent)");
  }

  std::optional<uint64_t> SpoolBytesOnDisk() const {
    struct stat status {};
    if (stat(spool_host_.c_str(), &status) != 0) return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
  }

  std::string ContextText() const {
    switch (context_) {
      case Context::kSetUp:
        return "set-up";
      case Context::kStart:
        return "the start call";
      case Context::kLine:
        return "the line " + Printable(*context_line_);
      case Context::kEnd:
        break;
    }
    return "the end of the input";
  }

  [[noreturn]] void Fail(const std::string& what) const {
    constexpr size_t kPathShown = 40;
    const std::string program =
        program_path_.size() <= kPathShown
            ? program_path_
            : "in a directory of " + std::to_string(program_path_.rfind('\\') + 1) + " characters";
    throw InvariantFailure(std::string(traced() ? "traced" : "untraced") + ", operation " +
                           std::to_string(operation_) + " (" + ContextText() + ", program " +
                           program + "): " + what);
  }

  // --- inside a call ----------------------------------------------------------

  void OnSent(const qj::SentText& sent) {
    PauseCounting pause;
    sent_in_call_.push_back(sent);
  }

  // Records the first thing a call did that it may not do; the call goes on.
  void Note(const std::string& what) {
    if (violation_.empty()) violation_ = what;
  }
  // The same from inside a call, where the text is the only allocation.
  template <typename Text>
  void NoteInCall(Text text) {
    PauseCounting pause;
    if (violation_.empty()) violation_ = text();
  }

  void OnDosCall(pc::Cpu& cpu) {
    PauseCounting pause;
    const pc::Registers registers = cpu.regs();
    // QJ's own process switch around each call is not the plug-in's doing.
    if (in_call_ && !qj_->in_own_dos_call()) CheckDosCall(cpu, registers);
    cpu.FarJump(pc_->previous_int21);
    if (!in_call_) return;
    const uint8_t function = registers.ah();
    if (function == kCreateFile || function == kWriteFile || function == kDeleteFile) {
      spool_size_known_ = false;
      spool_seen_fresh_ = false;
      spool_touched_ = true;
    }
    const pc::Registers& answer = cpu.regs();
    if (answer.carry) return;
    if (function == kOpenFile || function == kCreateFile) {
      opened_any_ = true;
      opened_.push_back(answer.ax);
    } else if (function == kCloseFile) {
      std::erase(opened_, registers.bx);
    }
  }

  void CheckDosCall(const pc::Cpu& cpu, const pc::Registers& r) {
    const uint8_t function = r.ah();
    bool allowed = false;
    switch (kind_) {
      case CallKind::kStart:
        allowed = function == kGetVersion;
        break;
      case CallKind::kQuiet:
        break;
      case CallKind::kRow:
        allowed = function == kOpenFile || function == kCreateFile ||
                  function == kMoveFilePointer || function == kWriteFile ||
                  function == kCloseFile || function == kReadFile;
        break;
      case CallKind::kEnd:
        allowed = function == kOpenFile || function == kReadFile || function == kCloseFile ||
                  function == kCreateFile || function == kDeleteFile;
        break;
    }
    if (!allowed) {
      Note("INT 21h function " + Hex(function) + " in this call");
      return;
    }
    if (function == kOpenFile || function == kCreateFile || function == kDeleteFile) {
      char name[kNameScanBytes];
      size_t length = 0;
      while (length < kNameScanBytes) {
        const uint8_t c = cpu.ReadByte(r.ds_dx() + static_cast<uint16_t>(length));
        if (c == 0) break;
        name[length++] = static_cast<char>(c);
      }
      if (std::string_view(name, length) != spool_name_) {
        Note("DOS was handed the name " +
             Printable({reinterpret_cast<const uint8_t*>(name), length}) +
             ", not the spool file's");
      }
    }
    if (function == kOpenFile && r.al() != kReadWriteAccess)
      Note("an open not for reading and writing");
    if (function == kCreateFile && r.cx != 0) Note("a create with attributes " + Hex(r.cx));
    if (function == kCloseFile || function == kReadFile || function == kWriteFile ||
        function == kMoveFilePointer) {
      if (r.bx < kPredefinedHandles) {
        Note("function " + Hex(function) + " on DOS's own handle " + std::to_string(r.bx));
      } else if (std::find(opened_.begin(), opened_.end(), r.bx) == opened_.end()) {
        Note("function " + Hex(function) + " on handle " + std::to_string(r.bx) +
             ", which this call did not open for the spool file");
      }
    }
  }

  // Called for every port and video write. What a drawing call may do is
  // settled in a few comparisons with no frame to set up; anything else is
  // looked at, and noted, out of line. These checks read only the harness's
  // own members, so they are left out of the sanitizers, which would cost
  // more than the checks themselves at every write.
  QUARN_UNSANITIZED void OnTrace(const pc::TraceEvent& event) {
    if (!in_call_) return;
    if (event.kind == pc::TraceEvent::Kind::kVideoWrite) {
      if (!IsSinglePlane(map_mask_) || !(InPicture(event.a) || InEmblem(event.a))) [[unlikely]]
        NoteVideoWrite(event.a);
    } else if (event.kind == pc::TraceEvent::Kind::kPortWrite) {
      const auto value = static_cast<uint8_t>(event.b);
      const bool drawing = kind_ == CallKind::kRow || kind_ == CallKind::kEnd;
      if (drawing && event.a == kSequencerIndex && value == kMapMaskIndex) {
        map_mask_selected_ = true;
      } else if (drawing && event.a == kSequencerData && map_mask_selected_ &&
                 (IsSinglePlane(value) || value == kAllPlanes)) {
        map_mask_ = value;
      } else [[unlikely]] {
        NotePortWrite(event.a, value);
      }
    }
  }

  QUARN_UNSANITIZED static bool IsSinglePlane(uint8_t map_mask) {
    return map_mask == 1 || map_mask == 2 || map_mask == 4 || map_mask == 8;
  }

  [[gnu::noinline, gnu::cold]] void NotePortWrite(uint16_t port, uint8_t value) {
    if (kind_ != CallKind::kRow && kind_ != CallKind::kEnd) {
      NoteInCall([&] {
        return std::string("a port write (" + Hex(port) + ") in a call that draws nothing");
      });
    } else if (port == kSequencerIndex) {
      if (value != kMapMaskIndex)
        NoteInCall([&] { return std::string("Sequencer index set to " + Hex(value)); });
      map_mask_selected_ = true;
    } else if (port == kSequencerData) {
      if (!map_mask_selected_)
        NoteInCall(
            [&] { return std::string("the Map Mask written before the index selected it"); });
      if (!IsSinglePlane(value) && value != kAllPlanes) {
        NoteInCall([&] { return std::string("the Map Mask set to " + Hex(value)); });
      }
      map_mask_ = value;
    } else {
      NoteInCall([&] { return std::string("a write to port " + Hex(port)); });
    }
  }

  [[gnu::noinline, gnu::cold]] void NoteVideoWrite(uint16_t offset) {
    if (!IsSinglePlane(map_mask_)) {
      NoteInCall([&] {
        return std::string("a video write at " + Hex(offset) + " with the Map Mask at " +
                           Hex(map_mask_));
      });
    }
    if (InPicture(offset) || InEmblem(offset)) return;
    NoteInCall([&] {
      return std::string("a video write at " + Hex(offset) + ", outside the picture's " +
                         std::to_string(PictureRows()) + " rows of " + std::to_string(row_bytes_) +
                         " bytes and the emblem");
    });
  }

  QUARN_UNSANITIZED uint64_t PictureRows() {
    if (row_bytes_ == 0) return 0;
    if (!spool_size_known_) {
      spool_seen_ = SpoolBytesOnDisk();
      spool_seen_fresh_ = true;
      const uint64_t bytes = spool_seen_.value_or(0);
      picture_rows_ = (bytes + row_bytes_ - 1) / row_bytes_;
      spool_size_known_ = true;
    }
    return picture_rows_;
  }

  // Row i of the spool file lies at (2300h + 80 i + d) mod 10000h, d < RowBytes / 2.
  QUARN_UNSANITIZED bool InPicture(uint16_t offset) {
    if (kind_ != CallKind::kRow && kind_ != CallKind::kEnd) return false;
    const uint64_t rows = PictureRows();
    const uint64_t from_start = (offset + kVideoWindowBytes - kPictureOffset) % kVideoWindowBytes;
    if (from_start < rows * kBytesPerScanLine && from_start % kBytesPerScanLine < row_bytes_ / 2u) {
      return true;
    }
    for (uint64_t at = from_start; at < rows * kBytesPerScanLine; at += kVideoWindowBytes) {
      if (at % kBytesPerScanLine < row_bytes_ / 2u) return true;
    }
    return false;
  }

  QUARN_UNSANITIZED bool InEmblem(uint16_t offset) const {
    if (kind_ != CallKind::kEnd) return false;
    const uint32_t column = offset % kBytesPerScanLine;
    return offset / kBytesPerScanLine < kEmblemRows && column >= kEmblemFirstColumn &&
           column <= kEmblemLastColumn;
  }

  InputReader& in_;
  Mode mode_;
  RunRecord* record_;
  const RunRecord* reference_;
  int operation_ = 0;
  // What the input was doing, for the failure's text.
  enum class Context { kSetUp, kStart, kLine, kEnd };
  Context context_ = Context::kSetUp;
  const std::vector<uint8_t>* context_line_ = nullptr;

  qj::StationFields stations_;
  std::string program_path_;
  std::string spool_name_;
  fs::path spool_host_;
  WorkDrive* drive_ = nullptr;

  Pc* pc_ = nullptr;
  bool reused_pc_ = false;  // it ran other inputs before this one
  pc::Machine* machine_ = nullptr;
  msdos::Dos* dos_ = nullptr;
  ega::PlanarAdapter* adapter_ = nullptr;
  qj::QjHost* qj_ = nullptr;
  uint8_t slot_ = 0;

  // The reference model.
  bool started_ = false;
  uint8_t row_bytes_ = 0;
  uint8_t status_ = quarn::host::kStatusGoingOn;
  std::optional<uint64_t> spool_bytes_;
  bool read_only_ = false;
  bool faults_armed_ = false;
  bool close_may_fail_ = false;
  size_t handles_open_ = 0;
  size_t calls_checked_ = 0;

  // During a call.
  bool in_call_ = false;
  CallKind kind_ = CallKind::kQuiet;
  std::string violation_;
  std::vector<qj::SentText> sent_in_call_;
  std::vector<uint16_t> opened_;  // handles this call opened and has not closed
  bool opened_any_ = false;
  bool spool_touched_ = false;  // a create, write or delete was asked for
  bool map_mask_selected_ = false;
  uint8_t map_mask_ = 0;
  bool spool_size_known_ = false;
  // The spool file's size as last looked at in this call, while no create,
  // write or delete came after.
  std::optional<uint64_t> spool_seen_;
  bool spool_seen_fresh_ = false;
  uint64_t picture_rows_ = 0;
  uint64_t video_drawn_ = 0;
  std::vector<uint8_t> shadow_;  // untraced: the planes as the checks last saw them
};

void Pc::OnDosCall(pc::Cpu& cpu) {
  if (run != nullptr) {
    run->OnDosCall(cpu);
  } else {
    cpu.FarJump(previous_int21);
  }
}

void Pc::OnSent(const qj::SentText& sent) {
  if (run != nullptr) run->OnSent(sent);
}

// Runs the input once in one mode. `reused` is set when its PC had run other
// inputs before, whether the run passes or fails.
void RunOnce(std::span<const uint8_t> data, Mode mode, RunRecord* record,
             const RunRecord* reference, bool& reused) {
  InputReader in(data);
  Run run(in, mode, record, reference);
  try {
    run.Execute();
    run.Finish();
  } catch (const InvariantFailure&) {
    reused = reused || run.reused_pc();
    throw;
  } catch (const std::exception& e) {
    reused = reused || run.reused_pc();
    throw InvariantFailure(std::string("the platform raised: ") + e.what());
  }
  reused = reused || run.reused_pc();
}

// The input in the mode or modes it asks for; the runs are kept in `runs` when
// given.
void RunInput(std::span<const uint8_t> data, std::vector<RunRecord>* runs, bool& reused) {
  const bool untraced = !data.empty() && (data[0] & kUntracedRun) != 0;
  const bool twin = data.size() > 1 && (data[1] & kTwin) == kTwin;
  const Mode mode = untraced ? Mode::kUntraced : Mode::kTraced;
  RunRecord first;
  RunRecord second;
  first.with_memory = second.with_memory = runs != nullptr;
  RunOnce(data, mode, twin || runs != nullptr ? &first : nullptr, nullptr, reused);
  if (twin) {
    RunOnce(data, untraced ? Mode::kTraced : Mode::kUntraced, runs != nullptr ? &second : nullptr,
            &first, reused);
  }
  if (runs != nullptr) {
    runs->push_back(std::move(first));
    if (twin) runs->push_back(std::move(second));
  }
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::filesystem::path ScratchDirectory() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] != '\0') {
    return tmpdir;
  }
  const fs::path memory = "/dev/shm";
  if (access(memory.c_str(), W_OK | X_OK) == 0 && fs::is_directory(memory)) return memory;
  return fs::temp_directory_path();
}

void RunFuzzInput(std::span<const uint8_t> data) {
  bool reused = false;
  try {
    RunInput(data, nullptr, reused);
  } catch (const InvariantFailure& failure) {
    if (!reused) throw;
    // A fault shows on a fresh PC too; the same input is run on one, and its
    // failure, if it fails there, is the one reported.
    Pcs().Clear();
    bool fresh = false;
    RunInput(data, nullptr, fresh);
    throw InvariantFailure(
        std::string("passes on a fresh PC but failed on one that ran other inputs before: the PC "
                    "was not put back as it was (") +
        failure.what() + ")");
  }
}

RunOutcome RunFuzzInputForOutcome(std::span<const uint8_t> data, PcHistory history) {
  if (history == PcHistory::kFresh) Pcs().Clear();
  std::vector<RunRecord> runs;
  RunOutcome outcome;
  RunInput(data, &runs, outcome.reused_pc);
  for (const RunRecord& run : runs) {
    for (const CallOutcome& call : run.calls) {
      outcome.bytes.push_back(call.bl);
      const uint64_t spool = call.spool_bytes.value_or(~uint64_t{0});
      for (int i = 0; i < 8; ++i) outcome.bytes.push_back(static_cast<uint8_t>(spool >> (8 * i)));
      for (const std::vector<uint8_t>& text : call.sent) Append(outcome.bytes, text);
    }
    Append(outcome.bytes, run.planes);
    if (run.spool) Append(outcome.bytes, *run.spool);
    Append(outcome.bytes, run.memory);
  }
  return outcome;
}

}  // namespace quarn_fuzz
