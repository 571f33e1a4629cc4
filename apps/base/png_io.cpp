// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/png_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "apps/base/errors.h"

namespace quarn_app {

namespace {

// Larger images are refused rather than risk running out of memory on a bad header.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// Shared body of DecodeGreyPng and DecodeRgbPng. The header is read first, its size is checked
// before any pixel buffer is allocated, and then the pixels are decoded straight into the result.
// `channels` has to agree with `format`, because the row stride is computed from it.
template <typename Image>
Image Decode(std::span<const uint8_t> png, const std::string& name, png_uint_32 format,
             int channels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Has to come before the first libpng call, since libpng starts reading chunks in
  // png_image_begin_read_from_memory.
  if (!PngChunksFitTheData(png)) {
    throw InputError(name + ": damaged PNG image (a chunk runs past the end of the data)");
  }
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    throw InputError(name + ": not a readable PNG image (" + image.message + ")");
  }
  // The product is taken in 64 bits because two 32-bit sides could wrap to a small number. 8192 x
  // 8192 is exactly 2^26 and passes; 8193 x 8192 is refused.
  if (uint64_t{image.width} * image.height > kMaxPixels) {
    // libpng releases its own state when a begin or finish call fails, and after a successful
    // finish. Leaving between the two calls needs this explicit free.
    png_image_free(&image);
    throw InputError(name + ": image of " + std::to_string(image.width) + " × " +
                     std::to_string(image.height) + " pixels is too large");
  }
  // Set between the two calls: begin_read stores the file's own format here, and the value written
  // now is what finish_read converts to. PNG_IMAGE_SIZE also depends on it, so the resize must
  // come later.
  image.format = format;
  Image result;
  result.width = static_cast<int>(image.width);
  result.height = static_cast<int>(image.height);
  result.pixels.resize(PNG_IMAGE_SIZE(image));
  const png_color white = {255, 255, 255};
  // The stride is counted in samples: a 100-pixel RGB row is 300. As the requested formats have no
  // alpha, libpng blends transparent pixels onto the white given here.
  if (!png_image_finish_read(&image, &white, result.pixels.data(),
                             static_cast<png_int_32>(image.width) * channels, nullptr)) {
    throw InputError(name + ": damaged PNG image (" + image.message + ")");
  }
  return result;
}

// libpng's full interface reports errors by longjmp, so the functions that call
// it hold nothing with a destructor: their callers own every buffer.
struct PngError {
  char message[200] = {};
};

// Error callback for both the writer and the reader. It must not return to libpng, so it keeps the
// message, cut to 199 characters if longer, and jumps to the setjmp in WritePng or ReadPngHeader.
[[noreturn]] void RecordError(png_structp png, png_const_charp message) {
  PngError* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

struct WriteJob {
  png_uint_32 width;
  png_uint_32 height;
  int bit_depth;
  int color_type;
  const png_color* palette;
  int palette_size;
  png_text* text;
  int text_count;
  png_bytep* rows;
  PngCompression compression;
  bool srgb;  // the samples are sRGB (an sRGB chunk says so)
};

// Ties the output vector to a flag, since the write callback has no return value to report a
// failed append with.
struct MemorySink {
  std::vector<uint8_t>* bytes;
  bool failed;
};

void AppendToSink(png_structp png, png_bytep data, size_t length) {
  MemorySink* sink = static_cast<MemorySink*>(png_get_io_ptr(png));
  // A C++ exception must not unwind through libpng's C frames, so it is caught here and
  // remembered. Encoding then runs on to its end, and Written turns the flag into a Failure.
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (...) {
    sink->failed = true;
  }
}

void FlushNothing(png_structp) {}

// Sets up libpng, describes the image and writes it in one go. Everything `job` points to must
// stay alive until this returns. True means that libpng raised no error; the sink's own flag still
// has to be checked.
bool WritePng(const WriteJob& job, MemorySink* sink, PngError* error) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, error, RecordError, IgnoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Any libpng error further down lands here a second time with a non-zero value, so this one
  // branch cleans up for all of them. `png` and `info` are set before setjmp and left alone until
  // the cleanup, which keeps their values defined after the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, AppendToSink, FlushNothing);
  png_set_compression_level(png, job.compression.level);
  png_set_compression_strategy(png, job.compression.run_lengths ? Z_RLE : Z_DEFAULT_STRATEGY);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 job.compression.filter_rows ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
  // IHDR goes first because the checks libpng makes on later settings, such as the palette's
  // length, depend on the colour type and bit depth.
  png_set_IHDR(png, info, job.width, job.height, job.bit_depth, job.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (job.palette_size > 0) png_set_PLTE(png, info, job.palette, job.palette_size);
  if (job.text_count > 0) png_set_text(png, info, job.text, job.text_count);
  // Hands over the row pointers without copying the pixels; png_write_png reads through them on
  // the next line, after writing the header chunks set above.
  png_set_rows(png, info, job.rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Owns the output buffer and the error text, so a jump inside WritePng skips no destructor, and
// turns both kinds of failure into exceptions.
std::vector<uint8_t> Written(const WriteJob& job) {
  std::vector<uint8_t> png;
  MemorySink sink{&png, false};
  PngError error;
  if (!WritePng(job, &sink, &error)) {
    throw Failure(std::string("cannot encode PNG image: ") + error.message);
  }
  // WritePng can return true with bytes missing from the vector, so a failed append has to be
  // caught separately.
  if (sink.failed) throw Failure("cannot encode PNG image: out of memory");
  return png;
}

// 8-bit samples, `channels` to a pixel, in one pass (the simplified interface
// compresses twice when it writes to memory: once to learn the size).
std::vector<uint8_t> EncodePlain(int width, int height, int color_type, int channels,
                                 std::span<const uint8_t> pixels, PngCompression compression) {
  // The row pointers below are computed from the sides alone, so a buffer of another size would
  // send libpng outside it. A 2 x 2 RGB image needs exactly 12 bytes.
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) *
                           static_cast<size_t>(channels)) {
    throw Failure("cannot encode PNG image: " + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels do not match " + std::to_string(pixels.size()) +
                  " bytes");
  }
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  // libpng reads the rows and never writes them.
  uint8_t* const first = const_cast<uint8_t*>(pixels.data());
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = first + y * row_bytes;
  // Value initialisation leaves the palette and text counts at 0, which makes WritePng skip those
  // chunks.
  WriteJob job{};
  job.width = static_cast<png_uint_32>(width);
  job.height = static_cast<png_uint_32>(height);
  job.bit_depth = 8;
  job.color_type = color_type;
  job.rows = rows.data();
  job.compression = compression;
  job.srgb = true;
  return Written(job);
}

struct MemorySource {
  const uint8_t* data;
  size_t size;
};

// Read callback over a byte range: copies from the front and shortens what is left, so the source
// must outlive the read. png_error ends in RecordError's jump and does not come back, so the
// memcpy runs with enough bytes.
void ReadFromSource(png_structp png, png_bytep data, size_t length) {
  MemorySource* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (length > source->size) png_error(png, "file ends early");
  std::memcpy(data, source->data, length);
  source->data += length;
  source->size -= length;
}

// Fills `header` and hands each text chunk to `text`.
struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int bit_depth;
  int color_type;
};
// Parses up to the pixel data and returns without decoding it. `text` runs while libpng's jump
// target is in force and gets strings that are freed before this returns, so it must copy what it
// wants and let no exception out.
bool ReadPngHeader(MemorySource* source, PngHeader* header, void (*text)(void*, const png_text&),
                   void* context, PngError* error) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, error, RecordError, IgnoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // As in WritePng, this branch serves both a failed allocation and every later libpng error.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, ReadFromSource);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &header->bit_depth, &header->color_type,
               &interlace, nullptr, nullptr);
  png_textp chunks = nullptr;
  const int count = png_get_text(png, info, &chunks, nullptr);
  // `chunks` points into memory owned by `info`, so the calls have to be made before the read
  // struct is destroyed.
  for (int i = 0; i < count; ++i) text(context, chunks[i]);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The image's colours in the order they first appear and each pixel's index
