#include "fuzz/fuzz_harness.h"

#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/planar_adapter.h"
#include "host/host_link.h"
#include "machine/machine.h"
#include "msdos/dos.h"
#include "msdos/errors.h"
#include "plugin/plugin_state.h"
#include "plugin/quarn_program.h"
#include "qj/qj_host.h"
#include "support/allocation_counter.h"

namespace quarn_fuzz {

namespace {

namespace fs = std::filesystem;
using testing_support::CountAllocations;
using testing_support::PauseCounting;

// Opcodes, the low three bits of an operation's first byte.
constexpr uint8_t kOpMask = 7;
constexpr uint8_t kOpStart = 0;
constexpr uint8_t kOpLastLine = 4;
constexpr uint8_t kOpRepeat = 5;
constexpr uint8_t kOpFault = 6;
constexpr uint8_t kOpReadOnly = 7;

// Set-up bits of byte 0.
constexpr uint8_t kPathMask = 7;
constexpr uint8_t kOldDos = 1 << 3;
constexpr uint8_t kNameIsPeer = 1 << 4;
constexpr uint8_t kShortScreen = 1 << 5;
constexpr uint8_t kLongLeftover = 1 << 6;

// Every row line redraws the whole picture, so work grows with the square of
// the rows; an input ends once its calls have written this many video bytes.
// A left-over spool file of kLongLeftoverBytes reaches the rows that wrap round
// the video window (from row 707 on) in a few calls.
constexpr uint64_t kVideoWriteBudget = 60000;
constexpr int kMaxCalls = 1000;
constexpr size_t kLongLeftoverBytes = 708 * 42;

// The places QUARN may be started from. The last backslash decides the spool
// file's directory; one of 246 characters is refused and the spool file goes
// to the current directory.
std::string DirectoryOfLength(size_t length) {
  constexpr size_t kFirst = 100;
  return "C:\\" + std::string(kFirst, 'L') + "\\" + std::string(length - 3 - kFirst - 2, 'M') +
         "\\";
}
const std::string kProgramPaths[8] = {
    "C:\\PLUG\\QUARN.EXE",
    "C:\\QUARN.EXE",
    "C:QUARN.EXE",
    "c:\\plug\\quarn.exe",
    "C:\\PLUG/QUARN.EXE",
    DirectoryOfLength(quarn::plugin::kLongestProgramDir) + "QUARN.EXE",
    DirectoryOfLength(quarn::plugin::kLongestProgramDir + 1) + "QUARN.EXE",
    "C:\\PLUG\\SUB\\QUARN.EXE",
};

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
constexpr uint8_t kDosInterrupt = 0x21;

// DOS functions.
constexpr uint8_t kGetVersion = 0x30;
constexpr uint8_t kCreate = 0x3C;
constexpr uint8_t kOpen = 0x3D;
constexpr uint8_t kClose = 0x3E;
constexpr uint8_t kRead = 0x3F;
constexpr uint8_t kWrite = 0x40;
constexpr uint8_t kDelete = 0x41;
constexpr uint8_t kSeek = 0x42;
constexpr uint8_t kReadWriteAccess = 2;
constexpr uint16_t kPredefinedHandles = 5;
constexpr uint16_t kNameScanBytes = 256;

constexpr uint8_t kFaultableFunctions[8] = {kCreate, kOpen,   kClose, kRead,
                                            kWrite,  kDelete, kSeek,  kOpen};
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
constexpr uint32_t kVideoWindowBytes = 0x10000;

// The stack of one call: QJ's far call, the line's far reference, the
// trampoline's far call, the saved BP, the handler's frame, then INT 21h.
constexpr uint16_t kLineStackBytes = 4 + 4 + 4 + 2 + 640 + 6;
constexpr uint16_t kStartStackBytes = 4 + 4 + 2 + 256 + 6;

constexpr size_t kAcknowledgementMax = 255;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return at_ >= data_.size(); }
  uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  std::vector<uint8_t> Bytes(size_t count) {
    const size_t n = std::min(count, data_.size() - std::min(at_, data_.size()));
    const auto rest = data_.subspan(at_, n);
    std::vector<uint8_t> bytes(rest.begin(), rest.end());
    at_ += n;
    return bytes;
  }
  std::string Text(size_t count) {
    const auto bytes = Bytes(count);
    return {bytes.begin(), bytes.end()};
  }

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

struct FileState {
  bool directory;
  uintmax_t bytes;
  int64_t mtime_ns;
  unsigned mode;
  bool operator==(const FileState&) const = default;
};
using TreeSnapshot = std::map<std::string, FileState>;

// Everything on the drive but the spool file. A directory's time is left out:
// creating and removing the spool file changes its directory's.
TreeSnapshot Snapshot(const fs::path& root, const fs::path& spool) {
  TreeSnapshot tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path() == spool) continue;
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0) continue;
    const bool directory = S_ISDIR(status.st_mode);
    tree[entry.path().lexically_relative(root).string()] = {
        directory, directory ? 0 : static_cast<uintmax_t>(status.st_size),
        directory ? 0 : int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec,
        static_cast<unsigned>(status.st_mode)};
  }
  return tree;
}

