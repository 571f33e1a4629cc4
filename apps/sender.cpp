#include "apps/sender.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quarn_app {

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr uint8_t kNul = 0x00;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kSpace = 0x20;
constexpr uint8_t kDelete = 0x7F;

// Resamples one axis: out[i] averages the source span [i * n / m, (i + 1) * n / m).
// `get` reads source sample k; the result has m samples.
template <typename Get>
std::vector<double> ResampleAxis(int n, int m, Get get) {
  std::vector<double> out(static_cast<size_t>(m));
  const double step = static_cast<double>(n) / m;
  for (int i = 0; i < m; ++i) {
    const double begin = i * step;
    const double end = (i + 1) * step;
    double sum = 0;
    for (int k = static_cast<int>(begin); k < n && k < end; ++k) {
      const double cover = std::min<double>(end, k + 1) - std::max<double>(begin, k);
      if (cover > 0) sum += cover * get(k);
    }
    out[static_cast<size_t>(i)] = sum / step;
  }
  return out;
}

// Expects a 7-bit value, so bit 7 is still free to carry the mark. LF and CR are marked in both
// modes, which keeps row data distinct from the CR LF that ends a line.
bool NeedsMark(uint8_t value, ControlMarking marking) {
  if (marking == ControlMarking::kAllControls) return value < kSpace || value == kDelete;
  return value == kNul || value == kLf || value == kCr;
}

}  // namespace

// Relies on kPictureWidths being in ascending order, as the last width that fits wins: 200 gives
// 168, and 40 keeps the first entry, 56.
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

GreyImage ScaleToWidth(const GreyImage& image, int width) {
  if (image.width <= 0 || image.height <= 0 || width <= 0) {
    throw std::invalid_argument("ScaleToWidth: empty image or width");
  }
  const int height = std::max(
      1, static_cast<int>(std::lround(static_cast<double>(image.height) * width / image.width)));
  // Columns first, then rows.
  const auto columns = static_cast<size_t>(width);
  std::vector<double> narrowed(columns * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const auto row = ResampleAxis(image.width, width, [&](int x) { return image.at(x, y); });
    std::copy(row.begin(), row.end(), narrowed.begin() + static_cast<ptrdiff_t>(y) * width);
  }
  GreyImage scaled{width, height, std::vector<uint8_t>(columns * static_cast<size_t>(height))};
  for (int x = 0; x < width; ++x) {
    const auto column =
        ResampleAxis(image.height, height, [&](int y) { return narrowed[scaled.Index(x, y)]; });
    for (int y = 0; y < height; ++y) {
      scaled.pixels[scaled.Index(x, y)] =
          static_cast<uint8_t>(std::clamp(std::lround(column[static_cast<size_t>(y)]), 0L, 255L));
    }
  }
  return scaled;
}

Picture Quantise(const GreyImage& image, bool dither) {
  constexpr double kStep = 255.0 / (kGreyLevels - 1);
  Picture picture{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
  // The error carried into the current row and the next, one slot of margin each side.
  std::vector<double> current(static_cast<size_t>(image.width) + 2);
  std::vector<double> next(current.size());
  for (int y = 0; y < image.height; ++y) {
    std::fill(next.begin(), next.end(), 0.0);
    for (int x = 0; x < image.width; ++x) {
      const double wanted = image.at(x, y) + (dither ? current[static_cast<size_t>(x) + 1] : 0.0);
      const long level = std::clamp(std::lround(wanted / kStep), 0L, long{kGreyLevels - 1});
      picture.values[picture.Index(x, y)] = static_cast<uint8_t>(level);
      const double error = wanted - kLevelGrey[static_cast<size_t>(level)];
      current[static_cast<size_t>(x) + 2] += error * 7 / 16;
      next[static_cast<size_t>(x)] += error * 3 / 16;
      next[static_cast<size_t>(x) + 1] += error * 5 / 16;
      next[static_cast<size_t>(x) + 2] += error * 1 / 16;
    }
    std::swap(current, next);
  }
  return picture;
}

std::vector<uint8_t> PackRow(std::span<const uint8_t> values) {
  std::vector<uint8_t> row((values.size() + kPixelsPerRowByte - 1) / kPixelsPerRowByte);
  for (size_t x = 0; x < values.size(); ++x) {
    // The leftmost pixel takes the lowest two bits: values 1, 2, 3, 0 give 1 + 8 + 48 + 0 = 39h.
    // The mask stops a larger value from spilling into its neighbours.
    row[x / kPixelsPerRowByte] |= static_cast<uint8_t>((values[x] & 3) << (2 * (x % 4)));
  }
  return row;
}

// Bits are taken lowest first, running across byte borders. The bytes FFh 00h hold 16 bits and
// need three characters, 7Fh, 01h and 00h; kAllControls sends them as FFh, 81h and 80h, while
// kLineBreaks marks just the last.
std::string EncodeRowLine(std::span<const uint8_t> row_bytes, ControlMarking marking) {
  const size_t bits = row_bytes.size() * 8;
  const size_t characters = (bits + kBitsPerCharacter - 1) / kBitsPerCharacter;
  std::string line(characters, '\0');
  for (size_t j = 0; j < characters; ++j) {
    uint8_t value = 0;
    for (int b = 0; b < kBitsPerCharacter; ++b) {
      const size_t bit = j * kBitsPerCharacter + static_cast<size_t>(b);
      // The bound keeps the last character from reading past the row and leaves its spare bits
      // zero. The four picture widths divide evenly, for example 56 pixels into 14 bytes, 112 bits
      // and 16 characters.
      if (bit < bits && (row_bytes[bit / 8] >> (bit % 8)) & 1)
        value |= static_cast<uint8_t>(1 << b);
    }
    if (NeedsMark(value, marking)) value |= kHighBit;
    line[j] = static_cast<char>(value);
  }
  return line;
}

std::string EncodeTransfer(const Picture& picture, ControlMarking marking) {
  const int keyword = KeywordNumber(picture.width);
  if (keyword == 0) throw std::invalid_argument("EncodeTransfer: not a picture width");
  std::string text = "sop" + std::to_string(keyword) + kLineEnd;
  for (int y = 0; y < picture.height; ++y) {
    const auto row =
        std::span(picture.values).subspan(picture.Index(0, y), static_cast<size_t>(picture.width));
    text += EncodeRowLine(PackRow(row), marking);
    text += kLineEnd;
  }
  text += "eop";
  text += kLineEnd;
  return text;
}

}  // namespace quarn_app
