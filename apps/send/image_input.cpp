// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/image_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/base/png_io.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QUARN_LEAK_CHECKED 1
#endif
#endif

#if defined(QUARN_LEAK_CHECKED)
// ImageMagick 6.9.11's BMP reader, which libvips 8.14 has read every BMP, keeps
// the image info of a damaged BMP it refuses (about 17 KB, allocated in
// AcquireImageInfo and never released); nothing of the tool's holds it, and
// the tool cannot free it. Leak checking looks past that one library, so that
// a damaged BMP still ends with exit 2 under the sanitizers and the image fuzz
// target keeps finding leaks of our own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libMagickCore\n"; }
#endif

namespace quarn_app {

namespace {

// Decoders that hold a whole frame (GIF, BMP, interlaced PNG, progressive
// JPEG) are allowed this much for it; the others stream a few rows at a time.
constexpr uint64_t kWholeFrameBytes = uint64_t{128} << 20;
// Bytes a whole-frame decoder keeps per pixel and per sample or component.
constexpr uint64_t kGifBytesPerPixel = 8;      // the frame and its copy, RGBA
constexpr uint64_t kBmpBytesPerPixel = 12;     // 16-bit RGBA, then 8-bit RGBA
constexpr uint64_t kJpegCoefficientBytes = 2;  // per component
constexpr int kShrinkOnLoadMargin = 3;         // decode at least 3 times the output size
constexpr int kVipsThreads = 4;
// Bytes read from a file to tell its format and, for JPEG, its frame type.
constexpr size_t kSniffBytes = size_t{1} << 20;
// BT.709 luminance of linear RGB, the primaries of sRGB.
constexpr std::array<double, 3> kLuminance = {0.2126, 0.7152, 0.0722};
constexpr int kMaxOrientation = 8;

struct Unref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

// What a descriptor has given so far; refuses to give more than the limit.
// libpng allocates a chunk other than image data at its declared length
// before it reads it; no picture has such a chunk of more than this.
constexpr uint32_t kPngChunkMax = 16u << 20;
constexpr char kPngChunkPastTheEnd[] =
    "not a readable PNG image (a chunk runs past the end of the data)";
constexpr char kPngChunkTooLong[] =
    "not a readable PNG image (a chunk declares more than any picture holds)";
constexpr size_t kPngSignatureBytes = 8;
constexpr size_t kPngChunkFrameBytes = 12;  // length, type, CRC
constexpr size_t kPngLengthAndTypeBytes = 8;
constexpr uint8_t kPngSignature[kPngSignatureBytes] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t BigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

// Follows the chunks of a PNG as its bytes pass, without keeping them.
class PngChunkWatch {
 public:
  // False once a chunk other than image data declares more than any picture holds.
  bool Feed(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && !bad_; ++i, ++at_) {
      if (at_ < kPngSignatureBytes) {
        if (bytes[i] != kPngSignature[at_]) watching_ = false;
        continue;
      }
      if (!watching_ || at_ < next_chunk_ || at_ >= next_chunk_ + kPngLengthAndTypeBytes) continue;
      frame_[at_ - next_chunk_] = bytes[i];
      if (at_ + 1 == next_chunk_ + kPngLengthAndTypeBytes) {
        const uint32_t length = BigEndian32(frame_);
        const bool image_data = std::memcmp(frame_ + 4, "IDAT", 4) == 0;
        if (!image_data && length > kPngChunkMax) bad_ = true;
        next_chunk_ += kPngChunkFrameBytes + length;
      }
    }
    return !bad_;
  }
  bool bad() const { return bad_; }

