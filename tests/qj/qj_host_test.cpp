// SPDX-License-Identifier: GPL-3.0-or-later
#include "qj/qj_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "msdos/dos.h"
#include "msdos/int21_dispatch.h"

namespace {

using pc::FarPtr;
using pc::Registers;

// The test's own stack and a fake plug-in's segment, clear of what DOS hands out
// to QJ at the bottom of memory.
constexpr uint16_t kCallerStackSegment = 0x8000;
// The stack grows downward from here, almost a whole segment above the bottom of 0x8000.
constexpr uint16_t kCallerStackTop = 0xFFF0;
constexpr uint16_t kPluginSegment = 0x7000;
// The fake plug-in's blocks, entries and buffers share one segment at offsets far enough apart not
// to overlap. A registration block, for instance, takes 18 bytes of the 256 between kBlockA and
// kBlockB.
constexpr FarPtr kBlockA{kPluginSegment, 0x0100};
constexpr FarPtr kBlockB{kPluginSegment, 0x0200};
constexpr FarPtr kStartA{kPluginSegment, 0x0010};
constexpr FarPtr kLineA{kPluginSegment, 0x0020};
constexpr FarPtr kSpareA2{kPluginSegment, 0x0030};
constexpr FarPtr kStartB{kPluginSegment, 0x0040};
// A length byte and at most 255 characters end by offset 0x0500, well before kInfoAt.
constexpr FarPtr kTextAt{kPluginSegment, 0x0400};
constexpr FarPtr kInfoAt{kPluginSegment, 0x0800};

constexpr uint16_t kReturnAddressBytes = 4;  // CS and offset, pushed by the far call
// The word StackFrame saves before it reserves its bytes; it counts towards the measured depth.
constexpr uint16_t kSavedBpBytes = 2;

// The values of a registration block before Register writes them to memory. Entries left out stay
// nil.
struct Entries {
  uint16_t owner_psp = 0;
  FarPtr start, line, spare1, spare2;
};

// Puts QJ on a bare machine with DOS and plays the plug-in's part by hand: it sets registers,
// raises the multiplex interrupt and reads back the answer. QJ is built by Install rather than by
// the fixture, so a test can choose the configuration or hook a vector first.
class QjHostTest : public ::testing::Test {
 protected:
  void Install(qj::QjConfig config = {}) {
    qj_.emplace(machine_, dos_, std::move(config));
    qj_->Install();
    ResetCallerRegisters();
  }

  // Gives the caller its own stack and distinct marker values, so a register that QJ changes by
  // mistake does not go unnoticed as a zero that stayed zero.
  void ResetCallerRegisters() {
    Registers& r = machine_.regs();
    r = Registers{};
    r.ss = kCallerStackSegment;
    r.sp = kCallerStackTop;
    r.ds = 0x1234;
    r.bp = 0x5678;
    r.si = 0x1111;
    r.di = 0x2222;
  }

  // INT 2Fh with AX and, for the registration, ES:BX.
  Registers Multiplex(uint16_t ax, FarPtr es_bx = {}) {
    Registers& r = machine_.regs();
    r.ax = ax;
    r.es = es_bx.segment;
    r.bx = es_bx.offset;
    machine_.Int(qj::kMultiplexInterrupt);
    return r;
  }

  FarPtr Query(uint16_t ax) { return Multiplex(ax).es_bx(); }

  // Writes the 18-byte block, a word for the owner and four far pointers at offsets 2, 6, 10 and
  // 14, then registers it. The slot comes back in CL.
  uint8_t Register(FarPtr block, const Entries& entries) {
    machine_.WriteWord(block, entries.owner_psp);
    machine_.WriteFarPtr(block + 2, entries.start);
    machine_.WriteFarPtr(block + 6, entries.line);
    machine_.WriteFarPtr(block + 10, entries.spare1);
    machine_.WriteFarPtr(block + 14, entries.spare2);
    return Multiplex(0xDF00, block).cl();
  }

