// SPDX-License-Identifier: GPL-3.0-or-later
// QUARN's state read from outside agrees with what QJ, DOS and the drive see.
#include "plugin/resident_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/pc_rig.h"

namespace {

using quarn::plugin::ResidentState;
using testing_support::PcRig;

// Starts two copies and checks each against its own registration, so a state object that read the
// wrong copy's memory would show up.
TEST(ResidentStateTest, SegmentsAreThoseQjCallsAndRegistersWith) {
  PcRig rig;
  const auto first = rig.StartQuarn();
  const auto second = rig.StartQuarn();
  ASSERT_TRUE(first.resident && second.resident);
  for (size_t copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy);
    const qj::Registration& registration = rig.qj().registrations().at(copy);
    const ResidentState state(rig.machine(), copy == 0 ? first.psp : second.psp);
    EXPECT_EQ(registration.owner_psp(), state.psp());
    EXPECT_EQ(registration.start_entry().segment, state.code_segment());
    EXPECT_EQ(registration.line_entry().segment, state.code_segment());
    EXPECT_EQ(registration.block_address.segment, state.data_segment());
    EXPECT_EQ(state.PluginSlot(), registration.slot);
    // QJ enters the plug-in with its own data segment in DS, so the value seen after the call is
    // the one the plug-in loaded for itself.
    EXPECT_EQ(rig.qj().CallStart(registration.slot).registers.ds, state.data_segment());
  }
}

// Follows the path from QUARN's memory to the host file: empty before the start call, then built
// from the program's directory, then found on the drive with one 14-byte row in it.
TEST(ResidentStateTest, TheSpoolPathIsWhereTheRowsGo) {
  PcRig rig;
  ASSERT_TRUE(rig.StartQuarn("C:\\QJ\\PLUG\\QUARN.EXE").resident);
  EXPECT_EQ(rig.quarn().SpoolPath(), "");  // built at the start call
  rig.Start();
  EXPECT_EQ(rig.quarn().ProgramDir(), "C:\\QJ\\PLUG\\");
  EXPECT_EQ(rig.quarn().SpoolPath(), "C:\\QJ\\PLUG\\QUARN.TMP");
  EXPECT_EQ(rig.quarn().SpoolPathZ(), std::string("C:\\QJ\\PLUG\\QUARN.TMP") + '\0');

  rig.Line("sop1\r");
  rig.Line("ABCDEFGHIJKLMNOP\r");
  const auto spool = rig.dos().HostPath(rig.quarn().SpoolPath());
  // Stops here when the DOS name maps to no host file, since the next line dereferences the
  // result.
  ASSERT_TRUE(spool.has_value());
  EXPECT_EQ(std::filesystem::file_size(*spool), 14u);
}

// Each digit adds 14 bytes of width, and a new announcement replaces the previous one without a
// row or an "eop" in between.
TEST(ResidentStateTest, RowBytesIsTheWidthLastAnnounced) {
  PcRig rig;
  ASSERT_TRUE(rig.StartQuarn().resident);
  rig.Start();
  EXPECT_EQ(rig.quarn().RowBytes(), 0);
  const std::pair<const char*, uint8_t> widths[] = {
      {"sop1\r", 14}, {"sop2\r", 28}, {"sop3\r", 42}, {"sop4\r", 56}};
  for (const auto& [line, row_bytes] : widths) {
    rig.Line(line);
    EXPECT_EQ(rig.quarn().RowBytes(), row_bytes) << line;
  }
}

}  // namespace