// What the watches report: every change to an entry of a watched directory.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// A host directory behind drive C: for one program path, with its directories
// and decoys, and a watch on every directory in it.
struct WorkDrive {
  fs::path root;
  fs::path spool;  // the spool file's host path
  TreeSnapshot baseline;
  std::map<int, fs::path> watches;  // watch descriptor: directory
  bool ready = false;
};

// The drives, one per program path, made once per process and removed at exit.
// A drive keeps its directories and decoys from one input to the next and loses
// only its spool file; after an input that failed on it, it is made afresh.
class WorkDrives {
 public:
  static constexpr size_t kCount = 16;

  WorkDrives() {
    std::string pattern = (fs::temp_directory_path() / "quarn-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    watcher_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher_ < 0) throw std::runtime_error("inotify_init1 failed");
    for (size_t i = 0; i < kCount; ++i) drives_[i].root = base_ / ("drive" + std::to_string(i));
  }
  ~WorkDrives() {
    close(watcher_);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  WorkDrives(const WorkDrives&) = delete;
  WorkDrives& operator=(const WorkDrives&) = delete;

  WorkDrive& drive(size_t place) { return drives_[place]; }

  // Empties the drive's root and forgets what it held.
  void Clear(WorkDrive& drive) {
    for (const auto& [watch, directory] : drive.watches) inotify_rm_watch(watcher_, watch);
    drive.watches.clear();
    drive.ready = false;
    std::error_code ignored;
    fs::remove_all(drive.root, ignored);
    fs::create_directories(drive.root);
  }

  void WatchEveryDirectory(WorkDrive& drive) {
    Watch(drive, drive.root);
    for (const auto& entry : fs::recursive_directory_iterator(drive.root)) {
      if (entry.is_directory()) Watch(drive, entry.path());
    }
  }

  // Hands each change reported since the last call to report(directory, name, mask).
  template <typename Report>
  void TakeChanges(const WorkDrive& drive, Report report) {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = read(watcher_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_IGNORED) continue;
        const auto directory = drive.watches.find(event->wd);
        const fs::path where = directory == drive.watches.end() ? fs::path() : directory->second;
        report(where, std::string(event->len > 0 ? event->name : ""), event->mask);
      }
    }
  }

 private:
  void Watch(WorkDrive& drive, const fs::path& directory) {
    const int watch = inotify_add_watch(watcher_, directory.c_str(), kWatchedChanges);
    if (watch < 0) throw std::runtime_error("cannot watch " + directory.string());
    drive.watches[watch] = directory;
  }

  fs::path base_;
  int watcher_ = -1;
  WorkDrive drives_[kCount];
};

WorkDrives& Drives() {
  static WorkDrives drives;
  return drives;
}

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

class Run {
 public:
  explicit Run(Reader& in) : in_(in) {}

  void Execute() {
    SetUp();
    int calls = 0;
    std::vector<uint8_t> last_line;
    auto more = [&] { return calls < kMaxCalls && video_writes_ < kVideoWriteBudget; };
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
  }

 private:
  // --- set-up ---------------------------------------------------------------

