// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoding and the sender's entry point (PrepareTransfer) on one image,
// and what QUARN makes of the transfer.
//
// Input format: one options byte, then the image file. The chunks' CRCs of a
// PNG are set right before it is decoded, so that mutations reach past them.
//   bits 0-2   the width: the image's default, 56, 112, 168, 224, or one no
//              picture has (57, 1, -56)
//   bit 3      bit 7 marks only NUL, LF and CR, not every control character
//   bits 4-5   the fit: to the width, cropped or padded to a number of rows
//   bits 6-7   those rows: 8, 24, 48 or 4,001
//
// Checked:
//   - both PNG decodings (grey and RGB) refuse the file (InputError) or both
//     give an image of the same size, its pixels all there;
//   - the sender refuses (InputError) a width that is no picture's and more
//     rows than its limit, and otherwise gives "sopN", one row line a row of
//     the width's length without the characters its marking avoids, and
//     "eop", each line ending in CR LF, for a picture of values 0 to 3;
//   - received by QUARN, a picture of up to kRoundTripRows rows is saved as
//     the sender says the receiver will save it, pixel for pixel.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter/planar_adapter.h"
#include "apps/base/errors.h"
#include "apps/base/png_io.h"
#include "apps/receive/receive_session.h"
#include "apps/send/sender.h"
#include "fuzz/targets.h"
#include "picture/emblem.h"