  uint8_t RegisterPluginA() { return Register(kBlockA, {0x0ABC, kStartA, kLineA, {}, kSpareA2}); }

  pc::Machine machine_;
  msdos::Dos dos_{machine_};
  // Declared last, so it is destroyed first, while the machine and DOS it works on still exist.
  // Being optional, it can also be removed in mid-test.
  std::optional<qj::QjHost> qj_;
};

TEST_F(QjHostTest, InstallHooksTheMultiplexInterruptAndStaysResidentWithItsStack) {
  // Read before Install so that the test can prove both that the vector changed and that
  // destroying QJ puts it back.
  const FarPtr dos_handler = machine_.InterruptVector(qj::kMultiplexInterrupt);
  qj::QjConfig config;
  config.stack_bytes = 2048;
  Install(config);
  EXPECT_TRUE(qj_->installed());
  EXPECT_NE(machine_.InterruptVector(qj::kMultiplexInterrupt), dos_handler);
  EXPECT_EQ(dos_.current_psp(), dos_.root_psp());

  const uint32_t stack_top = qj_->stack_top().Linear();
  bool kept = false;
  for (const msdos::MemoryBlock& block : dos_.MemoryBlocks()) {
    if (block.owner != qj_->psp()) continue;
    // A paragraph is 16 bytes, so shifting by four turns segments and block lengths into linear
    // addresses.
    const uint32_t begin = uint32_t{block.segment} << 4;
    const uint32_t end = begin + (uint32_t{block.paragraphs} << 4);
    // One block must contain the line buffer and the stack, and the lowest stack byte must not lie
    // below the buffer's address.
    kept = kept || (begin <= qj_->line_buffer().Linear() && stack_top <= end &&
                    stack_top - config.stack_bytes >= qj_->line_buffer().Linear());
  }
  EXPECT_TRUE(kept) << "QJ's block holds its data and its whole stack";

  // Installing twice would hook the vector a second time, so it is refused.
  EXPECT_THROW(qj_->Install(), std::logic_error);
  qj_.reset();
  EXPECT_EQ(machine_.InterruptVector(qj::kMultiplexInterrupt), dos_handler);
}

TEST_F(QjHostTest, InstallCheckAnswersTheSignatureAndVersionAndNothingElse) {
  qj::QjConfig config;
  config.version_major = 3;
  config.version_minor = 7;
  Install(config);
  // The whole register set is compared, so the marker values in CX and DX and the untouched
  // segments are checked along with the answer. Version 3.7 appears in BX as 0x0307, the major
  // number in the high byte.
  Registers expected = machine_.regs();
  expected.ax = qj::kHostSignature;
  expected.bx = 0x0307;
  expected.cx = 0xCCCC;
  expected.dx = 0xDDDD;
  machine_.regs().cx = 0xCCCC;
  machine_.regs().dx = 0xDDDD;
  EXPECT_EQ(Multiplex(0xDFFF), expected);
}

TEST_F(QjHostTest, ServiceQueriesAnswerDistinctEntriesWithOnlyEsBxAndAxChanged) {
  Install();
  struct Case {
    const char* name;
    uint16_t ax;
  };
  const Case cases[] = {{"station info", 0xDF02}, {"spare service", 0xDF01}};
  std::vector<FarPtr> entries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCallerRegisters();
    machine_.regs().cx = 0x4321;
    Registers expected = machine_.regs();
    // ES:BX goes in with an arbitrary address, to show that a query replaces it with the service's
    // entry.
    const Registers got = Multiplex(c.ax, {0x0101, 0x0202});
    // ES and BX are taken over from the answer since the entry's address is QJ's choice. The
    // comparison then fails on a change to any other register.
    expected.ax = qj::kHostSignature;
    expected.es = got.es;
    expected.bx = got.bx;
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(machine_.HasRoutine(got.es_bx()));
    entries.push_back(got.es_bx());
  }
  ResetCallerRegisters();
  // The send-text entry has no query of its own: a registration returns it in ES:BX along with the
  // slot.
  const FarPtr send_text = Multiplex(0xDF00, kBlockA).es_bx();
  EXPECT_TRUE(machine_.HasRoutine(send_text));
  EXPECT_NE(entries[0], entries[1]);
  EXPECT_NE(entries[0], send_text);
  EXPECT_NE(entries[1], send_text);
}

