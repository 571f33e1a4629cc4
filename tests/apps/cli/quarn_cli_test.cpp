// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end tests of the quarn executable: each test runs it as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/base/png_io.h"
#include "apps/send/sender.h"
#include "support/case_name.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using tool_testing::ReadFile;
using tool_testing::RunTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;
using tool_testing::WithoutDurations;
using tool_testing::WriteFile;

// Runs the quarn executable as a process in a temporary work directory and checks its exit code,
// its two output streams and the files it leaves. Many tests feed a small transcript, made of a
// sop line for the width, row lines of letters and an eop line, and compare the acknowledgement,
// screen, video planes, trace or saved pictures with values worked out from the same letters.
// Others send images and receive them again. QuarnToolTest gives each test its own directory with
// the drive inside, while runs within one test share that drive, which is how an unfinished
// picture passes from one session to the next.
constexpr char kLetters[] = "ABCDEFGHIJKLMNOP";
// The row the letters decode to, and the grey of each pixel value on the screen.
const std::vector<uint8_t> kLetterRow = {0x41, 0xE1, 0x90, 0x58, 0x34, 0x1E, 0x91,
                                         0x49, 0xE5, 0x92, 0xD9, 0x74, 0x3E, 0xA1};
// Indexed by the pixel value, 0 to 3, and giving the byte found in the red channel of a PNG.
constexpr uint8_t kRampGrey[] = {0x00, 0x55, 0xAA, 0xFF};
// The colour index that the four video planes together hold for each pixel value. It is in the
// same order as kRampGrey: black, dark grey, light grey and white.
constexpr uint8_t kRampIndex[] = {0, 8, 7, 15};

// Four pixels share a byte, two bits each, with the leftmost in the lowest bits. The first byte,
// 0x41, is 01 00 00 01 in binary and so gives the pixels 1, 0, 0, 1.
uint8_t PixelValue(const std::vector<uint8_t>& row, int x) {
  return static_cast<uint8_t>((row[static_cast<size_t>(x) / 4] >> (2 * (x % 4))) & 3);
}

// Each letter carries seven bits, packed with the low bits first: 'A' (0x41) and the lowest bit of
// 'B' (0x42) give 0x41, then the rest of 'B' and the two low bits of 'C' give 0xE1. Sixteen
// letters so make 14 bytes, and at four pixels a byte that is one row of 56 pixels, the width of
// sop1.
const std::string kOneRowTransfer = std::string("sop1\r\n") + kLetters + "\r\neop\r\n";

// Test fixture with the work directory and the helpers that run the tool there. GoogleTest makes a
// new fixture object for each test, so no test sees another's files.
class QuarnToolTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return work_.path() / name; }

  // Runs in the work directory with the drive inside it.
  ToolRun Run(std::vector<std::string> args, const std::string& input = "",
              std::map<std::string, std::string> environment = {}) const {
    // Puts --drive right after "receive", ahead of the words the test gave, so the tool does not
    // use its default drive. Tests of the default drive, or of --drive itself, call RunTool
    // directly instead.
    if (!args.empty() && args[0] == "receive") {
      args.insert(args.begin() + 1, {"--drive", Path("drive").string()});
    }
    // The work directory is also the process's current directory, so relative names in the
    // arguments, such as "screen.png", are the files that Path finds.
    return RunTool(ToolInvocation{args, input, work_.path(), std::move(environment)});
  }

  // Writes the bytes as they are, line ends included, and returns the path so that the call can
  // stand inside an argument list.
  fs::path Transcript(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
    return Path(name);
  }

  // Lists one directory without going into those below it. A set is used because a directory
  // iterator gives its entries in no particular order.
  std::set<std::string> Entries(const fs::path& directory) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  testing_support::TempDirectory work_;
};

// The name becomes the last part of the test's name, the stations are extra arguments for receive,
// and the acknowledgement is the whole of the expected standard output.
struct AcknowledgementCase {
  const char* name;
  std::vector<std::string> stations;
  std::string acknowledgement;
};

// Combines the fixture's work directory with a parameter, so each case runs in a directory of its
// own.
class AcknowledgementTest : public QuarnToolTest,
                            public testing::WithParamInterface<AcknowledgementCase> {};

