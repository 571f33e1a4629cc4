// SPDX-License-Identifier: GPL-3.0-or-later
// The picture protocol, driven through QJ's line entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_link.h"
#include "msdos/errors.h"
#include "msdos/int21_dispatch.h"
#include "plugin/plugin_state.h"
#include "support/case_name.h"
#include "support/pc_rig.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PcRig;
using testing_support::RigOptions;

// Sixteen characters and a carriage return make one row at the "sop1" width, which the tests below
// expect to add 14 bytes to the spool file. The ratio holds for wider rows: the 32 characters of
// kRow28 give 28 bytes after "sop2", and 48 characters give 42 after "sop3".
const std::string kRow14 = "ABCDEFGHIJKLMNOP\r";  // a full row line for "sop1"
const std::string kRow28 = std::string(32, 'x') + "\r";

// Holds one emulated PC with QUARN already resident and counts the acknowledgements QJ receives.
// SetUp leaves out the start call, so a test calls rig.Start() itself before it sends lines, and
// can set up station fields or faults first.
class ProtocolTest : public testing::Test {
 protected:
  // DefaultOptions is static because it serves as the default argument, which is evaluated before
  // any part of the fixture exists.
  explicit ProtocolTest(RigOptions options = DefaultOptions()) : rig(options) {}
  static RigOptions DefaultOptions() {
    RigOptions options;
    options.qj.stations = {"PA3ABC", "PE1XYZ", "Jan"};
    return options;
  }
  void SetUp() override {
    // QJ keeps only the current call's texts; the acknowledgements of the whole
    // test are counted as they are handed over.
    rig.qj().SetSendObserver([this](const qj::SentText& sent) {
      // A running total over the whole test. Tests that begin with an acknowledgement already
      // counted compare against a value saved beforehand.
      ++acks_;
      last_ack_ = sent;
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends lines to a
    // program that did not stay resident.
    ASSERT_TRUE(rig.StartQuarn().resident);
  }

  fs::path SpoolFile() const { return rig.drive() / "PLUG" / "QUARN.TMP"; }
  // -1 when there is no spool file.
  long SpoolBytes() const {
    // Returning -1 keeps a missing file apart from an empty one, which would give 0. Code that
    // measures growth has to clamp the -1 first.
    return fs::exists(SpoolFile()) ? static_cast<long>(fs::file_size(SpoolFile())) : -1;
  }
  uint8_t RowBytes() const { return rig.quarn().RowBytes(); }
  size_t Acks() const { return acks_; }
  std::string LastAck() const { return {last_ack_.text.begin(), last_ack_.text.end()}; }
  // The emblem's first destination byte in plane 0, 0 until it is stamped.
  bool EmblemShown() {
    // Looks at offsets 0x40 to 0x45 in all four planes, 24 bytes in total, and one nonzero byte is
    // enough. Anything else drawn there would count too, which is why TransitionTest blanks the
    // planes before the line it examines.
    for (int k = 0; k < 4; ++k) {
      for (uint16_t off = 0x40; off < 0x46; ++off) {
        if (rig.adapter().plane(k)[off] != 0) return true;
      }
    }
    return false;
  }
  // Returns the BL of the last line and drops the earlier answers; an empty list gives 0. A test
  // that cares about an answer halfway has to send that line separately.
  uint8_t Deliver(const std::vector<std::string>& lines) {
    uint8_t bl = 0;
    for (const auto& line : lines) bl = rig.Line(line).bl;
    return bl;
  }

  PcRig rig;
  size_t acks_ = 0;
  qj::SentText last_ack_{};
};

// Two values tell these states apart: the status returned in BL and the row width. In order they
// are BL 0 with width 0, BL 0 with width 14, BL 1 with width 0, and BL 1 with width 14. An "eop"
// sets the status but leaves the width standing, hence the two finished states.
enum class State { kNoPicture, kPictureOpen, kFinished, kFinishedWidthHeld };

// One row of the state table: the starting state and the line, then what must be seen after that
// single line.
struct Transition {
  const char* name;
  State from;
  std::string line;
  uint8_t row_bytes;
  uint8_t bl;
  // Size of the spool file after the line, with -1 for no file, as SpoolBytes reports it.
  long spool_bytes;
  // Acknowledgements caused by this line alone, not the total of the test.
  size_t acks_sent;
  bool emblem;
};

class TransitionTest : public ProtocolTest, public testing::WithParamInterface<Transition> {
 protected:
  // Brings a freshly started QUARN into the state by sending real lines rather than by writing its
  // memory, so the states tested are ones the protocol can reach.
  void Reach(State state) {
    rig.Start();
    switch (state) {
      case State::kNoPicture:
        break;
      case State::kPictureOpen:
        Deliver({"sop1\r", kRow14});
        break;
      case State::kFinished:
        // With no width announced, this "eop" sets the status to 1 and sends no acknowledgement.
        Deliver({"eop\r"});
        break;
      case State::kFinishedWidthHeld:
        Deliver({"sop1\r", kRow14, "eop\r"});
        break;
    }
    // Clear the screen, so that what this line draws shows alone.
    for (int k = 0; k < 4; ++k)
      std::fill(rig.adapter().plane(k).begin(), rig.adapter().plane(k).end(), 0);
  }
};

TEST_P(TransitionTest, TheLineLeadsToItsNextState) {
  const Transition& t = GetParam();
  Reach(t.from);
  // Reaching kFinishedWidthHeld has already produced one acknowledgement, so the count is taken
  // here and subtracted below.
  const size_t acks_before = Acks();
  EXPECT_EQ(rig.Line(t.line).bl, t.bl);
  EXPECT_EQ(RowBytes(), t.row_bytes);
  EXPECT_EQ(SpoolBytes(), t.spool_bytes);
  EXPECT_EQ(Acks() - acks_before, t.acks_sent);
  EXPECT_EQ(EmblemShown(), t.emblem);
}

// The table shows which value decides what. A row line is stored when the width is nonzero,
// whatever the status: HeldRowStartsANewFile ends with 14 bytes and BL still 1. An "eop" is
// acknowledged under the same condition, so OpenEop and HeldEop send one text while NoPictureEop
// and FinishedEop send none, yet all four draw the emblem. A "sop" line changes the width and
// leaves the file and status alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TransitionTest,
    testing::Values(Transition{"NoPictureSop", State::kNoPicture, "sop2\r", 28, 0, -1, 0, false},
                    Transition{"NoPictureRow", State::kNoPicture, kRow14, 0, 0, -1, 0, false},
                    Transition{"NoPictureEop", State::kNoPicture, "eop\r", 0, 1, -1, 0, true},
                    Transition{"OpenSop", State::kPictureOpen, "sop2\r", 28, 0, 14, 0, false},
                    Transition{"OpenRow", State::kPictureOpen, kRow14, 14, 0, 28, 0, false},
                    Transition{"OpenEop", State::kPictureOpen, "eop\r", 14, 1, -1, 1, true},
                    Transition{"FinishedSop", State::kFinished, "sop2\r", 28, 1, -1, 0, false},
                    Transition{"FinishedRow", State::kFinished, kRow14, 0, 1, -1, 0, false},
                    Transition{"FinishedEop", State::kFinished, "eop\r", 0, 1, -1, 0, true},
                    Transition{"HeldSop", State::kFinishedWidthHeld, "sop2\r", 28, 1, -1, 0, false},
                    Transition{"HeldRowStartsANewFile", State::kFinishedWidthHeld, kRow14, 14, 1,
                               14, 0, false},
                    Transition{"HeldEop", State::kFinishedWidthHeld, "eop\r", 14, 1, -1, 1, true}),
    testing_support::ByCaseName());

// Keywords must match exactly: digit 1 to 4, lower case, and a carriage return straight after. The
// cases run within one picture, so the file grows from case to case, and even a line of four or
// five characters fills a whole 14-byte row.
TEST_F(ProtocolTest, KeywordLookAlikesAreRowLines) {
  rig.Start();
  Deliver({"sop1\r"});
  // Each is no keyword: a row line that appends one row. The empty ones append none.
  const struct {
    std::string line;
    long grows_by;
  } cases[] = {{"sop5\r", 14},  {"sop0\r", 14}, {"SOP1\r", 14}, {"Eop\r", 14},
               {"sop1 \r", 14}, {"sop1", 14},   {"\r", 0},      {"", 0}};
  for (const auto& c : cases) {
    // Before the first row there is no file and SpoolBytes gives -1. Without the clamp the first
    // case would seem to grow by 15 instead of 14.
    const long before = std::max(SpoolBytes(), 0L);
    EXPECT_EQ(rig.Line(c.line).bl, 0) << c.line;
    EXPECT_EQ(std::max(SpoolBytes(), 0L) - before, c.grows_by) << c.line;
    EXPECT_EQ(RowBytes(), 14) << c.line;
  }
}

// Rows of different widths follow one another in the same file: two of 14 bytes and one of 28 make
// 56.
TEST_F(ProtocolTest, AWidthChangeKeepsTheOldRowsAndAppendsWiderOnes) {
  rig.Start();
  Deliver({"sop1\r", kRow14, kRow14, "sop2\r", kRow28});
  EXPECT_EQ(SpoolBytes(), 14 + 14 + 28);
  Deliver({"sop2\r"});  // the same width again changes nothing
  EXPECT_EQ(SpoolBytes(), 56);
  EXPECT_EQ(RowBytes(), 28);
}

// Cleaning up does not depend on a picture having been announced, whereas the acknowledgement
// does: the width is still 0, so the file goes and no text is sent.
TEST_F(ProtocolTest, EopBeforeAnyPictureRemovesALeftoverSpoolFile) {
  rig.Start();
  // The temporary stream is closed at the end of the statement, so the 14 bytes are on disk before
  // QUARN looks for the file.
  std::ofstream(SpoolFile()) << std::string(14, 'z');
  EXPECT_EQ(rig.Line("eop\r").bl, 1);
  EXPECT_EQ(SpoolBytes(), -1);
  EXPECT_EQ(Acks(), 0u);
  EXPECT_TRUE(EmblemShown());
}

// The first "eop" leaves the width at 14, and that width is what makes the second one count as the
// end of a picture again.
TEST_F(ProtocolTest, EopTwiceAcknowledgesTwice) {
  rig.Start();
  EXPECT_EQ(Deliver({"sop1\r", kRow14, "eop\r", "eop\r"}), 1);
  EXPECT_EQ(Acks(), 2u);
  EXPECT_EQ(SpoolBytes(), -1);
}

// A start call resets the width and status but leaves the spool file alone. Rows sent after a new
// "sop1" are therefore appended to the old 14 bytes and give 28.
TEST_F(ProtocolTest, ASecondStartCallInMidPictureKeepsItsRows) {
  rig.Start();
  Deliver({"sop1\r", kRow14});
  EXPECT_EQ(rig.Start().bl, 0);
  EXPECT_EQ(RowBytes(), 0);
  Deliver({kRow14});  // ignored until a width is announced again
  EXPECT_EQ(SpoolBytes(), 14);
  Deliver({"sop1\r", kRow14});
  EXPECT_EQ(SpoolBytes(), 28);
}

// Announcing a width creates nothing; the first row line does. At width 42 the sizes run 42, 84,
// 126, and "eop" removes the file.
TEST_F(ProtocolTest, TheSpoolFileExistsOnlyWhileAPictureIsOpen) {
  rig.Start();
  Deliver({"sop3\r"});
  EXPECT_EQ(SpoolBytes(), -1);
  for (int i = 1; i <= 3; ++i) {
    Deliver({std::string(48, 'q') + "\r"});
    EXPECT_EQ(SpoolBytes(), 42 * i);
  }
  Deliver({"eop\r"});
  EXPECT_EQ(SpoolBytes(), -1);
}

TEST_F(ProtocolTest, TheLineCallStaysWithinItsFrameAndNestedCalls) {
  rig.Start();
  Deliver({"sop1\r"});
  // QJ's far call, the pushed argument, the trampoline's far call, saved BP,
  // the 640-byte frame, then INT 21h (flags, CS, IP).
  constexpr uint16_t kExpected = 4 + 4 + 4 + 2 + 640 + 6;
  // The sum is 660 bytes. The "eop" line, which also redraws, acknowledges and cleans up, is held
  // to the same depth, so a deeper nested call on either path fails here.
  EXPECT_EQ(rig.Line(kRow14).stack_bytes, kExpected);
  EXPECT_EQ(rig.Line("eop\r").stack_bytes, kExpected);
}

TEST_F(ProtocolTest, AFailedCreateAtTheCleanUpClosesNothingAndStillDeletes) {
  rig.Start();
  Deliver({"sop1\r", kRow14});
  // Armed after the row has been stored, so the failure strikes the create of the clean-up and not
  // the one that opened the picture.
  rig.dos().faults().fail_calls.push_back({msdos::kCreateFile, 1, msdos::kTooManyOpenFiles});
  std::vector<uint8_t> functions;
  // Keeps the function number, the high byte of the traced value, for the plug-in's DOS calls and
  // skips those QJ makes itself, which would otherwise blur the order checked below.
  rig.machine().SetTraceSink([&](const pc::TraceEvent& e) {
    if (e.kind == pc::TraceEvent::Kind::kDosCall && !rig.qj().in_own_dos_call()) {
      functions.push_back(uint8_t(e.a >> 8));
    }
  });
  Deliver({"eop\r"});
  // The sink refers to the local vector, so it is taken away before that vector goes out of scope.
  rig.machine().SetTraceSink(nullptr);
  // The redraw: open, reads, close; then the clean-up: create (fails), delete.
  ASSERT_GE(functions.size(), 2u);
  // Create and delete must be the last two calls and adjacent, which proves that no close was
  // tried on a handle that was never obtained.
  EXPECT_EQ(functions[functions.size() - 2], msdos::kCreateFile);
  EXPECT_EQ(functions.back(), msdos::kDeleteFile);
  EXPECT_EQ(SpoolBytes(), -1);
}

struct AckCase {
  const char* name;
  qj::StationFields stations;
  std::string expected;
  uint8_t bh;
};

class AcknowledgementTest : public ProtocolTest, public testing::WithParamInterface<AckCase> {};

// No row line is needed: an announced width is enough for "eop" to acknowledge. The fields are set
// before the start call because that is when QUARN fetches them from QJ.
TEST_P(AcknowledgementTest, IsBuiltFromTheStationFields) {
  const AckCase& c = GetParam();
  rig.qj().SetStationFields(c.stations);
  rig.Start();
  Deliver({"sop1\r", "eop\r"});
  ASSERT_EQ(Acks(), 1u);
  EXPECT_EQ(LastAck(), c.expected);
  EXPECT_LE(LastAck().size(), 255u);
  EXPECT_EQ(last_ack_.bh, c.bh);
}

// Nine characters each, the length to which QJ cuts a station field, so the fixed part of the text
// is as long as it can get.
const std::string k9a = "PA3ABCDEF", k9b = "PE1XYZUVW";

// The name becomes "OM" when it equals the peer station exactly, so "pe1xyz" is kept and two empty
// fields match. With both nine-character stations the text before the name takes 9 + 4 + 9 + 23 =
// 45 characters. A name of 209 leaves room for the carriage return at 255 but not the line feed,
// and BH is 0; a name of 212 is cut to 210 and BH is 1.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcknowledgementTest,
    testing::Values(AckCase{"NameEqualsStation",
                            {"PA3ABC", "PE1XYZ", "PE1XYZ"},
                            "PE1XYZ de PA3ABC Uw picture is getoond OM\r\n",
                            1},
                    AckCase{"NameDiffers",
                            {"PA3ABC", "PE1XYZ", "Jan"},
                            "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n",
                            1},
                    AckCase{"AllEmpty", {"", "", ""}, " de  Uw picture is getoond OM\r\n", 1},
                    AckCase{"CaseCounts",
                            {"PA3ABC", "PE1XYZ", "pe1xyz"},
                            "PE1XYZ de PA3ABC Uw picture is getoond pe1xyz\r\n",
                            1},
                    AckCase{"CutBeforeTheLineFeed",
                            {k9a, k9b, std::string(209, 'n')},
                            k9b + " de " + k9a + " Uw picture is getoond " + std::string(209, 'n') +
                                "\r",
                            0},
                    AckCase{"CutInsideTheName",
                            {k9a, k9b, std::string(212, 'n')},
                            k9b + " de " + k9a + " Uw picture is getoond " + std::string(210, 'n'),
                            1}),
    testing_support::ByCaseName());