  void SetUp() {
    const uint8_t setup = in_.Byte();
    const uint8_t leftover_bytes = in_.Byte();
    stations_.own_station = in_.Text(in_.Byte() % 10);
    stations_.peer_station = in_.Text(in_.Byte() % 10);
    stations_.peer_name = in_.Text(in_.Byte());
    if (setup & kNameIsPeer) stations_.peer_name = stations_.peer_station;
    program_path_ = kProgramPaths[setup & kPathMask];
    const bool old_dos = (setup & kOldDos) != 0;
    spool_name_ = SpoolName(program_path_, old_dos);

    // A drive for each place the spool file can be: the program path and the
    // DOS version decide it.
    WorkDrives& drives = Drives();
    drive_ = &drives.drive(setup & (kPathMask | kOldDos));
    if (drive_->ready) {
      unlink(drive_->spool.c_str());
    } else {
      drives.Clear(*drive_);
    }
    const fs::path& root = drive_->root;

    machine_ = std::make_unique<pc::Machine>();
    dos_ = std::make_unique<msdos::Dos>(*machine_);
    adapter_ = std::make_unique<ega::PlanarAdapter>(*machine_, setup & kShortScreen ? 350 : 480);
    qj::QjConfig config;
    config.stations = stations_;
    qj_ = std::make_unique<qj::QjHost>(*machine_, *dos_, config);
    dos_->MountDrive('C', root);
    dos_->SetCurrentDirectory('C', "\\");
    dos_->SetVersion(old_dos ? 2 : 5, 0);
    qj_->Install();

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
      drive_->baseline = Snapshot(root, drive_->spool);
      drives.WatchEveryDirectory(*drive_);
    }
    // Until this input has passed, the drive may hold anything.
    drive_->ready = false;
    spool_host_ = drive_->spool;
    const size_t leftover_total = leftover_bytes + (setup & kLongLeftover ? kLongLeftoverBytes : 0);
    if (leftover_total != 0) {
      std::string leftover(leftover_total, '\0');
      for (size_t i = 0; i < leftover.size(); ++i) leftover[i] = static_cast<char>(i * 37 + 11);
      std::ofstream(spool_host_, std::ios::binary) << leftover;
    }

