// SPDX-License-Identifier: GPL-3.0-or-later
// The program entry: resident with QJ, the one message without it.
#include <gtest/gtest.h>

#include <string>

#include "host/host_link.h"
#include "plugin/plugin_state.h"
#include "plugin/quarn_program.h"
#include "support/pc_rig.h"

namespace {

using testing_support::PcRig;
using testing_support::RigOptions;

// Selects by the owner recorded for each block, so it finds the program block and any other block
// DOS holds for that process, and returns an empty list once all have been released.
std::vector<msdos::MemoryBlock> BlocksOwnedBy(msdos::Dos& dos, uint16_t psp) {
  std::vector<msdos::MemoryBlock> owned;
  for (const auto& block : dos.MemoryBlocks()) {
    if (block.owner == psp) owned.push_back(block);
  }
  return owned;
}

TEST(StartUpTest, WithoutQjItPrintsTheMessageEndsWithZeroAndKeepsNoMemory) {
  RigOptions options;
  options.qj_present = false;
  PcRig rig(options);
  const auto result = rig.StartQuarn();
  EXPECT_FALSE(result.resident);
  EXPECT_EQ(result.exit_code, 0);
  const auto out = rig.dos().TakeStandardOutput();
  // The text has 65 characters, and the carriage return and line feed bring it to 67. The length
  // is checked first so that a size mismatch stops the test before the contents are compared.
  ASSERT_EQ(out.size(), 67u);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "QUARN.EXE V1.4 kan alleen als QJ Remote-Programma gestart worden.\r\n");
  EXPECT_TRUE(BlocksOwnedBy(rig.dos(), result.psp).empty());
}

// Both the program block and the environment must still belong to the process. The start call
// later reads the program's path from that environment, so freeing it would lose the spool
// directory.
TEST(StartUpTest, WithQjItStaysResidentInItsWholeBlockAndPrintsNothing) {
  PcRig rig;
  const auto result = rig.StartQuarn();
  EXPECT_TRUE(result.resident);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(rig.dos().TakeStandardOutput().empty());
  EXPECT_EQ(result.kept_paragraphs, 602);

  // The word at offset 2Ch of a PSP holds the segment of the process's environment.
  const uint16_t environment = rig.machine().ReadWord({result.psp, 0x2C});
  bool program_block = false, environment_block = false;
  for (const auto& block : BlocksOwnedBy(rig.dos(), result.psp)) {
    if (block.segment == result.psp) {
      program_block = true;
      EXPECT_EQ(block.paragraphs, 602);
    }
    if (block.segment == environment) environment_block = true;
  }
  EXPECT_TRUE(program_block);
  EXPECT_TRUE(environment_block) << "the environment stays allocated";
}

// QJ could send a line before any start call, so the width and status have to be 0 already and
// both spool names empty.
TEST(StartUpTest, TheStateIsDefinedBeforeTheFirstStartCall) {
  PcRig rig;
  rig.StartQuarn();
  EXPECT_EQ(rig.DsByte(quarn::plugin::kRowBytesOffset), 0);
  EXPECT_EQ(rig.DsByte(quarn::host::kPluginStatusOffset), 0);
  EXPECT_EQ(rig.DsString(quarn::plugin::kSpoolPathOffset), "");
  EXPECT_EQ(rig.DsString(quarn::plugin::kSpoolPathZOffset), "");
  // The bytes stand in the order 1, 0. A word 0x0100 stored as it is would read 0, 1 on this
  // little-endian machine.
  EXPECT_EQ(rig.DsBytes(quarn::host::kHostVersionOffset, 2), (std::vector<uint8_t>{1, 0}));
}

// Nothing is shared between copies: process, slot and data segment all differ, so QJ reaches the
// second one by its own slot.
TEST(StartUpTest, ASecondCopyGetsItsOwnBlockAndRegistersToo) {
  PcRig rig;
  const auto first = rig.StartQuarn();
  const auto second = rig.StartQuarn();
  ASSERT_TRUE(first.resident);
  ASSERT_TRUE(second.resident);
  EXPECT_NE(first.psp, second.psp);
  // The checks below index both entries, so the test stops here if one is absent.
  ASSERT_EQ(rig.qj().registrations().size(), 2u);
  EXPECT_EQ(rig.qj().registrations()[0].owner_psp(), first.psp);
  EXPECT_EQ(rig.qj().registrations()[1].owner_psp(), second.psp);
  EXPECT_NE(rig.qj().registrations()[0].slot, rig.qj().registrations()[1].slot);
  // Each copy answers through its own data segment.
  EXPECT_EQ(rig.qj().CallStart(rig.qj().registrations()[1].slot).registers.ds,
            quarn::plugin::ResidentState(rig.machine(), second.psp).data_segment());
}

}  // namespace