TEST_F(QjHostTest, RegistrationCopiesTheBlockAndHandsOutSlotsInOrder) {
  Install();
  // CH is filled beforehand to show that the slot number is written to CL and leaves the upper
  // half alone.
  machine_.regs().cx = 0xAB00;
  EXPECT_EQ(RegisterPluginA(), 1);
  EXPECT_EQ(machine_.regs().ch(), 0xAB) << "only CL carries the slot";
  EXPECT_EQ(Register(kBlockB, {0x0DEF, kStartB, {}, {}, {}}), 2);

  // The copy stands even when the plug-in's block changes afterwards.
  machine_.FillBlock(kBlockA, qj::kRegistrationBlockBytes, 0xEE);
  const std::vector<qj::Registration>& registrations = qj_->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  const qj::Registration& a = registrations[0];
  EXPECT_EQ(a.slot, 1);
  EXPECT_EQ(a.block_address, kBlockA);
  // Each word is stored low byte first: 0x0ABC becomes BC 0A, and the start entry 7000:0010
  // becomes 10 00 00 70, offset before segment. The four zero bytes are the nil spare entry.
  const std::array<uint8_t, 18> block_a{0xBC, 0x0A, 0x10, 0x00, 0x00, 0x70, 0x20, 0x00, 0x00,
                                        0x70, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x70};
  EXPECT_EQ(a.block, block_a);
  EXPECT_EQ(a.owner_psp(), 0x0ABC);
  EXPECT_EQ(a.start_entry(), kStartA);
  EXPECT_EQ(a.line_entry(), kLineA);
  EXPECT_TRUE(a.spare_entry1().IsNil());
  EXPECT_EQ(a.spare_entry2(), kSpareA2);
  EXPECT_EQ(registrations[1].slot, 2);
  EXPECT_EQ(registrations[1].block_address, kBlockB);
  EXPECT_EQ(registrations[1].start_entry(), kStartB);
}

TEST_F(QjHostTest, EveryMultiplexFunctionCallIsLogged) {
  Install();
  Multiplex(0xDFFF);
  Multiplex(0x1600);  // another function: not QJ's, not logged
  const Registers reply = Multiplex(0xDF00, kBlockA);
  const std::vector<qj::MultiplexCall>& calls = qj_->multiplex_calls();
  // The call with 0x1600 is missing from the log, because its AH is not the one QJ answers to.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ax_in, 0xDFFF);
  EXPECT_EQ(calls[0].ax_out, qj::kHostSignature);
  EXPECT_EQ(calls[0].bx_out, 0x0100);
  EXPECT_EQ(calls[1].ax_in, 0xDF00);
  EXPECT_EQ(calls[1].bx_out, reply.bx);
  EXPECT_EQ(calls[1].cx_out, reply.cx);
  EXPECT_EQ(calls[1].es_out, reply.es);
}

TEST_F(QjHostTest, OtherFunctionsPassDownTheChain) {
  Install();
  const Registers before = machine_.regs();
  // 0xDE00 and 0xE0FF lie on either side of the 0xDF range, so a comparison that is one too wide
  // would catch them. AX comes back unchanged from the handler below QJ.
  for (const uint16_t ax : std::initializer_list<uint16_t>{0x1600, 0xDE00, 0xE0FF}) {
    machine_.regs() = before;
    EXPECT_EQ(Multiplex(ax).ax, ax) << std::hex << ax;
  }
}