TEST_P(AcknowledgementTest, StandardOutputCarriesExactlyWhatQuarnSent) {
  std::vector<std::string> args = {"receive"};
  args.insert(args.end(), GetParam().stations.begin(), GetParam().stations.end());
  args.push_back(Transcript("t.txt", kOneRowTransfer).string());
  const ToolRun run = Run(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Compares the whole output, so a progress message that strayed to standard output would fail
  // here; the summary is expected on standard error.
  EXPECT_EQ(run.out, GetParam().acknowledgement);
  EXPECT_THAT(run.err, HasSubstr("3 lines, 1 picture, 1 row"));
}

// The name is replaced by "OM" when it equals the peer's identifier exactly, which is also the
// case when no name is given; "pe1xyz" differs in case and is kept. In the longest case the text
// before the name is 9 + 4 + 9 + 23 = 45 characters, so 210 of the 255 letters fit before the cut
// at 255.
INSTANTIATE_TEST_SUITE_P(
    Stations, AcknowledgementTest,
    testing::Values(
        AcknowledgementCase{"PeerName",
                            {"--own", "PA3ABC", "--peer", "PE1XYZ", "--peer-name", "Jan"},
                            "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n"},
        AcknowledgementCase{"NameDefaultsToThePeer",
                            {"--own", "PA3ABC", "--peer", "PE1XYZ"},
                            "PE1XYZ de PA3ABC Uw picture is getoond OM\r\n"},
        AcknowledgementCase{"NameDiffersInCase",
                            {"--own", "PA3ABC", "--peer", "PE1XYZ", "--peer-name", "pe1xyz"},
                            "PE1XYZ de PA3ABC Uw picture is getoond pe1xyz\r\n"},
        AcknowledgementCase{
            "LongestStationsAndName",
            {"--own", "AAAAAAAAA", "--peer", "BBBBBBBBB", "--peer-name", std::string(255, 'n')},
            // Cut at 255 characters, the line end with it.
            "BBBBBBBBB de AAAAAAAAA Uw picture is getoond " + std::string(210, 'n')},
        AcknowledgementCase{"Defaults", {}, "PEER de QJ Uw picture is getoond OM\r\n"}),
    testing_support::ByCaseName());

TEST_F(QuarnToolTest, TheScreenShowsThePictureFromScanLine112) {
  const ToolRun run =
      Run({"receive", Transcript("t.txt", kOneRowTransfer).string(), "--screen", "screen.png"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const quarn_app::RgbImage screen = quarn_app::ReadRgbPng(Path("screen.png"));
  ASSERT_EQ(screen.width, 640);
  ASSERT_EQ(screen.height, 480);
  // Reads the red byte of a pixel, which is enough for a grey picture. The offset counts pixels
  // along scan lines of 640 and takes three bytes for each.
  auto grey = [&](int x, int y) { return screen.pixels[static_cast<size_t>((y * 640 + x) * 3)]; };
  for (int x = 0; x < 56; ++x) {
    EXPECT_EQ(grey(x, 112), kRampGrey[PixelValue(kLetterRow, x)]) << x;
    // The scan lines just above and below must stay black: the transcript has one row, and it is
    // drawn one scan line high.
    EXPECT_EQ(grey(x, 111), 0) << x;
    EXPECT_EQ(grey(x, 113), 0) << x;
  }
  // The first pixel to the right of a 56-pixel row.
  EXPECT_EQ(grey(56, 112), 0);
  // The emblem is stamped at x 512 to 559 on scan lines 0 to 47, and nothing beside it.
  int emblem_pixels = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 512; x < 560; ++x) emblem_pixels += grey(x, y) != 0;
    EXPECT_EQ(grey(511, y), 0);
    EXPECT_EQ(grey(560, y), 0);
  }
  // Asks that more than half of the 48 by 48 pixels are lit, 1152 of 2304, so the test does not
  // depend on the emblem's exact drawing.
  EXPECT_GT(emblem_pixels, 48 * 48 / 2);
}

TEST_F(QuarnToolTest, TheScreenHas350ScanLinesInThatMode) {
  const ToolRun run = Run({"receive", Transcript("t.txt", kOneRowTransfer).string(), "--scan-lines",
                           "350", "--screen", "screen.png"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("screen.png")).height, 350);
}

TEST_F(QuarnToolTest, TheVideoPlanesHoldThePictureBitByBit) {
  const ToolRun run =
      Run({"receive", Transcript("t.txt", kOneRowTransfer).string(), "--vram", "vram.bin"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string vram = ReadFile(Path("vram.bin"));
  // The dump holds four planes of 65536 bytes, one after the other.
  ASSERT_EQ(vram.size(), 4u * 65536);
  for (int x = 0; x < 56; ++x) {
    const size_t offset = 112 * 80 + static_cast<size_t>(x) / 8;
    int index = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<uint8_t>(vram[static_cast<size_t>(k) * 65536 + offset]);
      // Bit 7 is the leftmost pixel of a byte, and plane k supplies bit k of the colour index. The
      // pixel at x 0 has the value 1 and the index 8, so its bit is set in plane 3 and clear in
      // the other three.
      index |= ((byte >> (7 - x % 8)) & 1) << k;
    }
    EXPECT_EQ(index, kRampIndex[PixelValue(kLetterRow, x)]) << x;
  }
}

// One file that cannot be read stops nothing: it is listed as damaged, the
// pictures beside it as ever, and a huge one is never read whole.
TEST_F(QuarnToolTest, TheListingNamesADamagedOrHugeFileAndGoesOn) {
  fs::create_directory(Path("pictures"));
  // Saves one good picture first, so the listing has something to show beside the damaged files.
  ASSERT_EQ(Run({"receive", "--peer", "PE1XYZ", "--pictures", "pictures",
                 Transcript("t.txt", kOneRowTransfer).string()})
                .exit_code,
            0);
  // Begins with the PNG signature and stops before any chunk is complete, so it is recognised as a
  // PNG and reported as ending early.
  WriteFile(Path("pictures/cut.png"), "\x89PNG\r\n\x1a\n\0\0");
  std::ofstream(Path("pictures/huge.png")).close();
  // Growing the empty file to 3 GiB leaves a hole on file systems that support one, so little disk
  // is used. The hole reads as zeros and has no PNG signature. The uintmax_t matters, since 3 <<
  // 30 does not fit in a 32-bit int.
  fs::resize_file(Path("pictures/huge.png"), uintmax_t{3} << 30);
  const ToolRun text = Run({"pictures", "pictures"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("PE1XYZ     56 × 1"));
  EXPECT_THAT(text.out,
              HasSubstr("damaged  pictures/cut.png  (damaged PNG image (it ends early))"));
  EXPECT_THAT(text.out, HasSubstr("damaged  pictures/huge.png  (not a PNG image)"));
  const ToolRun json = Run({"pictures", "--json", "pictures"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"peer\":\"PE1XYZ\""));
  // With --json the complaint goes to standard error, which leaves standard output to the JSON
  // alone.
  EXPECT_THAT(json.err, HasSubstr("quarn: pictures/huge.png: not a PNG image"));
}

TEST_F(QuarnToolTest, EachFinishedPictureIsSavedUnderANewName) {
  fs::create_directory(Path("pictures"));
  // Occupies number 0001, so the two new pictures have to take 0002 and 0003.
  WriteFile(Path("pictures/PE1XYZ-20261220T101500Z-0001.png"), "taken");
  // The second picture is 112 pixels wide: its rows have 32 letters, which give 28 bytes of four
  // pixels.
  const std::string two_pictures = std::string("sop1\r\n") + kLetters + "\r\neop\r\nsop2\r\n" +
                                   std::string(32, 'A') + "\r\n" + std::string(32, 'B') +
                                   "\r\neop\r\n";
  const ToolRun run = Run({"receive", "--peer", "PE1XYZ", "--pictures", "pictures",
                           Transcript("t.txt", two_pictures).string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Entries(Path("pictures")), (std::set<std::string>{"PE1XYZ-20261220T101500Z-0001.png",
                                                              "PE1XYZ-20261220T101500Z-0002.png",
                                                              "PE1XYZ-20261220T101500Z-0003.png"}));
  // The file that held the number must keep its content; saving must not write over it.
  EXPECT_EQ(ReadFile(Path("pictures/PE1XYZ-20261220T101500Z-0001.png")), "taken");
  EXPECT_THAT(run.err, HasSubstr("PE1XYZ-20261220T101500Z-0002.png"));
  EXPECT_THAT(run.err, HasSubstr("PE1XYZ-20261220T101500Z-0003.png"));

  const quarn_app::RgbImage first =
      quarn_app::ReadRgbPng(Path("pictures/PE1XYZ-20261220T101500Z-0002.png"));
  ASSERT_EQ(first.width, 56);
  ASSERT_EQ(first.height, 1);
  for (int x = 0; x < 56; ++x) {
    // Pixel x starts at byte 3x, and since the picture is one row high no row offset is needed.
    EXPECT_EQ(first.pixels[static_cast<size_t>(x) * 3], kRampGrey[PixelValue(kLetterRow, x)]);
  }
  const quarn_app::RgbImage second =
      quarn_app::ReadRgbPng(Path("pictures/PE1XYZ-20261220T101500Z-0003.png"));
  EXPECT_EQ(second.width, 112);
  EXPECT_EQ(second.height, 2);
}

TEST_F(QuarnToolTest, TheTraceRecordsStartUpAndEveryCall) {
  const ToolRun run = Run({"receive", "--own", "PA3ABC", "--peer", "PE1XYZ", "--trace",
                           "trace.json", Transcript("t.txt", kOneRowTransfer).string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream trace(ReadFile(Path("trace.json")));
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  // One line for start-up, one for the start call, and one for each of the three transcript lines.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"ax_in":"DF00","ax_out":"514A"})"));
  EXPECT_THAT(lines[0], HasSubstr(R"("kept_paragraphs":602,"exit_code":0)"));
  EXPECT_EQ(lines[1], R"({"entry":"start","bl":0,"sent":[]})");
  // The call receives the line with its CR but without the LF. In the raw string, \r is a
  // backslash and a letter, just as JSON writes it.
  EXPECT_EQ(lines[2], R"({"entry":"line","line":"sop1\r","bl":0,"sent":[]})");
  EXPECT_EQ(lines[4], R"({"entry":"line","line":"eop\r","bl":1,"sent":[{"text":)"
                      R"("PE1XYZ de PA3ABC Uw picture is getoond OM\r\n","bh":1}]})");
}

// The machine's lines of a call come before the call's own line.
TEST_F(QuarnToolTest, TheMachineTraceShowsEachCallsDosCallsPortAndVideoWrites) {
  const ToolRun run = Run({"receive", "--trace", "trace.json", "--trace-machine", "--vram", "v.bin",
                           Transcript("t.txt", kOneRowTransfer).string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::vector<std::string>> calls(1);  // the machine lines before each call's line
  std::istringstream trace(ReadFile(Path("trace.json")));
  std::string line;
  // The start-up line is taken off first, because it is not a call and would otherwise land among
  // the machine lines of the start call.
  std::getline(trace, line);  // start-up
  while (std::getline(trace, line)) {
    if (line.starts_with(R"({"entry":)")) {
      // A call's own line closes its group and opens the next one, so after the last call one
      // empty group remains: four calls make five groups.
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  ASSERT_EQ(calls.size(), 5u);  // start, sop1, the row, eop, and nothing after
  EXPECT_TRUE(calls.back().empty());
  // Index 2 is the row's call, after the start call and the sop1 line.
  const std::vector<std::string>& row = calls[2];
  ASSERT_FALSE(row.empty());
  // The append opens the spool file by name, which is not there yet: registers
  // in and out, and the name. (QJ's own calls, switching processes, come too.)
  const auto open = std::find_if(row.begin(), row.end(), [](const std::string& l) {
    return l.starts_with(R"({"dos":"3D",)");
  });
  ASSERT_NE(open, row.end());
  // DOS function 3D opens a file, here with access mode 02 for reading and writing. The carry flag
  // set together with AX 2 is DOS's "file not found".
  EXPECT_THAT(*open, testing::StartsWith(R"({"dos":"3D","in":{"ax":"3D02",)"));
  EXPECT_THAT(*open, HasSubstr(R"("out":{"ax":"0002",)"));
  EXPECT_THAT(*open, HasSubstr(R"("cf":1},"name":"C:\\QJ\\QUARN.TMP"})"));
  // The redraw: the Sequencer index, then per destination byte four Map Mask
  // writes and four video writes, one plane each, and all planes at the end.
  const std::string vram = ReadFile(Path("v.bin"));
  ASSERT_EQ(vram.size(), 4u * 0x10000);
  // Keeps the port and video writes in their order and leaves out the DOS calls, which are mixed
  // in with them.
  std::vector<std::string> draw;
  for (const std::string& l : row) {
    if (l.starts_with(R"({"port")") || l.starts_with(R"({"video")")) draw.push_back(l);
  }
  // A row of 56 pixels takes 7 bytes in each plane. Each takes four pairs of a mask write and a
  // video write, so 56 writes stand between the index write and the final mask write, 58 in all.
  ASSERT_EQ(draw.size(), 1 + 7 * 8 + 1u);
  EXPECT_EQ(draw.front(), R"({"port":"3C4","value":"02"})");
  EXPECT_EQ(draw.back(), R"({"port":"3C5","value":"0F"})");
  for (size_t d = 0; d < 7; ++d) {
    for (size_t i = 0; i < 4; ++i) {
      // The planes are written from 3 down to 0.
      const int plane = 3 - static_cast<int>(i);
      // Skips the index write, then 8 entries for each destination byte and 2 for each plane: for
      // d = 1 and i = 2 the mask write is entry 13 and the video write entry 14.
      const size_t at = 1 + d * 8 + i * 2;
      // The Map Mask has one bit for each plane, so plane 3 is "08" and plane 0 is "01".
      EXPECT_EQ(draw[at], R"({"port":"3C5","value":"0)" + std::string(1, "1248"[plane]) + R"("})");
      char expected[64];
      const size_t offset = 0x2300 + d;
      // The expected byte is taken from the dump made at the end, which still holds it because the
      // row is drawn once. The first eight pixels have the indices 8, 0, 0, 8, 8, 0, 7 and 15, so
      // plane 3 gets the byte 0x99 at offset 2300.
      std::snprintf(expected, sizeof expected, R"({"video":"%04zX","planes":"%X","byte":"%02X"})",
                    offset, 1u << plane,
                    static_cast<uint8_t>(vram[static_cast<size_t>(plane) * 0x10000 + offset]));
      EXPECT_EQ(draw[at + 1], expected);
    }
  }
}

TEST_F(QuarnToolTest, TheMachineTraceNeedsTheTrace) {
  const ToolRun run =
      Run({"receive", "--trace-machine", Transcript("t.txt", kOneRowTransfer).string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, testing::StartsWith("quarn: "));
  EXPECT_THAT(run.err, HasSubstr("--trace"));
  // The options are refused before the drive is made, so a mistaken command line leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(Path("drive")));
}

TEST_F(QuarnToolTest, StandardInputIsReadWithoutArgumentsOrAsDash) {
  // The same transfer goes in through standard input for both forms, and both must give the same
  // acknowledgement.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"receive"}, std::vector<std::string>{"receive", "-"}}) {
    const ToolRun run = Run(args, kOneRowTransfer);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "PEER de QJ Uw picture is getoond OM\r\n");
  }
}

TEST_F(QuarnToolTest, EveryTranscriptIsOneTransfer) {
  // The first ends without "eop"; the start call for the second forgets its width.
  const std::string unfinished = std::string("sop1\r\n") + kLetters + "\r\n";
  // b.txt begins with a row line before its own start line. No width holds at that point, so the
  // line adds no row to the picture; the row after its sop1 does.
  const ToolRun run =
      Run({"receive", "--pictures", "pictures", Transcript("a.txt", unfinished).string(),
           Transcript("b.txt", kLetters + std::string("\r\n") + kOneRowTransfer).string(),
           Transcript("c.txt", kOneRowTransfer).string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "PEER de QJ Uw picture is getoond OM\r\nPEER de QJ Uw picture is getoond OM\r\n");
  // The first picture holds the unfinished transcript's row as well.
  // What the first transcript left is saved, marked unfinished, under the number
  // the picture then finishes with.
  EXPECT_EQ(
      quarn_app::ReadRgbPng(Path("pictures/PEER-20261220T101500Z-0001-unfinished.png")).height, 1);
  // Two rows: the one left by a.txt and the one that followed sop1 in b.txt. The transcripts share
  // a drive, and the first row waited in the spool file there.
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("pictures/PEER-20261220T101500Z-0001.png")).height, 2);
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("pictures/PEER-20261220T101500Z-0002.png")).height, 1);
  // The transcripts have 2, 4 and 3 lines, which makes 9. The row line without a width counts as a
  // line but not as a row, which leaves 3 rows.
  EXPECT_THAT(run.err, HasSubstr("9 lines, 2 pictures, 3 rows\n"));
}

// A grey image whose every pixel is one of the four levels.
quarn_app::GreyImage LevelImage(int width, int height) {
  quarn_app::GreyImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Mixes the four levels without a simple repeat, so that shifted or swapped rows would show.
      // For x = 4 and y = 3 the sum is 1 + 1 + 12 % 5 = 4, which gives level 0.
      const int level = (x / 3 + y / 2 + (x * y) % 5) % 4;
      image.pixels.push_back(quarn_app::kLevelGrey[static_cast<size_t>(level)]);
    }
  }
  return image;
}

// Encodes the image in memory and writes the bytes as a file for the tool to read.
void WritePng(const fs::path& path, const quarn_app::GreyImage& image) {
  const auto png = quarn_app::EncodeGreyPng(image);
  WriteFile(path, std::string(png.begin(), png.end()));
}

// Takes the first of each three bytes. A saved picture is grey, so its red channel can be compared
// with a grey image directly.
std::vector<uint8_t> RedChannel(const quarn_app::RgbImage& image) {
  std::vector<uint8_t> red;
  for (size_t i = 0; i < image.pixels.size(); i += 3) red.push_back(image.pixels[i]);
  return red;
}

// The width is that of the image, which already equals one of the picture widths, so sending does
// not scale it.
struct RoundTripCase {
  const char* name;
  std::vector<std::string> send_options;
  int width;
};

class RoundTripTest : public QuarnToolTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ReceivingWhatWasSentGivesBackTheQuantisedPicture) {
  const RoundTripCase& c = GetParam();
  // The image uses nothing but the four levels, so quantising leaves each pixel as it is and the
  // received picture can be compared exactly.
  WritePng(Path("image.png"), LevelImage(c.width, 61));
  std::vector<std::string> args = {"send", "image.png", "-o", "transfer.txt"};
  args.insert(args.end(), c.send_options.begin(), c.send_options.end());
  const ToolRun send = Run(args);
  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_TRUE(send.out.empty());
  // Reads the file that send wrote, so a mistake in either direction, or in the line ends between
  // them, breaks the comparison.
  const ToolRun receive = Run({"receive", "transfer.txt", "--pictures", "pictures"});
  ASSERT_EQ(receive.exit_code, 0) << receive.err;
  const quarn_app::RgbImage picture =
      quarn_app::ReadRgbPng(Path("pictures/PEER-20261220T101500Z-0001.png"));
  EXPECT_EQ(picture.width, c.width);
  EXPECT_EQ(picture.height, 61);
  EXPECT_EQ(RedChannel(picture), LevelImage(c.width, 61).pixels);
}

// One case for each start line, from 56 pixels for sop1 to 224 for sop4. The added options must
// not alter an image that consists of the four levels.
INSTANTIATE_TEST_SUITE_P(Widths, RoundTripTest,
                         testing::Values(RoundTripCase{"Sop1", {}, 56},
                                         RoundTripCase{"Sop2", {"--no-dither"}, 112},
                                         RoundTripCase{"Sop3", {"--mark-controls"}, 168},
                                         RoundTripCase{"Sop4", {"--width", "224"}, 224}),
                         testing_support::ByCaseName());

TEST_F(QuarnToolTest, AScaledDitheredImageArrivesAsTheSenderQuantisedIt) {
  // Neither side fits a picture width and the greys run through all 256 values, so this image has
  // to be scaled and quantised.
  quarn_app::GreyImage image{301, 97, {}};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x)
      image.pixels.push_back(static_cast<uint8_t>((x + 2 * y) % 256));
  }
  WritePng(Path("gradient.png"), image);
  const ToolRun send = Run({"send", "gradient.png"});
  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_EQ(send.out.substr(0, 6), "sop4\r\n");
  // Passes the output of send straight to the standard input of receive, as a pipe would.
  const ToolRun receive = Run({"receive", "--pictures", "pictures"}, send.out);
  ASSERT_EQ(receive.exit_code, 0) << receive.err;

  const auto png = quarn_app::EncodeGreyPng(image);
  // The expected picture comes from the sender's own function with default options, so the test
  // checks the way through transcript and receiver without repeating the scaling arithmetic.
  const quarn_app::Picture expected =
      quarn_app::PrepareTransfer(png, "gradient.png", quarn_app::SendOptions{}).picture;
  std::vector<uint8_t> expected_grey;
  // The picture holds values from 0 to 3, which are turned into the greys a saved PNG has.
  for (const uint8_t v : expected.values) expected_grey.push_back(kRampGrey[v]);
  const quarn_app::RgbImage picture =
      quarn_app::ReadRgbPng(Path("pictures/PEER-20261220T101500Z-0001.png"));
  EXPECT_EQ(picture.height, expected.height);
  EXPECT_EQ(RedChannel(picture), expected_grey);
}

TEST_F(QuarnToolTest, SendWritesLinesEndingInCrLfToStandardOutputOrAFile) {
  WritePng(Path("image.png"), LevelImage(60, 3));
  const ToolRun to_stdout = Run({"send", "image.png"});
  ASSERT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  const ToolRun to_file = Run({"send", "image.png", "--output", "t.txt"});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(ReadFile(Path("t.txt")), to_stdout.out);
  // 60 pixels fill only the narrowest width; 3 rows of 16 characters.
  EXPECT_EQ(to_stdout.out.size(), 6 + 3 * 18 + 5u);
  // With 6 bytes for this line, 16 letters and CR LF for each of three rows, and 5 bytes for "eop"
  // and its line end, the size checked above is 65.
  EXPECT_EQ(to_stdout.out.substr(0, 6), "sop1\r\n");
  EXPECT_EQ(to_stdout.out.substr(to_stdout.out.size() - 5), "eop\r\n");
  // The same PNG bytes through standard input must give the same transfer, so the result does not
  // depend on the file's name.
  const ToolRun from_stdin = Run({"send", "-"}, ReadFile(Path("image.png")));
  EXPECT_EQ(from_stdin.out, to_stdout.out);
}

TEST_F(QuarnToolTest, APictureTallerThanTheScreenIsSentWithAWarning) {
  WritePng(Path("tall.png"), LevelImage(56, 400));
  const ToolRun run = Run({"send", "tall.png"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("400 rows"));
  // The warning shortens nothing: 400 row lines with the start and end lines make 402 line ends.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 402);
}

// The arguments are the complete command line, since nothing is added to them when the case runs.
struct BadInputCase {
  const char* name;
  std::vector<std::string> args;
  std::string culprit;  // what the message must name
};

// Uses the fixture for its work directory; the cases share one test body that checks exit code,
// message and leftovers.
class BadInputTest : public QuarnToolTest, public testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, ExitsWithCode2AndNamesTheCulprit) {
  WriteFile(Path("notes.txt"), "this is no image\n");
  WriteFile(Path("t.txt"), kOneRowTransfer);
  // Calls RunTool and not Run, because Run would put its own --drive into the receive cases, some
  // of which test that very option.
  const ToolRun run = RunTool(ToolInvocation{GetParam().args, "", work_.path(), {}});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr(GetParam().culprit));
  EXPECT_TRUE(run.out.empty());
  // Nothing was made, not even the drive, and no file was written.
  EXPECT_EQ(Entries(work_.path()), (std::set<std::string>{"notes.txt", "t.txt"}));
  EXPECT_EQ(ReadFile(Path("t.txt")), kOneRowTransfer);
}

