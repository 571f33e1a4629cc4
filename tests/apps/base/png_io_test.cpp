// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/png_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "apps/base/errors.h"

namespace {

using quarn_app::GreyImage;
using quarn_app::RgbImage;

// Sends small images through the PNG encoders and decoders and compares the pixels, then feeds the
// decoders transparent, foreign, cut and forged data. Encoding works from width, height and a flat
// vector of pixel bytes; decoding takes the file bytes and a source name, which the tests look for
// in the message of an InputError.
TEST(PngIoTest, ImagesSurviveEncodingAndDecoding) {
  const GreyImage grey{3, 2, {0, 85, 170, 255, 1, 254}};
  const GreyImage grey_back = quarn_app::DecodeGreyPng(quarn_app::EncodeGreyPng(grey), "grey");
  EXPECT_EQ(grey_back.width, 3);
  EXPECT_EQ(grey_back.height, 2);
  EXPECT_EQ(grey_back.pixels, grey.pixels);

  const RgbImage rgb{2, 1, {0x55, 0x55, 0x55, 0xAA, 0x00, 0x12}};
  const RgbImage rgb_back = quarn_app::DecodeRgbPng(quarn_app::EncodeRgbPng(rgb), "rgb");
  EXPECT_EQ(rgb_back.pixels, rgb.pixels);
}

TEST(PngIoTest, ColourImagesReadAsGreyAndNeutralColoursKeepTheirValue) {
  const RgbImage rgb{4, 1, {0, 0, 0, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0xAA, 255, 255, 255}};
  // Equal red, green and blue must give that same value as grey: 0x55 three times reads as 85,
  // with no rounding or gamma shift.
  const GreyImage grey = quarn_app::DecodeGreyPng(quarn_app::EncodeRgbPng(rgb), "rgb");
  EXPECT_EQ(grey.pixels, (std::vector<uint8_t>{0, 85, 170, 255}));
}

TEST(PngIoTest, TransparencyIsLaidOverWhite) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_GA;
  const uint8_t pixels[] = {0, 0, 0, 255};  // transparent black, opaque black
  png_alloc_size_t bytes = 0;
  // With a null buffer libpng only stores the size needed in bytes; the second call then writes
  // into a vector of that size.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels, 0, nullptr));
  std::vector<uint8_t> png(bytes);
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels, 0, nullptr));
  // The fully transparent pixel lets the white through and becomes 255, though its own grey is 0;
  // the opaque one stays 0.
  EXPECT_EQ(quarn_app::DecodeGreyPng(png, "ga").pixels, (std::vector<uint8_t>{255, 0}));
}

TEST(PngIoTest, DataThatIsNoPngIsBadInputNamedAfterItsSource) {
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_THAT([&] { quarn_app::DecodeGreyPng(text, "notes.txt"); },
              testing::ThrowsMessage<quarn_app::InputError>(testing::HasSubstr("notes.txt")));
  std::vector<uint8_t> cut = quarn_app::EncodeGreyPng({8, 8, std::vector<uint8_t>(64, 7)});
  // Half the file still begins with a valid signature, so the decoder gets past that check before
  // the data runs out.
  cut.resize(cut.size() / 2);
  EXPECT_THROW(quarn_app::DecodeGreyPng(cut, "cut.png"), quarn_app::InputError);
}

// A text chunk that declares more than a gigabyte in a file of a hundred
// bytes: refused before anything of that size is allocated, whether the data
// ends inside the chunk or right after its type.
TEST(PngIoTest, AChunkLongerThanTheDataIsDamageNotAnAllocation) {
  const std::vector<uint8_t> png = quarn_app::EncodeGreyPng({4, 4, std::vector<uint8_t>(16, 9)});
  // The signature takes 8 bytes, the length, type and checksum of IHDR 12 and its data 13, so the
  // next chunk starts at byte 33.
  constexpr size_t kAfterHeader = 8 + 12 + 13;
  // The length 0x4C540000 is 1280573440 bytes.
  const std::vector<uint8_t> huge_text = {0x4C, 0x54, 0x00, 0x00, 'z', 'T', 'X', 't'};
  std::vector<uint8_t> inside = png;
  inside.insert(inside.begin() + kAfterHeader, huge_text.begin(), huge_text.end());
  std::vector<uint8_t> cut_after_type(png.begin(), png.begin() + kAfterHeader);
  cut_after_type.insert(cut_after_type.end(), huge_text.begin(), huge_text.end());
  for (const auto& damaged : {inside, cut_after_type}) {
    EXPECT_THAT([&] { quarn_app::DecodeGreyPng(damaged, "huge.png"); },
                testing::ThrowsMessage<quarn_app::InputError>(
                    testing::AllOf(testing::HasSubstr("huge.png"), testing::HasSubstr("damaged"))));
    EXPECT_THROW(quarn_app::DecodeRgbPng(damaged, "huge.png"), quarn_app::InputError);
  }
}

}  // namespace
