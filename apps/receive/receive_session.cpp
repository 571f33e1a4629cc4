// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/receive_session.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>

#include "adapter/register_snapshot.h"
#include "apps/base/errors.h"
#include "machine/machine.h"
#include "machine/page_snapshot.h"
#include "msdos/dos.h"
#include "plugin/plugin_state.h"
#include "plugin/quarn_program.h"
#include "plugin/resident_state.h"

namespace quarn_app {

// Runs one emulated PC with QUARN resident in it and plays QJ's side of a transfer. The
// constructor mounts the drive, installs QJ and starts QUARN, whose registration yields the slot
// used for later calls. StartTransfer comes next and learns the spool file's name, then
// DeliverLine passes on each received line. What a line did is inferred from its keyword, the
// width held and the spool file's size before and after. Texts sent during a call gather in State,
// and Finish then reports the call and any picture it ended. SessionPool avoids rebuilding the PC
// by restoring what Keep recorded.
int SpoolRows(uintmax_t bytes, int width) {
  constexpr int kPixelsPerRowByte = 4;  // four 2-bit pixels in each byte of a row
  const auto row_bytes = static_cast<uintmax_t>(width / kPixelsPerRowByte);
  // A width under 4 pixels gives no whole byte; returning here also keeps the division below from
  // dividing by zero.
  if (row_bytes == 0) return 0;
  // Rounds up: at 640 pixels a row takes 160 bytes, so 1000 bytes are 6 full rows and a part row,
  // counted as 7.
  const uintmax_t rows = bytes / row_bytes + (bytes % row_bytes != 0 ? 1 : 0);
  // Clamped before the cast, so a huge file cannot turn into a negative row count.
  return static_cast<int>(std::min<uintmax_t>(rows, std::numeric_limits<int>::max()));
}

namespace {

// What Keep took, for PutBack.
struct KeptPc {
  pc::PageSnapshot memory;
  std::array<pc::PageSnapshot, ega::kPlaneCount> planes;
  pc::Registers registers;
  ega::RegisterSnapshot adapter_registers;
  uint16_t current_psp = 0;
  std::vector<uint16_t> open_handles;  // QJ's: QUARN's calls run in its process
};

}  // namespace

// The machine is declared before DOS, the adapter and QJ because their constructors take it, and
// members are built in order of declaration. The whole State sits on the heap, so references to it
// held by callbacks keep their target.
struct ReceiveSession::State {
  ReceiveOptions options;
  pc::Machine machine;
  msdos::Dos dos{machine};
  ega::PlanarAdapter adapter;
  qj::QjHost qj;
  StartupRecord startup;
  uint8_t slot = 0;
  // Empty until the constructor has seen QUARN register; RowBytes then reports 0, as it does when
  // no width is held.
  std::optional<quarn::plugin::ResidentState> quarn;
  std::optional<std::filesystem::path> spool_file;
  std::string spool_name;

  std::function<void(std::span<const uint8_t>)> send_sink;
  std::function<void(const FinishedPicture&)> picture_sink;
  std::function<void(const CallRecord&)> call_sink;

  std::vector<qj::SentText> sent_in_call;
  struct Pending {
    int width;
    int rows;
    int received_rows;
  };
  // Set by OnSent in the middle of a call and consumed by Finish after it, when the screen is
  // final.
  std::optional<Pending> pending_picture;
  std::vector<uint8_t> line_buffer;

  uint64_t lines = 0;
  uint64_t pictures = 0;
  // The session's total over all pictures, whereas received_rows starts again with each picture.
  uint64_t rows = 0;
  LineReport last_line;
  int received_rows = 0;
  bool ended = false;   // "eop" came since the start call or the last width keyword
  int drawn_width = 0;  // of the last row line since the start call or "eop"; 0: none
  std::string sink_failure;

  std::optional<KeptPc> kept;

  // Keeps the first message; later failures do not replace it.
  void SinkFailed(const char* what) {
    if (sink_failure.empty()) sink_failure = what;
  }

  explicit State(const ReceiveOptions& o)
      : options(o), adapter(machine, o.scan_lines), qj(machine, dos, QjConfigFor(o)) {}

  static qj::QjConfig QjConfigFor(const ReceiveOptions& o) {
    qj::QjConfig config;
    config.stations = o.stations;
    return config;
  }

  uint8_t RowBytes() const { return quarn ? quarn->RowBytes() : 0; }

