// SPDX-License-Identifier: GPL-3.0-or-later
// Turns an image into a picture transfer: decoded, shaped to one of the four
// picture widths, toned, dithered to the four greys and written as row lines.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"
#include "apps/send/dither.h"
#include "apps/send/image_input.h"
#include "apps/send/tone.h"

namespace quarn_app {

// Pixels per row for "sop1" to "sop4".
inline constexpr std::array<int, 4> kPictureWidths = {56, 112, 168, 224};
inline constexpr int kPixelsPerRowByte = 4;
inline constexpr int kBitsPerCharacter = 7;
inline constexpr uint8_t kCharacterBits = 0x7F;
inline constexpr uint8_t kHighBit = 0x80;
inline constexpr int kDefaultMaxRows = kDefaultMaxPictureRows;
// Narrower than this, a photograph is hard to recognise.
inline constexpr int kRecognisableWidth = 112;

// The widest picture width that the image fills; the narrowest when it fills none.
int DefaultWidth(int image_width);
// 1 to 4 for a picture width, 0 for any other.
int KeywordNumber(int width);

enum class Fit {
  kWidth,  // the rows follow from the width and the image's aspect
  kCrop,   // exactly `rows`, the image filling them, cut to the middle
  kPad,    // exactly `rows`, the whole image in the middle on black
};

struct PictureOptions {
  int width = 0;  // 0: DefaultWidth of the image
  Fit fit = Fit::kWidth;
  int rows = 0;  // for kCrop and kPad
  int max_rows = kDefaultMaxRows;
  ToneOptions tone;
  DitherMethod dither = DitherMethod::kFloydSteinberg;
};

// Where the image goes in the picture: a centred crop of the image resized to
// `content`, laid in the middle of a `width` x `rows` picture.
struct Layout {
  int width = 0;
  int rows = 0;
  RenderRequest content;
  int left = 0;
  int top = 0;
};

// InputError (naming `name` or the option at fault) for a picture that the
// options cannot make: more rows than max_rows, a width not in kPictureWidths.
Layout PlanLayout(int image_width, int image_height, const PictureOptions& options,
                  const std::string& name);

struct PreparedPicture {
  Picture picture;
  std::vector<std::string> warnings;
};

// Everything but the encoding. Refuses from the header alone what it would refuse.
PreparedPicture PreparePicture(const ImageInput& input, const PictureOptions& options);

// One row packed two bits a pixel, the lowest bit pair leftmost: width / 4 bytes.
std::vector<uint8_t> PackRow(std::span<const uint8_t> values);

enum class ControlMarking {
  kLineBreaks,   // bit 7 on the 7-bit values 00h, 0Ah and 0Dh
  kAllControls,  // bit 7 on every value below 20h and on 7Fh
};

// The row as a full row line: 8 * bytes / 7 characters, character j carrying
// bits 7j to 7j + 6 of the row read as one little-endian number.
std::string EncodeRowLine(std::span<const uint8_t> row_bytes, ControlMarking marking);

// "sop1" to "sop4", one row line a row, "eop"; every line ends in CR LF.
std::string EncodeTransfer(const Picture& picture, ControlMarking marking);

// A transfer and where its lines end: the start line, the rows after
// `first_row`, "eop". A receiver that kept the first rows of the picture
// (its spool file) completes the picture with it.
struct TransferText {
  std::string text;
  std::vector<size_t> line_ends;  // the offset after each line's CR LF
  int first_row = 0;
  int rows = 0;  // the picture's height

  // Rows whole within the first `bytes` of the text, the kept ones included.
  int RowsWithin(uint64_t bytes) const;
  // Rows the far end holds once the link has ended after the first `bytes`:
  // a row line cut short is a row too, when the receiver's input ends.
  int RowsBegun(uint64_t bytes) const;
  bool EndWithin(uint64_t bytes) const { return bytes >= text.size(); }
};
// InputError for a `first_row` beyond the picture's height.
TransferText EncodeTransferText(const Picture& picture, ControlMarking marking, int first_row = 0);

struct SendOptions {
  PictureOptions picture;
  ControlMarking marking = ControlMarking::kAllControls;
};

struct Transfer {
  Picture picture;
  std::string text;
  std::vector<std::string> warnings;
};

// An encoded image to its transfer: InputError for anything that is no
// readable image or that the options refuse, in bounded time and memory.
Transfer PrepareTransfer(std::span<const uint8_t> bytes, const std::string& name,
                         const SendOptions& options);

// The picture as the receiver saves it: its width by its rows, each pixel
// value as its grey.
RgbImage PictureImage(const Picture& picture);
std::vector<uint8_t> EncodePicturePng(const Picture& picture);

}  // namespace quarn_app
