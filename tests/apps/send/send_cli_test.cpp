// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end tests of `quarn send`: each runs the executable as a process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/base/png_io.h"
#include "support/image_fixtures.h"
#include "support/temp_directory.h"
#include "support/tmux_server.h"
#include "support/tool_runner.h"

// The test process's environment, which RunMeasured passes on to posix_spawn; a child started that
// way gets exactly the environment it is handed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using tool_testing::EncodeImage;
using tool_testing::ReadFile;
using tool_testing::RunTool;
using tool_testing::Samples;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;
using tool_testing::WriteFile;

// A photograph-like picture: soft shapes, a gradient sky, some noise.
Samples Scene(int width, int height, int bands = 3) {
  // The fixed seed gives the same picture on every run, so sizes and outputs can be compared
  // between calls.
  std::mt19937 random(5);
  Samples samples{width, height, bands, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // Falls from about 200 at the top to 80 at the bottom, with waves of up to 40 either way.
      // With the noise, values stay between about 30 and 250, which leaves all four output greys
      // something to show.
      double grey = 200 - 120 * v + 40 * std::sin(12 * u) * std::cos(9 * v);
      // A dark disc of radius 0.2 around (0.6, 0.6), in fractions of the width and height; it
      // becomes an ellipse in a picture that is not square.
      if ((u - 0.6) * (u - 0.6) + (v - 0.6) * (v - 0.6) < 0.04) grey = 40;
      grey += static_cast<int>(random() % 21) - 10;
      const auto g = static_cast<uint8_t>(std::clamp(grey, 0.0, 255.0));
      // A fourth band is alpha and is kept opaque; the others share one value, so the picture is
      // grey.
      for (int b = 0; b < bands; ++b) samples.data.push_back(b == 3 ? 255 : g);
    }
  }
  return samples;
}

// An exit code of -1 means that the process could not be started or was ended by a signal. Linux
// reports the peak memory in kilobytes.
struct MeasuredRun {
  int exit_code = -1;
  long max_rss_kb = 0;
  std::string err;
};

// Every test gets its own temporary directory, and the tool runs inside it, so relative names in
// the arguments and those given to Path() mean the same file.
class SendTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return work_.path() / name; }

  // The arguments start with the subcommand; the executable itself is not among them.
  ToolRun Run(std::vector<std::string> args, const std::string& input = "") const {
    return RunTool(ToolInvocation{std::move(args), input, work_.path(), {}});
  }

  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    WriteFile(Path(name), std::string(bytes.begin(), bytes.end()));
  }

  // Standard input from `input`, the transfer to /dev/null; its peak memory.
  MeasuredRun RunMeasured(std::vector<std::string> args, const fs::path& input) const {
    // The child carries these actions out in the order added, before the tool starts. The
    // redirections come ahead of the change of directory, so a relative `input` would be looked up
    // from the test's own directory.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, Path("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work_.path().c_str());
    // posix_spawn does not search PATH, so the first argument has to be the path of the
    // executable.
    args.insert(args.begin(), tool_testing::ToolPath().string());
    std::vector<char*> argv;
    // argv points into the strings of `args`, which therefore must not change from here until the
    // spawn. The insertion above has to come first, as it moves the strings.
    for (std::string& arg : args) argv.push_back(arg.data());
    // The list of arguments has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    MeasuredRun run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Released before the result is looked at, so that the early return leaks nothing.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    // wait4 fills this in for that one child. getrusage with RUSAGE_CHILDREN would give the
    // largest of all children so far, and one big run would spoil the later measurements.
    rusage usage = {};
    ::wait4(pid, &status, 0, &usage);
    // WEXITSTATUS has a meaning only after a normal exit; a crash is reported as -1, which no
    // expected code matches.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.max_rss_kb = usage.ru_maxrss;
    run.err = ReadFile(Path("stderr.txt"));
    return run;
  }

  testing_support::TempDirectory work_;
};

// Takes every third byte, the first of each RGB triple. For a grey picture that one channel says
// everything.
std::vector<uint8_t> Red(const quarn_app::RgbImage& image) {
  std::vector<uint8_t> red;
  for (size_t i = 0; i < image.pixels.size(); i += 3) red.push_back(image.pixels[i]);
  return red;
}