 private:
  uint64_t at_ = 0;
  uint64_t next_chunk_ = kPngSignatureBytes;
  uint8_t frame_[kPngLengthAndTypeBytes] = {};
  bool watching_ = true;
  bool bad_ = false;
};

struct Stream {
  int fd = -1;
  uint64_t bytes = 0;
  uint64_t limit = kMaxInputBytes;
  bool over_limit = false;
  PngChunkWatch png;
};

// A PNG file whose chunks all lie within it; the same check as for memory,
// reading only the chunks' frames.
bool PngFileChunksFit(const std::filesystem::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the decoder reports what is wrong
  bool fit = true;
  uint64_t at = kPngSignatureBytes;
  uint8_t frame[kPngLengthAndTypeBytes];
  while (at + kPngLengthAndTypeBytes <= size) {
    if (::pread(fd, frame, sizeof frame, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(sizeof frame)) {
      break;
    }
    const uint64_t length = BigEndian32(frame);
    const uint64_t left = size - at;
    if (left < kPngChunkFrameBytes || length > left - kPngChunkFrameBytes) {
      fit = false;
      break;
    }
    at += kPngChunkFrameBytes + length;
  }
  ::close(fd);
  return fit;
}

// Until decoding starts, the library keeps what it has read, so that it can
// read it again. A JPEG or PNG header fits in this; other formats are read
// whole before they are decoded.
constexpr uint64_t kStreamedHeaderBytes = uint64_t{32} << 20;
// What a format that is read whole may take from a descriptor, and a BMP
// from anywhere: it is held in memory twice over while it is read.
constexpr uint64_t kWholeReadBytes = uint64_t{128} << 20;

gint64 ReadStream(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
  Stream& stream = *static_cast<Stream*>(data);
  const ssize_t count = ReadSome(stream.fd, buffer, static_cast<size_t>(length));
  if (count < 0) return -1;
  stream.bytes += static_cast<uint64_t>(count);
  if (!stream.png.Feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(count))) {
    return -1;
  }
  if (stream.bytes > stream.limit) {
    stream.over_limit = true;
    return -1;
  }
  return count;
}

std::string TooLarge(const std::string& name, uint64_t limit) {
  if (limit == kStreamedHeaderBytes) {
    return name + ": no picture within the first " + std::to_string(limit >> 20) + " MB";
  }
  const std::string more = name + ": more than " + std::to_string(limit >> 20) + " MB";
  if (limit == kWholeReadBytes) return more + ", too much for an image read whole";
  return more + ", too much for an image";
}

// libjpeg only warns when the image data ends before the last row (a marker
// where data should be): libvips' fail_on for truncated data does not see it,
// but it is the same damage. Counted here, as the warnings come from the
// library's own threads.
std::atomic<unsigned> jpeg_data_cut_short{0};
constexpr std::string_view kJpegCutShortWarnings[] = {"premature end of data segment",
                                                      "Premature end of JPEG file"};

void DropVipsWarnings(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (message == nullptr) return;
  const std::string_view text(message);
  for (const std::string_view warning : kJpegCutShortWarnings) {
    if (text.find(warning) != std::string_view::npos) ++jpeg_data_cut_short;
  }
}

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (vips_init("quarn") != 0) throw Failure("cannot start the image library");
    // Nothing is decoded twice, so nothing is worth keeping.
    vips_cache_set_max(0);
    vips_concurrency_set(kVipsThreads);
    // Damage is reported as an error by fail_on; its warnings would only repeat it.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      DropVipsWarnings, nullptr);
  });
}

// The library's last error, one line, and the error buffer cleared.
std::string VipsMessage() {
  std::string message = vips_error_buffer();
  vips_error_clear();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  const size_t line_end = message.find('\n');
  if (line_end != std::string::npos) message.resize(line_end);
  return message.empty() ? "damaged or cut short" : message;
}

