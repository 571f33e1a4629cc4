// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/receive_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/base/errors.h"
#include "support/temp_directory.h"

namespace {

using quarn_app::FinishedPicture;
using quarn_app::ReceiveOptions;
using quarn_app::ReceiveSession;

// The row that the 16 letters A to P decode to.
const std::vector<uint8_t> kLetterRow = {0x41, 0xE1, 0x90, 0x58, 0x34, 0x1E, 0x91,
                                         0x49, 0xE5, 0x92, 0xD9, 0x74, 0x3E, 0xA1};
// The index is a pixel value from 0 to 3 and the entry is the grey expected in all channels, in
// even steps of 0x55.
constexpr uint8_t kRampGrey[] = {0x00, 0x55, 0xAA, 0xFF};

// Four pixels share a byte and the leftmost sits in the lowest two bits. For x = 3 in kLetterRow
// the byte is 0x41, shifted right by 6, which gives 1. The 14 bytes therefore hold 56 pixels, and
// x must stay below four times the row's size.
uint8_t PixelValue(const std::vector<uint8_t>& row, int x) {
  return static_cast<uint8_t>((row[static_cast<size_t>(x) / 4] >> (2 * (x % 4))) & 3);
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

class ReceiveSessionTest : public testing::Test {
 protected:
  // The order of the stations matters: the tests expect the acknowledgement to read "second de
  // first ... third", and the second entry to come back as peer_station. The drive path is the
  // fixture's, so sessions made from these options within one test share their files.
  ReceiveOptions Options() const {
    ReceiveOptions options;
    options.drive = drive_.path();
    options.stations = {"PA3ABC", "PE1XYZ", "Jan"};
    return options;
  }
  // The line is passed without a line end, because the session adds the CR itself. The result is
  // DeliverLine's, which the first test expects to be 0 until a picture ends and 1 for the line
  // that ends it.
  static uint8_t Deliver(ReceiveSession& session, const std::string& line) {
    return session.DeliverLine(Text(line));
  }

  // GoogleTest builds a new fixture for each test, so no spool file carries over between tests.
  // Sessions are locals of a test body and are destroyed before this member.
  testing_support::TempDirectory drive_;
};

TEST_F(ReceiveSessionTest, APictureIsAcknowledgedShownAndHandedOver) {
  ReceiveSession session(Options());
  std::vector<std::string> sent;
  std::vector<FinishedPicture> pictures;
  // Both callbacks are set before the first line is delivered, so that nothing sent or finished
  // early could escape the checks.
  session.OnSend(
      [&](std::span<const uint8_t> text) { sent.emplace_back(text.begin(), text.end()); });
  session.OnPicture([&](const FinishedPicture& picture) {
    // The acknowledgement has gone out before the picture is handed over.
    EXPECT_EQ(sent.size(), 1u);
    // This stores a copy, so the picture can be examined after the callback has returned.
    pictures.push_back(picture);
  });

  EXPECT_EQ(session.StartTransfer(), 0);
  EXPECT_EQ(Deliver(session, "sop1"), 0);
  EXPECT_EQ(Deliver(session, "ABCDEFGHIJKLMNOP"), 0);
  EXPECT_EQ(Deliver(session, "ABCDEFGHIJKLMNOP"), 0);
  // Rows alone bring no answer: the acknowledgement is due only at "eop".
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(Deliver(session, "eop"), 1);

  EXPECT_EQ(sent, std::vector<std::string>{"PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n"});
  // The four lines are "sop1", two rows and "eop", while rows() counts only the two in between.
  EXPECT_EQ(session.lines(), 4u);
  EXPECT_EQ(session.pictures(), 1u);
  EXPECT_EQ(session.rows(), 2u);

  ASSERT_EQ(pictures.size(), 1u);
  const FinishedPicture& picture = pictures[0];
  EXPECT_EQ(picture.number, 1u);
  EXPECT_EQ(picture.peer_station, "PE1XYZ");
  ASSERT_EQ(picture.width, 56);
  ASSERT_EQ(picture.rows, 2);
  // Each pixel takes three bytes, so 56 x 2 pixels make 336. The size is asserted because the loop
  // below indexes the vector directly.
  ASSERT_EQ(picture.image.pixels.size(), 56u * 2 * 3);
  const quarn_app::RgbImage screen = session.Screen();
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 56; ++x) {
      const uint8_t grey = kRampGrey[PixelValue(kLetterRow, x)];
      // Pixels run row by row without padding: x = 2, y = 1 starts at (56 + 2) * 3 = 174.
      const auto at = static_cast<size_t>((y * 56 + x) * 3);
      EXPECT_EQ(picture.image.pixels[at], grey) << x << "," << y;
      EXPECT_EQ(picture.image.pixels[at + 2], grey) << x << "," << y;
      const auto on_screen = static_cast<size_t>(((112 + y) * 640 + x) * 3);
      EXPECT_EQ(screen.pixels[on_screen], grey) << x << "," << y;
    }
  }
  // QUARN's spool file is gone once the picture has ended.
  ASSERT_TRUE(session.SpoolFile().has_value());
  // SpoolFile still gives the path after the file itself has been removed, so the path can be used
  // to check that it is gone.
  EXPECT_FALSE(std::filesystem::exists(*session.SpoolFile()));
}

