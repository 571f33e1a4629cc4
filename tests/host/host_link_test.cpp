// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/host_link.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/pc_rig.h"

namespace {

using quarn::host::kHostVersionOffset;
using testing_support::PcRig;
using testing_support::RigOptions;

// Compared with the whole of standard output, so the CR LF at the end counts and any further
// output fails the check.
constexpr char kMessage[] = "QUARN.EXE V1.4 kan alleen als QJ Remote-Programma gestart worden.\r\n";

std::vector<uint16_t> MultiplexFunctions(const qj::QjHost& qj) {
  std::vector<uint16_t> functions;
  for (const auto& call : qj.multiplex_calls()) functions.push_back(call.ax_in);
  return functions;
}

TEST(RegisterWithHostTest, TheBlockHoldsOwnerPspTwoEntriesAndEightZeroBytes) {
  PcRig rig;
  const auto result = rig.StartQuarn();
  ASSERT_TRUE(result.resident);
  ASSERT_EQ(rig.qj().registrations().size(), 1u);
  const qj::Registration& registration = rig.qj().registrations()[0];
  const uint16_t code_segment = rig.quarn().code_segment();
  // Words lie low byte first and a far entry has its offset before its segment: 2 bytes of PSP, 4
  // for the start entry, 4 for the line entry and 8 zero bytes make the 18. A PSP of 1234h would
  // give 34h, 12h.
  const std::array<uint8_t, 18> expected = {uint8_t(result.psp),
                                            uint8_t(result.psp >> 8),
                                            uint8_t(quarn::host::kStartTrampolineOffset),
                                            uint8_t(quarn::host::kStartTrampolineOffset >> 8),
                                            uint8_t(code_segment),
                                            uint8_t(code_segment >> 8),
                                            uint8_t(quarn::host::kLineTrampolineOffset),
                                            uint8_t(quarn::host::kLineTrampolineOffset >> 8),
                                            uint8_t(code_segment),
                                            uint8_t(code_segment >> 8),
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0};
  EXPECT_EQ(registration.block, expected);
  EXPECT_EQ(registration.block_address, rig.quarn().Near(quarn::host::kRegistrationBlockOffset));
  // The install check comes first, then the station query, the registration and the spare query;
  // the failure table below lets this sequence fail at each step in turn.
  EXPECT_EQ(MultiplexFunctions(rig.qj()), (std::vector<uint16_t>{0xDFFF, 0xDF02, 0xDF00, 0xDF01}));
  EXPECT_EQ(rig.DsByte(quarn::host::kPluginSlotOffset), registration.slot);
}

// Version 3.7 must arrive as the bytes 3, 7, major first. They differ from the 1, 0 that the
// failure cases find when no answer came, so a stored answer cannot be taken for the initial
// value.
TEST(RegisterWithHostTest, TheVersionIsStoredOnlyOnceQjAnswers) {
  RigOptions options;
  options.qj.version_major = 3;
  options.qj.version_minor = 7;
  PcRig rig(options);
  rig.StartQuarn();
  EXPECT_EQ(rig.DsBytes(kHostVersionOffset, 2), (std::vector<uint8_t>{3, 7}));
}

// Each way the registration can fail: what was asked of QJ and what QUARN kept.
// Calls QJ does not answer reach a handler below it that leaves a known ES:BX
// and CL, so that what QUARN took from a failing reply shows.
enum class Kept { kNothing, kQjAnswer, kFailingReply };

// One point at which the sequence of calls breaks off. With QJ present, calls_made is one longer
// than answered_calls, since the first call without an answer is still made and is then the last:
// 2 answered calls go with the three made, 0xDFFF, 0xDF02 and 0xDF00.
struct FailureCase {
  const char* name;
  bool qj_present;
  int answered_calls;
  std::vector<uint16_t> calls_made;
  bool version_stored;
  Kept station_entry;
  // The entry and the slot arrive in the same reply, to 0xDF00, so they share one expectation.
  Kept send_entry_and_slot;
  Kept spare_entry;
};

class RegistrationFailureTest : public testing::TestWithParam<FailureCase> {};

// Must be neither nil nor in QJ's code segment, or the kept lambda below could not tell a failing
// reply from nothing stored or from QJ's own answer.
constexpr pc::FarPtr kChainReply{0xBEEF, 0x1234};
constexpr uint8_t kChainSlot = 0x77;

TEST_P(RegistrationFailureTest, EndsWithTheMessageAndKeepsWhatWasStoredBefore) {
  const FailureCase& c = GetParam();
  RigOptions options;
  // QJ stays out at first because the handler below has to take vector 2Fh before QJ does. Setting
  // the vector after QJ's Install would replace QJ's hook.
  options.qj_present = false;
  options.qj.answered_calls = c.answered_calls;
  options.qj.version_major = 9;
  options.qj.version_minor = 8;
  PcRig rig(options);
  // Changes ES, BX and CL and leaves AX as it came, so a call that falls through to here brings
  // back recognisable values.
  rig.machine().PlaceRoutine({0x0F00, 0}, [](pc::Cpu& cpu) {
    cpu.regs().es = kChainReply.segment;
    cpu.regs().bx = kChainReply.offset;
    cpu.regs().set_cl(kChainSlot);
  });
  rig.machine().SetInterruptVector(0x2F, {0x0F00, 0});
  if (c.qj_present) rig.qj().Install();
  const auto result = rig.StartQuarn();

  EXPECT_FALSE(result.resident);
  EXPECT_EQ(result.exit_code, 0);
  const auto out = rig.dos().TakeStandardOutput();
  EXPECT_EQ(std::string(out.begin(), out.end()), kMessage);
  EXPECT_EQ(MultiplexFunctions(rig.qj()), c.calls_made);

  // The program has ended, but its data segment still holds what it stored.
  EXPECT_EQ(rig.DsBytes(kHostVersionOffset, 2),
            (c.version_stored ? std::vector<uint8_t>{9, 8} : std::vector<uint8_t>{1, 0}));
  // Sorts a stored far pointer by its origin. Nil and the chain reply are tested first; what is
  // left has to lie in QJ's code segment, 10h paragraphs (256 bytes, the size of a PSP) above its
  // PSP. A pointer elsewhere is reported by the EXPECT, and the lambda still returns kQjAnswer.
  auto kept = [&](uint16_t offset) {
    const pc::FarPtr value = rig.machine().ReadFarPtr(rig.quarn().Near(offset));
    if (value.IsNil()) return Kept::kNothing;
    if (value == kChainReply) return Kept::kFailingReply;
    EXPECT_EQ(value.segment, rig.qj().psp() + 0x10) << "an entry in QJ's code segment";
    return Kept::kQjAnswer;
  };
  EXPECT_EQ(kept(quarn::host::kStationInfoEntryOffset), c.station_entry);
  EXPECT_EQ(kept(quarn::host::kSendTextEntryOffset), c.send_entry_and_slot);
  EXPECT_EQ(kept(quarn::host::kSpareServiceEntryOffset), c.spare_entry);
  const uint8_t slot = rig.DsByte(quarn::host::kPluginSlotOffset);
  switch (c.send_entry_and_slot) {
    case Kept::kNothing:
      EXPECT_EQ(slot, 0);
      break;
    case Kept::kFailingReply:
      EXPECT_EQ(slot, kChainSlot);
      break;
    case Kept::kQjAnswer:
      EXPECT_EQ(slot, rig.qj().registrations().at(0).slot);
      break;
  }
  // The block is complete before the first call, whatever happens after it.
  EXPECT_EQ(rig.machine().ReadWord(rig.quarn().Near(quarn::host::kRegistrationBlockOffset)),
            result.psp);
  // The registration is the third call, so QJ records one once it answers three; with two
  // answered, that call goes to the chain handler and leaves no record.
  EXPECT_EQ(rig.qj().registrations().size(), c.answered_calls >= 3 ? 1u : 0u);
}

// From the third row on, kFailingReply moves one entry to the right: the failing reply is stored,
// what came before it stays from QJ and what would follow stays nil. The first two rows store
// nothing, as the sequence ends before any entry is asked for.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, RegistrationFailureTest,
    testing::Values(
        FailureCase{
            "QjAbsent", false, 0, {}, false, Kept::kNothing, Kept::kNothing, Kept::kNothing},
        FailureCase{"InstallCheckUnanswered",
                    true,
                    0,
                    {0xDFFF},
                    false,
                    Kept::kNothing,
                    Kept::kNothing,
                    Kept::kNothing},
        FailureCase{"StationInfoUnanswered",
                    true,
                    1,
                    {0xDFFF, 0xDF02},
                    true,
                    Kept::kFailingReply,
                    Kept::kNothing,
                    Kept::kNothing},
        FailureCase{"RegistrationUnanswered",
                    true,
                    2,
                    {0xDFFF, 0xDF02, 0xDF00},
                    true,
                    Kept::kQjAnswer,
                    Kept::kFailingReply,
                    Kept::kNothing},
        FailureCase{"SpareQueryUnanswered",
                    true,
                    3,
                    {0xDFFF, 0xDF02, 0xDF00, 0xDF01},
                    true,
                    Kept::kQjAnswer,
                    Kept::kQjAnswer,
                    Kept::kFailingReply}),
    testing_support::ByCaseName());