// among them, while there are at most kPaletteMax of them.
constexpr size_t kPaletteMax = 16;
// When `fits` is false the palette is empty and the indices are partly filled, so neither may be
// used.
struct IndexedColours {
  bool fits = true;
  std::vector<png_color> palette;
  std::vector<uint8_t> indices;
};

// Red, white, red gives the palette {red, white} and the indices 0, 1, 0. The image must hold
// width * height * 3 bytes, since the loop walks that many.
IndexedColours IndexColours(const RgbImage& image) {
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  IndexedColours result;
  result.indices.resize(pixels);
  // Colours as 24-bit words, found through a small hash table whose slot may
  // name another colour (then the list is searched): one test a pixel that
  // the pixels hardly ever decide the other way.
  constexpr int kSlotBits = 12;
  // Cannot be mistaken for a colour's index, as those stay below kPaletteMax, 16.
  constexpr uint8_t kFree = 0xFF;
  std::array<uint8_t, size_t{1} << kSlotBits> slots;
  slots.fill(kFree);
  std::array<uint32_t, kPaletteMax> known{};
  size_t count = 0;
  const auto slot_of = [](uint32_t colour) {
    // The product wraps at 32 bits and its top 12 bits are kept, giving a slot from 0 to 4095.
    return static_cast<size_t>((colour * 2654435761u) >> (32 - kSlotBits));
  };
  const uint8_t* from = image.pixels.data();
  for (size_t i = 0; i < pixels; ++i, from += 3) {
    const uint32_t colour = uint32_t{from[0]} << 16 | uint32_t{from[1]} << 8 | from[2];
    uint8_t& slot = slots[slot_of(colour)];
    // The colour is compared as well because two colours can hash to the same slot.
    if (slot != kFree && known[slot] == colour) [[likely]] {
      result.indices[i] = slot;
      continue;
    }
    size_t k = 0;
    while (k < count && known[k] != colour) ++k;
    if (k == count) {
      // This pixel would bring in a 17th colour. The rest of the image is not looked at, and the
      // caller falls back to RGB.
      if (count == kPaletteMax) {
        result.fits = false;
        return result;
      }
      known[count++] = colour;
    }
    // The first colour to reach a slot keeps it. A later one that shares it is found by the list
    // search at each of its pixels, which is slower but gives the same index.
    if (slot == kFree) slot = static_cast<uint8_t>(k);
    result.indices[i] = static_cast<uint8_t>(k);
  }
  for (size_t k = 0; k < count; ++k) {
    result.palette.push_back({static_cast<png_byte>(known[k] >> 16),
                              static_cast<png_byte>(known[k] >> 8),
                              static_cast<png_byte>(known[k])});
  }
  return result;
}