TEST_F(QjHostTest, ChainingRunsTheHandlerThatWasThereBeforeQj) {
  constexpr FarPtr kEarlierHandler{0x6000, 0x0000};
  int chained = 0;
  machine_.PlaceRoutine(kEarlierHandler, [&](pc::Cpu& cpu) {
    ++chained;
    cpu.regs().ax = 0x0001;
  });
  // Has to be in place before Install, since QJ chains to the handler it finds at that moment.
  machine_.SetInterruptVector(qj::kMultiplexInterrupt, kEarlierHandler);
  qj::QjConfig config;
  config.answered_calls = 1;
  Install(config);

  // A function that is not QJ's does not use up the single answered call, so the install check
  // after it still gets the signature.
  EXPECT_EQ(Multiplex(0x1234).ax, 0x0001);
  EXPECT_EQ(chained, 1);
  EXPECT_EQ(Multiplex(0xDFFF).ax, qj::kHostSignature);
  EXPECT_EQ(chained, 1);
  // The second 0xDF call exceeds the limit of one and goes to the earlier handler. It is logged
  // all the same, with the AX that handler returned.
  EXPECT_EQ(Multiplex(0xDF02).ax, 0x0001) << "beyond the answered calls";
  EXPECT_EQ(chained, 2);
  ASSERT_EQ(qj_->multiplex_calls().size(), 2u);
  EXPECT_EQ(qj_->multiplex_calls()[1].ax_in, 0xDF02);
  EXPECT_EQ(qj_->multiplex_calls()[1].ax_out, 0x0001);
}

// Lets QJ fall silent after a chosen number of calls. The registration is the third call in the
// sequence, so with limits 0 and 1 nothing is registered, and with 3 and 4 one plug-in is.
TEST_F(QjHostTest, OnlyTheFirstAnsweredCallsGetTheSignature) {
  const uint16_t sequence[] = {0xDFFF, 0xDF02, 0xDF00, 0xDF01, 0xDFFF};
  for (const int answered : {0, 1, 3, 4}) {
    SCOPED_TRACE(answered);
    // Removes the previous QJ and its hook before the next is installed; otherwise unanswered
    // calls would chain into the older one.
    qj_.reset();
    qj::QjConfig config;
    config.answered_calls = answered;
    Install(config);
    for (int i = 0; i < 5; ++i) {
      const uint16_t ax = sequence[i];
      const uint16_t expected = i < answered ? qj::kHostSignature : ax;
      EXPECT_EQ(Multiplex(ax, kBlockA).ax, expected) << "call " << i;
    }
    EXPECT_EQ(qj_->multiplex_calls().size(), 5u);
    EXPECT_EQ(qj_->registrations().size(), answered > 2 ? 1u : 0u);
  }
}