// Direct calls of the host link from test code placed in the machine, to reach
// the spare entries and handler addresses QUARN itself never registers.
class TrampolineTest : public testing::Test {
 protected:
  static constexpr uint16_t kCode = 0x7000;
  static constexpr uint16_t kData = 0x7100;
  static constexpr uint16_t kStack = 0x7200;

  // Puts a routine at each offset that a registration can write into the block; without them QJ's
  // far calls to the entries would find no routine and fault.
  void SetUp() override {
    pc::Machine& m = rig.machine();
    m.PlaceRoutine({kCode, quarn::host::kStartTrampolineOffset},
                   [](pc::Cpu& c) { quarn::host::StartTrampoline(c, kData); });
    m.PlaceRoutine({kCode, quarn::host::kLineTrampolineOffset},
                   [](pc::Cpu& c) { quarn::host::LineTrampoline(c, kData); });
    m.PlaceRoutine({kCode, quarn::host::kSpareTrampoline1Offset},
                   [](pc::Cpu& c) { quarn::host::SpareTrampoline1(c, kData); });
    m.PlaceRoutine({kCode, quarn::host::kSpareTrampoline2Offset},
                   [](pc::Cpu& c) { quarn::host::SpareTrampoline2(c, kData); });
  }

  // Registers from a foreground "program" at kCode with data at kData.
  bool Register(pc::FarPtr start, pc::FarPtr line, pc::FarPtr spare1, pc::FarPtr spare2) {
    pc::Registers& r = rig.machine().regs();
    // A copy, put back at the end, so the registers set here serve the registration alone. Later
    // calls from QJ then do not start on kStack, which the check on seen.ss relies on.
    const pc::Registers saved = r;
    r.cs = kCode;
    r.ds = kData;
    r.ss = kStack;
    r.sp = 0x0400;
    quarn::host::InitHostLink(rig.machine());
    const bool answered = quarn::host::RegisterWithHost(rig.machine(), start, line, spare1, spare2);
    r = saved;
    return answered;
  }