// `width` and `rows` are the size expected of the result; what is passed to the tool stands in
// `options`.
struct PreviewCase {
  const char* name;
  const char* suffix;
  std::vector<std::string> options;
  int width, rows;
};

class PreviewTest : public SendTest, public testing::WithParamInterface<PreviewCase> {};

// Sends a picture to a file while saving a preview, has `quarn receive` decode that file, and
// compares the two PNGs. Encoder, decoder and preview must agree for every set of options.
TEST_P(PreviewTest, IsPixelForPixelWhatTheReceiverSaves) {
  const PreviewCase& c = GetParam();
  const std::string image = std::string("photo") + c.suffix;
  Write(image, EncodeImage(Scene(640, 480), c.suffix));
  std::vector<std::string> args = {"send", image, "-o", "transfer.txt", "--preview", "p.png"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolRun send = Run(args);
  ASSERT_EQ(send.exit_code, 0) << send.err;
  const ToolRun receive = Run({"receive", "--drive", "drive", "transfer.txt", "--pictures", "r"});
  ASSERT_EQ(receive.exit_code, 0) << receive.err;
  const quarn_app::RgbImage preview = quarn_app::ReadRgbPng(Path("p.png"));
  // The receiver chooses this name inside the directory given with --pictures.
  const quarn_app::RgbImage received =
      quarn_app::ReadRgbPng(Path("r/PEER-20261220T101500Z-0001.png"));
  EXPECT_EQ(preview.width, c.width);
  EXPECT_EQ(preview.height, c.rows);
  EXPECT_EQ(preview.width, received.width);
  EXPECT_EQ(preview.height, received.height);
  EXPECT_EQ(preview.pixels, received.pixels);
  // Four greys, and all of them in a photograph.
  const std::vector<uint8_t> red = Red(preview);
  // Two bits a pixel give four levels, 255 / 3 = 85 apart. This loop checks that each occurs, the
  // check after it that nothing else does.
  for (const int grey : {0, 85, 170, 255}) {
    EXPECT_NE(std::find(red.begin(), red.end(), grey), red.end()) << grey;
  }
  for (const uint8_t v : red) ASSERT_TRUE(v == 0 || v == 85 || v == 170 || v == 255) << int{v};
}

// The source is 640 x 480, so width 224 gives 168 rows, 168 gives 126 and 112 gives 84. Asking for
// 100 rows without --fit cuts rows off; asking for 200 with padding adds some.
INSTANTIATE_TEST_SUITE_P(
    Options, PreviewTest,
    testing::Values(PreviewCase{"JpegDefaults", ".jpg", {}, 224, 168},
                    PreviewCase{"Webp", ".webp", {"--width", "168"}, 168, 126},
                    PreviewCase{"Gif", ".gif", {"--dither", "atkinson"}, 224, 168},
                    PreviewCase{"Tiff", ".tif", {"--dither", "ordered"}, 224, 168},
                    PreviewCase{"Bmp", ".bmp", {"--auto-level", "--gamma", "1.5"}, 224, 168},
                    PreviewCase{"Cropped", ".png", {"--rows", "100"}, 224, 100},
                    PreviewCase{"Padded", ".png", {"--fit", "pad", "--rows", "200"}, 224, 200},
                    PreviewCase{"Narrow", ".png", {"--width", "112", "--contrast", "30"}, 112, 84}),
    [](const testing::TestParamInfo<PreviewCase>& case_info) {
      return std::string(case_info.param.name);
    });

TEST_F(SendTest, PaddingIsBlackAndCroppingKeepsTheMiddle) {
  // A white panorama of 4.8 : 1.
  Write("wide.png", EncodeImage(tool_testing::Flat(960, 200, 255), ".png"));
  ASSERT_EQ(
      Run({"send", "wide.png", "-o", "t", "--preview", "pad.png", "--fit", "pad", "--rows", "100"})
          .exit_code,
      0);
  const quarn_app::RgbImage pad = quarn_app::ReadRgbPng(Path("pad.png"));
  const std::vector<uint8_t> red = Red(pad);
  // 47 rows of picture in the middle of 100: 26 black above, 27 below.
  for (int y = 0; y < 100; ++y) {
    // 100 - 47 leaves 53 rows to fill, an odd number, so the extra one goes below: the picture
    // takes rows 26 to 72.
    const uint8_t want = y < 26 || y >= 73 ? 0 : 255;
    for (int x = 0; x < 224; ++x) ASSERT_EQ(red[static_cast<size_t>(y * 224 + x)], want) << y;
  }
  const ToolRun crop = Run({"send", "wide.png", "--rows", "100", "-o", "t.txt"});
  ASSERT_EQ(crop.exit_code, 0) << crop.err;
  const std::string transfer = ReadFile(Path("t.txt"));
  // 100 rows of picture and the lines "sop" and "eop" make 102. With width 224 the picture has
  // just 47 rows of its own, so cropping must have enlarged it to fill the height.
  EXPECT_EQ(std::count(transfer.begin(), transfer.end(), '\n'), 102);
}

// The row lines of a transfer, without "sop", "eop" and the line ends.
std::vector<std::string> RowLines(const std::string& transfer) {
  // Splits at CR LF. This is unambiguous because neither way of marking lets a bare CR or LF into
  // a row. The transfer must hold its first and last lines; text after the last line end is
  // ignored.
  std::vector<std::string> lines;
  size_t start = transfer.find("\r\n") + 2;
  for (size_t end; (end = transfer.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(transfer.substr(start, end - start));
  }
  // The last complete line is "eop", not a row.
  lines.pop_back();
  return lines;
}

TEST_F(SendTest, EveryControlValueIsMarkedUnlessOnlyLineBreaksAreAsked) {
  // Noise makes every 7-bit value likely.
  Samples noise{224, 200, 1, {}};
  std::mt19937 random(11);
  // The cast keeps the low eight bits of each random number, so all grey levels turn up.
  for (int i = 0; i < 224 * 200; ++i) noise.data.push_back(static_cast<uint8_t>(random()));
  Write("noise.png", EncodeImage(noise, ".png"));
  // Without dithering and without -o: the noise reaches the rows as it is, and the transfer
  // arrives in `out`.
  const ToolRun all = Run({"send", "noise.png", "--dither", "none", "--preview", "a.png"});
  const ToolRun minimal =
      Run({"send", "noise.png", "--dither", "none", "--mark", "nul-cr-lf", "--preview", "m.png"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  ASSERT_EQ(minimal.exit_code, 0) << minimal.err;
  int controls_sent = 0;
  for (const std::string& line : RowLines(all.out)) {
    for (const char c : line) {
      // Plain char may be signed, and a marked byte of 0x80 or more would then be negative and
      // fail the comparison with 0x20.
      const auto byte = static_cast<uint8_t>(c);
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << int{byte};
    }
  }
  for (const std::string& line : RowLines(minimal.out)) {
    for (const char c : line) {
      const auto byte = static_cast<uint8_t>(c);
      ASSERT_TRUE(byte != 0 && byte != '\r' && byte != '\n') << int{byte};
      // Adds one for each control value sent as it is, which this marking allows for all but NUL,
      // CR and LF.
      controls_sent += byte < 0x20 || byte == 0x7F;
    }
  }
  // Without this the test would also pass if --mark had no effect.
  EXPECT_GT(controls_sent, 0);
  // The receiver takes the low seven bits: the same picture either way.
  EXPECT_EQ(all.out.size(), minimal.out.size());
  // Marking changes only how bytes travel, so the two preview files have to be equal byte for
  // byte.
  EXPECT_EQ(ReadFile(Path("a.png")), ReadFile(Path("m.png")));
  // Feeds the transfer with its bare control values to the receiver on standard input, to show
  // that it decodes them to the same picture.
  ASSERT_EQ(Run({"receive", "--drive", "drive", "--pictures", "r"}, minimal.out).exit_code, 0);
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("r/PEER-20261220T101500Z-0001.png")).pixels,
            quarn_app::ReadRgbPng(Path("a.png")).pixels);
}

TEST_F(SendTest, TellsTheSizeAndTheTimeOnTheLink) {
  Write("photo.jpg", EncodeImage(Scene(448, 336), ".jpg"));
  // With a start and a stop bit each byte takes ten bits on the line: 11,099 bytes are 110,990
  // bits, which is 92.5 s at 1200 baud and 11.6 s at 9600. The expected texts are rounded up to 93
  // s and 12 s. An empty rate leaves the option out and so tests the default.
  for (const auto& [baud, time] : std::vector<std::pair<std::string, std::string>>{
           {"", "1 min 33 s at 1200 baud"}, {"9600", "12 s at 9600 baud"}}) {
    std::vector<std::string> args = {"send", "photo.jpg"};
    if (!baud.empty()) args.insert(args.end(), {"--baud", baud});
    const ToolRun run = Run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // 224 x 168: sop, 168 lines of 64 characters, eop, each with CR LF.
    ASSERT_EQ(run.out.size(), 6 + 168 * 66 + 5u);
    EXPECT_THAT(run.err, HasSubstr("224 × 168 picture, 11,099 bytes in 170 lines: " + time));
    EXPECT_THAT(run.err, HasSubstr("8N1; packet-radio overheads come on top"));
  }
}

TEST_F(SendTest, WarnsOnceAboutAPictureTooNarrowToRecognise) {
  Write("photo.png", EncodeImage(Scene(300, 200), ".png"));
  const ToolRun narrow = Run({"send", "photo.png", "--width", "56"});
  ASSERT_EQ(narrow.exit_code, 0);
  const std::string warning = "56 pixels wide is hard to recognise";
  EXPECT_THAT(narrow.err, HasSubstr(warning));
  // The first and the last occurrence are at the same place, so the warning was printed once.
  EXPECT_EQ(narrow.err.find(warning), narrow.err.rfind(warning));
  EXPECT_THAT(Run({"send", "photo.png", "--width", "112"}).err, Not(HasSubstr(warning)));
}

TEST_F(SendTest, DevicesAndSymbolicLinksAreWrittenInPlace) {
  Write("photo.png", EncodeImage(Scene(224, 100), ".png"));
  // A tool that wrote a temporary file and renamed it over its target would put a regular file in
  // the place of /dev/null, given the rights to do so.
  const ToolRun to_null = Run({"send", "photo.png", "-o", "/dev/null", "--preview", "/dev/null"});
  ASSERT_EQ(to_null.exit_code, 0) << to_null.err;
  struct stat status = {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  // Still a character device, so it was written to and not replaced.
  EXPECT_TRUE(S_ISCHR(status.st_mode));

  WriteFile(Path("old.txt"), "old");
  WriteFile(Path("old.png"), "old");
  // The targets are relative, so they resolve from the directory that holds the links.
  fs::create_symlink("old.txt", Path("link.txt"));
  fs::create_symlink("old.png", Path("link.png"));
  const ToolRun to_links = Run({"send", "photo.png", "-o", "link.txt", "--preview", "link.png"});
  ASSERT_EQ(to_links.exit_code, 0) << to_links.err;
  // The links must survive and the files behind them must change, so both sides are checked.
  EXPECT_TRUE(fs::is_symlink(Path("link.txt")));
  EXPECT_TRUE(fs::is_symlink(Path("link.png")));
  // The same command without -o writes to standard output, which serves as the expected content.
  EXPECT_EQ(ReadFile(Path("old.txt")), Run({"send", "photo.png"}).out);
  EXPECT_EQ(quarn_app::ReadRgbPng(Path("old.png")).height, 100);
}

// A PNG header that claims a size, followed by the first few of its rows: the
// rest need not exist, as nothing is decoded of a picture that is refused.
std::string ClaimingPng(uint32_t width, uint32_t height) {
  // PNG stores its numbers high byte first; each cast keeps the low eight bits of the shifted
  // value.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // Takes the four letters of the type followed by the data. The length field counts the data
  // alone, hence the - 4, while the checksum covers type and data.
  auto chunk = [&](const std::string& type_and_data) {
    uint32_t c = 0xFFFFFFFFu;
    for (const char ch : type_and_data) {
      c ^= static_cast<uint8_t>(ch);
      for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return be32(static_cast<uint32_t>(type_and_data.size() - 4)) + type_and_data + be32(~c);
  };
  // A zlib stream of one stored block: 16 bytes, eight one-pixel rows.
  const std::string rows(16, '\0');
  // The first two bytes are the zlib header. Then 01 marks a final stored block, followed by its
  // length 0x0010 and the complement 0xFFEF, both low byte first. The explicit 7 is needed because
  // the literal contains a zero byte, at which a plain conversion would stop.
  const std::string deflate = std::string("\x78\x01\x01\x10\x00\xEF\xFF", 7) + rows;
  // The header ends with 8 bits a sample and four zeros: grey, the standard compression and
  // filter, no interlacing. The checksums fit the claimed size, so a refusal is due to the size or
  // the data and not to a bad header.
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR" + be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5)) +
         chunk("IDAT" + deflate) + chunk("IEND");
}

// A JPEG of 8 x 8 pixels whose frame header claims another size.
std::string ClaimingJpeg(uint16_t width, uint16_t height) {
  const std::vector<uint8_t> bytes = EncodeImage(Scene(8, 8), ".jpg");
  std::string jpeg(bytes.begin(), bytes.end());
  // FF C0 starts a baseline frame header. After the marker, two bytes of length and one of
  // precision, the height is at offset 5 and the width at 7, both high byte first.
  const size_t frame = jpeg.find("\xFF\xC0");
  // Without the marker the picture is returned as it was, and the case then fails because the tool
  // accepts it.
  if (frame == std::string::npos) return jpeg;
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width);
  return jpeg;
}

// `bytes` must not exceed the length of the encoded file, since the end iterator is computed from
// it unchecked.
std::string CutProgressiveJpeg(size_t bytes) {
  const std::vector<uint8_t> jpeg = EncodeImage(Scene(640, 480), ".jpg[interlace]");
  return std::string(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(bytes));
}

// A BMP of 64 x 48 pixels whose header says a file size 17 bytes short of
// its own: ImageMagick refuses it, and keeps what it read of it.
std::string BmpWithAWrongFileSize() {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  // A 14-byte file header and a 40-byte information header.
  constexpr uint32_t kHeaderBytes = 54;
  // 64 x 48 x 3 = 9,216 bytes. A row takes 192 bytes, already a multiple of four, so BMP's row
  // padding is not needed.
  constexpr uint32_t kPixelBytes = kWidth * kHeight * 3;
  // Appends the lowest `bytes` bytes of the value, low byte first, as BMP stores its numbers.
  const auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  };
  std::string bmp = "BM";
  // States 54 + 9,216 - 17 = 9,253 bytes where the file has 9,270. The other fields are
  // consistent, so the refusal comes from this one.
  le(bmp, kHeaderBytes + kPixelBytes - 17, 4);
  le(bmp, 0, 4);
  le(bmp, kHeaderBytes, 4);
  // Pairs of a value and its width in bytes. The widths must add up to 40, the header size that
  // the first field states, or the pixels would not start at offset 54.
  for (const auto& [value, bytes] :
       std::initializer_list<std::pair<uint32_t, int>>{{40, 4},
                                                       {kWidth, 4},
                                                       {kHeight, 4},
                                                       {1, 2},
                                                       {24, 2},
                                                       {0, 4},
                                                       {kPixelBytes, 4},
                                                       {2835, 4},
                                                       {2835, 4},
                                                       {0, 4},
                                                       {0, 4}}) {
    le(bmp, value, bytes);
  }
  for (uint32_t i = 0; i < kPixelBytes; ++i) bmp += static_cast<char>(i * 7);
  return bmp;
}

// `message` is a part of the expected error that tells which check refused the input.
struct HostileCase {
  const char* name;
  std::string file;  // written as input.bin, or empty for /dev/zero
  const char* message;
};

class HostileTest : public SendTest, public testing::WithParamInterface<HostileCase> {};

// Each input is tried by name and through standard input, as the two are read in different ways.
// Both must end with exit code 2, the expected message and no output file.
TEST_P(HostileTest, IsRefusedInBoundedMemory) {
  const HostileCase& c = GetParam();
  fs::path input = "/dev/zero";
  if (!c.file.empty()) {
    input = Path("input.bin");
    WriteFile(input, c.file);
  }
  for (const bool from_stdin : {false, true}) {
    // /dev/zero is tried only as standard input: the message expected for a named file begins with
    // input.bin.
    if (!from_stdin && c.file.empty()) continue;
    // "-" makes the tool read standard input, which RunMeasured connects to `input` in either
    // case.
    const MeasuredRun run =
        RunMeasured({"send", from_stdin ? "-" : input.string(), "-o", "t.txt"}, input);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(run.err, HasSubstr(from_stdin ? "quarn: standard input: " : "input.bin: "));
#if !defined(__SANITIZE_ADDRESS__)
    // 200 MB in the kilobytes of ru_maxrss. AddressSanitizer's own memory would count towards the
    // peak, so such builds leave the check out.
    EXPECT_LT(run.max_rss_kb, 200 * 1024);
#endif
    // Checked after each of the two runs, so a file left by the first is not put down to the
    // second.
    EXPECT_FALSE(fs::exists(Path("t.txt")));
  }
}

std::string PngSignatureThenZeros() {
  // The zeros after the signature read as a chunk of length 0 whose type is not IHDR, which no PNG
  // may begin with.
  return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(1 << 20, '\0');
}

// 60,000 rows are within the 65,535 allowed a side, so that case gets past the size check and is
// refused by the row limit instead. The empty file of the last case selects /dev/zero.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileTest,
    testing::Values(
        HostileCase{"OnePixelBy200000", ClaimingPng(1, 200000), "at most 65,535 pixels a side"},
        HostileCase{"OnePixelByAMillion", ClaimingPng(1, 1000000), "pixels a side"},
        HostileCase{"TallerThanTheRowLimit", ClaimingPng(1, 60000), "--max-rows allows 4,000"},
        HostileCase{"AHundredThousandSquare", ClaimingPng(100000, 100000),
                    "100000 × 100000 pixels is too large"},
        HostileCase{"SignatureThenZeros", PngSignatureThenZeros(), "not a readable PNG image"},
        HostileCase{"Text", "no image at all\n", "not an image of a known format"},
        HostileCase{"ProgressiveJpegCutAt800Bytes", CutProgressiveJpeg(800),
                    "Premature end of input file"},
        HostileCase{"JpegClaiming11000SquareOver8x8", ClaimingJpeg(11000, 11000),
                    "not a readable JPEG image (its data ends before its last row)"},
        HostileCase{"BmpWithAWrongFileSize", BmpWithAWrongFileSize(),
                    "not a readable BMP image (magick2vips: libMagick error: length and filesize "
                    "do not match"},
        HostileCase{"Zeros", "", "not an image of a known format"}),
    [](const testing::TestParamInfo<HostileCase>& case_info) {
      return std::string(case_info.param.name);
    });

// Both commands feed endless input, so the test ends only if the tool stops reading by itself. The
// octal escapes are the bytes FF D8 FF.
TEST_F(SendTest, StandardInputStopsAtItsLimit) {
  // A JPEG signature, then zeros without end: no picture within what a header may take.
  const std::string command = "(printf '\\377\\330\\377'; cat /dev/zero 2>/dev/null) | " +
                              tool_testing::ToolPath().string() + " send - -o " +
                              Path("t.txt").string() + " 2>" + Path("err.txt").string();
  // The shell returns the status of the last command in the pipeline, which is the tool; `cat`
  // ends once nobody reads from the pipe.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(ReadFile(Path("err.txt")), HasSubstr("standard input: no picture within the first"));
  // A GIF signature meets another limit: the message is about 128 MB of input, not about a header
  // without a picture.
  const std::string gif = "(printf 'GIF89a'; cat /dev/zero 2>/dev/null) | " +
                          tool_testing::ToolPath().string() + " send - -o " +
                          Path("t.txt").string() + " 2>" + Path("err.txt").string();
  const int gif_status = std::system(gif.c_str());
  ASSERT_TRUE(WIFEXITED(gif_status));
  EXPECT_EQ(WEXITSTATUS(gif_status), 2);
  EXPECT_THAT(ReadFile(Path("err.txt")), HasSubstr("standard input: more than 128 MB"));
}

// `culprit` is the text the error has to contain, mostly the option's name, so that the user
// learns which argument to change.
struct BadOptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* culprit;
};