bool StartsWith(std::span<const uint8_t> bytes, std::string_view magic, size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

std::optional<ImageFormat> Sniff(std::span<const uint8_t> head) {
  if (StartsWith(head, "\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (StartsWith(head, "\x89PNG\r\n\x1A\n")) return ImageFormat::kPng;
  if (StartsWith(head, "RIFF") && StartsWith(head, "WEBP", 8)) return ImageFormat::kWebp;
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return ImageFormat::kGif;
  if (StartsWith(head, std::string_view("II*\0", 4)) ||
      StartsWith(head, std::string_view("MM\0*", 4))) {
    return ImageFormat::kTiff;
  }
  if (StartsWith(head, "BM")) return ImageFormat::kBmp;
  return std::nullopt;
}

uint32_t Little32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

struct Size {
  uint64_t width = 0;
  uint64_t height = 0;
};

// A BMP's size from its header, which the decoder would only read whole.
std::optional<Size> BmpSize(std::span<const uint8_t> head) {
  constexpr size_t kInfoHeader = 14;
  constexpr uint32_t kCoreHeaderBytes = 12;
  if (head.size() < kInfoHeader + 12) return std::nullopt;
  if (Little32(head, kInfoHeader) == kCoreHeaderBytes) {
    return Size{uint64_t{head[18]} | uint64_t{head[19]} << 8,
                uint64_t{head[20]} | uint64_t{head[21]} << 8};
  }
  // Signed: a negative height is a top-down picture.
  const auto width = static_cast<int32_t>(Little32(head, 18));
  const auto height = static_cast<int32_t>(Little32(head, 22));
  return Size{static_cast<uint64_t>(std::abs(int64_t{width})),
              static_cast<uint64_t>(std::abs(int64_t{height}))};
}

// Components of a progressive JPEG's frame, 0 for a baseline one or when the
// frame header is not within `head`.
int ProgressiveJpegComponents(std::span<const uint8_t> head) {
  size_t at = 2;
  while (at + 4 <= head.size()) {
    if (head[at] != 0xFF) return 0;
    const uint8_t marker = head[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const size_t length = size_t{head[at + 2]} << 8 | head[at + 3];
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      constexpr size_t kComponentsAt = 9;
      if (!progressive || at + kComponentsAt >= head.size()) return 0;
      return head[at + kComponentsAt];
    }
    at += 2 + length;
  }
  return 0;
}

void CheckSize(const std::string& name, Size size, uint64_t bytes_per_pixel) {
  const uint64_t pixels = size.width * size.height;
  if (size.width == 0 || size.height == 0) throw InputError(name + ": the image has no pixels");
  const std::string dimensions = std::to_string(size.width) + " × " + std::to_string(size.height);
  if (size.width > kMaxImageSide || size.height > kMaxImageSide) {
    throw InputError(name + ": an image of " + dimensions + " pixels is too large (at most " +
                     Grouped(kMaxImageSide) + " pixels a side)");
  }
  if (pixels > kMaxImagePixels) {
    throw InputError(name + ": an image of " + dimensions + " pixels is too large (at most " +
                     Grouped(kMaxImagePixels) + " pixels)");
  }
  if (bytes_per_pixel > 0 && pixels * bytes_per_pixel > kWholeFrameBytes) {
    throw InputError(name + ": an image of " + dimensions +
                     " pixels is too large for its format, which is decoded whole (at most " +
                     Grouped(kWholeFrameBytes / bytes_per_pixel) + " pixels)");
  }
}

}  // namespace

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg:
      return "JPEG";
    case ImageFormat::kPng:
      return "PNG";
    case ImageFormat::kWebp:
      return "WebP";
    case ImageFormat::kGif:
      return "GIF";
    case ImageFormat::kTiff:
      return "TIFF";
    case ImageFormat::kBmp:
      return "BMP";
  }
  return "image";
}

std::string Grouped(uint64_t count) {
  std::string digits = std::to_string(count);
  for (ptrdiff_t i = static_cast<ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<size_t>(i), ",");
  }
  return digits;
}

