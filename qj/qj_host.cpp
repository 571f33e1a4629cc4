// SPDX-License-Identifier: GPL-3.0-or-later
#include "qj/qj_host.h"

#include <algorithm>
#include <stdexcept>

namespace qj {

namespace {

// QJ's load image, in segments relative to its load segment: a code segment with
// its native routines, then its data segment; its stack follows the image.
constexpr uint16_t kCodeSegment = 0;
// Native routines sit at these addresses, 16 bytes apart, and are reached by far calls, jumps or
// the interrupt vector.
constexpr uint16_t kEntryOffset = 0x0000;
constexpr uint16_t kMultiplexOffset = 0x0010;
constexpr uint16_t kSendTextOffset = 0x0020;
constexpr uint16_t kStationInfoOffset = 0x0030;
constexpr uint16_t kSpareServiceOffset = 0x0040;
constexpr uint16_t kCodeBytes = 0x0050;
constexpr uint8_t kFarReturn = 0xCB;  // what a real routine's last byte would be

constexpr uint16_t kParagraphBytes = 16;
constexpr uint16_t kDataSegment = kCodeBytes / kParagraphBytes;
constexpr uint16_t kLineBufferOffset = 0x0000;
// One length byte goes before the characters, the form in which a plug-in receives a line.
constexpr uint16_t kLineBufferBytes = 1 + kLineMax;
constexpr uint16_t kScratchOffset = kLineBufferOffset + kLineBufferBytes;
constexpr uint16_t kScratchBytes = 0x0100;
constexpr uint16_t kDataBytes = kScratchOffset + kScratchBytes;
constexpr uint16_t kImageBytes = kCodeBytes + kDataBytes;
// With lines of at most 255 characters the data takes 256 + 256 = 512 bytes; with 80 of code the
// image is 592, so the stack starts 37 paragraphs above the load segment.
constexpr uint16_t kStackSegment = kImageBytes / kParagraphBytes;
// Segments count whole paragraphs. A remainder would be lost in the divisions above and the stack
// would begin inside the data.
static_assert(kCodeBytes % kParagraphBytes == 0 && kDataBytes % kParagraphBytes == 0);

// The PSP is the 256 bytes just before an executable's load segment.
constexpr uint16_t kPspParagraphs = 0x10;
constexpr uint16_t kPspNextSegment = 0x02;  // the segment just past the process's block

constexpr uint8_t kDosInterrupt = 0x21;
constexpr uint8_t kStayResident = 0x31;
constexpr uint8_t kSetCurrentPsp = 0x50;
constexpr uint8_t kGetCurrentPsp = 0x51;

// RegistrationBlock offsets.
constexpr uint16_t kOwnerPspField = 0;
// After the owner's PSP word come four far pointers of 4 bytes each, so the last ends at byte 18.
constexpr uint16_t kStartEntryField = 2;
constexpr uint16_t kLineEntryField = 6;
constexpr uint16_t kSpareEntry1Field = 10;
constexpr uint16_t kSpareEntry2Field = 14;

uint16_t WordAt(const std::array<uint8_t, kRegistrationBlockBytes>& block, uint16_t at) {
  // Words are stored low byte first: the bytes 34h 12h give 1234h.
  return static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
}

pc::FarPtr FarPtrAt(const std::array<uint8_t, kRegistrationBlockBytes>& block, uint16_t at) {
  // In memory the offset comes before the segment, while FarPtr takes the segment first.
  return {WordAt(block, at + 2), WordAt(block, at)};
}

void WriteLengthPrefixed(pc::Cpu& cpu, pc::FarPtr at, const std::string& text, size_t max) {
  // Text beyond max is cut off silently, and the length byte counts what was kept.
  const size_t length = std::min(text.size(), max);
  cpu.WriteByte(at, static_cast<uint8_t>(length));
  cpu.WriteBlock(at + 1, {reinterpret_cast<const uint8_t*>(text.data()), length});
}

}  // namespace

// These accessors decode the copy of the block taken at registration, so later changes in the
// plug-in's own memory do not show here.
uint16_t Registration::owner_psp() const { return WordAt(block, kOwnerPspField); }
pc::FarPtr Registration::start_entry() const { return FarPtrAt(block, kStartEntryField); }
pc::FarPtr Registration::line_entry() const { return FarPtrAt(block, kLineEntryField); }
pc::FarPtr Registration::spare_entry1() const { return FarPtrAt(block, kSpareEntry1Field); }
pc::FarPtr Registration::spare_entry2() const { return FarPtrAt(block, kSpareEntry2Field); }

// Holds what QJ's native routines and the public methods share. Install runs Start through DOS;
// Start hooks the multiplex interrupt, through which plug-ins register; CallEntry then calls their
// entries, and during such a call they may come back through SendText and FillStationInfo. The
// placed routines capture this object's address, so it must not move or go away before the
// destructor has removed them.
struct QjHost::State {
  State(pc::Machine& m, msdos::Dos& d, QjConfig c) : machine(m), dos(d), config(std::move(c)) {}