  PcRig rig;
};

// A handler is nil when both words are zero, so 7300:0000 is a real handler though its offset is
// 0. The entry of a nil handler stays four zero bytes, segment included, and the others keep their
// places: the line entry at byte 6, the second spare at byte 14.
TEST_F(TrampolineTest, NilHandlersLeaveTheirEntriesZeroAndOffsetZeroIsAHandler) {
  rig.machine().PlaceRoutine({0x7300, 0x0000}, [](pc::Cpu&) {});
  ASSERT_TRUE(Register({}, {0x7300, 0x0000}, {}, {0x7300, 0x0000}));
  const auto& block = rig.qj().registrations().at(0).block;
  const std::array<uint8_t, 18> expected = {0,
                                            0,  // OwnerPsp: no start-up ran here
                                            0,
                                            0,
                                            0,
                                            0,  // StartEntry: nil handler
                                            uint8_t(quarn::host::kLineTrampolineOffset),
                                            uint8_t(quarn::host::kLineTrampolineOffset >> 8),
                                            uint8_t(kCode),
                                            uint8_t(kCode >> 8),
                                            0,
                                            0,
                                            0,
                                            0,  // SpareEntry1: nil handler
                                            uint8_t(quarn::host::kSpareTrampoline2Offset),
                                            uint8_t(quarn::host::kSpareTrampoline2Offset >> 8),
                                            uint8_t(kCode),
                                            uint8_t(kCode >> 8)};
  EXPECT_EQ(block, expected);
}