  // No value until a start call has named the file, and again after PutBack.
  std::optional<uintmax_t> SpoolBytes() const {
    if (spool_name.empty()) return std::nullopt;
    return dos.FileBytes(spool_name);
  }

  // At "eop" QUARN hands over the acknowledgement while the spool file still
  // holds the picture; what the screen shows of it is final once the call ends.
  void OnSent(const qj::SentText& sent) {
    // Recorded before the sink runs, so the call record still holds a text whose sink threw.
    sent_in_call.push_back(sent);
    if (send_sink) {
      try {
        send_sink(sent.text);
      } catch (const std::exception& e) {
        SinkFailed(e.what());
      } catch (...) {
        SinkFailed("the send sink failed");
      }
    }
    const uint8_t row_bytes = RowBytes();
    // Without a width there is no picture to finish, so the text is passed on and nothing is left
    // pending.
    if (row_bytes == 0) return;
    const uintmax_t bytes = SpoolBytes().value_or(0);
    // The sizes are taken now because the file is gone once the "eop" call returns. With 80 row
    // bytes and 8,000 bytes in the file, this notes 320 pixels by 100 rows.
    pending_picture = Pending{row_bytes * 4, SpoolRows(bytes, row_bytes * 4), received_rows};
  }

  void FinishPicture(const Pending& pending) {
    // Counted even when nobody listens, so numbering does not depend on a sink being set.
    ++pictures;
    if (!picture_sink) return;
    FinishedPicture picture{
        pictures, pending.width, pending.rows, pending.received_rows, options.stations.peer_station,
        {}};
    // The image is cut to the scan lines below the picture's top, while the picture's rows keep
    // the full count. On a 480-line screen 368 lines are left, so a 400-row picture gets an image
    // 368 high; on 350 lines it would be 238.
    const int shown = std::min(pending.rows, adapter.scan_lines() - kPictureTopScanLine);
    try {
      if (shown > 0) {
        picture.image = {pending.width, shown,
                         adapter.RenderRgb(0, kPictureTopScanLine, pending.width, shown)};
      }
      picture_sink(picture);
    } catch (const std::exception& e) {
      SinkFailed(e.what());
    }
  }