  pc::Machine& machine;
  msdos::Dos& dos;
  QjConfig config;

  // Set by Start once the interrupt is hooked; the destructor undoes nothing unless it is set.
  bool installed = false;
  uint16_t load_segment = 0;
  uint16_t psp = 0;
  pc::FarPtr previous_multiplex;
  // Counts the multiplex calls QJ has answered itself, up to config.answered_calls.
  int answered = 0;
  // True while QJ's own DOS interrupt runs, which lets an observer tell it from the plug-in's DOS
  // calls.
  bool in_own_dos_call = false;

  std::vector<uint8_t> image;
  std::vector<pc::CodePlacement> code;

  std::vector<Registration> registrations;
  std::vector<MultiplexCall> multiplex_calls;
  std::vector<SentText> sent_texts;
  std::vector<uint8_t> station_info_slots;
  std::function<void(const SentText&)> send_observer;

  uint16_t code_segment() const { return load_segment + kCodeSegment; }
  uint16_t data_segment() const { return load_segment + kDataSegment; }
  pc::FarPtr entry(uint16_t offset) const { return {code_segment(), offset}; }
  // The offset is the stack's size, one past its last byte, because pushes move down from there.
  pc::FarPtr stack_top() const {
    return {static_cast<uint16_t>(load_segment + kStackSegment), config.stack_bytes};
  }