// A spool file that is no DOS file, or that another name outside the drive
// shares, costs the picture's rows and nothing else: no call waits or runs
// without end, nothing outside the drive changes, and the picture is still
// acknowledged. One larger than 32-bit positions reach is started afresh.
TEST_F(ProtocolTest, ASpoolFileThatIsNoDosFileNeverBlocksSpinsOrReachesOut) {
  testing_support::TempDirectory outside;
  const fs::path victim = outside.path() / "victim";
  enum class Kind { kFifo, kCharacterDevice, kHardLink, kTooLarge };
  struct Case {
    const char* name;
    Kind kind;
    // Compared for the oversized file alone, because file_size has no portable meaning for a FIFO
    // or a device.
    long rows_stored;  // after two row lines
  } const cases[] = {
      {"FIFO", Kind::kFifo, 0},
      {"character device", Kind::kCharacterDevice, 0},
      {"hard link to a file outside", Kind::kHardLink, 0},
      {"sparse file of 4 GiB and a byte", Kind::kTooLarge, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ended with status 1; the start call sets it back to 0, which the row
    // lines below are expected to return.
    rig.Start();
    std::ofstream(victim) << "keep";
    const fs::path spool = SpoolFile();
    fs::remove(spool);
    bool made = true;
    switch (c.kind) {
      case Kind::kFifo:
        // Opening a FIFO normally waits for the other end, so a plug-in call that simply opened it
        // would hang the test.
        made = mkfifo(spool.c_str(), 0644) == 0;
        break;
      case Kind::kCharacterDevice:  // the zero device: reads never end
        made = mknod(spool.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
        break;
      case Kind::kHardLink:
        made = link(victim.c_str(), spool.c_str()) == 0;
        break;
      case Kind::kTooLarge:
        std::ofstream(spool) << "";
        // One byte more than 4,294,967,296, reached without writing data, so a file system with
        // sparse files needs hardly any space for it.
        fs::resize_file(spool, (uintmax_t{1} << 32) + 1);
        break;
    }
    if (!made) {
      // Only a device node needs a privilege that a container may withhold.
      if (c.kind != Kind::kCharacterDevice) ADD_FAILURE() << "the host refused to make it";
      continue;
    }
    const size_t acks_before = Acks();
    EXPECT_EQ(Deliver({"sop1\r", kRow14, kRow14}), 0);
    if (c.kind == Kind::kTooLarge) {
      // Two rows of 14 bytes give 28, so the old length is gone and the rows were not appended
      // behind it.
      EXPECT_EQ(SpoolBytes(), 14 * c.rows_stored);
    }
    EXPECT_EQ(rig.Line("eop\r").bl, 1);
    EXPECT_EQ(Acks(), acks_before + 1);
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    // Left as it was, not replaced by a file.
    EXPECT_EQ(fs::is_fifo(spool), c.kind == Kind::kFifo);
    EXPECT_EQ(fs::is_character_file(spool), c.kind == Kind::kCharacterDevice);
    fs::remove(spool);
  }
}

// Leaves out the start call on purpose. The width is still 0, so the row is dropped, while "eop"
// answers 1 as it does in the other states.
TEST(ProtocolBeforeStartTest, LinesBeforeTheFirstStartCallTouchNoFile) {
  PcRig rig;
  ASSERT_TRUE(rig.StartQuarn().resident);
  EXPECT_EQ(rig.Line("sop1\r").bl, 0);
  EXPECT_EQ(rig.Line(kRow14).bl, 0);
  EXPECT_EQ(rig.Line("eop\r").bl, 1);
  EXPECT_TRUE(fs::is_empty(rig.drive() / "PLUG"));
  EXPECT_TRUE(fs::is_empty(rig.drive()) || !fs::exists(rig.drive() / "QUARN.TMP"));
}

TEST(ProtocolLongPathTest, TheCleanUpUsesTheWholeSpoolName) {
  PcRig rig;
  // Three characters of drive and root plus 70 make 73, and "\QUARN.TMP" brings the full name to
  // 83, past the 79 characters at which the decoy's name is cut.
  const std::string directory = "C:\\" + std::string(70, 'D');
  ASSERT_TRUE(rig.StartQuarn(directory + "\\QUARN.EXE").resident);
  rig.Start();
  const fs::path host_directory = rig.drive() / std::string(70, 'D');
  // Where the name cut to 79 characters would point: "...\QUARN".
  const std::string spool = directory + "\\QUARN.TMP";
  const std::string cut = spool.substr(0, 79);
  // The cut keeps 79 - 73 = 6 characters after the directory. Skipping the backslash leaves
  // "QUARN", a file that a clean-up working with the shortened name would delete.
  const fs::path decoy = host_directory / cut.substr(directory.size() + 1);
  std::ofstream(decoy) << "keep me";
  rig.Line("sop1\r");
  rig.Line(kRow14);
  EXPECT_TRUE(fs::exists(host_directory / "QUARN.TMP"));
  rig.Line("eop\r");
  EXPECT_FALSE(fs::exists(host_directory / "QUARN.TMP"));
  EXPECT_TRUE(fs::exists(decoy));
}

}  // namespace