const std::vector<std::string> kDrive = {"--drive", "drive"};
// Adds the command and a drive inside the work directory for the cases that are not about the
// drive. The argument list is taken by value and extended at the front.
std::vector<std::string> Receive(std::vector<std::string> args) {
  args.insert(args.begin(), {"receive", "--drive", "drive"});
  return args;
}

// The length cases are one past the limit: 10 characters for a station, where 9 are accepted, and
// 256 for a name, where 255 are. With "--drive ." the work directory is drive C, so t.txt stands
// where the program's directory should be; "C:\T.TXT" finds it too, since names on the drive match
// whatever their case.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    testing::Values(
        BadInputCase{"MissingTranscript", Receive({"t.txt", "missing.txt"}), "missing.txt"},
        BadInputCase{"TranscriptIsADirectory", Receive({"."}), "."},
        BadInputCase{"MissingImage", {"send", "missing.png"}, "missing.png"},
        BadInputCase{"UnreadableImage", {"send", "notes.txt"}, "notes.txt"},
        BadInputCase{"OwnStationTooLong", Receive({"--own", "PA3ABCDEFG", "t.txt"}), "--own"},
        BadInputCase{"PeerStationTooLong", Receive({"--peer", "PE1XYZABCD", "t.txt"}), "--peer"},
        BadInputCase{"PeerNameTooLong", Receive({"--peer-name", std::string(256, 'n'), "t.txt"}),
                     "--peer-name"},
        BadInputCase{"UnknownOption", Receive({"--colour", "t.txt"}), "--colour"},
        BadInputCase{"UnknownSendOption", {"send", "--fast", "notes.txt"}, "--fast"},
        BadInputCase{"ScanLinesNotAMode", Receive({"--scan-lines", "400", "t.txt"}),
                     "--scan-lines"},
        BadInputCase{"WidthNotAPictureWidth", {"send", "--width", "100", "notes.txt"}, "--width"},
        BadInputCase{"ProgramOffDriveC", Receive({"--program", "D:\\QUARN.EXE", "t.txt"}),
                     "--program"},
        BadInputCase{"ProgramPathTooLong",
                     Receive({"--program", "C:\\" + std::string(250, 'D') + "\\Q.EXE", "t.txt"}),
                     "--program"},
        BadInputCase{"ScreenInAMissingDirectory", Receive({"--screen", "out/s.png", "t.txt"}),
                     "--screen"},
        BadInputCase{"EmptyScreenDoesNotTakeTheNextWord", Receive({"--screen=", "t.txt"}),
                     "--screen: empty value"},
        BadInputCase{"EmptyScreen", Receive({"--screen", "", "t.txt"}), "--screen: empty value"},
        BadInputCase{"EmptyDrive", {"receive", "--drive", "", "t.txt"}, "--drive: empty value"},
        BadInputCase{"EmptyPeer", Receive({"--peer=", "t.txt"}), "--peer: empty value"},
        BadInputCase{"EmptySendOutput", {"send", "-o", "", "notes.txt"}, "--output: empty value"},
        BadInputCase{"ProgramDirectoryIsAFileOnTheDrive",
                     {"receive", "--drive", ".", "--program", "C:\\T.TXT\\QUARN.EXE", "--pictures",
                      "p", "t.txt"},
                     "t.txt is not a directory"},
        BadInputCase{"ProgramDirectoryIsAFileSpeltAsGiven",
                     {"receive", "--drive", ".", "--program", "C:\\t.txt\\QUARN.EXE", "--pictures",
                      "p", "t.txt"},
                     "t.txt is not a directory"},
        BadInputCase{"NoSubcommand", {}, "subcommand"},
        BadInputCase{"UnknownSubcommand", {"show"}, "show"}),
    testing_support::ByCaseName());