  void Start(pc::Cpu& cpu, uint16_t loaded_at);
  void Multiplex(pc::Cpu& cpu);
  void AnswerMultiplex(pc::Cpu& cpu);
  void SendText(pc::Cpu& cpu);
  void FillStationInfo(pc::Cpu& cpu);
  const Registration& Find(uint8_t slot) const;
  CallResult CallEntry(pc::FarPtr entry, const std::span<const uint8_t>* line);
  uint16_t GetCurrentPsp();
  void SetCurrentPsp(uint16_t process);
  void CallDos(uint8_t function);
};

// QJ switches processes as a resident program does, through DOS, so that the
// plug-in's handles are looked up in QJ's job file table while it runs.
void QjHost::State::CallDos(uint8_t function) {
  // AH is overwritten and not put back; CallEntry covers this by saving the registers before its
  // first DOS call.
  machine.regs().set_ah(function);
  in_own_dos_call = true;
  try {
    machine.Int(kDosInterrupt);
  } catch (...) {
    // The flag has to drop on a fault too, or later plug-in calls would pass for QJ's own.
    in_own_dos_call = false;
    throw;
  }
  in_own_dos_call = false;
}

uint16_t QjHost::State::GetCurrentPsp() {
  CallDos(kGetCurrentPsp);
  return machine.regs().bx;
}

void QjHost::State::SetCurrentPsp(uint16_t process) {
  machine.regs().bx = process;
  CallDos(kSetCurrentPsp);
}

// Runs as QJ's program entry inside Exec. The load segment is stored first, because entry() builds
// the routine addresses from it.
void QjHost::State::Start(pc::Cpu& cpu, uint16_t loaded_at) {
  load_segment = loaded_at;
  psp = static_cast<uint16_t>(loaded_at - kPspParagraphs);
  // The routine is in place before the vector points to it.
  machine.PlaceRoutine(entry(kMultiplexOffset), [this](pc::Cpu& c) { Multiplex(c); });
  machine.PlaceRoutine(entry(kSendTextOffset), [this](pc::Cpu& c) { SendText(c); });
  machine.PlaceRoutine(entry(kStationInfoOffset), [this](pc::Cpu& c) { FillStationInfo(c); });
  machine.PlaceRoutine(entry(kSpareServiceOffset), [](pc::Cpu&) {});
  // Read before the vector is replaced; afterwards it would name QJ's own routine, and passing a
  // call on would loop.
  previous_multiplex = cpu.InterruptVector(kMultiplexInterrupt);
  cpu.SetInterruptVector(kMultiplexInterrupt, entry(kMultiplexOffset));
  // Must come before the interrupt below, which ends the program and does not come back here.
  installed = true;

  pc::Registers& r = cpu.regs();
  r.ax = uint16_t{kStayResident} << 8;  // exit code 0
  // The segment past the block less the PSP is the whole block in paragraphs, so nothing is given
  // back to DOS.
  r.dx = static_cast<uint16_t>(cpu.ReadWord({psp, kPspNextSegment}) - psp);
  cpu.Int(kDosInterrupt);
}

// Calls for another function in AH are handed on unrecorded. QJ's own function is recorded with
// the registers as they stand afterwards, whether QJ answered or passed it on.
void QjHost::State::Multiplex(pc::Cpu& cpu) {
  pc::Registers& r = cpu.regs();
  if (r.ah() != kMultiplexFunction) {
    cpu.FarJump(previous_multiplex);
    return;
  }
  // Kept now, because an answer overwrites AX.
  const uint16_t ax_in = r.ax;
  // With answered_calls at 2, the third call goes to the previous handler as if QJ were not there;
  // with 0, QJ answers none.
  if (answered < config.answered_calls) {
    ++answered;
    AnswerMultiplex(cpu);
  } else {
    cpu.FarJump(previous_multiplex);
  }
  multiplex_calls.push_back({ax_in, r.ax, r.bx, r.cx, r.es});
}

void QjHost::State::AnswerMultiplex(pc::Cpu& cpu) {
  pc::Registers& r = cpu.regs();
  switch (r.al()) {
    case kInstallCheck:
      r.set_bh(config.version_major);
      r.set_bl(config.version_minor);
      break;
    case kStationInfoQuery:
      r.es = code_segment();
      r.bx = kStationInfoOffset;
      break;
    case kRegister: {
      Registration registration{};
      // Slots count from 1 in order of registration.
      registration.slot = static_cast<uint8_t>(registrations.size() + 1);
      registration.block_address = r.es_bx();
      // The block is copied at this moment; CallEntry's targets come from the copy.
      cpu.ReadBlock(registration.block_address, registration.block);
      registrations.push_back(registration);
      // The reply gives the send-text routine in ES:BX and the plug-in's slot in CL.
      r.es = code_segment();
      r.bx = kSendTextOffset;
      r.set_cl(registration.slot);
      break;
    }
    case kSpareServiceQuery:
      r.es = code_segment();
      r.bx = kSpareServiceOffset;
      break;
    default:
      break;
  }
  // Set after the switch because it overwrites the subfunction in AL. An unknown subfunction gets
  // the signature too, with the other registers untouched.
  r.ax = kHostSignature;
}

void QjHost::State::SendText(pc::Cpu& cpu) {
  const pc::Registers& r = cpu.regs();
  // The text is a length-prefixed string at ES:DX; BH, BL and CL are recorded just as the caller
  // set them.
  SentText sent{{}, r.bh(), r.bl(), r.cl()};
  sent.text.resize(cpu.ReadByte(r.es_dx()));
  if (!sent.text.empty()) cpu.ReadBlock(r.es_dx() + 1, sent.text);
  sent_texts.push_back(std::move(sent));
  // The observer gets a reference into sent_texts, which holds until another text is added or the
  // next call clears the list.
  if (send_observer) send_observer(sent_texts.back());
}

void QjHost::State::FillStationInfo(pc::Cpu& cpu) {
  const pc::Registers& r = cpu.regs();
  const pc::FarPtr info = r.es_dx();
  station_info_slots.push_back(r.bl());
  // Clearing the whole record first leaves zeros after each string and in the fields that are not
  // filled.
  cpu.FillBlock(info, kStationInfoBytes, 0);
  const StationFields& s = config.stations;
  WriteLengthPrefixed(cpu, info + kOwnStationOffset, s.own_station, kStationIdMax);
  WriteLengthPrefixed(cpu, info + kPeerStationOffset, s.peer_station, kStationIdMax);
  WriteLengthPrefixed(cpu, info + kPeerNameOffset, s.peer_name, kPeerNameMax);
}

const Registration& QjHost::State::Find(uint8_t slot) const {
  for (const Registration& registration : registrations) {
    if (registration.slot == slot) return registration;
  }
  throw std::invalid_argument("no plug-in registered in slot " + std::to_string(slot));
}

// Calls a plug-in entry on QJ's stack, with QJ's data segment and PSP in force, and puts the
// caller's state back afterwards. A null `line` means an entry without an argument.
CallResult QjHost::State::CallEntry(pc::FarPtr target, const std::span<const uint8_t>* line) {
  // Both checks come before anything changes, so a refused call leaves the machine and the
  // previous call's records as they were.
  if (target.IsNil()) throw std::invalid_argument("the plug-in registered no such entry");
  if (line != nullptr && line->size() > kLineMax) {
    throw std::invalid_argument("a line holds at most 255 characters");
  }

  // A call's texts and station-info slots are kept until the next call begins;
  // nothing is kept per text beyond that.
  sent_texts.clear();
  station_info_slots.clear();

  // QJ's registers and the interrupted process are back in place however the
  // call ends. QJ's own DOS calls run on its stack.
  const pc::Registers caller = machine.regs();
  pc::Registers& r = machine.regs();
  const pc::FarPtr top = stack_top();
  // QJ's stack is set up before GetCurrentPsp, whose interrupt already needs it.
  r.cs = code_segment();
  r.ss = top.segment;
  r.sp = top.offset;
  r.ds = data_segment();
  const uint16_t caller_psp = GetCurrentPsp();
  SetCurrentPsp(psp);
  auto restore = [&] {
    // The plug-in may have come back on another stack, so QJ's is set again before the DOS call.
    // The registers go last, because that call changes AX and BX.
    r.cs = code_segment();
    r.ss = top.segment;
    r.sp = top.offset;
    SetCurrentPsp(caller_psp);
    machine.regs() = caller;
  };
  if (line != nullptr) {
    const pc::FarPtr buffer{data_segment(), kLineBufferOffset};
    // The size was checked above, so the cast loses nothing.
    machine.WriteByte(buffer, static_cast<uint8_t>(line->size()));
    if (!line->empty()) machine.WriteBlock(buffer + 1, *line);
    // ES:DX is how the line reaches the plug-in; it is set after the DOS calls, just before the
    // entry is called.
    r.es = buffer.segment;
    r.dx = buffer.offset;
  }
  // Reset after QJ's own DOS calls, so that their stack use is not charged to the plug-in.
  machine.ResetStackLowWater();
  try {
    machine.FarCall(target);
  } catch (...) {
    restore();
    throw;
  }

  // Taken before restore, which overwrites these registers. With the top at 0400h and a low water
  // mark of 03A0h, the plug-in used 96 bytes.
  const CallResult result{r.bl(), static_cast<uint16_t>(top.offset - machine.stack_low_water()), r};
  const pc::FarPtr returned_stack = r.ss_sp();
  restore();
  // Checked after restore, so that even this fault leaves the caller's registers and process in
  // place.
  if (returned_stack != top) {
    throw pc::MachineFault("plug-in at " + pc::ToString(target) + " returned with SS:SP " +
                           pc::ToString(returned_stack) + ", not " + pc::ToString(top));
  }
  return result;
}

QjHost::QjHost(pc::Machine& machine, msdos::Dos& dos, QjConfig config)
    : state_(std::make_unique<State>(machine, dos, std::move(config))) {}

QjHost::~QjHost() {
  if (!state_->installed) return;
  // The machine outlives QJ; leave no routine behind that refers to it.
  pc::Machine& m = state_->machine;
  // If another program has hooked the interrupt since, its vector is left alone; resetting it
  // would cut that program off.
  if (m.InterruptVector(kMultiplexInterrupt) == state_->entry(kMultiplexOffset)) {
    m.SetInterruptVector(kMultiplexInterrupt, state_->previous_multiplex);
  }
  for (const uint16_t offset :
       {kEntryOffset, kMultiplexOffset, kSendTextOffset, kStationInfoOffset, kSpareServiceOffset}) {
    m.RemoveRoutine(state_->entry(offset));
  }
}

void QjHost::Install() {
  State& s = *state_;
  if (s.installed) throw std::logic_error("QJ is already resident");
  // Rounds up to whole paragraphs: 1000 bytes need 63. The sum is done in 32 bits so that a size
  // near 64 KiB does not wrap.
  const uint16_t stack_paragraphs = static_cast<uint16_t>(
      (uint32_t{s.config.stack_bytes} + kParagraphBytes - 1) / kParagraphBytes);

  s.image.assign(kImageBytes, 0);
  for (const uint16_t offset :
       {kEntryOffset, kMultiplexOffset, kSendTextOffset, kStationInfoOffset, kSpareServiceOffset}) {
    s.image[kCodeSegment * kParagraphBytes + offset] = kFarReturn;
  }
  // Just the entry routine is placed through the program; Start places the others once the load
  // segment is known.
  s.code.assign(1, {kCodeSegment, kEntryOffset,
                    [&s](pc::Cpu& cpu, uint16_t load_segment) { s.Start(cpu, load_segment); }});

  pc::Executable program;
  program.header.load_image_bytes = kImageBytes;
  program.header.min_extra_paragraphs = stack_paragraphs;
  // No more than it needs: everything DOS gives it stays resident.
  program.header.max_extra_paragraphs = stack_paragraphs;
  program.header.initial_ss = kStackSegment;
  program.header.initial_sp = s.config.stack_bytes;
  program.header.initial_cs = kCodeSegment;
  program.header.initial_ip = kEntryOffset;
  program.load_image = s.image;
  program.code = s.code;

  // Exec runs Start to its end before it returns, so the fields checked next are already set.
  const msdos::ExecResult result = s.dos.Exec(program, s.config.program_path);
  if (!s.installed || !result.resident || result.psp != s.psp) {
    throw pc::MachineFault("QJ did not stay resident");
  }
}

bool QjHost::installed() const { return state_->installed; }
bool QjHost::in_own_dos_call() const { return state_->in_own_dos_call; }
uint16_t QjHost::psp() const { return state_->psp; }
uint16_t QjHost::data_segment() const { return state_->data_segment(); }
pc::FarPtr QjHost::line_buffer() const { return {state_->data_segment(), kLineBufferOffset}; }
pc::FarPtr QjHost::stack_top() const { return state_->stack_top(); }

// Takes effect at the next station information request; what a plug-in has already received stays
// as it was.
void QjHost::SetStationFields(const StationFields& fields) { state_->config.stations = fields; }

const std::vector<Registration>& QjHost::registrations() const { return state_->registrations; }
const std::vector<MultiplexCall>& QjHost::multiplex_calls() const {
  return state_->multiplex_calls;
}
const std::vector<SentText>& QjHost::sent_texts() const { return state_->sent_texts; }
const std::vector<uint8_t>& QjHost::station_info_slots() const {
  return state_->station_info_slots;
}

void QjHost::SetSendObserver(std::function<void(const SentText&)> observer) {
  state_->send_observer = std::move(observer);
}

CallResult QjHost::CallStart(uint8_t slot) {
  return state_->CallEntry(state_->Find(slot).start_entry(), nullptr);
}

// The terminator is part of the line and counts towards the limit; nothing is added or removed
// here.
CallResult QjHost::CallLine(uint8_t slot, std::span<const uint8_t> line_with_terminator) {
  return state_->CallEntry(state_->Find(slot).line_entry(), &line_with_terminator);
}

CallResult QjHost::CallSpare(uint8_t slot, int which) {
  // The slot is looked up first, so an unknown slot is reported before a wrong entry number.
  const Registration& registration = state_->Find(slot);
  switch (which) {
    case 1:
      return state_->CallEntry(registration.spare_entry1(), nullptr);
    case 2:
      return state_->CallEntry(registration.spare_entry2(), nullptr);
    default:
      throw std::invalid_argument("the spare entries are 1 and 2");
  }
}

}  // namespace qj