namespace quarn_fuzz {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kWidthMask = 7;
constexpr int kWidthChoices[8] = {0, 56, 112, 168, 224, 57, 1, -56};
constexpr uint8_t kLineBreaksOnly = 1 << 3;
constexpr int kFitShift = 4;
constexpr int kRowsShift = 6;
constexpr int kRowChoices[4] = {8, 24, 48, quarn_app::kDefaultMaxRows + 1};

// Every row line redraws the whole picture: the round trip stays short.
constexpr int kRoundTripRows = 48;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

[[noreturn]] void Fail(const std::string& what) { throw InvariantFailure("image: " + what); }

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// In a PNG file, each whole chunk after the signature gets the CRC of its type
// and data; other files stay as they are.
std::vector<uint8_t> WithChunkCrcs(std::span<const uint8_t> file) {
  constexpr size_t kSignatureBytes = 8;
  constexpr uint8_t kSignature[kSignatureBytes] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> png(file.begin(), file.end());
  if (png.size() < kSignatureBytes ||
      !std::equal(kSignature, kSignature + kSignatureBytes, png.begin())) {
    return png;
  }
  size_t at = kSignatureBytes;
  while (at + 12 <= png.size()) {
    const uint32_t length = BigEndian(&png[at]);
    if (length > png.size() - at - 12) break;
    const uint32_t crc = Crc32({&png[at + 4], length + 4u});
    for (int k = 0; k < 4; ++k)
      png[at + 8 + length + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + length;
  }
  return png;
}

struct Decoded {
  bool refused = false;
  int width = 0;
  int height = 0;
};

template <typename Image>
Decoded Decode(Image (*decode)(std::span<const uint8_t>, const std::string&),
               std::span<const uint8_t> png, size_t channels) {
  try {
    const Image image = decode(png, "fuzz input");
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() !=
            static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * channels) {
      Fail("decoded to " + std::to_string(image.width) + " x " + std::to_string(image.height) +
           " with " + std::to_string(image.pixels.size()) + " samples");
    }
    return {false, image.width, image.height};
  } catch (const quarn_app::InputError&) {
    return {true, 0, 0};
  }
}

std::vector<std::string> Lines(const std::string& transfer) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < transfer.size()) {
    const size_t end = transfer.find("\r\n", at);
    if (end == std::string::npos) Fail("the transfer's last line does not end in CR LF");
    lines.push_back(transfer.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

bool Avoided(uint8_t c, bool all_controls) {
  if (all_controls) return c < 0x20 || c == 0x7F;
  return c == 0x00 || c == kLf || c == kCr;
}

class Drive {
 public:
  Drive() {
    std::string pattern = (ScratchDirectory() / "quarn-fuzz-image-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~Drive() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  const fs::path& Fresh() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::create_directories(root_ / "QJ");
    return root_;
  }

 private:
  fs::path root_;
};

// The transfer handed to QUARN line by line; the picture it shows against the
// sender's own picture of what the receiver saves.
void CheckRoundTrip(const std::vector<std::string>& lines, const quarn_app::Picture& picture) {
  static Drive drive;
  quarn_app::ReceiveOptions options;
  options.drive = drive.Fresh();
  quarn_app::ReceiveSession session(options);
  std::optional<quarn_app::FinishedPicture> shown;
  session.OnPicture([&](const quarn_app::FinishedPicture& finished) { shown = finished; });
  session.StartTransfer();
  for (const std::string& line : lines) {
    session.DeliverLine({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  }
  if (!shown) Fail("QUARN did not finish the picture");
  const quarn_app::RgbImage expected = quarn_app::PictureImage(picture);
  if (shown->width != expected.width || shown->rows != expected.height) {
    Fail("QUARN showed " + std::to_string(shown->width) + " x " + std::to_string(shown->rows) +
         ", the picture is " + std::to_string(expected.width) + " x " +
         std::to_string(expected.height));
  }
  if (shown->image.pixels != expected.pixels) {
    Fail("the picture QUARN shows is not the one the sender made");
  }
}

}  // namespace

void RunImageInput(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const uint8_t options = data[0];
  const std::vector<uint8_t> png = WithChunkCrcs(data.subspan(1));

  const Decoded as_grey = Decode<quarn_app::GreyImage>(quarn_app::DecodeGreyPng, png, 1);
  const Decoded as_rgb = Decode<quarn_app::RgbImage>(quarn_app::DecodeRgbPng, png, 3);
  if (as_grey.refused != as_rgb.refused || as_grey.width != as_rgb.width ||
      as_grey.height != as_rgb.height) {
    Fail("grey decoding gives " + std::to_string(as_grey.width) + " x " +
         std::to_string(as_grey.height) + (as_grey.refused ? " (refused)" : "") +
         ", RGB decoding " + std::to_string(as_rgb.width) + " x " + std::to_string(as_rgb.height) +
         (as_rgb.refused ? " (refused)" : ""));
  }

  quarn_app::SendOptions send;
  if ((options & kWidthMask) != 0) send.picture.width = kWidthChoices[options & kWidthMask];
  const bool all_controls = (options & kLineBreaksOnly) == 0;
  send.marking = all_controls ? quarn_app::ControlMarking::kAllControls
                              : quarn_app::ControlMarking::kLineBreaks;
  switch ((options >> kFitShift) & 3) {
    case 1:
      send.picture.fit = quarn_app::Fit::kCrop;
      break;
    case 2:
      send.picture.fit = quarn_app::Fit::kPad;
      break;
    default:
      break;
  }
  if (send.picture.fit != quarn_app::Fit::kWidth) {
    send.picture.rows = kRowChoices[(options >> kRowsShift) & 3];
  }
  const bool no_picture_width =
      (options & kWidthMask) != 0 && quarn_app::KeywordNumber(send.picture.width) == 0;

  quarn_app::Transfer transfer;
  try {
    transfer = quarn_app::PrepareTransfer(png, "fuzz input", send);
  } catch (const quarn_app::InputError&) {
    return;
  } catch (const std::exception& e) {
    Fail(std::string("the sender failed: ") + e.what());
  }
  if (no_picture_width) Fail("the sender took a width no picture has");

  const quarn_app::Picture& picture = transfer.picture;
  const int keyword = quarn_app::KeywordNumber(picture.width);
  if (keyword == 0 || picture.height < 1 || picture.height > send.picture.max_rows ||
      picture.values.size() !=
          static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height)) {
    Fail("the sender made a picture of " + std::to_string(picture.width) + " x " +
         std::to_string(picture.height));
  }
  if (send.picture.width != 0 && picture.width != send.picture.width) {
    Fail("the picture is " + std::to_string(picture.width) + " wide, not " +
         std::to_string(send.picture.width));
  }
  if (send.picture.fit != quarn_app::Fit::kWidth && picture.height != send.picture.rows) {
    Fail("the picture has " + std::to_string(picture.height) + " rows, not " +
         std::to_string(send.picture.rows));
  }
  for (const uint8_t value : picture.values) {
    if (value > 3) Fail("a pixel value of " + std::to_string(value));
  }

  const std::vector<std::string> lines = Lines(transfer.text);
  if (lines.size() != static_cast<size_t>(picture.height) + 2 ||
      lines.front() != "sop" + std::to_string(keyword) || lines.back() != "eop") {
    Fail("the transfer has " + std::to_string(lines.size()) + " lines, from \"" + lines.front() +
         "\", for " + std::to_string(picture.height) + " rows");
  }
  const size_t row_characters =
      (static_cast<size_t>(picture.width) / 4 * 8 + quarn_app::kBitsPerCharacter - 1) /
      quarn_app::kBitsPerCharacter;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].size() != row_characters) {
      Fail("row line " + std::to_string(i) + " has " + std::to_string(lines[i].size()) +
           " characters, not " + std::to_string(row_characters));
    }
    for (const char c : lines[i]) {
      if (Avoided(static_cast<uint8_t>(c), all_controls)) {
        Fail("row line " + std::to_string(i) + " carries the character " +
             std::to_string(static_cast<uint8_t>(c)));
      }
    }
  }
  if (picture.height <= kRoundTripRows) CheckRoundTrip(lines, picture);
}

}  // namespace quarn_fuzz