TEST_F(ReceiveSessionTest, LinesReachQuarnByteForByteWithOneCr) {
  ReceiveSession session(Options());
  std::vector<std::vector<uint8_t>> delivered;
  // OnCall reports other entries into QUARN as well, so only those of kind kLine are kept;
  // otherwise the indexes used below would shift.
  session.OnCall([&](const quarn_app::CallRecord& call) {
    if (call.entry == quarn_app::CallRecord::Entry::kLine) {
      delivered.emplace_back(call.line.begin(), call.line.end());
    }
  });
  std::vector<FinishedPicture> pictures;
  session.OnPicture([&](const FinishedPicture& picture) { pictures.push_back(picture); });
  session.StartTransfer();
  Deliver(session, "sop1");
  // Bit 7 set on every character: the row decodes as the plain letters do.
  std::vector<uint8_t> marked;
  // Setting bit 7 turns 'A', 0x41, into 0xC1. The seven bits below it stay as they were, and the
  // expected row depends only on those.
  for (const char c : std::string("ABCDEFGHIJKLMNOP"))
    marked.push_back(static_cast<uint8_t>(c | 0x80));
  session.DeliverLine(marked);
  Deliver(session, "eop");

  ASSERT_EQ(delivered.size(), 3u);
  // The expected line is what was delivered plus a single CR, and that CR has no bit 7 set.
  marked.push_back(0x0D);
  EXPECT_EQ(delivered[1], marked);
  EXPECT_EQ(delivered[2], Text("eop\r"));
  ASSERT_EQ(pictures.size(), 1u);
  ASSERT_EQ(pictures[0].rows, 1);
  for (int x = 0; x < 56; ++x) {
    // Only the first channel of row 0 is compared here, which is enough to show that the marked
    // letters decoded to kLetterRow.
    EXPECT_EQ(pictures[0].image.pixels[static_cast<size_t>(x) * 3],
              kRampGrey[PixelValue(kLetterRow, x)]);
  }
}

// The inner block destroys the first session without an "eop", so its rows survive only in the
// spool file on the shared drive.
TEST_F(ReceiveSessionTest, AnUnfinishedPictureIsContinuedByTheNextSessionOnTheSameDrive) {
  {
    ReceiveSession first(Options());
    first.StartTransfer();
    Deliver(first, "sop1");
    Deliver(first, "ABCDEFGHIJKLMNOP");
    Deliver(first, "ABCDEFGHIJKLMNOP");
    ASSERT_TRUE(first.SpoolFile().has_value());
    // Two rows of 56 pixels at four pixels a byte come to 2 * 14 = 28 bytes, so the spool file
    // holds bare rows with no header.
    EXPECT_EQ(std::filesystem::file_size(*first.SpoolFile()), 28u);
  }
  ReceiveSession second(Options());
  std::vector<FinishedPicture> pictures;
  second.OnPicture([&](const FinishedPicture& picture) { pictures.push_back(picture); });
  second.StartTransfer();
  Deliver(second, "sop1");
  Deliver(second, "ABCDEFGHIJKLMNOP");
  Deliver(second, "eop");
  ASSERT_EQ(pictures.size(), 1u);
  // The finished picture has the two spooled rows and the new one, although "sop1" was sent again,
  // whereas rows() counts only what this session received.
  EXPECT_EQ(pictures[0].rows, 3);
  EXPECT_EQ(second.rows(), 1u);
}