double SrgbToLinear(double encoded) {
  return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

double LinearToSrgb(double linear) {
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

struct ImageInput::State {
  std::string name;
  ImageFormat format = ImageFormat::kPng;
  std::span<const uint8_t> memory;  // when read from memory
  std::filesystem::path path;       // when read from a file
  std::unique_ptr<Stream> stream;   // when read from a descriptor
  Source stream_source;             // the one source of a descriptor, rewound until decoded
  std::vector<uint8_t> whole_file;  // a BMP, which its decoder takes only from memory
  int stored_width = 0;
  int stored_height = 0;
  int orientation = 1;

  // An error of the image library, unless the real cause is the input's size.
  [[noreturn]] void Fail(const std::string& what) const {
    if (stream && stream->png.bad()) {
      vips_error_clear();
      throw InputError(name + ": " + kPngChunkTooLong);
    }
    if (stream && stream->over_limit) {
      vips_error_clear();
      throw InputError(TooLarge(name, stream->limit));
    }
    throw InputError(name + ": " + what + VipsMessage() + (what.back() == '(' ? ")" : ""));
  }

  void Check(int result) const {
    if (result != 0) Fail("cannot decode: ");
  }

  Source NewSource() const {
    if (stream_source) {
      if (vips_source_rewind(stream_source.get()) != 0) Fail("cannot read again: ");
      return Source(static_cast<VipsSource*>(g_object_ref(stream_source.get())));
    }
    VipsSource* source = memory.data() != nullptr
                             ? vips_source_new_from_memory(memory.data(), memory.size())
                             : vips_source_new_from_file(path.c_str());
    if (source == nullptr) Fail("cannot open: ");
    return Source(source);
  }

  // The image, decoded on demand a few rows at a time; `shrink` (1, 2, 4 or 8)
  // is applied by the decoder where it can.
  Image Load(int shrink) const {
    VipsImage* out = nullptr;
    const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
    const VipsFailOn fail_on = VIPS_FAIL_ON_TRUNCATED;
    int result = -1;
    if (format == ImageFormat::kBmp) {
      const std::span<const uint8_t> bytes = memory.data() != nullptr ? memory : whole_file;
      // The buffer is only read.
      result = vips_magickload_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size(), &out,
                                      "access", access, "fail_on", fail_on, nullptr);
    } else {
      const Source source = NewSource();
      switch (format) {
        case ImageFormat::kJpeg:
          result = vips_jpegload_source(source.get(), &out, "access", access, "fail_on", fail_on,
                                        "shrink", shrink, nullptr);
          break;
        case ImageFormat::kPng:
          result = vips_pngload_source(source.get(), &out, "access", access, "fail_on", fail_on,
                                       nullptr);
          break;
        case ImageFormat::kWebp:
          result = vips_webpload_source(source.get(), &out, "access", access, "fail_on", fail_on,
                                        "scale", 1.0 / shrink, nullptr);
          break;
        case ImageFormat::kGif:
          result = vips_gifload_source(source.get(), &out, "access", access, "fail_on", fail_on,
                                       nullptr);
          break;
        case ImageFormat::kTiff:
          result = vips_tiffload_source(source.get(), &out, "access", access, "fail_on", fail_on,
                                        nullptr);
          break;
        case ImageFormat::kBmp:
          break;
      }
    }
    if (result != 0) Fail(std::string("not a readable ") + FormatName(format) + " image (");
    return Image(out);
  }
};

namespace {

bool SwapsAxes(int orientation) { return orientation >= 5 && orientation <= kMaxOrientation; }

ImageInput::State ReadHeader(ImageInput::State state, std::span<const uint8_t> head) {
  const std::optional<ImageFormat> format = Sniff(head);
  if (!format) {
    throw InputError(state.name +
                     ": not an image of a known format (JPEG, PNG, WebP, GIF, TIFF or BMP)");
  }
  state.format = *format;
  const bool streamed = state.format == ImageFormat::kJpeg || state.format == ImageFormat::kPng;
  if (state.stream) state.stream->limit = streamed ? kStreamedHeaderBytes : kWholeReadBytes;
  if (state.format == ImageFormat::kBmp) {
    const std::optional<Size> size = BmpSize(head);
    if (!size) throw InputError(state.name + ": not a readable BMP image (header cut short)");
    CheckSize(state.name, *size, kBmpBytesPerPixel);
    if (state.stream_source) {
      // From the start, and with nothing kept for reading again.
      if (vips_source_rewind(state.stream_source.get()) != 0 ||
          vips_source_decode(state.stream_source.get()) != 0) {
        state.Fail("cannot read: ");
      }
      std::vector<uint8_t> chunk(kSniffBytes);
      // Address space only: pages are taken as the bytes arrive.
      state.whole_file.reserve(kWholeReadBytes);
      for (;;) {
        const gint64 count =
            vips_source_read(state.stream_source.get(), chunk.data(), chunk.size());
        if (count < 0) state.Fail("cannot read: ");
        if (count == 0) break;
        state.whole_file.insert(state.whole_file.end(), chunk.begin(), chunk.begin() + count);
      }
    } else if (state.memory.data() == nullptr) {
      std::error_code error;
      const uintmax_t bytes = std::filesystem::file_size(state.path, error);
      if (error) throw InputError(state.name + ": cannot read: " + error.message());
      if (bytes > kWholeReadBytes) throw InputError(TooLarge(state.name, kWholeReadBytes));
      state.whole_file.resize(static_cast<size_t>(bytes));
      std::ifstream in(state.path, std::ios::binary);
      in.read(reinterpret_cast<char*>(state.whole_file.data()),
              static_cast<std::streamsize>(bytes));
      if (!in) throw InputError(state.name + ": cannot read");
    }
  }
  const Image header = state.Load(1);
  Size size{static_cast<uint64_t>(header->Xsize), static_cast<uint64_t>(header->Ysize)};
  uint64_t whole_frame = 0;
  if (state.format == ImageFormat::kGif) whole_frame = kGifBytesPerPixel;
  if (state.format == ImageFormat::kJpeg) {
    whole_frame = kJpegCoefficientBytes * static_cast<uint64_t>(ProgressiveJpegComponents(head));
  }
  int interlaced = 0;
  if (state.format == ImageFormat::kPng && vips_image_get_typeof(header.get(), "interlaced") != 0 &&
      vips_image_get_int(header.get(), "interlaced", &interlaced) == 0 && interlaced != 0) {
    whole_frame = static_cast<uint64_t>(header->Bands) * vips_format_sizeof(header->BandFmt);
  }
  CheckSize(state.name, size, whole_frame);
  state.stored_width = header->Xsize;
  state.stored_height = header->Ysize;
  if (state.format != ImageFormat::kBmp && state.format != ImageFormat::kGif) {
    state.orientation = std::clamp(vips_image_get_orientation(header.get()), 1, kMaxOrientation);
  }
  return state;
}

}  // namespace

ImageInput::ImageInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImageInput::ImageInput(ImageInput&&) noexcept = default;
ImageInput& ImageInput::operator=(ImageInput&&) noexcept = default;
ImageInput::~ImageInput() = default;

ImageInput ImageInput::FromMemory(std::span<const uint8_t> bytes, const std::string& name) {
  InitVips();
  if (bytes.size() > kMaxInputBytes) {
    throw InputError(TooLarge(name, kMaxInputBytes));
  }
  // libvips reads PNG files with libpng, which allocates each chunk at its
  // declared length before reading it.
  if (Sniff(bytes) == ImageFormat::kPng && !PngChunksFitTheData(bytes)) {
    throw InputError(name + ": " + kPngChunkPastTheEnd);
  }
  State state;
  state.name = name;
  // A valid span even for no bytes, so that it still reads as memory.
  static const uint8_t kNothing = 0;
  state.memory = bytes.empty() ? std::span<const uint8_t>(&kNothing, 0) : bytes;
  return ImageInput(std::make_unique<State>(ReadHeader(std::move(state), bytes)));
}

ImageInput ImageInput::FromFile(const std::filesystem::path& path) {
  InitVips();
  const std::string name = path.string();
  struct stat status = {};
  if (::stat(path.c_str(), &status) != 0) {
    throw InputError(name + ": cannot open: " + std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) throw InputError(name + ": is a directory");
  if (!S_ISREG(status.st_mode)) throw InputError(name + ": not a regular file");
  if (static_cast<uint64_t>(status.st_size) > kMaxInputBytes) {
    throw InputError(TooLarge(name, kMaxInputBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(name + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> head(kSniffBytes);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  // libvips reads PNG files with libpng, which allocates each chunk at its
  // declared length before reading it.
  if (Sniff(head) == ImageFormat::kPng &&
      !PngFileChunksFit(path, static_cast<uint64_t>(status.st_size))) {
    throw InputError(name + ": " + kPngChunkPastTheEnd);
  }
  State state;
  state.name = name;
  state.path = path;
  return ImageInput(std::make_unique<State>(ReadHeader(std::move(state), head)));
}

ImageInput ImageInput::FromDescriptor(int fd, const std::string& name) {
  InitVips();
  State state;
  state.name = name;
  state.stream = std::make_unique<Stream>();
  state.stream->fd = fd;
  VipsSourceCustom* custom = vips_source_custom_new();
  g_signal_connect_data(custom, "read", reinterpret_cast<GCallback>(ReadStream), state.stream.get(),
                        nullptr, GConnectFlags{});
  state.stream_source.reset(reinterpret_cast<VipsSource*>(custom));
  unsigned char* head = nullptr;
  const gint64 count = vips_source_sniff_at_most(state.stream_source.get(), &head, kSniffBytes);
  if (count < 0) state.Fail("cannot read: ");
  const std::span<const uint8_t> bytes(head, static_cast<size_t>(count));
  return ImageInput(std::make_unique<State>(ReadHeader(std::move(state), bytes)));
}

ImageFormat ImageInput::format() const { return state_->format; }

const std::string& ImageInput::name() const { return state_->name; }

int ImageInput::width() const {
  return SwapsAxes(state_->orientation) ? state_->stored_height : state_->stored_width;
}

int ImageInput::height() const {
  return SwapsAxes(state_->orientation) ? state_->stored_width : state_->stored_height;
}

namespace {

// The picture decoded and cut to the centred crop of `crop_w` × `crop_h`
// stored pixels, shrunk on load where the decoder can and `out_w` × `out_h`
// leaves room.
Image LoadCropped(const ImageInput::State& s, int crop_w, int crop_h, int out_w, int out_h) {
  int shrink = 1;
  if (s.format == ImageFormat::kJpeg || s.format == ImageFormat::kWebp) {
    while (shrink < 8 && crop_w / (shrink * 2) >= kShrinkOnLoadMargin * out_w &&
           crop_h / (shrink * 2) >= kShrinkOnLoadMargin * out_h) {
      shrink *= 2;
    }
  }
  const bool streamed = s.format == ImageFormat::kJpeg || s.format == ImageFormat::kPng;
  if (s.stream && streamed) s.stream->limit = kMaxInputBytes;
  Image image = s.Load(shrink);
  const double scale_x = static_cast<double>(image->Xsize) / s.stored_width;
  const double scale_y = static_cast<double>(image->Ysize) / s.stored_height;
  const int keep_w = std::clamp(static_cast<int>(std::lround(crop_w * scale_x)), 1, image->Xsize);
  const int keep_h = std::clamp(static_cast<int>(std::lround(crop_h * scale_y)), 1, image->Ysize);
  if (keep_w != image->Xsize || keep_h != image->Ysize) {
    VipsImage* out = nullptr;
    s.Check(vips_extract_area(image.get(), &out, (image->Xsize - keep_w) / 2,
                              (image->Ysize - keep_h) / 2, keep_w, keep_h, nullptr));
    image.reset(out);
  }
  return image;
}

// One band of linear-light luminance, transparency laid over white first.
Image LinearGrey(const ImageInput::State& s, Image image) {
  VipsImage* out = nullptr;
  if (vips_image_hasalpha(image.get())) {
    // Transparency lies over white, composed in sRGB as a browser shows it.
    const double max_alpha = image->BandFmt == VIPS_FORMAT_USHORT       ? 65535.0
                             : image->Type == VIPS_INTERPRETATION_scRGB ? 1.0
                                                                        : 255.0;
    VipsArrayDouble* background = vips_array_double_newv(1, max_alpha);
    const int result =
        vips_flatten(image.get(), &out, "background", background, "max_alpha", max_alpha, nullptr);
    vips_area_unref(reinterpret_cast<VipsArea*>(background));
    s.Check(result);
    image.reset(out);
  }
  s.Check(vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_scRGB, nullptr));
  image.reset(out);
  if (image->Bands > 3) {
    s.Check(vips_extract_band(image.get(), &out, 0, "n", 3, nullptr));
    image.reset(out);
  }
  if (image->Bands == 3) {
    const Image matrix(vips_image_new_matrix_from_array(3, 1, kLuminance.data(), 3));
    s.Check(vips_recomb(image.get(), &out, matrix.get(), nullptr));
    image.reset(out);
  }
  return image;
}

// Exactly `out_w` × `out_h` floats in stored orientation, then turned upright.
Image SizedUpright(const ImageInput::State& s, Image image, int out_w, int out_h) {
  VipsImage* out = nullptr;
  if (image->Xsize != out_w || image->Ysize != out_h) {
    s.Check(vips_resize(image.get(), &out, static_cast<double>(out_w) / image->Xsize, "vscale",
                        static_cast<double>(out_h) / image->Ysize, "kernel", VIPS_KERNEL_LANCZOS3,
                        nullptr));
    image.reset(out);
  }
  if (image->Xsize != out_w || image->Ysize != out_h) {
    // The resize rounds its size; repeat the edge for a missing pixel.
    s.Check(vips_embed(image.get(), &out, 0, 0, out_w, out_h, "extend", VIPS_EXTEND_COPY, nullptr));
    image.reset(out);
  }
  s.Check(vips_cast_float(image.get(), &out, nullptr));
  image.reset(out);
  if (s.orientation != 1) {
    // Turning reads across the rows; the small result is decoded into memory first.
    image.reset(vips_image_copy_memory(image.get()));
    if (!image) s.Fail("cannot decode: ");
    vips_image_set_int(image.get(), VIPS_META_ORIENTATION, s.orientation);
    s.Check(vips_autorot(image.get(), &out, nullptr));
    image.reset(out);
  }
  return image;
}

}  // namespace

LinearImage ImageInput::Render(const RenderRequest& request) const {
  const State& s = *state_;
  const bool swap = SwapsAxes(s.orientation);
  // In stored orientation: a centred crop is centred whichever way it is turned.
  const int crop_w = swap ? request.crop_height : request.crop_width;
  const int crop_h = swap ? request.crop_width : request.crop_height;
  const int out_w = swap ? request.height : request.width;
  const int out_h = swap ? request.width : request.height;
  const unsigned cut_short_before = jpeg_data_cut_short.load();
  Image image =
      SizedUpright(s, LinearGrey(s, LoadCropped(s, crop_w, crop_h, out_w, out_h)), out_w, out_h);
  size_t bytes = 0;
  void* pixels = vips_image_write_to_memory(image.get(), &bytes);
  if (pixels == nullptr) s.Fail("cannot decode: ");
  const int width = image->Xsize;
  const int height = image->Ysize;
  // The decoder says what it warned of as it ends, with the last of the pipeline.
  image.reset();
  if (s.format == ImageFormat::kJpeg && jpeg_data_cut_short.load() != cut_short_before) {
    g_free(pixels);
    throw InputError(s.name + ": not a readable JPEG image (its data ends before its last row)");
  }
  LinearImage result{width, height, std::vector<float>(bytes / sizeof(float))};
  std::memcpy(result.pixels.data(), pixels, result.pixels.size() * sizeof(float));
  g_free(pixels);
  if (result.width != request.width || result.height != request.height ||
      result.pixels.size() !=
          static_cast<size_t>(result.width) * static_cast<size_t>(result.height)) {
    throw Failure(s.name + ": the image library gave a picture of the wrong size");
  }
  return result;
}

}  // namespace quarn_app