TEST_F(TrampolineTest, EachTrampolineLoadsDsRunsItsHandlerAndReturnsTheStatus) {
  // Holds what the last handler saw, so each check has to come before the next call that
  // overwrites it.
  struct Seen {
    uint16_t ds = 0, ss = 0;
    pc::FarPtr argument;
  } seen;
  pc::Machine& m = rig.machine();
  // Builds a handler that sets a status and then leaves a different value in BL. A trampoline that
  // returns the status gives back 1 and not 55h; one that leaves BL alone gives back the leftover.
  auto handler = [&seen](uint8_t status, uint8_t left_in_bl) {
    return [&seen, status, left_in_bl](pc::Cpu& c) {
      seen.ds = c.regs().ds;
      seen.ss = c.regs().ss;
      quarn::host::SetPluginStatus(c, status);
      c.regs().set_bl(left_in_bl);
    };
  };
  m.PlaceRoutine({0x7300, 0x00}, handler(1, 0x55));
  m.PlaceRoutine({0x7300, 0x10}, [&seen](pc::Cpu& c) {
    seen.ds = c.regs().ds;
    seen.argument = quarn::host::LineHandlerArgument(c);
    quarn::host::SetPluginStatus(c, 0);
  });
  m.PlaceRoutine({0x7300, 0x20}, handler(1, 0x66));
  m.PlaceRoutine({0x7300, 0x30}, handler(0, 0x77));
  ASSERT_TRUE(Register({0x7300, 0x00}, {0x7300, 0x10}, {0x7300, 0x20}, {0x7300, 0x30}));
  const uint8_t slot = rig.qj().registrations().at(0).slot;

  auto start = rig.qj().CallStart(slot);
  EXPECT_EQ(start.bl, 1);
  EXPECT_EQ(seen.ds, kData);
  EXPECT_EQ(start.registers.ds, kData);
  EXPECT_NE(seen.ss, kStack);  // QJ's stack: no trampoline switches stacks

  const uint8_t line[] = {'e', 'o', 'p', '\r'};
  auto on_line = rig.qj().CallLine(slot, line);
  EXPECT_EQ(on_line.bl, 0);
  EXPECT_EQ(seen.argument, on_line.registers.es_dx());

  EXPECT_EQ(rig.qj().CallSpare(slot, 1).bl, 1);
  // The second spare entry hands back BL as its handler left it.
  EXPECT_EQ(rig.qj().CallSpare(slot, 2).bl, 0x77);
}

// The start handler is the place SendText is called from, so each CallStart sends one text. BH
// comes out 0 when the last character is CR and 1 otherwise; a CR earlier in the text does not
// count.
TEST_F(TrampolineTest, SendTextFlagsALastCarriageReturnOnly) {
  struct Case {
    std::vector<uint8_t> text;
    uint8_t bh;
  };
  const Case cases[] = {
      {{}, 1},                      // empty: the length byte, 0, is tested
      {{'O', 'K', '\r'}, 0},        // ends in CR
      {{'O', 'K', '\r', '\n'}, 1},  // ends in LF
      {{'\r', 'x'}, 1},
  };
  pc::Machine& m = rig.machine();
  // Static, so the lambda below can use it without a capture; it must be set before CallStart, as
  // the handler reads it during that call.
  static std::vector<uint8_t> text_to_send;
  m.PlaceRoutine({0x7300, 0x00}, [](pc::Cpu& c) {
    const pc::FarPtr text{kData, 0x0800};
    // A length byte, then the characters from the next offset on. The texts here have at most 4,
    // well below the 255 that one byte can hold.
    c.WriteByte(text, static_cast<uint8_t>(text_to_send.size()));
    c.WriteBlock(text + 1, text_to_send);
    quarn::host::SendText(c, text);
  });
  ASSERT_TRUE(Register({0x7300, 0x00}, {}, {}, {}));
  const uint8_t slot = rig.qj().registrations().at(0).slot;
  for (const Case& c : cases) {
    text_to_send = c.text;
    rig.qj().CallStart(slot);
    const qj::SentText& sent = rig.qj().sent_texts().back();
    EXPECT_EQ(sent.text, c.text);
    EXPECT_EQ(sent.bh, c.bh);
    EXPECT_EQ(sent.bl, slot);
    EXPECT_EQ(sent.cl, 0);
  }
}

}  // namespace