TEST_F(ReceiveSessionTest, ThePictureEndsWhereItsOwnRowsEnd) {
  ReceiveSession session(Options());
  std::vector<FinishedPicture> pictures;
  session.OnPicture([&](const FinishedPicture& picture) { pictures.push_back(picture); });
  session.StartTransfer();
  Deliver(session, "sop2");
  Deliver(session, "eop");                 // no rows
  // With "sop2" a row is 32 letters, or 28 bytes, or 112 pixels. No new start line precedes it, so
  // the width must have outlived the "eop".
  Deliver(session, std::string(32, 'A'));  // the width is held: a new picture
  Deliver(session, "eop");
  Deliver(session, "eop");  // again, with the spool file gone
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[0].rows, 0);
  EXPECT_TRUE(pictures[0].image.pixels.empty());
  EXPECT_EQ(pictures[1].width, 112);
  EXPECT_EQ(pictures[1].rows, 1);
  EXPECT_EQ(pictures[2].rows, 0);
  // Pictures without rows are handed over and counted too.
  EXPECT_EQ(session.pictures(), 3u);
}

// The drive letter C: stands for the fixture's directory, so C:\PLUG becomes its PLUG
// subdirectory. No "eop" is sent, since ending the picture would remove the file being looked for.
TEST_F(ReceiveSessionTest, TheSpoolFileLiesBesideTheProgramFile) {
  ReceiveOptions options = Options();
  options.program_path = "C:\\PLUG\\QUARN.EXE";
  ReceiveSession session(options);
  session.StartTransfer();
  Deliver(session, "sop1");
  Deliver(session, "ABCDEFGHIJKLMNOP");
  ASSERT_TRUE(session.SpoolFile().has_value());
  EXPECT_TRUE(std::filesystem::exists(drive_.path() / "PLUG" / "QUARN.TMP"));
}

TEST_F(ReceiveSessionTest, AProgramPathOffDriveCIsRefused) {
  ReceiveOptions options = Options();
  options.program_path = "D:\\QJ\\QUARN.EXE";
  // The path is checked in the constructor, so no session exists after a refusal and no line can
  // be delivered to it.
  EXPECT_THROW(ReceiveSession session(options), quarn_app::InputError);
}

TEST_F(ReceiveSessionTest, TheScreenHasTheModesScanLines) {
  for (const int scan_lines : {480, 350}) {
    ReceiveOptions options = Options();
    options.scan_lines = scan_lines;
    ReceiveSession session(options);
    const quarn_app::RgbImage screen = session.Screen();
    EXPECT_EQ(screen.width, 640);
    EXPECT_EQ(screen.height, scan_lines);
    // The four planes keep their full 65536 bytes in both modes; only the height of the rendered
    // image follows scan_lines.
    EXPECT_EQ(session.Planes().size(), 4u * 65536);
  }
}

TEST_F(ReceiveSessionTest, StartUpIsRecorded) {
  ReceiveSession session(Options());
  const quarn_app::StartupRecord& startup = session.startup();
  // This is asserted rather than expected because the loop below indexes the calls.
  ASSERT_EQ(startup.multiplex_calls.size(), 4u);
  // The sequence is part of the check: call i must carry order[i], and each one must return the
  // same value in AX.
  const uint16_t order[] = {0xDFFF, 0xDF02, 0xDF00, 0xDF01};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(startup.multiplex_calls[i].ax_in, order[i]);
    EXPECT_EQ(startup.multiplex_calls[i].ax_out, 0x514A);
  }
  EXPECT_EQ(startup.kept_paragraphs, 602);
  EXPECT_EQ(startup.exit_code, 0);
  // The spare entries are nil.
  for (size_t i = 10; i < 18; ++i) EXPECT_EQ(startup.registration_block[i], 0) << i;
}

}  // namespace