// Indices of `bit_depth` bits packed into rows, the first pixel in the high
// bits of a byte; gives the bytes of a row.
template <int kBits>
void PackRows(const std::vector<uint8_t>& indices, size_t width, size_t row_bytes,
              std::vector<uint8_t>& packed) {
  constexpr size_t kPerByte = 8 / kBits;
  // A width of 0 is caught before the division, and then nothing is packed.
  const size_t rows = width == 0 ? 0 : indices.size() / width;
  packed.resize(row_bytes * rows);
  for (size_t y = 0; y < rows; ++y) {
    const uint8_t* const from = indices.data() + y * width;
    uint8_t* const to = packed.data() + y * row_bytes;
    // A byte at a time in a register; the last one of a row may be partly filled.
    for (size_t b = 0; b < row_bytes; ++b) {
      unsigned byte = 0;
      for (size_t k = 0; k < kPerByte; ++k) {
        const size_t x = b * kPerByte + k;
        // Places past the row's end become zero bits. With 2 bits and a width of 5, the indices 1,
        // 2, 3, 0, 1 pack to 01101100 and 01000000, or 0x6C and 0x40.
        byte = byte << kBits | (x < width ? from[x] : 0u);
      }
      to[b] = static_cast<uint8_t>(byte);
    }
  }
}