TEST_F(QuarnToolTest, HelpAndVersionSucceed) {
  const ToolRun help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("receive"));
  // Goes through RunTool so that --help is the one word after the command, without the --drive
  // that Run would add.
  const ToolRun receive_help = RunTool(ToolInvocation{{"receive", "--help"}, "", work_.path(), {}});
  EXPECT_EQ(receive_help.exit_code, 0);
  EXPECT_THAT(receive_help.out, HasSubstr("--scan-lines"));
  const ToolRun version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, HasSubstr("License GPL-3.0-or-later"));
}

TEST_F(QuarnToolTest, OverlongLinesArriveInPiecesWithAWarningNamingTheLine) {
  // Lines 3 and 4 are 600 bytes: three pieces each, each of them a row line.
  const std::string transcript = "sop4\r\n" + std::string(64, 'A') + "\r\n" +
                                 std::string(600, 'B') + "\r\n" + std::string(600, 'C') +
                                 "\r\neop\r\n";
  const ToolRun run = Run({"receive", Transcript("long.txt", transcript).string()});
  EXPECT_EQ(run.exit_code, 0);
  // One warning for all of them, and the summary counts lines as received.
  EXPECT_THAT(run.err, HasSubstr("long.txt: 2 lines longer than 254 bytes (the first: line 3)"));
  // The first and the last occurrence are at the same place, so the warning appears exactly once.
  EXPECT_EQ(run.err.find("longer than"), run.err.rfind("longer than"));
  // Five lines came in, but a 600-byte line is split into pieces of at most 254 bytes, 254 + 254 +
  // 92. The two long lines so give six rows, and with the first row line that makes seven.
  EXPECT_THAT(run.err, HasSubstr("5 lines, 1 picture, 7 rows"));
  EXPECT_EQ(run.out, "PEER de QJ Uw picture is getoond OM\r\n");
}