    const msdos::ExecResult started = dos_->Exec(quarn::plugin::QuarnExecutable(), program_path_);
    if (!started.resident || qj_->registrations().size() != 1) {
      throw InvariantFailure("set-up: QUARN did not stay resident from " + program_path_);
    }
    slot_ = qj_->registrations().front().slot;
    InstallHooks(started.psp);
    spool_bytes_ = SpoolBytesOnDisk();
    // What the set-up itself changed is no call's doing.
    drives.TakeChanges(*drive_, [](const fs::path&, const std::string&, uint32_t) {});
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
      std::ofstream(*host, std::ios::binary) << decoy;
    }
  }

  // INT 21h and QJ's two services pass through routines of the harness, which
  // stop the allocation count while the platform runs.
  void InstallHooks(uint16_t psp) {
    pc::Machine& m = *machine_;
    previous_int21_ = m.InterruptVector(kDosInterrupt);
    m.PlaceRoutine(kDosHook, [this](pc::Cpu& cpu) { OnDosCall(cpu); });
    m.SetInterruptVector(kDosInterrupt, kDosHook);

    const auto data_segment =
        static_cast<uint16_t>(psp + quarn::plugin::kPspParagraphs + quarn::plugin::kDataSegment);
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
    m.SetTraceSink([this](const pc::TraceEvent& event) { OnTrace(event); });
  }

  // --- operations -----------------------------------------------------------

  void CallStart() {
    context_ = "the start call";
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
    context_ = "the line " + Printable(line);
    const std::string working(line.begin(), line.empty() ? line.end() : line.end() - 1);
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
        if (function == kClose) close_may_fail_ = true;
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
    const size_t handles_before = dos_->OpenHandles(qj_->psp()).size();
    violation_.clear();
    kind_ = kind;
    map_mask_selected_ = false;
    map_mask_ = 0;
    spool_size_known_ = false;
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
    const std::vector<uint16_t> handles = dos_->OpenHandles(qj_->psp());
    if (handles.size() > handles_before) {
      if (!close_may_fail_) {
        Fail(std::to_string(handles.size() - handles_before) + " file handle(s) left open");
      }
      // A close that failed on purpose leaves its handle open; QJ closes it, so
      // that later calls find the handles they need.
      ReleaseHandlesAbove(handles_before);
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
      r.ax = uint16_t{kClose} << 8;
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

    std::string changed;
    Drives().TakeChanges(*drive_,
                         [&](const fs::path& directory, const std::string& name, uint32_t mask) {
                           if (directory / name == spool_host_ || !changed.empty()) return;
                           changed = (directory / name).string() + " (" + ChangeName(mask) + ")";
                         });
    if (!changed.empty()) Fail("a file other than the spool file changed: " + changed);

    const std::optional<uint64_t> on_disk = SpoolBytesOnDisk();
    if (!faults_armed_ && on_disk != expected_spool) {
      Fail("the spool file holds " + Describe(on_disk) + ", it should hold " +
           Describe(expected_spool));
    }
    spool_bytes_ = on_disk;
    if (!spool_bytes_) read_only_ = false;
    ClearFaults();
  }

  void CheckAcknowledgements(size_t expected) {
    const auto& sent = qj_->sent_texts();
    // QJ keeps the texts of the current call alone.
    const size_t count = sent.size();
    if (count != expected) {
      Fail(std::to_string(count) + " text(s) handed to QJ, " + std::to_string(expected) +
           " expected");
    }
    if (count == 0) return;
    const qj::SentText& text = sent.back();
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

  static std::string ChangeName(uint32_t mask) {
    if (mask & IN_CREATE) return "created";
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return "deleted";
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return "written";
    if (mask & IN_ATTRIB) return "attributes changed";
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return "moved";
    if (mask & IN_Q_OVERFLOW) return "too many changes";
    return "changed";
  }

 public:
  // The whole drive against the picture taken when it was made: the backstop
  // to the watches, once an input has run.
  void CheckTheWholeDrive() {
    context_ = "the end of the input";
    const TreeSnapshot tree = Snapshot(drive_->root, spool_host_);
    if (tree != drive_->baseline) {
      Fail("a file other than the spool file changed: " + TreeDifference(tree));
    }
    unlink(spool_host_.c_str());
    Drives().TakeChanges(*drive_, [](const fs::path&, const std::string&, uint32_t) {});
    drive_->ready = true;
  }

 private:
  std::string TreeDifference(const TreeSnapshot& tree) const {
    const TreeSnapshot& baseline_ = drive_->baseline;
    for (const auto& [name, state] : baseline_) {
      const auto now = tree.find(name);
      if (now == tree.end()) return name + " is gone";
      if (!(now->second == state)) return name + " was changed";
    }
    for (const auto& [name, state] : tree) {
      if (!baseline_.contains(name)) return name + " appeared";
    }
    return "?";
  }

  static std::string Describe(std::optional<uint64_t> bytes) {
    return bytes ? std::to_string(*bytes) + " bytes" : std::string("nothing (absent)");
  }

  std::optional<uint64_t> SpoolBytesOnDisk() const {
    struct stat status {};
    if (stat(spool_host_.c_str(), &status) != 0) return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
  }

  [[noreturn]] void Fail(const std::string& what) const {
    constexpr size_t kPathShown = 40;
    const std::string program =
        program_path_.size() <= kPathShown
            ? program_path_
            : "in a directory of " + std::to_string(program_path_.rfind('\\') + 1) + " characters";
    throw InvariantFailure("operation " + std::to_string(operation_) + " (" + context_ +
                           ", program " + program + "): " + what);
  }

  // --- inside a call ----------------------------------------------------------

  // Records the first thing a call did that it may not do; the call goes on.
  void Note(const std::string& what) {
    if (violation_.empty()) violation_ = what;
  }

  void OnDosCall(pc::Cpu& cpu) {
    const pc::Registers registers = cpu.regs();
    // QJ's own process switch around each call is not the plug-in's doing.
    if (in_call_ && !qj_->in_own_dos_call()) {
      PauseCounting pause;
      CheckDosCall(cpu, registers);
    }
    {
      PauseCounting pause;
      cpu.FarJump(previous_int21_);
    }
    const uint8_t function = registers.ah();
    if (function == kCreate || function == kWrite || function == kDelete) {
      spool_size_known_ = false;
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
        allowed = function == kOpen || function == kCreate || function == kSeek ||
                  function == kWrite || function == kClose || function == kRead;
        break;
      case CallKind::kEnd:
        allowed = function == kOpen || function == kRead || function == kClose ||
                  function == kCreate || function == kDelete;
        break;
    }
    if (!allowed) {
      Note("INT 21h function " + Hex(function) + " in this call");
      return;
    }
    if (function == kOpen || function == kCreate || function == kDelete) {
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
    if (function == kOpen && r.al() != kReadWriteAccess)
      Note("an open not for reading and writing");
    if (function == kCreate && r.cx != 0) Note("a create with attributes " + Hex(r.cx));
    if ((function == kClose || function == kRead || function == kWrite || function == kSeek) &&
        r.bx < kPredefinedHandles) {
      Note("function " + Hex(function) + " on DOS's own handle " + std::to_string(r.bx));
    }
  }

  void OnTrace(const pc::TraceEvent& event) {
    if (!in_call_) return;
    PauseCounting pause;
    switch (event.kind) {
      case pc::TraceEvent::Kind::kPortWrite:
        OnPortWrite(event.a, static_cast<uint8_t>(event.b));
        break;
      case pc::TraceEvent::Kind::kVideoWrite:
        OnVideoWrite(event.a);
        break;
      default:
        break;
    }
  }

  void OnPortWrite(uint16_t port, uint8_t value) {
    if (kind_ != CallKind::kRow && kind_ != CallKind::kEnd) {
      Note("a port write (" + Hex(port) + ") in a call that draws nothing");
    } else if (port == kSequencerIndex) {
      if (value != kMapMaskIndex) Note("Sequencer index set to " + Hex(value));
      map_mask_selected_ = true;
    } else if (port == kSequencerData) {
      if (!map_mask_selected_) Note("the Map Mask written before the index selected it");
      if (value != 1 && value != 2 && value != 4 && value != 8 && value != kAllPlanes) {
        Note("the Map Mask set to " + Hex(value));
      }
      map_mask_ = value;
    } else {
      Note("a write to port " + Hex(port));
    }
  }

  void OnVideoWrite(uint16_t offset) {
    ++video_writes_;
    if (map_mask_ != 1 && map_mask_ != 2 && map_mask_ != 4 && map_mask_ != 8) {
      Note("a video write at " + Hex(offset) + " with the Map Mask at " + Hex(map_mask_));
    }
    if (InPicture(offset) || InEmblem(offset)) return;
    Note("a video write at " + Hex(offset) + ", outside the picture's " +
         std::to_string(PictureRows()) + " rows of " + std::to_string(row_bytes_) +
         " bytes and the emblem");
  }

  uint64_t PictureRows() {
    if (row_bytes_ == 0) return 0;
    if (!spool_size_known_) {
      const uint64_t bytes = SpoolBytesOnDisk().value_or(0);
      picture_rows_ = (bytes + row_bytes_ - 1) / row_bytes_;
      spool_size_known_ = true;
    }
    return picture_rows_;
  }

  // Row i of the spool file lies at (2300h + 80 i + d) mod 10000h, d < RowBytes / 2.
  bool InPicture(uint16_t offset) {
    if (kind_ != CallKind::kRow && kind_ != CallKind::kEnd) return false;
    const uint64_t rows = PictureRows();
    const uint64_t from_start = (offset + kVideoWindowBytes - kPictureOffset) % kVideoWindowBytes;
    for (uint64_t at = from_start; at < rows * kBytesPerScanLine; at += kVideoWindowBytes) {
      if (at % kBytesPerScanLine < row_bytes_ / 2u) return true;
    }
    return false;
  }

  bool InEmblem(uint16_t offset) const {
    if (kind_ != CallKind::kEnd) return false;
    const uint32_t column = offset % kBytesPerScanLine;
    return offset / kBytesPerScanLine < kEmblemRows && column >= kEmblemFirstColumn &&
           column <= kEmblemLastColumn;
  }

  Reader& in_;
  int operation_ = 0;
  std::string context_ = "set-up";

  qj::StationFields stations_;
  std::string program_path_;
  std::string spool_name_;
  fs::path spool_host_;
  WorkDrive* drive_ = nullptr;

  std::unique_ptr<pc::Machine> machine_;
  std::unique_ptr<msdos::Dos> dos_;
  std::unique_ptr<ega::PlanarAdapter> adapter_;
  std::unique_ptr<qj::QjHost> qj_;
  uint8_t slot_ = 0;
  pc::FarPtr previous_int21_;
  pc::FarPtr send_text_entry_;
  pc::FarPtr station_info_entry_;

  // The reference model.
  bool started_ = false;
  uint8_t row_bytes_ = 0;
  uint8_t status_ = quarn::host::kStatusGoingOn;
  std::optional<uint64_t> spool_bytes_;
  bool read_only_ = false;
  bool faults_armed_ = false;
  bool close_may_fail_ = false;

  // During a call.
  bool in_call_ = false;
  CallKind kind_ = CallKind::kQuiet;
  std::string violation_;
  bool map_mask_selected_ = false;
  uint8_t map_mask_ = 0;
  bool spool_size_known_ = false;
  uint64_t picture_rows_ = 0;
  uint64_t video_writes_ = 0;
};

}  // namespace

void RunFuzzInput(std::span<const uint8_t> data) {
  Reader in(data);
  Run run(in);
  try {
    run.Execute();
    run.CheckTheWholeDrive();
  } catch (const InvariantFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw InvariantFailure(std::string("the platform raised: ") + e.what());
  }
}

}  // namespace quarn_fuzz