  // Both kinds of call end here. The call is reported first, then the picture it finished; a
  // throwing sink is noted in sink_failure and does not stop the steps after it.
  uint8_t Finish(CallRecord::Entry entry, std::span<const uint8_t> line, const qj::CallResult& r) {
    if (call_sink) {
      try {
        // The record's line is a view of the session's line buffer, which the next DeliverLine
        // overwrites; a sink that needs it longer must copy it.
        call_sink(CallRecord{entry, line, r.bl, sent_in_call});
      } catch (const std::exception& e) {
        SinkFailed(e.what());
      }
    }
    // Cleared with or without a call sink, so one call's texts do not show up in the next call's
    // record.
    sent_in_call.clear();
    if (pending_picture) {
      const Pending pending = *pending_picture;
      // Emptied before the hand-over, so the same picture cannot be handed over a second time by a
      // later call.
      pending_picture.reset();
      FinishPicture(pending);
    }
    return r.bl;
  }
};

// The order matters: the drive is mounted before the program path is resolved on it, and QJ is
// installed and observed before QUARN runs, since QUARN registers with it during Exec.
ReceiveSession::ReceiveSession(const ReceiveOptions& options)
    : state_(std::make_unique<State>(options)) {
  State& s = *state_;
  s.dos.MountDrive('C', options.drive);
  s.dos.SetCurrentDirectory('C', "\\");
  s.qj.Install();
  s.qj.SetSendObserver([&s](const qj::SentText& sent) { s.OnSent(sent); });

  const auto program_file = s.dos.HostPath(options.program_path);
  if (!program_file) {
    throw InputError("--program: " + options.program_path + " is not a file name on drive C:");
  }
  // Made by DOS's own confined walk: no link on the way is followed.
  const size_t cut = options.program_path.find_last_of("\\/");
  // The part up to and including the last separator is made: "C:\QJ\QUARN.EXE" gives "C:\QJ\". A
  // path with no separator needs no directory.
  const uint16_t error =
      cut == std::string::npos
          ? 0
          : s.dos.MakeDirectories(std::string_view(options.program_path).substr(0, cut + 1));
  if (error != 0) {
    throw InputError("--program: " + options.program_path + ": cannot create its directory " +
                     program_file->parent_path().string() + ": " +
                     (error == msdos::kAccessDenied ? "access denied" : "path not found"));
  }

  // The counts before Exec mark where QUARN's own entries begin, so the startup record leaves out
  // whatever was logged earlier.
  const size_t calls_before = s.qj.multiplex_calls().size();
  const size_t registrations_before = s.qj.registrations().size();
  const msdos::ExecResult result =
      s.dos.Exec(quarn::plugin::QuarnExecutable(), options.program_path);
  s.startup.multiplex_calls.assign(
      s.qj.multiplex_calls().begin() + static_cast<ptrdiff_t>(calls_before),
      s.qj.multiplex_calls().end());
  s.startup.kept_paragraphs = result.kept_paragraphs;
  s.startup.exit_code = result.exit_code;
  // Both are required: a program that stayed resident without a new registration has no slot to
  // call, and one that registered but ended has left no resident code.
  if (!result.resident || s.qj.registrations().size() == registrations_before) {
    throw Failure("QUARN did not register with QJ and stay resident");
  }
  const qj::Registration& registration = s.qj.registrations().back();
  s.startup.registration_block = registration.block;
  s.slot = registration.slot;
  // From here on the resident state can be read from the machine, located by the PSP that Exec
  // returned.
  s.quarn.emplace(s.machine, result.psp);
}

ReceiveSession::~ReceiveSession() = default;

void ReceiveSession::OnSend(std::function<void(std::span<const uint8_t>)> sink) {
  state_->send_sink = std::move(sink);
}
void ReceiveSession::OnPicture(std::function<void(const FinishedPicture&)> sink) {
  state_->picture_sink = std::move(sink);
}
void ReceiveSession::OnCall(std::function<void(const CallRecord&)> sink) {
  state_->call_sink = std::move(sink);
}

void ReceiveSession::OnMachineEvent(
    std::function<void(const pc::Machine&, const pc::TraceEvent&)> sink) {
  pc::Machine& machine = state_->machine;
  // An empty function is not wrapped, because calling the wrapper would throw at the first event;
  // it turns tracing off.
  if (!sink) {
    machine.SetTraceSink(nullptr);
    return;
  }
  machine.SetTraceSink(
      [&machine, sink = std::move(sink)](const pc::TraceEvent& event) { sink(machine, event); });
}

const StartupRecord& ReceiveSession::startup() const { return state_->startup; }

uint8_t ReceiveSession::StartTransfer() {
  State& s = *state_;
  s.dos.NewHostEpoch();
  const qj::CallResult result = s.qj.CallStart(s.slot);
  // Read after the call, in which QUARN settles the name, and before Finish, so a call sink can
  // already ask for SpoolFile.
  s.spool_name = s.quarn->SpoolPath();
  s.spool_file = s.dos.HostPath(s.spool_name);
  s.ended = false;
  s.drawn_width = 0;
  return s.Finish(CallRecord::Entry::kStart, {}, result);
}

// The line is classified from the state before the call, because the call itself may change the
// width and the spool file. The counters and last_line are updated before Finish, so the sinks see
// this line's results.
uint8_t ReceiveSession::DeliverLine(std::span<const uint8_t> line) {
  State& s = *state_;
  s.line_buffer.assign(line.begin(), line.end());
  s.line_buffer.push_back(kTerminator);
  LineReport report;
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  const bool width_keyword = text == "sop1" || text == "sop2" || text == "sop3" || text == "sop4";
  // A picture is open while a width is held and no "eop" has come since. A first "sop1" therefore
  // opens a picture, "sop2" in the middle of one only changes its width, and a width keyword after
  // "eop" opens the next, although the old width is still held.
  const bool open_before = s.RowBytes() != 0 && !s.ended;
  const bool held_after_end = s.RowBytes() != 0 && s.ended;
  if (width_keyword) {
    report.kind = LineReport::Kind::kWidth;
    report.opened_picture = !open_before;
  } else if (text == "eop") {
    report.kind = LineReport::Kind::kEnd;
  } else if (s.RowBytes() != 0) {
    report.kind = LineReport::Kind::kRow;
    // An empty line is still a row line, but no row is expected from it and the row limit does not
    // apply.
    report.row_expected = !line.empty();
    report.began_after_end = held_after_end && report.row_expected;
  }
  const auto bytes_before = s.SpoolBytes();
  // The first row after "eop" is exempt because it starts a new file. Otherwise, with max_rows at
  // 200 and 160 bytes a row, a file of 32,000 bytes holds 200 rows and the next row line is
  // dropped. The line still counts in lines(), but no call record is made for it.
  if (report.row_expected && !report.began_after_end &&
      SpoolRows(bytes_before.value_or(0), s.RowBytes() * 4) >= s.options.max_rows) {
    ++s.lines;
    report.row_dropped = true;
    report.width = s.RowBytes() * 4;
    report.spool_bytes = bytes_before.value_or(0);
    s.last_line = report;
    // Nothing was called: the status of the last call stands.
    return s.quarn ? s.quarn->PluginStatus() : 0;
  }
  // The spool file is checked once for the line, however many calls reach it.
  s.dos.NewHostEpoch();
  const qj::CallResult result = s.qj.CallLine(s.slot, s.line_buffer);
  ++s.lines;
  const auto bytes_after = s.SpoolBytes();
  // Done before the growth check below, so the row just stored counts as the new picture's first.
  if (report.began_after_end) {
    // The "eop" removed the spool file; these rows start a new one.
    s.received_rows = 0;
    s.ended = false;
  }
  // A row counts as stored only if the file really grew. A file that did not exist before counts
  // as 0 bytes, so its first row is seen as growth.
  if (bytes_after && bytes_after.value() > bytes_before.value_or(0)) {
    ++s.rows;
    ++s.received_rows;
    report.row_stored = true;
  }
  if (width_keyword && report.opened_picture) s.ended = false;
  if (report.kind == LineReport::Kind::kEnd) s.ended = true;
  report.width = s.RowBytes() * 4;
  if (report.kind == LineReport::Kind::kRow) s.drawn_width = report.width;
  if (report.kind == LineReport::Kind::kEnd) s.drawn_width = 0;
  report.spool_bytes = bytes_after.value_or(0);
  s.last_line = report;
  const uint8_t bl = s.Finish(CallRecord::Entry::kLine, s.line_buffer, result);
  // The picture is handed over with the rows it had; the clean-up removed them.
  if (report.kind == LineReport::Kind::kEnd) s.received_rows = 0;
  return bl;
}

const LineReport& ReceiveSession::last_line() const { return state_->last_line; }
const std::string& ReceiveSession::sink_failure() const { return state_->sink_failure; }

uint64_t ReceiveSession::lines() const { return state_->lines; }
uint64_t ReceiveSession::pictures() const { return state_->pictures; }
uint64_t ReceiveSession::rows() const { return state_->rows; }

const ega::PlanarAdapter& ReceiveSession::adapter() const { return state_->adapter; }

// Rendered anew from the planes at each request, so the image is a copy that later calls do not
// change.
RgbImage ReceiveSession::Screen() const {
  return {ega::kScreenWidth, state_->adapter.scan_lines(), state_->adapter.RenderRgb()};
}

std::vector<uint8_t> ReceiveSession::Planes() const {
  std::vector<uint8_t> planes;
  planes.reserve(size_t{ega::kPlaneCount} * ega::kPlaneBytes);
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    const auto plane = state_->adapter.plane(k);
    planes.insert(planes.end(), plane.begin(), plane.end());
  }
  return planes;
}

