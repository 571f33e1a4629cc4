// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/image_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/base/errors.h"
#include "apps/base/png_io.h"
#include "support/image_fixtures.h"

namespace {

using quarn_app::ImageFormat;
using quarn_app::ImageInput;
using quarn_app::LinearImage;
using quarn_app::RenderRequest;
using testing::HasSubstr;
using tool_testing::EncodeImage;
using tool_testing::Flat;
using tool_testing::Samples;

// PNG's chunk checksum.
uint32_t Crc32(const uint8_t* bytes, size_t size) {
  // The register starts as all ones and is inverted on return, as PNG's CRC-32 demands. Bytes go
  // in low bit first, which is why the shifts run to the right and the polynomial is written
  // bit-reversed.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Takes an sRGB level from 0 to 255 and gives the linear light that a rendered pixel should hold:
// Linear(128) is about 0.216, not 0.5.
double Linear(int srgb) { return quarn_app::SrgbToLinear(srgb / 255.0); }

// Sums in double so that adding many floats loses no precision that the tolerances would notice.
// An image without pixels gives 0/0, a NaN, which fails EXPECT_NEAR.
double Mean(const LinearImage& image) {
  double sum = 0;
  for (const float v : image.pixels) sum += v;
  return sum / static_cast<double>(image.pixels.size());
}

// The first two numbers of the request are the part of the picture to use, the last two the size
// to render. Passing the input's own size leaves nothing cropped, so probes can be worked out from
// the whole picture.
LinearImage RenderWhole(const ImageInput& input, int width, int height) {
  return input.Render({input.width(), input.height(), width, height});
}

// Left half black, right half white, with a grey band along the top.
Samples Marked(int width, int height) {
  Samples samples{width, height, 1, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pushed row by row, left to right. At 64 x 48 rows 0 to 11 are grey; below them columns 0
      // to 31 are black and 32 to 63 white.
      samples.data.push_back(y < height / 4 ? 128 : x < width / 2 ? 0 : 255);
    }
  }
  return samples;
}

// The suffix picks the encoder in EncodeImage and, without its dot, names the test.
struct FormatCase {
  const char* suffix;
  ImageFormat format;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

// Encodes a picture with known areas and checks that the format is found from the bytes alone: the
// name given is just "image", with no suffix to go by.
TEST_P(FormatTest, ReadsTheImageAtItsOwnSize) {
  const std::vector<uint8_t> bytes = EncodeImage(Marked(64, 48), GetParam().suffix);
  const ImageInput input = ImageInput::FromMemory(bytes, "image");
  EXPECT_EQ(input.format(), GetParam().format);
  ASSERT_EQ(input.width(), 64);
  ASSERT_EQ(input.height(), 48);
  // Rendering at the stored size keeps coordinates unchanged, so each probe can sit well inside
  // its area, away from edges that lossy coding blurs.
  const LinearImage image = RenderWhole(input, 64, 48);
  // Lossy formats come within a few levels.
  EXPECT_NEAR(image.at(2, 30), 0.0, 0.01);
  EXPECT_NEAR(image.at(61, 30), 1.0, 0.02);
  EXPECT_NEAR(image.at(30, 3), Linear(128), 0.02);
}

// The cut may be noticed while opening or only while decoding, depending on the format, so both
// calls stand inside the try. An exception of another type is not caught here and fails the test.
TEST_P(FormatTest, ACutShortFileIsAnInputError) {
  std::vector<uint8_t> bytes = EncodeImage(Marked(64, 48), GetParam().suffix);
  bytes.resize(bytes.size() / 2);
  try {
    const ImageInput input = ImageInput::FromMemory(bytes, "cut.img");
    RenderWhole(input, 64, 48);
    // Reached only if both calls returned without throwing.
    ADD_FAILURE() << "no error";
  } catch (const quarn_app::InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cut.img"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    testing::Values(FormatCase{".jpg", ImageFormat::kJpeg}, FormatCase{".png", ImageFormat::kPng},
                    FormatCase{".webp", ImageFormat::kWebp}, FormatCase{".gif", ImageFormat::kGif},
                    FormatCase{".tif", ImageFormat::kTiff}, FormatCase{".bmp", ImageFormat::kBmp}),
    [](const testing::TestParamInfo<FormatCase>& case_info) {
      // Skips the dot, as GoogleTest allows only letters, digits and underscores in a parameter's
      // name.
      return std::string(case_info.param.suffix + 1);
    });

// A text chunk declaring more than a gigabyte in a file of a hundred bytes:
// refused before libvips' PNG loader allocates it.
TEST(ImageInputTest, APngChunkLongerThanTheDataIsDamageNotAnAllocation) {
  std::vector<uint8_t> png = quarn_app::EncodeGreyPng({4, 4, std::vector<uint8_t>(16, 9)});
  // The signature takes 8 bytes; the IHDR chunk takes 12 for length, type and checksum and 13 for
  // its data. Offset 33 is thus the first place where another chunk may begin.
  constexpr size_t kAfterHeader = 8 + 12 + 13;
  // The length comes first, high byte first: 0x4C540000 is 1,280,573,440 bytes. Neither data nor a
  // checksum follows, so the original next chunk stands where the text should be.
  const uint8_t huge_text[] = {0x4C, 0x54, 0x00, 0x00, 't', 'E', 'X', 't'};
  png.insert(png.begin() + kAfterHeader, std::begin(huge_text), std::end(huge_text));
  EXPECT_THAT([&] { quarn_app::ImageInput::FromMemory(png, "huge.png"); },
              testing::ThrowsMessage<quarn_app::InputError>(
                  testing::AllOf(testing::HasSubstr("huge.png"),
                                 testing::HasSubstr("a chunk runs past the end of the data"))));
}

// The same from a file and from a descriptor, which libvips reads as it goes:
// a file's chunk frames are checked against its size, a stream's chunks other
// than image data against the most any picture holds.
TEST(ImageInputTest, APngChunkLongerThanTheDataIsRefusedFromAFileAndAStream) {
  std::vector<uint8_t> png = quarn_app::EncodeGreyPng({4, 4, std::vector<uint8_t>(16, 9)});
  constexpr size_t kAfterHeader = 8 + 12 + 13;
  // The length 0x70000000 is 1,879,048,192, still below the 2^31 - 1 that PNG permits, so it is
  // refused for its size and not as a malformed number. Three bytes of data follow.
  const uint8_t huge_text[] = {0x70, 0x00, 0x00, 0x00, 'z', 'T', 'X', 't', 'a', 'b', 'c'};
  png.insert(png.begin() + kAfterHeader, std::begin(huge_text), std::end(huge_text));
  // A writable array, because mkdtemp replaces the six X's in place.
  char directory[] = "/tmp/quarn-png-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/huge.png";
  {
    // The file is closed before FromFile opens it, so that stdio's buffer has reached the disk.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), file), png.size());
    std::fclose(file);
  }
  // Opening alone must throw here, since a file's size is known before anything is decoded.
  EXPECT_THAT([&] { quarn_app::ImageInput::FromFile(path); },
              testing::ThrowsMessage<quarn_app::InputError>(
                  testing::HasSubstr("a chunk runs past the end of the data")));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The whole PNG is written before anyone reads. That works in one thread only because these few
  // bytes fit into the pipe's buffer; a large picture would block here. Closing the write end
  // afterwards lets the reader see the end of the data.
  ASSERT_EQ(::write(pipe_fds[1], png.data(), png.size()), static_cast<ssize_t>(png.size()));
  ::close(pipe_fds[1]);
  EXPECT_THAT(
      [&] {
        // Opening and rendering share the lambda because a stream is read as it goes: the bad
        // chunk may come up in either step.
        const quarn_app::ImageInput input =
            quarn_app::ImageInput::FromDescriptor(pipe_fds[0], "standard input");
        (void)input.Render(quarn_app::RenderRequest{4, 4, 4, 4});
      },
      testing::ThrowsMessage<quarn_app::InputError>(
          testing::HasSubstr("a chunk declares more than any picture holds")));
  ::close(pipe_fds[0]);
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(directory);
}

TEST(ImageInputTest, AppliesTheExifOrientation) {
  // Stored 60 x 40: grey band at the top, black left, white right.
  struct Case {
    int orientation;
    // The size as seen, after turning: orientations 6 and 8 swap the stored 60 x 40 to 40 x 60.
    int width, height;
    // Where the grey band, the black and the white end up, as seen.
    int grey_x, grey_y, black_x, black_y, white_x, white_y;
  };
  // Each probe is a point of the stored picture carried through the turn. For orientation 6 a
  // stored (x, y) is seen at (39 - y, x), so the grey at (30, 2) lands on (37, 30).
  const Case cases[] = {
      {1, 60, 40, 30, 2, 5, 30, 55, 30},  {3, 60, 40, 30, 37, 55, 10, 5, 10},  // turned half round
      {6, 40, 60, 37, 30, 10, 5, 10, 55},  // turned a quarter clockwise
      {8, 40, 60, 2, 30, 30, 55, 30, 5},   // a quarter anticlockwise
      {2, 60, 40, 30, 2, 55, 30, 5, 30},   // mirrored
  };
  for (const Case& c : cases) {
    for (const char* suffix : {".jpg", ".webp", ".tif"}) {
      const std::vector<uint8_t> bytes = EncodeImage(Marked(60, 40), suffix, c.orientation);
      const ImageInput input = ImageInput::FromMemory(bytes, "image");
      // ASSERT, not EXPECT: with the wrong size the probes below could lie outside the image.
      ASSERT_EQ(input.width(), c.width) << suffix << " " << c.orientation;
      ASSERT_EQ(input.height(), c.height) << suffix << " " << c.orientation;
      const LinearImage image = RenderWhole(input, c.width, c.height);
      EXPECT_NEAR(image.at(c.grey_x, c.grey_y), Linear(128), 0.02) << suffix << c.orientation;
      EXPECT_NEAR(image.at(c.black_x, c.black_y), 0.0, 0.01) << suffix << c.orientation;
      EXPECT_NEAR(image.at(c.white_x, c.white_y), 1.0, 0.02) << suffix << c.orientation;
    }
  }
}

TEST(ImageInputTest, ColourBecomesItsLuminanceInLinearLight) {
  struct Case {
    // The number of values sets the number of bands: three for RGB, four for RGB with alpha.
    std::vector<uint8_t> pixel;
    double linear;
  };
  // The three primaries give the luminance weights directly, since a full channel is 1.0 in linear
  // light. Half transparent black over white is 255 x (1 - 128/255) = 127 in sRGB, about 0.212
  // linear; mixing in linear light would give about 0.498.
  const Case cases[] = {
      {{255, 0, 0}, 0.2126},
      {{0, 255, 0}, 0.7152},
      {{0, 0, 255}, 0.0722},
      {{128, 128, 128}, Linear(128)},
      // Transparent lies over white; half transparent black is mixed in sRGB.
      {{0, 0, 0, 0}, 1.0},
      {{0, 0, 0, 255}, 0.0},
      {{0, 0, 0, 128}, Linear(127)},
  };
  for (const Case& c : cases) {
    const int bands = static_cast<int>(c.pixel.size());
    Samples samples{8, 8, bands, {}};
    for (int i = 0; i < 64; ++i)
      samples.data.insert(samples.data.end(), c.pixel.begin(), c.pixel.end());
    const std::vector<uint8_t> bytes = EncodeImage(samples, ".png");
    const LinearImage image = RenderWhole(ImageInput::FromMemory(bytes, "image"), 8, 8);
    // The `int{}` around each channel makes the failure message show numbers, as a uint8_t would
    // print as a character.
    EXPECT_NEAR(Mean(image), c.linear, 0.004) << int{c.pixel[0]} << "," << int{c.pixel[1]} << ","
                                              << int{c.pixel[2]} << " bands " << bands;
  }
}

TEST(ImageInputTest, ShrinksInLinearLight) {
  // One-pixel black and white stripes average to half the light, which is
  // sRGB 188, not the 128 an average of sRGB values gives.
  Samples stripes{400, 200, 1, {}};
  for (int y = 0; y < 200; ++y) {
    // Black and white alternate along both axes, so shrinking in either direction mixes equal
    // amounts of the two.
    for (int x = 0; x < 400; ++x) stripes.data.push_back(((x + y) % 2) != 0 ? 255 : 0);
  }
  const std::vector<uint8_t> bytes = EncodeImage(stripes, ".png");
  const LinearImage image = RenderWhole(ImageInput::FromMemory(bytes, "image"), 56, 28);
  // Every pixel is checked, not the mean, so that a pattern left over from the shrinking shows up.
  // One output pixel covers about 7.14 source pixels each way, so the shares of black and white
  // are not quite equal; hence the tolerance.
  for (const float v : image.pixels) ASSERT_NEAR(v, 0.5, 0.02);
}

TEST(ImageInputTest, ShrinksALargeJpegToTheGreyItHolds) {
  // Large enough that the decoder shrinks it on the way.
  const std::vector<uint8_t> bytes = EncodeImage(Flat(2400, 1600, 100), ".jpg");
  // 1600 x 224 / 2400 is 149.3, so 149 rows keep the proportions.
  const LinearImage image = RenderWhole(ImageInput::FromMemory(bytes, "image"), 224, 149);
  EXPECT_EQ(image.width, 224);
  EXPECT_EQ(image.height, 149);
  for (const float v : image.pixels) ASSERT_NEAR(v, Linear(100), 0.005);
}

TEST(ImageInputTest, CropsTheMiddle) {
  // Three vertical bands: black, white, black; the middle third alone is white.
  Samples bands{90, 30, 1, {}};
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 90; ++x) bands.data.push_back(x >= 30 && x < 60 ? 255 : 0);
  }
  const std::vector<uint8_t> bytes = EncodeImage(bands, ".png");
  // Takes 30 x 30 out of the 90 x 30 picture and renders it unscaled. Centred, that is columns 30
  // to 59, exactly the white band; an offset of one column would bring in black and break the
  // narrow tolerance.
  const LinearImage image =
      ImageInput::FromMemory(bytes, "image").Render(RenderRequest{30, 30, 30, 30});
  for (const float v : image.pixels) ASSERT_NEAR(v, 1.0, 0.001);
}