// Stores a length byte followed by the characters. The length has to fit one byte, so the text may
// have at most 255 characters.
void WriteText(pc::Cpu& cpu, FarPtr at, const std::string& text) {
  cpu.WriteByte(at, static_cast<uint8_t>(text.size()));
  cpu.WriteBlock(at + 1, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST_F(QjHostTest, SendTextRecordsTheTextAndRegistersAndLeavesTheCallersFrame) {
  Install();
  std::vector<size_t> observed;
  qj_->SetSendObserver([&](const qj::SentText& sent) {
    observed.push_back(sent.text.size());
    // By the time the observer runs, the list already holds this text, so both counts agree.
    EXPECT_EQ(qj_->sent_texts().size(), observed.size()) << "recorded before the observer runs";
  });
  const FarPtr send_text = Multiplex(0xDF00, kBlockA).es_bx();

  const std::string text = "ON4XYZ de PA0ABC Uw picture is getoond OM\r\n";
  WriteText(machine_, kTextAt, text);
  ResetCallerRegisters();
  Registers& r = machine_.regs();
  r.es = kTextAt.segment;
  r.dx = kTextAt.offset;
  // BH and BL get different values, 1 and 3, so that a swap of the two in the record would be
  // noticed.
  r.bx = 0x0103;
  r.cx = 0x0000;
  const Registers before = r;
  machine_.FarCall(send_text);
  // A plug-in relies on DS and its stack registers after the far call, so these four must survive.
  // Nothing is checked about the others.
  EXPECT_EQ(r.ds, before.ds);
  EXPECT_EQ(r.ss, before.ss);
  EXPECT_EQ(r.sp, before.sp);
  EXPECT_EQ(r.bp, before.bp);

  ASSERT_EQ(qj_->sent_texts().size(), 1u);
  const qj::SentText& sent = qj_->sent_texts()[0];
  EXPECT_EQ(std::string(sent.text.begin(), sent.text.end()), text);
  EXPECT_EQ(sent.bh, 1);
  EXPECT_EQ(sent.bl, 3);
  EXPECT_EQ(sent.cl, 0);
  EXPECT_EQ(observed, std::vector<size_t>{text.size()});

  WriteText(machine_, kTextAt, "");
  // An empty text is recorded like any other and not skipped.
  r.bx = 0x0001;
  machine_.FarCall(send_text);
  ASSERT_EQ(qj_->sent_texts().size(), 2u);
  EXPECT_TRUE(qj_->sent_texts()[1].text.empty());
}

// Stations are cut to 9 characters and the name to 255, the length byte telling how much is used.
// The unused rest of each field has to be zero, which the comparison over the whole block checks.
TEST_F(QjHostTest, StationInfoFillsExactlyTheBlockWithTheFieldsCutToSize) {
  struct Case {
    const char* name;
    qj::StationFields fields;
    std::string own, peer, peer_name;  // as QJ writes them
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"short fields", {"PA0ABC", "ON4XYZ", "Jan"}, "PA0ABC", "ON4XYZ", "Jan"},
      {"long fields",
       {"PA0ABCDEFGH", "ON4XYZ12345", long_name},
       "PA0ABCDEF",
       "ON4XYZ123",
       std::string(255, 'n')},
      {"empty fields", {"", "", ""}, "", "", ""},
  };
  Install();
  const FarPtr station_info = Query(0xDF02);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qj_->SetStationFields(c.fields);
    // The block and 16 bytes behind it are filled with 0xEE. Leftovers inside the block show a
    // byte QJ did not write, and a change in the last 16 shows a write past its end.
    machine_.FillBlock(kInfoAt, qj::kStationInfoBytes + 16, 0xEE);
    ResetCallerRegisters();
    Registers& r = machine_.regs();
    r.es = kInfoAt.segment;
    r.dx = kInfoAt.offset;
    r.bx = 0x0002;
    const Registers before = r;
    machine_.FarCall(station_info);
    EXPECT_EQ(r.ds, before.ds);
    EXPECT_EQ(r.ss, before.ss);
    EXPECT_EQ(r.sp, before.sp);
    EXPECT_EQ(r.bp, before.bp);

    // Starts from zeros, puts in the three fields with their length bytes, and then marks the last
    // 16 bytes as untouched.
    std::vector<uint8_t> expected(qj::kStationInfoBytes + 16, 0);
    auto put = [&](size_t at, const std::string& s) {
      expected[at] = static_cast<uint8_t>(s.size());
      std::copy(s.begin(), s.end(), expected.begin() + static_cast<ptrdiff_t>(at) + 1);
    };
    put(qj::kOwnStationOffset, c.own);
    put(qj::kPeerStationOffset, c.peer);
    put(qj::kPeerNameOffset, c.peer_name);
    std::fill(expected.begin() + qj::kStationInfoBytes, expected.end(), 0xEE);
    std::vector<uint8_t> got(expected.size());
    machine_.ReadBlock(kInfoAt, got);
    EXPECT_EQ(got, expected);
  }
  // BL carried slot 2 in each of the three calls, and QJ keeps one entry per call.
  EXPECT_EQ(qj_->station_info_slots(), (std::vector<uint8_t>{2, 2, 2}));
}