std::optional<std::filesystem::path> ReceiveSession::SpoolFile() const {
  return state_->spool_file;
}

// Before the first start call the place is worked out from the program path: "C:\QJ\QUARN.EXE"
// gives "C:\QJ\" followed by the spool file's name.
std::optional<std::filesystem::path> ReceiveSession::ExpectedSpoolFile() const {
  if (state_->spool_file) return state_->spool_file;
  const std::string& program = state_->options.program_path;
  const size_t separator = program.rfind('\\');
  if (separator == std::string::npos) return std::nullopt;
  return state_->dos.HostPath(program.substr(0, separator + 1) + quarn::plugin::kSpoolFileName);
}

uintmax_t ReceiveSession::SpoolBytes() const { return state_->SpoolBytes().value_or(0); }
int ReceiveSession::width() const { return state_->RowBytes() * 4; }
int ReceiveSession::drawn_width() const {
  return state_->drawn_width != 0 ? state_->drawn_width : width();
}
int ReceiveSession::received_rows() const { return state_->received_rows; }
int ReceiveSession::visible_rows() const {
  return state_->adapter.scan_lines() - kPictureTopScanLine;
}

int ReceiveSession::max_rows() const { return state_->options.max_rows; }

// A second Keep replaces what the first one took.
void ReceiveSession::Keep() {
  State& s = *state_;
  KeptPc& kept = s.kept.emplace();
  kept.memory.Take(s.machine.memory());
  for (size_t k = 0; k < kept.planes.size(); ++k) {
    kept.planes[k].Take(s.adapter.plane(static_cast<int>(k)));
  }
  kept.registers = s.machine.regs();
  kept.adapter_registers = ega::RegisterSnapshot::Take(s.adapter);
  kept.current_psp = s.dos.current_psp();
  kept.open_handles = s.dos.OpenHandles(s.qj.psp());
}