// Chooses the PackRows instance for the depth, which has to be 2 or 4, as anything but 2 is packed
// as 4.
size_t PackIndices(const std::vector<uint8_t>& indices, size_t width, int bit_depth,
                   std::vector<uint8_t>& packed) {
  const size_t per_byte = 8 / static_cast<size_t>(bit_depth);
  // Rounds up to whole bytes, as PNG rows start on a byte boundary: 5 pixels take 2 bytes at 2
  // bits and 3 bytes at 4 bits.
  const size_t row_bytes = (width + per_byte - 1) / per_byte;
  if (bit_depth == 2) {
    PackRows<2>(indices, width, row_bytes, packed);
  } else {
    PackRows<4>(indices, width, row_bytes, packed);
  }
  return row_bytes;
}

}  // namespace

// A chunk that is present with an empty value gives the same result as a missing one.
std::string PngInfo::Text(const std::string& key) const {
  for (const PngText& chunk : text) {
    if (chunk.key == key) return chunk.value;
  }
  return {};
}

// Tries the palette form first and keeps the RGB samples when there are too many colours. The
// locals `packed`, `rows`, `palette` and `chunks` own what the job points to, so they must live
// until Written returns.
std::vector<uint8_t> EncodeIndexedPng(const RgbImage& image, const std::vector<PngText>& text,
                                      PngCompression compression) {
  IndexedColours indexed = IndexColours(image);
  WriteJob job{};
  job.width = static_cast<png_uint_32>(image.width);
  job.height = static_cast<png_uint_32>(image.height);
  std::vector<uint8_t> packed;
  size_t row_bytes = 0;
  std::vector<png_color>& palette = indexed.palette;
  if (indexed.fits) {
    job.color_type = PNG_COLOR_TYPE_PALETTE;
    // Three colours get 2 bits a pixel, five get 4. This must be settled before the indices are
    // packed.
    job.bit_depth = palette.size() <= 4 ? 2 : 4;
    // An image without pixels yields no colours; the added black entry keeps the palette from
    // being empty.
    if (palette.empty()) palette.push_back({0, 0, 0});
    job.palette = palette.data();
    job.palette_size = static_cast<int>(palette.size());
    row_bytes =
        PackIndices(indexed.indices, static_cast<size_t>(image.width), job.bit_depth, packed);
  } else {
    job.color_type = PNG_COLOR_TYPE_RGB;
    job.bit_depth = 8;
    row_bytes = static_cast<size_t>(image.width) * 3;
    packed = image.pixels;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = packed.data() + y * row_bytes;
  job.rows = rows.data();

  std::vector<png_text> chunks(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // png_set_text takes non-const pointers but copies the strings, so the caller's text is not
    // changed.
    chunks[i].key = const_cast<char*>(text[i].key.c_str());
    chunks[i].text = const_cast<char*>(text[i].value.c_str());
    // The compression value is also what tells libpng the chunk type, and each type has its own
    // length field. The language fields stay null from the vector's value initialisation.
    if (text[i].utf8) {
      chunks[i].compression = PNG_ITXT_COMPRESSION_NONE;
      chunks[i].itxt_length = text[i].value.size();
    } else {
      chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
      chunks[i].text_length = text[i].value.size();
    }
  }
  job.text = chunks.data();
  job.text_count = static_cast<int>(chunks.size());
  job.compression = compression;
  return Written(job);
}

PngInfo ReadPngInfo(std::span<const uint8_t> png, const std::string& name) {
  PngInfo result;
  MemorySource source{png.data(), png.size()};
  PngHeader header{};
  PngError error;
  // Each chunk is copied as it is met; a copy that cannot be made drops the chunk.
  const auto keep = [](void* context, const png_text& chunk) {
    try {
      // libpng gives an iTXt chunk's length as itxt_length, its text_length 0.
      const bool utf8 = chunk.compression >= PNG_ITXT_COMPRESSION_NONE;
      const size_t length = utf8 ? chunk.itxt_length : chunk.text_length;
      // `context` is the PngInfo being filled. The strings are copied here because libpng's own
      // are freed when ReadPngHeader returns.
      static_cast<PngInfo*>(context)->text.push_back(
          {chunk.key, std::string(chunk.text, length), utf8});
    } catch (...) {
    }
  };
  // The size test comes first so that the signature check has its 8 bytes. If either fails, the
  // reader is not run and the error message stays empty, which leaves out the part in brackets.
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0 ||
      !ReadPngHeader(&source, &header, keep, &result, &error)) {
    throw InputError(name + ": not a readable PNG image" +
                     (error.message[0] != '\0' ? std::string(" (") + error.message + ")" : ""));
  }
  result.width = static_cast<int>(header.width);
  result.height = static_cast<int>(header.height);
  result.bit_depth = header.bit_depth;
  result.color_type = header.color_type;
  return result;
}