// What a fake plug-in entry saw when QJ called it.
struct Seen {
  // Stays 0 until an entry runs Look, so tests use 0 as the sign that plug-in A was not called.
  uint16_t current_psp = 0;
  Registers registers;
  std::vector<uint8_t> line;
};

// Adds a plug-in in slot 1 whose entries note what QJ passed to them and then leave marks in the
// registers. The tests compare those notes with QJ's process, stack and buffer, and the marks with
// the CallResult.
class QjCallTest : public QjHostTest {
 protected:
  void SetUp() override {
    Install();
    machine_.PlaceRoutine(kStartA, [this](pc::Cpu& cpu) {
      Look(cpu);
      cpu.regs().set_bl(0x01);
    });
    machine_.PlaceRoutine(kLineA, [this](pc::Cpu& cpu) {
      Look(cpu);
      const FarPtr line = cpu.regs().es_dx();
      // The first byte is the length, so the vector is sized from it before the characters behind
      // it are read.
      seen_.line.resize(cpu.ReadByte(line));
      cpu.ReadBlock(line + 1, seen_.line);
      // Leaves BL at 0 with a nonzero BH, so a result taken from the wrong half of BX would show.
      cpu.regs().bx = 0x7700;
      cpu.regs().ax = 0x9999;
    });
    machine_.PlaceRoutine(kSpareA2, [this](pc::Cpu& cpu) {
      Look(cpu);
      // Saves BP and reserves frame_bytes_ on the stack until the entry returns, which gives the
      // depth measurement a known size.
      pc::StackFrame frame(cpu, frame_bytes_);
      cpu.regs().set_bl(0x42);
    });
    ASSERT_EQ(RegisterPluginA(), 1);
    ResetCallerRegisters();
  }

  // Goes first in an entry, before it changes registers, or the note would hold the entry's own
  // values.
  void Look(pc::Cpu& cpu) {
    seen_.current_psp = dos_.current_psp();
    seen_.registers = cpu.regs();
  }

  Seen seen_;
  uint16_t frame_bytes_ = 0;
};

TEST_F(QjCallTest, StartRunsInQjsProcessOnQjsStackWithItsDataSegment) {
  const Registers before = machine_.regs();
  const qj::CallResult result = qj_->CallStart(1);
  EXPECT_EQ(seen_.current_psp, qj_->psp());
  EXPECT_EQ(seen_.registers.ds, qj_->data_segment());
  // Adding the 16-bit form of -4, which is 0xFFFC, wraps around and lowers the offset by 4. The
  // far call's return address is all that lies on QJ's stack on entry.
  EXPECT_EQ(seen_.registers.ss_sp(), qj_->stack_top() + uint16_t(-kReturnAddressBytes));
  EXPECT_EQ(result.bl, 0x01);
  EXPECT_EQ(result.stack_bytes, kReturnAddressBytes);
  EXPECT_EQ(result.registers.ss_sp(), qj_->stack_top());

  // The call ran on another stack with another data segment, yet the interrupted program's
  // registers must come back in full.
  EXPECT_EQ(machine_.regs(), before) << "QJ's registers are back";
  EXPECT_EQ(dos_.current_psp(), dos_.root_psp());
}

TEST_F(QjCallTest, LineArrivesAsALengthPrefixedStringInQjsMemory) {
  const std::string text = "sop2\r";
  const std::vector<uint8_t> line(text.begin(), text.end());
  const qj::CallResult result = qj_->CallLine(1, line);
  EXPECT_EQ(seen_.line, line);
  EXPECT_EQ(seen_.registers.es_dx(), qj_->line_buffer());
  EXPECT_EQ(seen_.current_psp, qj_->psp());
  EXPECT_EQ(result.bl, 0x00);
  EXPECT_EQ(result.registers.ax, 0x9999);
  EXPECT_EQ(dos_.current_psp(), dos_.root_psp());

  // The longest line allowed still arrives whole; one character more is refused in the test of
  // impossible calls.
  const std::vector<uint8_t> longest(qj::kLineMax, 'x');
  qj_->CallLine(1, longest);
  EXPECT_EQ(seen_.line, longest);
}