bool ReceiveSession::PutBack(const qj::StationFields& stations) {
  State& s = *state_;
  // Checked before anything is restored, so a refusal leaves the machine as it was. The handle
  // lists must be equal, so a file closed since Keep is refused as well as one opened.
  if (!s.kept || s.dos.OpenHandles(s.qj.psp()) != s.kept->open_handles) return false;
  // The program's directory, as the constructor made it: the drive may have
  // lost it since.
  const std::string& program = s.options.program_path;
  const size_t cut = program.find_last_of("\\/");
  if (cut != std::string::npos &&
      s.dos.MakeDirectories(std::string_view(program).substr(0, cut + 1)) != 0) {
    return false;
  }
  const KeptPc& kept = *s.kept;
  // Switched off first, so that an earlier receive's trace sink hears nothing of the restoring.
  s.machine.SetTraceSink(nullptr);
  kept.memory.Restore(s.machine.memory());
  for (size_t k = 0; k < kept.planes.size(); ++k) {
    kept.planes[k].Restore(s.adapter.plane(static_cast<int>(k)));
  }
  kept.adapter_registers.Restore(s.machine);
  // Set after the adapter's registers, whose restoring is given the whole machine; the processor
  // ends up with the kept values whatever that step did.
  s.machine.regs() = kept.registers;
  s.dos.SetCurrentPsp(kept.current_psp);
  s.dos.SetCurrentDirectory('C', "\\");
  // The fields live in two places: QJ has its own, and FinishPicture takes the peer station from
  // the options. Both must change together.
  s.options.stations = stations;
  s.qj.SetStationFields(stations);

  // Everything counted or named since the start is cleared. The slot, the startup record and the
  // resident state stay, as the restored memory holds the same QUARN.
  s.spool_file.reset();
  s.spool_name.clear();
  s.send_sink = nullptr;
  s.picture_sink = nullptr;
  s.call_sink = nullptr;
  s.sent_in_call.clear();
  s.pending_picture.reset();
  s.lines = s.pictures = s.rows = 0;
  s.last_line = {};
  s.received_rows = 0;
  s.ended = false;
  s.drawn_width = 0;
  s.sink_failure.clear();
  return true;
}

struct SessionPool::Kept {
  ReceiveOptions options;
  std::unique_ptr<ReceiveSession> session;
};

SessionPool::SessionPool() = default;
SessionPool::~SessionPool() = default;

// The options compared are those built into the PC or its limits. Stations are left out because
// PutBack replaces them. Taking the same options again resets and returns the same session, so an
// earlier receive must be done with it.
ReceiveSession& SessionPool::Take(const ReceiveOptions& options) {
  const auto same = [&](const Kept& kept) {
    const ReceiveOptions& o = kept.options;
    return o.drive == options.drive && o.program_path == options.program_path &&
           o.scan_lines == options.scan_lines && o.max_rows == options.max_rows;
  };
  auto it = std::find_if(kept_.begin(), kept_.end(), same);
  if (it != kept_.end() && it->session->PutBack(options.stations)) return *it->session;
  // A session that could not be put back is dropped, and a fresh one takes its place.
  if (it != kept_.end()) kept_.erase(it);
  auto session = std::make_unique<ReceiveSession>(options);
  ++made_;
  // Taken straight after construction, before any start call, so PutBack returns to a QUARN that
  // has just registered.
  session->Keep();
  // The vector may move its entries as it grows, but each session stays where it is on the heap,
  // so references handed out earlier remain valid.
  kept_.push_back({options, std::move(session)});
  return *kept_.back().session;
}

// Destroys the sessions, so references from Take must no longer be used. The count of sessions
// made is not reset.
void SessionPool::Clear() { kept_.clear(); }
size_t SessionPool::kept() const { return kept_.size(); }

}  // namespace quarn_app