TEST_F(QuarnToolTest, BinaryNoiseNeverCrashesTheReceiver) {
  // A fixed seed, so that a failing run can be repeated with the same bytes.
  std::mt19937 random(1234);
  std::string noise;
  const std::string keywords[] = {"sop1\r", "sop2\n", "sop3\r\n", "sop4\r", "eop\r\n", "eop\r"};
  while (noise.size() < 200000) {
    // Now and then puts in a real keyword, because pure noise would hardly ever contain a start
    // line and the code that handles rows and pictures would stay idle. The next branch adds long
    // runs of one byte, which make overlong lines.
    if (random() % 50 == 0) {
      noise += keywords[random() % 6];
    } else if (random() % 200 == 0) {
      noise += std::string(random() % 2000, static_cast<char>(random()));
    } else {
      noise += static_cast<char>(random());
    }
  }
  const ToolRun run = Run({"receive", Transcript("noise.bin", noise).string(), "--screen", "s.png",
                           "--pictures", "pictures", "--trace", "trace.json"});
  // A crash shows as a signal and not as an exit code, so both are checked.
  EXPECT_EQ(run.signal, 0);
  // Noise can cause many messages, so a failure shows the first 2000 characters of them.
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
  EXPECT_TRUE(fs::exists(Path("s.png")));
}