class BadSendOptionTest : public SendTest, public testing::WithParamInterface<BadOptionCase> {};

// The picture itself is valid, so the refusal can only come from the options. Nothing may reach
// standard output, where a receiver could take it for a transfer.
TEST_P(BadSendOptionTest, ExitsWithCode2AndNamesTheOption) {
  Write("photo.png", EncodeImage(Scene(224, 100), ".png"));
  std::vector<std::string> args = {"send", "photo.png"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ToolRun run = Run(args);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("quarn: "));
  EXPECT_THAT(run.err, HasSubstr(GetParam().culprit));
  EXPECT_TRUE(run.out.empty());
}

// Several values lie just past a limit: 101 and -101 for the percentages, 65536 for a row count of
// 16 bits. Others are valid alone but clash, such as --rows with --fit width. The 100 rows of the
// photo exceed --max-rows 50.
INSTANTIATE_TEST_SUITE_P(
    Options, BadSendOptionTest,
    testing::Values(
        BadOptionCase{"UnknownDither", {"--dither", "random"}, "--dither"},
        BadOptionCase{"GammaZero", {"--gamma", "0"}, "--gamma"},
        BadOptionCase{"ContrastTooHigh", {"--contrast", "101"}, "--contrast"},
        BadOptionCase{"BrightnessTooLow", {"--brightness", "-101"}, "--brightness"},
        BadOptionCase{"NoRows", {"--rows", "0"}, "--rows"},
        BadOptionCase{"RowsWithFitWidth", {"--fit", "width", "--rows", "10"}, "--rows"},
        BadOptionCase{"CropWithoutRows", {"--fit", "crop"}, "--fit crop"},
        BadOptionCase{"UnknownFit", {"--fit", "stretch"}, "--fit"},
        BadOptionCase{"UnknownMarking", {"--mark", "some"}, "--mark"},
        BadOptionCase{"BaudZero", {"--baud", "0"}, "--baud"},
        BadOptionCase{"AboveMaxRows", {"--max-rows", "50"}, "--max-rows allows 50"},
        BadOptionCase{"MaxRowsBeyondARowCounter", {"--max-rows", "65536"}, "--max-rows"},
        BadOptionCase{"NoDitherAndDither", {"--no-dither", "--dither", "fs"}, "--no-dither"},
        BadOptionCase{"PreviewInAMissingDirectory", {"--preview", "no/p.png"}, "--preview"}),
    [](const testing::TestParamInfo<BadOptionCase>& case_info) {
      return std::string(case_info.param.name);
    });