TEST(ImageInputTest, RefusesWhatIsNoImageOrTooLarge) {
  // A PNG header that claims a size, and nothing after it.
  auto png_header = [](uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (const uint32_t v : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(v >> shift));
    }
    png.insert(png.end(), {8, 0, 0, 0, 0});
    return png;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::string text = "this is no image\n";
  const Case cases[] = {
      {"Text", {text.begin(), text.end()}, "not an image of a known format"},
      {"Empty", {}, "not an image of a known format"},
      {"HeaderOnly", png_header(64, 64), "not a readable PNG image"},
      {"BmpHeaderCutShort", {'B', 'M', 0, 0}, "not a readable BMP image"},
  };
  for (const Case& c : cases) {
    // Rendering is inside the try as well, so input that opens but cannot be decoded counts as
    // refused.
    try {
      const ImageInput input = ImageInput::FromMemory(c.bytes, "in.img");
      RenderWhole(input, 56, 56);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const quarn_app::InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr("in.img: ")) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(ImageInputTest, RefusesAHugeImageFromItsHeader) {
  struct Case {
    int width, height;
    const char* suffix;
    const char* message;
  };
  // Encoded small, then the size fields raised: only the header claims it.
  const Case cases[] = {
      {100000, 100000, ".png", "100000 × 100000 pixels is too large"},
      {12000, 12000, ".png", "at most 134,217,728 pixels"},
      {1, 200000, ".png", "at most 65,535 pixels a side"},
      {9000, 9000, ".jpg[interlace]", "decoded whole"},
      {6000, 6000, ".bmp", "decoded whole"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = EncodeImage(Flat(16, 16, 7), c.suffix);
    // Overwrites `size` bytes from offset `at`. 12000 is 0x2EE0: four bytes give 00 00 2E E0 when
    // big-endian and E0 2E 00 00 when little-endian.
    auto put = [&](size_t at, uint32_t v, bool big_endian, int size) {
      for (int i = 0; i < size; ++i) {
        const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
      }
    };
    const std::string suffix = c.suffix;
    if (suffix == ".png") {
      // The signature, the chunk length and the type take 16 bytes, so the width starts at 16 and
      // the height at 20.
      put(16, static_cast<uint32_t>(c.width), true, 4);
      put(20, static_cast<uint32_t>(c.height), true, 4);
      // The checksum covers the sizes, so it must be computed after both are written; otherwise
      // the file would be refused as damaged before its size counted.
      put(29, Crc32(bytes.data() + 12, 17), true, 4);  // over "IHDR" and its 13 bytes
    } else if (suffix == ".jpg[interlace]") {
      // The progressive frame header: FF C2, length, precision, height, width.
      size_t at = 2;
      while (!(bytes[at] == 0xFF && bytes[at + 1] == 0xC2)) ++at;
      // Counted from the marker: two bytes of marker, two of length and one of precision put the
      // height at 5 and the width at 7. Both are 16-bit fields.
      put(at + 5, static_cast<uint32_t>(c.height), true, 2);
      put(at + 7, static_cast<uint32_t>(c.width), true, 2);
    } else {
      // BMP stores numbers low byte first. The sizes follow the 14-byte file header and the 4-byte
      // length of the information header.
      put(18, static_cast<uint32_t>(c.width), false, 4);
      put(22, static_cast<uint32_t>(c.height), false, 4);
    }
    try {
      // Nothing is rendered: opening alone has to refuse the picture.
      ImageInput::FromMemory(bytes, "big" + suffix);
      ADD_FAILURE() << c.width << " x " << c.height << suffix << ": no error";
    } catch (const quarn_app::InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.width << " x " << c.height << suffix;
    }
  }
}

TEST(SrgbTest, TheTwoCurvesAreInverse) {
  for (int v = 0; v <= 255; ++v) {
    // All 256 levels are tried, so both the straight part of the curve near black and the power
    // part above it are covered.
    EXPECT_NEAR(quarn_app::LinearToSrgb(quarn_app::SrgbToLinear(v / 255.0)), v / 255.0, 1e-9);
  }
  // A fixed point on the curve, since two functions that both returned their argument would pass
  // the loop above.
  EXPECT_NEAR(quarn_app::SrgbToLinear(0.5), 0.214, 0.001);
}

}  // namespace