// libpng allocates a chunk's buffer at its declared length before it reads the
// chunk, so a few bytes declaring a chunk of 2 GB would take 2 GB. A chunk that
// runs past the end of the data is damage, whatever it is.
bool PngChunksFitTheData(std::span<const uint8_t> png) {
  constexpr size_t kSignatureBytes = 8;
  constexpr size_t kChunkFrameBytes = 12;  // length, type, CRC
  constexpr size_t kLengthAndTypeBytes = 8;
  size_t at = kSignatureBytes;
  // Once a chunk's length and type are there, libpng goes by the length.
  while (at + kLengthAndTypeBytes <= png.size()) {
    // PNG lengths are big-endian: the bytes 0, 0, 1, 0 mean 256.
    const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 |
                            uint32_t{png[at + 2]} << 8 | uint32_t{png[at + 3]};
    const size_t left = png.size() - at;
    // The first test keeps the subtraction from wrapping below zero. With 20 bytes left, a chunk
    // may declare up to 8.
    if (left < kChunkFrameBytes || length > left - kChunkFrameBytes) return false;
    at += kChunkFrameBytes + length;
  }
  // Reached too when fewer than 8 bytes are left over, or when the data is too short for any
  // chunk. The signature and the CRC values are not checked here.
  return true;
}

GreyImage DecodeGreyPng(std::span<const uint8_t> png, const std::string& name) {
  return Decode<GreyImage>(png, name, PNG_FORMAT_GRAY, 1);
}

RgbImage DecodeRgbPng(std::span<const uint8_t> png, const std::string& name) {
  return Decode<RgbImage>(png, name, PNG_FORMAT_RGB, 3);
}

GreyImage ReadGreyPng(const std::filesystem::path& path) {
  return DecodeGreyPng(ReadWholeFile(path), path.string());
}

RgbImage ReadRgbPng(const std::filesystem::path& path) {
  return DecodeRgbPng(ReadWholeFile(path), path.string());
}

std::vector<uint8_t> EncodeRgbPng(const RgbImage& image, PngCompression compression) {
  return EncodePlain(image.width, image.height, PNG_COLOR_TYPE_RGB, 3, image.pixels, compression);
}

std::vector<uint8_t> EncodeGreyPng(const GreyImage& image, PngCompression compression) {
  return EncodePlain(image.width, image.height, PNG_COLOR_TYPE_GRAY, 1, image.pixels, compression);
}