// A terminal in tmux, as a user would type the command.
TEST_F(SendTest, RefusesToWriteTheTransferToATerminal) {
  // A missing tmux skips the test instead of failing it, as it says nothing about the tool.
  if (!testing_support::TmuxServer::Installed()) GTEST_SKIP() << "tmux is not installed";
  Write("photo.png", EncodeImage(Scene(224, 100), ".png"));
  const testing_support::TmuxServer tmux(work_.path());
  // `echo` puts the exit status on the screen, which also shows that the tool has finished. The
  // `sleep` keeps the pane open long enough to be read.
  const std::string shell_command = "cd " + work_.path().string() + " && " +
                                    tool_testing::ToolPath().string() +
                                    " send photo.png; echo exit=$?; sleep 30";
  tmux.Start("send", shell_command, 200, 20);
  // Waits until the status appears, for at most ten seconds, since the shell runs independently of
  // the test.
  const std::string screen = tmux.WaitForPane(
      "send", [](const std::string& pane) { return pane.find("exit=") != std::string::npos; },
      std::chrono::seconds(10));
  EXPECT_THAT(screen, HasSubstr("exit=2"));
  EXPECT_THAT(screen, HasSubstr("quarn: standard output is a terminal"));
  EXPECT_THAT(screen, HasSubstr("-o FILE"));
  // "sop4" opens a transfer, so its absence shows that the refusal came before any output.
  EXPECT_THAT(screen, Not(HasSubstr("sop4")));
}

}  // namespace