TEST_F(QuarnToolTest, TheDefaultDriveIsAPerUserStateDirectoryKeptBetweenRuns) {
  const std::string unfinished = std::string("sop1\r\n") + kLetters + "\r\n";
  const std::map<std::string, std::string> xdg = {{"XDG_STATE_HOME", Path("state").string()},
                                                  {"HOME", Path("home").string()}};
  // Run without --drive, with both variables set: XDG_STATE_HOME decides, and the directory named
  // by HOME is not even created.
  ToolRun run = RunTool(ToolInvocation{{"receive"}, unfinished, work_.path(), xdg});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(Path("state/quarn/drive/QJ/QUARN.TMP")));
  EXPECT_FALSE(fs::exists(Path("home")));

  const std::map<std::string, std::string> home = {{"XDG_STATE_HOME", ""},
                                                   {"HOME", Path("home").string()}};
  run = RunTool(ToolInvocation{{"receive"}, unfinished, work_.path(), home});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // One row of 16 letters is stored as 14 packed bytes. This drive is new, so the row left on the
  // other drive is not in it.
  EXPECT_EQ(fs::file_size(Path("home/.local/state/quarn/drive/QJ/QUARN.TMP")), 14u);
  // The next run finishes the picture that the last one left.
  run =
      RunTool(ToolInvocation{{"receive", "--pictures", "p"}, kOneRowTransfer, work_.path(), home});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("p/PEER-20261220T101500Z-0001.png")).height, 2);
  // The spool file is gone once its picture has ended; otherwise its rows would come first in the
  // next picture as well.
  EXPECT_FALSE(fs::exists(Path("home/.local/state/quarn/drive/QJ/QUARN.TMP")));
}

