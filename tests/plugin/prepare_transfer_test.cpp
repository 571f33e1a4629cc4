// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "host/host_link.h"
#include "msdos/int21_dispatch.h"
#include "plugin/plugin_state.h"
#include "plugin/quarn_program.h"
#include "support/case_name.h"
#include "support/pc_rig.h"

namespace {

using quarn::plugin::kProgramDirOffset;
using quarn::plugin::kSpoolPathOffset;
using quarn::plugin::kSpoolPathZOffset;
using testing_support::PcRig;
using testing_support::RigOptions;

struct PathCase {
  const char* name;
  std::string program_path;
  uint8_t dos_major;
  std::string program_dir;
  std::string spool_path;
};

class ProgramPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ProgramPathTest, TheSpoolFileLiesBesideTheProgramFile) {
  const PathCase& c = GetParam();
  PcRig rig;
  rig.dos().SetVersion(c.dos_major, 0);
  ASSERT_TRUE(rig.StartQuarn(c.program_path).resident);
  const auto result = rig.Start();
  EXPECT_EQ(result.bl, 0);
  EXPECT_EQ(rig.DsString(kProgramDirOffset), c.program_dir);
  EXPECT_EQ(rig.DsString(kSpoolPathOffset), c.spool_path);
  EXPECT_EQ(rig.DsString(kSpoolPathZOffset), c.spool_path + std::string(1, '\0'));
}

const std::string kLongDirectory = "C:\\" + std::string(241, 'D') + "\\";     // 245 characters
const std::string kTooLongDirectory = "C:\\" + std::string(242, 'D') + "\\";  // 246

INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramPathTest,
    testing::Values(
        PathCase{"Subdirectory", "C:\\PLUG\\QUARN.EXE", 5, "C:\\PLUG\\", "C:\\PLUG\\QUARN.TMP"},
        PathCase{"RootDirectory", "C:\\QUARN.EXE", 5, "C:\\", "C:\\QUARN.TMP"},
        PathCase{"NoBackslash", "C:QUARN.EXE", 5, "", "QUARN.TMP"},
        PathCase{"SlashIsNoSeparator", "C:/PLUG/QUARN.EXE", 5, "", "QUARN.TMP"},
        PathCase{"DosBelowThree", "C:\\PLUG\\QUARN.EXE", 2, "", "QUARN.TMP"},
        PathCase{"LongestDirectoryThatFits", kLongDirectory + "QUARN.EXE", 5, kLongDirectory,
                 kLongDirectory + "QUARN.TMP"},
        // A longer one would cut the name handed to DOS: it counts as no directory.
        PathCase{"DirectoryTooLongIsRefused", kTooLongDirectory + "QUARN.EXE", 5, "", "QUARN.TMP"}),
    testing_support::ByCaseName());

TEST(PrepareTransferTest, ASecondStartCallResetsStatusAndWidth) {
  PcRig rig;
  rig.StartQuarn();
  rig.Start();
  rig.machine().WriteByte(rig.quarn().Near(quarn::host::kPluginStatusOffset), 1);
  rig.machine().WriteByte(rig.quarn().Near(quarn::plugin::kRowBytesOffset), 28);
  EXPECT_EQ(rig.Start().bl, 0);
  EXPECT_EQ(rig.DsByte(quarn::host::kPluginStatusOffset), 0);
  EXPECT_EQ(rig.DsByte(quarn::plugin::kRowBytesOffset), 0);
}

TEST(PrepareTransferTest, QjFillsTheStationInformation) {
  RigOptions options;
  options.qj.stations = {"PA3ABC", "PE1XYZ", "Jan"};
  PcRig rig(options);
  rig.StartQuarn();
  rig.Start();
  EXPECT_EQ(rig.quarn().OwnStation(), "PA3ABC");
  EXPECT_EQ(rig.quarn().PeerStation(), "PE1XYZ");
  EXPECT_EQ(rig.quarn().PeerName(), "Jan");
}

TEST(PrepareTransferTest, TouchesNoFileAndNotTheScreen) {
  PcRig rig;
  rig.StartQuarn();
  std::vector<pc::TraceEvent> trace;
  // QJ's own process switch around the call is not the plug-in's doing.
  rig.machine().SetTraceSink([&](const pc::TraceEvent& e) {
    if (!rig.qj().in_own_dos_call()) trace.push_back(e);
  });
  rig.Start();
  rig.machine().SetTraceSink(nullptr);
  for (const auto& event : trace) {
    EXPECT_NE(event.kind, pc::TraceEvent::Kind::kPortWrite);
    EXPECT_NE(event.kind, pc::TraceEvent::Kind::kVideoWrite);
    if (event.kind == pc::TraceEvent::Kind::kDosCall) {
      EXPECT_EQ(event.a >> 8, msdos::kGetVersion);
    }
  }
}

TEST(PrepareTransferTest, TheStartCallStaysWithinItsFrameAndNestedCalls) {
  PcRig rig;
  rig.StartQuarn();
  const auto result = rig.Start();
  // QJ's far call, the trampoline's far call, saved BP, the 256-byte working
  // string, then the deepest nested call: INT 21h (flags, CS, IP).
  constexpr uint16_t kExpected = 4 + 4 + 2 + 256 + 6;
  EXPECT_EQ(result.stack_bytes, kExpected);
}

// The environment is read within its memory block, whatever it holds.
TEST(PrepareTransferTest, AnEnvironmentWithoutTerminatorsIsReadWithinItsBlock) {
  PcRig rig;
  const auto started = rig.StartQuarn();
  pc::Machine& m = rig.machine();
  const uint16_t environment = m.ReadWord({started.psp, 0x2C});
  const uint16_t paragraphs = m.ReadWord({uint16_t(environment - 1), 3});
  m.FillBlock({environment, 0}, uint16_t(paragraphs * 16), 'A');
  // Reserved bytes of the next block's control block: a backslash that a read
  // beyond the environment would take for the program's directory.
  m.FillBlock({uint16_t(environment + paragraphs), 5}, 11, '\\');
  rig.Start();
  EXPECT_EQ(rig.DsString(kProgramDirOffset), "");
  EXPECT_EQ(rig.DsString(kSpoolPathOffset), "QUARN.TMP");
}

TEST(PrepareTransferTest, APathWithoutItsZeroEndsAtTheBlock) {
  PcRig rig;
  const auto started = rig.StartQuarn();
  pc::Machine& m = rig.machine();
  const uint16_t environment = m.ReadWord({started.psp, 0x2C});
  const uint16_t paragraphs = m.ReadWord({uint16_t(environment - 1), 3});
  const uint16_t bytes = uint16_t(paragraphs * 16);
  // No strings, the empty one, the word, then a path that fills the block.
  m.FillBlock({environment, 0}, bytes, 'X');
  m.WriteByte({environment, 0}, 0);
  m.WriteByte({environment, uint16_t(bytes - 2)}, '\\');
  m.FillBlock({uint16_t(environment + paragraphs), 5}, 11, '\\');
  rig.Start();
  const std::string dir = rig.DsString(kProgramDirOffset);
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.size(), std::min<size_t>(bytes - 3 - 1, 255));
  EXPECT_EQ(dir.back(), '\\');
}

}  // namespace