namespace {

// A file read a piece at a time, each read naming the file when it fails.
class ChunkReader {
 public:
  explicit ChunkReader(const std::filesystem::path& path) : name_(path.string()) {
    // Not held up by a FIFO put in the file's place since it was listed.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) throw InputError(name_ + ": cannot open: " + std::strerror(errno));
    struct stat status = {};
    // Checks the open descriptor and not the path, so the file tested is the one that will be
    // read. The destructor does not run when a constructor throws, hence the close before the
    // error.
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd_);
      throw InputError(name_ + ": not a regular file");
    }
  }
  ~ChunkReader() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Fills the whole range or throws. read may deliver less than was asked for, so the loop goes on
  // from `done`; a call interrupted by a signal is repeated, and a count of 0 means the end of the
  // file.
  void Read(uint8_t* into, size_t bytes) {
    for (size_t done = 0; done < bytes;) {
      const ssize_t count = ::read(fd_, into + done, bytes - done);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw InputError(name_ + ": cannot read: " + std::strerror(errno));
      if (count == 0) throw InputError(name_ + ": damaged PNG image (it ends early)");
      done += static_cast<size_t>(count);
    }
  }
  // Seeking past the end of a regular file succeeds, so a cut-off chunk is not noticed here but by
  // the next Read.
  void Skip(uint64_t bytes) {
    if (::lseek(fd_, static_cast<off_t>(bytes), SEEK_CUR) < 0) {
      throw InputError(name_ + ": cannot read: " + std::strerror(errno));
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace

// Builds a shortened PNG in memory, made of the signature, the chunks worth keeping in their
// original order and the frame that ends them, and lets ReadPngInfo parse that. The pixels are not
// read, whatever the file's size.
PngInfo ReadPngFileInfo(const std::filesystem::path& path) {
  // The chunks ahead of the pixels that say what a picture is; any other, and
  // a text chunk past the bounds, is passed over unread.
  constexpr std::string_view kHeaderChunks[] = {"IHDR", "PLTE"};
  constexpr std::string_view kTextChunks[] = {"tEXt", "iTXt"};
  constexpr size_t kMaxChunksAhead = 4096;
  constexpr size_t kSignatureBytes = 8;
  constexpr size_t kLengthAndTypeBytes = 8;
  constexpr size_t kCrcBytes = 4;
  const auto among = [](const auto& types, std::string_view type) {
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
  };
  ChunkReader file(path);
  // What is kept, then the frame of the first IDAT, where the header reader stops.
  std::vector<uint8_t> head(kSignatureBytes);
  file.Read(head.data(), kSignatureBytes);
  if (png_sig_cmp(head.data(), 0, kSignatureBytes) != 0) {
    throw InputError(file.name() + ": not a PNG image");
  }
  for (size_t chunks = 0;; ++chunks) {
    // Bounds the walk through a file made of very many small chunks.
    if (chunks == kMaxChunksAhead) {
      throw InputError(file.name() + ": damaged PNG image (" + std::to_string(kMaxChunksAhead) +
                       " chunks and no pixels)");
    }
    uint8_t frame[kLengthAndTypeBytes];
    file.Read(frame, sizeof frame);
    const uint32_t length = uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 |
                            uint32_t{frame[2]} << 8 | uint32_t{frame[3]};
    const std::string_view type(reinterpret_cast<const char*>(frame + 4), 4);
    // The 8 bytes of length and type are enough to make libpng stop at an IDAT, so its data is
    // left in the file.
    if (type == "IDAT" || type == "IEND") {
      head.insert(head.end(), frame, frame + sizeof frame);
      break;
    }
    const bool header = among(kHeaderChunks, type);
    // A header chunk cannot be passed over like a text chunk, so one of more than 65536 bytes is
    // an error.
    if (header && length > kPngInfoChunkMax) {
      throw InputError(file.name() + ": damaged PNG image (its " + std::string(type) +
                       " chunk claims " + std::to_string(length) + " bytes)");
    }
    // The length is tested before the buffer grows, so a declared size alone cannot cause a large
    // allocation.
    const bool kept = header || (among(kTextChunks, type) && length <= kPngInfoChunkMax &&
                                 head.size() + length <= kPngInfoHeadMax);
    if (!kept) {
      // Widened to 64 bits because a length near 2^32 plus the 4 CRC bytes would wrap to a tiny
      // skip.
      file.Skip(uint64_t{length} + kCrcBytes);
      continue;
    }
    const size_t at = head.size();
    // A chunk with 20 bytes of data adds 32: 8 for the frame, 20 for the data and 4 for the CRC,
    // which libpng checks later.
    head.resize(at + sizeof frame + length + kCrcBytes);
    std::memcpy(head.data() + at, frame, sizeof frame);
    file.Read(head.data() + at + sizeof frame, length + kCrcBytes);
  }
  return ReadPngInfo(head, file.name());
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code error;
  // With an error code the test does not throw; a path that cannot be examined counts as no
  // directory and is left to the open below. Directories are caught here because opening one for
  // reading can succeed on some systems.
  if (std::filesystem::is_directory(path, error)) {
    throw InputError(path.string() + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path.string() + ": cannot open: " + std::strerror(errno));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal and does not set badbit, so an empty file gives an
  // empty vector.
  if (in.bad()) throw InputError(path.string() + ": cannot read");
  return bytes;
}

}  // namespace quarn_app