TEST_F(QjCallTest, StackDepthCountsTheEntrysFrameReturnAddressAndSavedBp) {
  for (const uint16_t bytes : std::initializer_list<uint16_t>{0, 256, 640}) {
    frame_bytes_ = bytes;
    const qj::CallResult result = qj_->CallSpare(1, 2);
    // Frames of 0, 256 and 640 bytes give depths of 6, 262 and 646: four bytes of return address
    // and two of saved BP are added each time.
    EXPECT_EQ(result.stack_bytes, bytes + kReturnAddressBytes + kSavedBpBytes) << bytes;
    EXPECT_EQ(result.bl, 0x42);
  }
}

TEST_F(QjCallTest, SecondRegistrationIsCalledBySlotTwo) {
  bool b_called = false;
  machine_.PlaceRoutine(kStartB, [&](pc::Cpu&) { b_called = true; });
  ASSERT_EQ(Register(kBlockB, {0x0DEF, kStartB, {}, {}, {}}), 2);
  qj_->CallStart(2);
  EXPECT_TRUE(b_called);
  EXPECT_EQ(seen_.current_psp, 0) << "plug-in A was not called";
}

TEST_F(QjCallTest, CallsThatCannotBeMadeAreRefused) {
  const std::vector<uint8_t> too_long(qj::kLineMax + 1, 'x');
  // Slots count from 1, so 0 is invalid, and 2 is too while a single plug-in is registered. Spare
  // entry 1 was registered as nil, and there is no spare entry 3.
  EXPECT_THROW(qj_->CallStart(0), std::invalid_argument);
  EXPECT_THROW(qj_->CallStart(2), std::invalid_argument);
  EXPECT_THROW(qj_->CallSpare(1, 1), std::invalid_argument) << "nil entry";
  EXPECT_THROW(qj_->CallSpare(1, 3), std::invalid_argument);
  EXPECT_THROW(qj_->CallLine(1, too_long), std::invalid_argument);
  EXPECT_EQ(seen_.current_psp, 0) << "no entry was called";
}

// QJ changes the current process the way a resident program does: through DOS,
// reading the interrupted process first and making it current again afterwards.
TEST_F(QjCallTest, QjSwitchesProcessesThroughDos) {
  struct DosCall {
    uint8_t function;
    uint16_t bx;
    bool qjs_own;
  };
  std::vector<DosCall> calls;
  constexpr FarPtr kHook{kPluginSegment, 0x0050};
  // Fetched before the vector is changed, because the hook has to pass each call on to the real
  // DOS.
  const FarPtr dos_entry = machine_.InterruptVector(msdos::kDosInterrupt);
  machine_.PlaceRoutine(kHook, [&](pc::Cpu& cpu) {
    calls.push_back({cpu.regs().ah(), cpu.regs().bx, qj_->in_own_dos_call()});
    // Jumps instead of calling, so the DOS handler finds the original interrupt frame and returns
    // straight to the caller.
    cpu.FarJump(dos_entry);
  });
  machine_.SetInterruptVector(msdos::kDosInterrupt, kHook);
  machine_.PlaceRoutine(kStartA, [&](pc::Cpu& cpu) {
    Look(cpu);
    cpu.regs().set_ah(msdos::kGetPsp);  // the plug-in's own call
    cpu.Int(msdos::kDosInterrupt);
  });

  // Interrupted while another process than the shell is current.
  const uint16_t interrupted = 0x0EEE;
  dos_.SetCurrentPsp(interrupted);
  qj_->CallStart(1);
  EXPECT_EQ(seen_.current_psp, qj_->psp());
  EXPECT_EQ(dos_.current_psp(), interrupted);
  const uint16_t qj_psp = qj_->psp();
  const std::vector<DosCall> expected = {{msdos::kGetPsp, 0, true},
                                         {msdos::kSetPsp, qj_psp, true},
                                         {msdos::kGetPsp, qj_psp, false},
                                         {msdos::kSetPsp, interrupted, true}};
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].function, expected[i].function) << i;
    // BX is an input for setting the process alone. For the get call it holds whatever was there,
    // so it is not compared.
    if (expected[i].function == msdos::kSetPsp) {
      EXPECT_EQ(calls[i].bx, expected[i].bx) << i;
    }
    EXPECT_EQ(calls[i].qjs_own, expected[i].qjs_own) << i;
  }

  // An entry that faults still leaves the interrupted process current.
  calls.clear();
  // Nothing has been placed at 6000:0000, so the far call faults in the middle of the entry.
  machine_.PlaceRoutine(kStartA, [](pc::Cpu& cpu) { cpu.FarCall({0x6000, 0x0000}); });
  EXPECT_THROW(qj_->CallStart(1), pc::MachineFault);
  EXPECT_EQ(dos_.current_psp(), interrupted);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().function, msdos::kSetPsp);
  EXPECT_EQ(calls.back().bx, interrupted);
  dos_.SetCurrentPsp(dos_.root_psp());
}

