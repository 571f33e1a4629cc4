// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/sender.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "apps/base/errors.h"

namespace quarn_app {

namespace {

// Shapes an image into a four-grey picture and encodes that as the lines of a transfer.
// PrepareTransfer runs the whole path: PreparePicture has PlanLayout settle the size before
// anything is rendered, then renders, tones and dithers; EncodeTransferText builds each row line
// with PackRow and EncodeRowLine. It also records where each line ends, from which RowsWithin and
// RowsBegun turn a count of bytes into a count of rows. The steps share no state beyond what they
// hand on.
constexpr char kLineEnd[] = "\r\n";
constexpr uint8_t kNul = 0x00;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kSpace = 0x20;
constexpr uint8_t kDelete = 0x7F;

bool NeedsMark(uint8_t value, ControlMarking marking) {
  if (marking == ControlMarking::kAllControls) return value < kSpace || value == kDelete;
  return value == kNul || value == kLf || value == kCr;
}

// a * b / c to the nearest, at least 1; large enough to fail any row limit.
int RoundedRatio(int64_t a, int64_t b, int64_t c) {
  const double value =
      std::round(static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(c));
  // Clamped while still a double, since converting a value outside the range of int is undefined.
  return static_cast<int>(std::clamp(value, 1.0, 1e9));
}

}  // namespace

// Relies on kPictureWidths being in ascending order: 150 gives 112, 300 gives 224, and 40 falls
// back to 56.
int DefaultWidth(int image_width) {
  int width = kPictureWidths.front();
  for (const int candidate : kPictureWidths) {
    if (candidate <= image_width) width = candidate;
  }
  return width;
}

int KeywordNumber(int width) {
  for (size_t i = 0; i < kPictureWidths.size(); ++i) {
    if (kPictureWidths[i] == width) return static_cast<int>(i) + 1;
  }
  return 0;
}

Layout PlanLayout(int image_width, int image_height, const PictureOptions& options,
                  const std::string& name) {
  if (image_width <= 0 || image_height <= 0) throw InputError(name + ": the image has no pixels");
  const int width = options.width == 0 ? DefaultWidth(image_width) : options.width;
  if (KeywordNumber(width) == 0) {
    throw InputError("--width: " + std::to_string(width) + " is not one of 56, 112, 168, 224");
  }
  Layout layout;
  layout.width = width;
  layout.content = {image_width, image_height, width, 0};
  if (options.fit == Fit::kWidth) {
    // A 400 x 300 image at width 224 gets 300 * 224 / 400 = 168 rows.
    layout.rows = RoundedRatio(image_height, width, image_width);
    layout.content.height = layout.rows;
  } else {
    if (options.rows <= 0) throw InputError("--rows: a picture needs at least one row");
    layout.rows = options.rows;
    // Whether the image is wider than the picture, in shape.
    const bool wider = int64_t{image_width} * options.rows > int64_t{image_height} * width;
    if (options.fit == Fit::kCrop) {
      layout.content.height = options.rows;
      // Only the side that sticks out is cut. A 400 x 200 image for a 112 x 112 picture keeps 200
      // of its columns. The min stops rounding from asking for more than the image has.
      if (wider) {
        layout.content.crop_width =
            std::min(image_width, RoundedRatio(image_height, width, options.rows));
      } else {
        layout.content.crop_height =
            std::min(image_height, RoundedRatio(image_width, options.rows, width));
      }
    } else if (wider) {
      // The whole image stays and one side shrinks: 400 x 200 in a 112 x 112 picture becomes 112 x
      // 56, with `top` at 28 below.
      layout.content.height =
          std::min(options.rows, RoundedRatio(image_height, width, image_width));
    } else {
      layout.content.width = std::min(width, RoundedRatio(image_width, options.rows, image_height));
      layout.content.height = options.rows;
    }
  }
  // Checked for every fit, and before PreparePicture renders, so an extreme shape costs no picture
  // memory.
  if (layout.rows > options.max_rows) {
    throw InputError(
        name + ": the picture would have " + Grouped(static_cast<uint64_t>(layout.rows)) +
        " rows at " + std::to_string(width) + " pixels wide; --max-rows allows " +
        Grouped(static_cast<uint64_t>(options.max_rows)) + " (--fit crop --rows N sends a part)");
  }
  // An odd remainder leaves the extra column on the right and the extra row at the bottom.
  layout.left = (layout.width - layout.content.width) / 2;
  layout.top = (layout.rows - layout.content.height) / 2;
  return layout;
}

PreparedPicture PreparePicture(const ImageInput& input, const PictureOptions& options) {
  const Layout layout = PlanLayout(input.width(), input.height(), options, input.name());
  LinearImage content = input.Render(layout.content);
  ApplyTone(content, options.tone);
  // Padding stays black whatever the tone.
  LinearImage light{
      layout.width, layout.rows,
      std::vector<float>(static_cast<size_t>(layout.width) * static_cast<size_t>(layout.rows),
                         0.0f)};
  for (int y = 0; y < content.height; ++y) {
    std::copy_n(
        content.pixels.begin() + static_cast<ptrdiff_t>(content.Index(0, y)), content.width,
        light.pixels.begin() + static_cast<ptrdiff_t>(light.Index(layout.left, y + layout.top)));
  }

  PreparedPicture prepared;
  prepared.picture = Dither(light, options.dither);
  if (layout.width < kRecognisableWidth) {
    prepared.warnings.push_back("a picture " + std::to_string(layout.width) +
                                " pixels wide is hard to recognise for a photograph; --width " +
                                std::to_string(kRecognisableWidth) + " or more shows more");
  }
  return prepared;
}

// The values 1, 2, 3, 0 pack to 1 + (2 << 2) + (3 << 4) = 39h. A last group of fewer than four
// pixels still gets a byte, its unused pairs zero.
std::vector<uint8_t> PackRow(std::span<const uint8_t> values) {
  std::vector<uint8_t> row((values.size() + kPixelsPerRowByte - 1) / kPixelsPerRowByte);
  for (size_t x = 0; x < values.size(); ++x) {
    row[x / kPixelsPerRowByte] |= static_cast<uint8_t>((values[x] & 3) << (2 * (x % 4)));
  }
  return row;
}

// Regroups the bits in sevens, lowest first, across byte borders: character 1 takes bit 7 of byte
// 0 and bits 0 to 5 of byte 1. A 56-pixel row is 14 bytes, 112 bits and so 16 characters.
std::string EncodeRowLine(std::span<const uint8_t> row_bytes, ControlMarking marking) {
  const size_t bits = row_bytes.size() * 8;
  const size_t characters = (bits + kBitsPerCharacter - 1) / kBitsPerCharacter;
  std::string line(characters, '\0');
  for (size_t j = 0; j < characters; ++j) {
    uint8_t value = 0;
    for (int b = 0; b < kBitsPerCharacter; ++b) {
      const size_t bit = j * kBitsPerCharacter + static_cast<size_t>(b);
      // The bound is tested before the byte is read; bits past the last byte stay zero. The four
      // picture widths divide evenly and never get there.
      if (bit < bits && (row_bytes[bit / 8] >> (bit % 8)) & 1)
        value |= static_cast<uint8_t>(1 << b);
    }
    // Both markings cover the values of CR and LF, so row data never holds a bare line end that
    // would split the row.
    if (NeedsMark(value, marking)) value |= kHighBit;
    line[j] = static_cast<char>(value);
  }
  return line;
}

TransferText EncodeTransferText(const Picture& picture, ControlMarking marking, int first_row) {
  const int keyword = KeywordNumber(picture.width);
  if (keyword == 0) throw std::invalid_argument("EncodeTransfer: not a picture width");
  // A first_row equal to the height is allowed and gives just the start line and "eop".
  if (first_row < 0 || first_row > picture.height) {
    throw InputError("--from-row: " + std::to_string(first_row) + " is beyond the picture's " +
                     std::to_string(picture.height) + " rows");
  }
  TransferText transfer;
  transfer.first_row = first_row;
  transfer.rows = picture.height;
  std::string& text = transfer.text;
  // Its end is line_ends[0], followed by one entry per row sent and one for "eop". For two rows at
  // width 56 the entries are 6, 24, 42 and 47.
  text = "sop" + std::to_string(keyword) + kLineEnd;
  transfer.line_ends.push_back(text.size());
  for (int y = first_row; y < picture.height; ++y) {
    const auto row = std::span(picture.values)
                         .subspan(static_cast<size_t>(y) * static_cast<size_t>(picture.width),
                                  static_cast<size_t>(picture.width));
    text += EncodeRowLine(PackRow(row), marking);
    text += kLineEnd;
    transfer.line_ends.push_back(text.size());
  }
  text += "eop";
  text += kLineEnd;
  transfer.line_ends.push_back(text.size());
  return transfer;
}

std::string EncodeTransfer(const Picture& picture, ControlMarking marking) {
  return EncodeTransferText(picture, marking).text;
}

// Counts the row ends at or before `bytes`. With the ends 6, 24, 42 and 47, 23 bytes hold no whole
// row and 24 hold one.
int TransferText::RowsWithin(uint64_t bytes) const {
  // The row lines are line_ends[1] to line_ends[size - 2].
  const auto rows_end = line_ends.end() - 1;
  const auto whole = std::upper_bound(line_ends.begin() + 1, rows_end, bytes);
  return first_row + static_cast<int>(whole - (line_ends.begin() + 1));
}

// Counts the row starts strictly before `bytes`. With the same ends the rows start at 6 and 24, so
// 24 bytes have begun one row and 25 have begun two.
int TransferText::RowsBegun(uint64_t bytes) const {
  // Row line j starts at line_ends[j] and has begun once a byte after that arrived.
  const auto starts_end = line_ends.end() - 2;
  return first_row + static_cast<int>(std::lower_bound(line_ends.begin(), starts_end, bytes) -
                                      line_ends.begin());
}

Transfer PrepareTransfer(std::span<const uint8_t> bytes, const std::string& name,
                         const SendOptions& options) {
  const ImageInput input = ImageInput::FromMemory(bytes, name);
  PreparedPicture prepared = PreparePicture(input, options.picture);
  Transfer transfer;
  // Encoded before the next line moves the picture out of `prepared`.
  transfer.text = EncodeTransfer(prepared.picture, options.marking);
  transfer.picture = std::move(prepared.picture);
  transfer.warnings = std::move(prepared.warnings);
  return transfer;
}

RgbImage PictureImage(const Picture& picture) {
  RgbImage image{picture.width, picture.height, {}};
  image.pixels.reserve(picture.values.size() * 3);
  for (const uint8_t value : picture.values) {
    // The mask keeps the index within the four greys; the same grey goes to red, green and blue.
    image.pixels.insert(image.pixels.end(), 3, kLevelGrey[value & 3]);
  }
  return image;
}

std::vector<uint8_t> EncodePicturePng(const Picture& picture) {
  return EncodeRgbPng(PictureImage(picture));
}

}  // namespace quarn_app