TEST_F(QuarnToolTest, NothingIsWrittenButTheOutputsAskedFor) {
  Transcript("t.txt", kOneRowTransfer);
  const ToolRun run =
      Run({"receive", "t.txt", "--screen", "s.png", "--vram", "v.bin", "--trace", "trace.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Compares the complete listing, so a stray temporary file would fail the test as surely as a
  // missing output.
  EXPECT_EQ(Entries(work_.path()),
            (std::set<std::string>{"drive", "t.txt", "s.png", "v.bin", "trace.json", "xdg-data"}));
  // The picture, kept by default where XDG_DATA_HOME says.
  EXPECT_EQ(
      Entries(Path("xdg-data/quarn/pictures")),
      (std::set<std::string>{std::string("PEER-") + tool_testing::kPictureStamp + "-0001.png"}));
  // QUARN's directory, and the tool's lock file.
  EXPECT_EQ(Entries(Path("drive")), (std::set<std::string>{"QJ", "quarn.receive.lock"}));
  // QUARN's directory stays, but the picture has ended and its spool file is removed.
  EXPECT_TRUE(Entries(Path("drive/QJ")).empty());
}

TEST_F(QuarnToolTest, TheSampleTransferIsWhatSendMakesOfTheSamplePicture) {
  const fs::path examples = fs::path(QUARN_SOURCE_DIR) / "examples";
  const ToolRun send = Run({"send", (examples / "sample.png").string()});
  ASSERT_EQ(send.exit_code, 0) << send.err;
  // Compares inside EXPECT_TRUE so that a difference prints the short hint below and not two whole
  // transfers.
  EXPECT_TRUE(send.out == ReadFile(examples / "sample.txt"))
      << "examples/sample.txt is out of date: regenerate it with quarn send";

  const ToolRun receive = Run({"receive", (examples / "sample.txt").string(), "--pictures", "p"});
  ASSERT_EQ(receive.exit_code, 0) << receive.err;
  EXPECT_EQ(receive.out, "PEER de QJ Uw picture is getoond OM\r\n");
  const quarn_app::RgbImage picture =
      quarn_app::ReadRgbPng(Path("p/PEER-20261220T101500Z-0001.png"));
  EXPECT_EQ(picture.width, 224);
  EXPECT_EQ(picture.height, 160);
}

// ---------------------------------------------------------------------------
// What the operator is told about pictures that span sessions.

const std::string kRow = std::string(kLetters) + "\r\n";

TEST_F(QuarnToolTest, AnUnfinishedPictureIsShownKeptAndSavedMarkedUnfinished) {
  // The link ends after two rows.
  ToolRun run = Run({"receive", "--pictures", "p"}, "sop1\r\n" + kRow + kRow);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The messages name the spool file by its full path on the host, so the expected text is built
  // from the work directory.
  const std::string spool = Path("drive/QJ/QUARN.TMP").string();
  EXPECT_THAT(run.err,
              HasSubstr("warning: the link ended inside a picture: it is unfinished (56 × 2)"
                        " and stays in the spool file " +
                        spool + " for the next session"));
  // What is left is saved with "-unfinished" in its name, while its rows also stay in the spool
  // file.
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("p/PEER-20261220T101500Z-0001-unfinished.png")).height, 2);
  EXPECT_THAT(run.err,
              HasSubstr("0 pictures, 2 rows; an unfinished picture of 28 bytes stays in " + spool));

  // The next session is told before its rows go behind the old ones, and says
  // how many of the saved rows it received itself.
  run = Run({"receive", "--pictures", "p"}, "sop1\r\n" + kRow + "eop\r\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A width of w pixels takes w / 4 bytes a row. The 28 bytes are two rows of 14 at 56 pixels and
  // one row of 28 at 112; at 168 and 224 they fill part of a row, which counts as one. The tool
  // lists each width because the bytes alone do not tell which one they were sent at.
  EXPECT_THAT(run.err, HasSubstr("warning: unfinished picture found: the spool file " + spool +
                                 " holds 28 bytes (2 at 56, 1 at 112, 1 at 168, 1 at 224 pixels), "
                                 "last written on "));
  EXPECT_THAT(run.err, HasSubstr("those rows come first in the next picture"));
  // The time a picture took changes from run to run, so WithoutDurations puts a "…" in its place
  // before the comparison.
  EXPECT_THAT(WithoutDurations(run.err),
              HasSubstr("picture 1 ended after …: 56 × 3 saved to "
                        "p/PEER-20261220T101500Z-0001.png, 1 row received in this "
                        "session"));
  EXPECT_THAT(run.err, HasSubstr("1 picture, 3 rows (1 received in this session)"));
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("p/PEER-20261220T101500Z-0001.png")).height, 3);
}

// The transcript is fed through standard input and has no eop line, so the link ends inside the
// picture.
struct UnfinishedCase {
  const char* name;
  std::string transcript;
  int width;  // the width its rows were last drawn at
  int rows;
};

// Parameterised so that each transcript starts on an empty drive and its picture gets number 0001.
class UnfinishedPictureTest : public QuarnToolTest,
                              public testing::WithParamInterface<UnfinishedCase> {};

// What the screen shows when the link ends is what is saved, and its width and
// rows are those it was drawn with: a start line after the last row line
// changes the width held, not the picture.
TEST_P(UnfinishedPictureTest, IsSavedAndLabelledAsItWasLastDrawn) {
  const UnfinishedCase& c = GetParam();
  const ToolRun run = Run({"receive", "--pictures", "p", "--screen", "screen.png"}, c.transcript);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string size = std::to_string(c.width) + " × " + std::to_string(c.rows);
  EXPECT_THAT(run.err,
              HasSubstr("the link ended inside a picture: it is unfinished (" + size + ")"));

  const fs::path saved = Path("p/PEER-20261220T101500Z-0001-unfinished.png");
  const quarn_app::RgbImage picture = quarn_app::ReadRgbPng(saved);
  ASSERT_EQ(picture.width, c.width);
  ASSERT_EQ(picture.height, c.rows);
  // Also reads the text entries stored in the PNG, since the width and rows written there could
  // differ from the image's real size.
  const quarn_app::PngInfo info =
      quarn_app::ReadPngInfo(quarn_app::ReadWholeFile(saved), saved.string());
  EXPECT_EQ(info.Text("width"), std::to_string(c.width));
  EXPECT_EQ(info.Text("rows"), std::to_string(c.rows));

  const quarn_app::RgbImage screen = quarn_app::ReadRgbPng(Path("screen.png"));
  for (int y = 0; y < c.rows; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const auto in_picture = static_cast<size_t>((y * c.width + x) * 3);
      const auto on_screen = static_cast<size_t>(((112 + y) * screen.width + x) * 3);
      // An ASSERT stops at the first pixel that differs; an EXPECT would print a message for each
      // one.
      ASSERT_EQ(picture.pixels[in_picture], screen.pixels[on_screen]) << x << ", " << y;
    }
  }
}