// Memory stays flat however many texts a plug-in sends: QJ keeps the current
// call's texts, and hands each to the observer as it comes.
TEST_F(QjCallTest, OnlyTheCurrentCallsTextsAreKept) {
  std::vector<std::string> observed;
  qj_->SetSendObserver(
      [&](const qj::SentText& sent) { observed.emplace_back(sent.text.begin(), sent.text.end()); });
  // This registers a second plug-in to learn the address of the send-text entry. Plug-in A keeps
  // slot 1, which the loop calls.
  const FarPtr send_text = Multiplex(0xDF00, kBlockB).es_bx();
  int texts_per_call = 0;
  machine_.PlaceRoutine(kStartA, [&](pc::Cpu& cpu) {
    for (int i = 0; i < texts_per_call; ++i) {
      // The number comes from the observer's running count, so it goes on across calls and the
      // last of the five texts is "text 4".
      WriteText(cpu, kTextAt, "text " + std::to_string(observed.size()));
      cpu.regs().es = kTextAt.segment;
      cpu.regs().dx = kTextAt.offset;
      cpu.regs().bx = 0x0001;
      cpu.FarCall(send_text);
    }
  });
  // The call without texts in the middle shows that the list is emptied at each call and not
  // merely when a new text arrives.
  for (const int count : {2, 0, 3}) {
    texts_per_call = count;
    qj_->CallStart(1);
    EXPECT_EQ(qj_->sent_texts().size(), static_cast<size_t>(count));
  }
  EXPECT_EQ(observed.size(), 5u);
  EXPECT_EQ(std::string(qj_->sent_texts().back().text.begin(), qj_->sent_texts().back().text.end()),
            "text 4");
}

TEST_F(QjCallTest, AnEntryThatLosesQjsStackIsAFaultAndQjRecovers) {
  struct Case {
    const char* name;
    // The cases use lambdas without captures, which convert to this plain function pointer.
    void (*damage)(Registers&);
  };
  const Case cases[] = {
      {"SP left low", [](Registers& r) { r.sp = static_cast<uint16_t>(r.sp - 2); }},
      {"SS changed", [](Registers& r) { r.ss = 0x0F00; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.PlaceRoutine(kStartA, [&c](pc::Cpu& cpu) { c.damage(cpu.regs()); });
    const Registers before = machine_.regs();
    EXPECT_THROW(qj_->CallStart(1), pc::MachineFault);
    // QJ cannot trust SS:SP after such an entry, so it has to restore the registers from what it
    // saved before the call. The second case also shows that it can be called again after the
    // first fault.
    EXPECT_EQ(machine_.regs(), before);
    EXPECT_EQ(dos_.current_psp(), dos_.root_psp());
  }
}

}  // namespace