// In the last case the two 14-byte rows stored at 56 pixels together make one 28-byte row at 112,
// and the new row line makes the second, hence 112 × 2. In the two cases before it no row line
// follows the new start line, so the size stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, UnfinishedPictureTest,
    testing::Values(UnfinishedCase{"RowsOnly", "sop1\r\n" + kRow + kRow, 56, 2},
                    UnfinishedCase{"NarrowerStartLineAfterTheLastRow",
                                   "sop4\r\n" + kRow + kRow + "sop1\r\n", 224, 2},
                    UnfinishedCase{"WiderStartLineAfterTheLastRow",
                                   "sop1\r\n" + kRow + kRow + "sop3\r\n", 56, 2},
                    // The row line redraws the whole spool file at the new width.
                    UnfinishedCase{"ARowLineAfterTheStartLine",
                                   "sop1\r\n" + kRow + kRow + "sop2\r\n" + kRow, 112, 2}),
    testing_support::ByCaseName());

TEST_F(QuarnToolTest, FreshRemovesOnlyTheSpoolFile) {
  // Leaves two rows in the spool file, so that --fresh has something to remove.
  ASSERT_EQ(Run({"receive"}, "sop1\r\n" + kRow + kRow).exit_code, 0);
  // A second file beside the spool file shows that the directory is not emptied as a whole.
  WriteFile(Path("drive/QJ/NOTES.TXT"), "kept");
  const ToolRun run = Run({"receive", "--fresh"}, kOneRowTransfer);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("--fresh: removed the spool file"));
  EXPECT_THAT(run.err, Not(HasSubstr("unfinished picture found")));
  // A height of 1 proves that the two old rows did not get into the new picture.
  EXPECT_THAT(WithoutDurations(run.err), HasSubstr("picture 1 ended after …: 56 × 1"));
  EXPECT_EQ(ReadFile(Path("drive/QJ/NOTES.TXT")), "kept");
}

TEST_F(QuarnToolTest, ARowLineAfterTheEndBeginsANewPictureAndSaysSoOnce) {
  // No start line comes before the two extra rows. The width from the finished transfer still
  // holds, so they form a second picture of 56 × 2.
  const ToolRun run = Run({"receive", "--no-save"}, kOneRowTransfer + kRow + kRow + "eop\r\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string message = "a row line after the end of the picture began a new one";
  EXPECT_THAT(run.err, HasSubstr(message));
  // Two such rows follow, but the notice belongs to the start of the new picture and must appear
  // once.
  EXPECT_EQ(run.err.find(message), run.err.rfind(message));
  EXPECT_THAT(WithoutDurations(run.err), HasSubstr("picture 2 ended after …: 56 × 2\n"));
}

TEST_F(QuarnToolTest, QuietKeepsOnlyWarningsAndErrors) {
  // The transcript has a finished picture, whose notice must be silent, and an unfinished one,
  // whose warning must still come through.
  const ToolRun run = Run({"receive", "-q"}, kOneRowTransfer + "sop1\r\n" + kRow);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("picture 1 ended")));
  EXPECT_THAT(run.err, Not(HasSubstr("lines,")));
  EXPECT_THAT(run.err, HasSubstr("warning: the link ended inside a picture"));
}

TEST_F(QuarnToolTest, APictureTallerThanTheScreenIsWarnedOfOnce) {
  std::string transfer = "sop1\r\n";
  // With 350 scan lines and the picture starting at 112, 350 - 112 = 238 rows are visible, so 240
  // rows go past the edge by two.
  for (int i = 0; i < 240; ++i) transfer += kRow;
  const ToolRun run = Run({"receive", "--no-save", "--scan-lines", "350"}, transfer + "eop\r\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string warning = "the picture has more rows than the screen shows (238";
  EXPECT_THAT(run.err, HasSubstr(warning));
  // Two rows fall off the screen, yet the warning is given for the picture and not for each row.
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  EXPECT_THAT(WithoutDurations(run.err),
              HasSubstr("picture 1 ended after …: 56 × 240 (the screen shows its first 238)"));
}

// The plug-in cuts the joined acknowledgement at 255 characters; a name that
// loses the line end is allowed, with a warning naming the limit.
TEST_F(QuarnToolTest, APeerNameThatCutsTheLineEndIsWarnedOf) {
  struct Case {
    size_t name_length;
    bool warned;
    const char* ending;
  };
  // PE1XYZ and PA3ABC: 255 - 6 - 6 - 29 = 214 characters keep the CR LF.
  for (const Case& c : {Case{214, false, "\r\n"}, Case{215, true, "\r"}}) {
    const std::string name(c.name_length, 'n');
    const ToolRun run = Run({"receive", "--own", "PA3ABC", "--peer", "PE1XYZ", "--peer-name", name,
                             Transcript("t.txt", kOneRowTransfer).string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Compares presence with the expected flag, so the test also fails if a name that still fits
    // is warned of.
    EXPECT_EQ(run.err.find("--peer-name: a name of") != std::string::npos, c.warned) << run.err;
    if (c.warned) {
      EXPECT_THAT(run.err, HasSubstr("a name of at most 214 characters keeps it"));
    }
    // Includes the last letter of the name in front of the ending, which shows that the name
    // itself was not cut.
    EXPECT_TRUE(run.out.ends_with(name.substr(name.size() - 1) + c.ending)) << c.name_length;
  }
}

TEST_F(QuarnToolTest, TheDefaultDriveIsNeverRelativeToTheWorkingDirectory) {
  // A relative XDG_STATE_HOME is ignored (HOME decides), a relative HOME refused.
  ToolRun run =
      RunTool(ToolInvocation{{"receive"},
                             kOneRowTransfer,
                             work_.path(),
                             {{"XDG_STATE_HOME", "state"}, {"HOME", Path("home").string()}}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("XDG_STATE_HOME (state) is not an absolute path; it is ignored"));
  EXPECT_TRUE(fs::exists(Path("home/.local/state/quarn/drive")));
  // The relative path must not have been tried either, or a directory "state" would have appeared
  // in the working directory.
  EXPECT_FALSE(fs::exists(Path("state")));

  // With no usable XDG_STATE_HOME the choice falls to HOME. It is relative as well and there is
  // nothing further to fall back on, so the run is refused as bad input and makes no directory.
  run = RunTool(ToolInvocation{
      {"receive"}, kOneRowTransfer, work_.path(), {{"XDG_STATE_HOME", ""}, {"HOME", "home2"}}});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("HOME (home2) is not an absolute path"));
  EXPECT_FALSE(fs::exists(Path("home2")));
}

}  // namespace
