// SPDX-License-Identifier: GPL-3.0-or-later
// `quarn receive` through the tool's own code: one transcript on standard
// input, the drive and the pictures directory in a scratch root, and the
// screen, planes and trace as the input asks.
//
// Input format (missing bytes read as 0):
//   byte 0     bit 0 --screen, bit 1 --vram, bit 2 --trace; bits 4 and 5 as in
//              every target (fuzz/fuzz_input.h): the peer's name is its station
//              identifier, a 350-line screen
//   own        a length byte (taken modulo 10), then the own station identifier
//   peer       a length byte (modulo 10), then the peer's station identifier
//   name       a length byte (0-255), then the peer's name
//   then the transcript, to its end
//
// Checked once the tool has returned:
//   - it returned 0, or refused the options (InputError) having made nothing;
//   - nothing changed in the scratch root but the drive, the pictures
//     directory and the output files asked for; no temporary file is left;
//   - standard output holds exactly the acknowledgements QJ was handed, one at
//     each "eop" line after a start line;
//   - the pictures directory holds one picture per acknowledged picture with
//     rows, numbered from 1 after a plain file stem, each the rows of QUARN's
//     spool file at its "eop" in the four greys of the screen, and the one
//     the link ended inside, if any, its spool file's rows at the width they
//     were last drawn at;
//   - the screen and the planes are those of a second session, outside the
//     tool, that was handed the same lines.
//
// Both sessions are kept from one input to the next (quarn_app::SessionPool)
// and put back as they were made; an input that fails on kept sessions is run
// again on fresh ones, so that an inexact put-back is reported as such.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/planar_adapter.h"
#include "apps/base/errors.h"
#include "apps/base/png_io.h"
#include "apps/base/reporter.h"
#include "apps/receive/receive_command.h"
#include "apps/receive/receive_session.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/memory_file.h"
#include "fuzz/targets.h"
#include "picture/emblem.h"

namespace quarn_fuzz {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kScreenOutput = 1 << 0;
constexpr uint8_t kVramOutput = 1 << 1;
constexpr uint8_t kTraceOutput = 1 << 2;

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr size_t kPieceMax = 254;
constexpr size_t kAcknowledgementMax = 255;
constexpr int kPixelsPerByte = 4;
constexpr int kTopScanLine = 112;
constexpr int kScanLinesInWindow = static_cast<int>(ega::kPlaneBytes / ega::kBytesPerScanLine);
// Row 707 is drawn at the top of the window again; from row 815 on, a row
// covers one the picture began with.
constexpr int kRowsBeforeWrap = kScanLinesInWindow - kTopScanLine;
constexpr int kRowsBeforeCover = kRowsBeforeWrap + kTopScanLine - 4;

[[noreturn]] void Fail(const std::string& what) { throw InvariantFailure("receive: " + what); }

// The pieces QJ delivers: lines split at CR, LF or CR LF, cut after 254 bytes.
std::vector<std::vector<uint8_t>> Pieces(std::span<const uint8_t> transcript) {
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint8_t> line;
  bool open = false;
  auto end_line = [&] {
    size_t at = 0;
    do {
      const size_t n = std::min(kPieceMax, line.size() - at);
      pieces.emplace_back(line.begin() + static_cast<std::ptrdiff_t>(at),
                          line.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    } while (at < line.size());
    line.clear();
    open = false;
  };
  for (size_t i = 0; i < transcript.size(); ++i) {
    const uint8_t byte = transcript[i];
    if (byte == kLf && i > 0 && transcript[i - 1] == kCr) continue;
    if (byte == kCr || byte == kLf) {
      end_line();
    } else {
      line.push_back(byte);
      open = true;
    }
  }
  if (open) end_line();
  return pieces;
}

bool Is(const std::vector<uint8_t>& piece, std::string_view word) {
  return std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()) == word;
}

std::string Acknowledgement(const qj::StationFields& s) {
  std::string text = s.peer_station + " de " + s.own_station;
  text += s.peer_station == s.peer_name ? std::string(" Uw picture is getoond OM")
                                        : " Uw picture is getoond " + s.peer_name;
  text += "\r\n";
  if (text.size() > kAcknowledgementMax) text.resize(kAcknowledgementMax);
  return text;
}

// In one read: a byte at a time through a stream was a tenth of an input's time.
std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

struct EntryState {
  char type;  // 'd' directory, 'f' file, 'l' symlink, 'o' other
  uintmax_t bytes;
  int64_t mtime_ns;
  unsigned mode;
  bool operator==(const EntryState&) const = default;
};
using Tree = std::map<std::string, EntryState>;

// Every entry under `root` but those below the directories in `skip`.
Tree Snapshot(const fs::path& root, const std::vector<fs::path>& skip) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) continue;
    const char type = S_ISDIR(status.st_mode)   ? 'd'
                      : S_ISREG(status.st_mode) ? 'f'
                      : S_ISLNK(status.st_mode) ? 'l'
                                                : 'o';
    tree[path.lexically_relative(root).string()] = {
        type, type == 'd' ? 0 : static_cast<uintmax_t>(status.st_size),
        type == 'd' ? 0 : int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec,
        static_cast<unsigned>(status.st_mode)};
  }
  return tree;
}

std::string Difference(const Tree& before, const Tree& after) {
  for (const auto& [name, state] : before) {
    const auto now = after.find(name);
    if (now == after.end()) return name + " is gone";
    if (!(now->second == state)) return name + " was changed";
  }
  for (const auto& [name, state] : after) {
    if (!before.contains(name)) return name + " appeared";
  }
  return {};
}

// The sessions of both the tool and the reference beside it, kept from one
// input to the next: making a PC and starting QUARN had been most of an
// input's time.
quarn_app::SessionPool& Sessions() {
  static quarn_app::SessionPool sessions;
  return sessions;
}

// The scratch root, made once per process: the drive, the pictures directory
// and the outputs' directory, each beside files the tool must leave alone.
// The drives keep their directories from one input to the next, as the kept
// sessions have them mounted; the rest is laid out once and checked after
// every input, and laid out again after one that failed.
class Scratch {
 public:
  Scratch()
      : root_(MakeTemporary("quarn-fuzz-receive-")), beside_(MakeTemporary("quarn-fuzz-ref-")) {}
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(beside_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Makes the root as it is laid out, and returns what it then holds outside
  // the drive.
  const Tree& Reset() {
    std::error_code ignored;
    if (!laid_out_) {
      for (const auto& entry : fs::directory_iterator(root_)) {
        if (entry.path() != drive()) fs::remove_all(entry.path(), ignored);
      }
      fs::create_directories(outputs());
      for (const fs::path& decoy :
           {root_ / "PEER-0001.png", root_ / "QUARN.TMP", outputs() / "keep.png"}) {
        std::ofstream(decoy, std::ios::binary) << decoy.filename().string();
      }
      laid_out_ = Snapshot(root_, {drive()});
    } else {
      // What an input that passed may leave: pictures and outputs.
      fs::remove_all(pictures(), ignored);
      for (const auto& entry : fs::directory_iterator(outputs())) {
        if (entry.path().filename() != "keep.png") fs::remove_all(entry.path(), ignored);
      }
    }
    ClearDrive(drive());
    ClearDrive(reference_drive());
    const fs::path autoexec = drive() / "AUTOEXEC.BAT";
    std::ofstream(autoexec, std::ios::binary) << autoexec.filename().string();
    return *laid_out_;
  }
  // The input failed: what it left is not known.
  void Spoilt() { laid_out_.reset(); }

  const fs::path& root() const { return root_; }
  fs::path drive() const { return root_ / "drive"; }
  fs::path pictures() const { return root_ / "pictures"; }
  fs::path outputs() const { return root_ / "out"; }
  fs::path reference_drive() const { return beside_ / "drive"; }

 private:
  static fs::path MakeTemporary(const char* prefix) {
    std::string pattern = (ScratchDirectory() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  // A drive as it is made: the directory QJ, empty, and nothing else. One
  // that is no longer the directory the sessions have mounted is made anew,
  // and they with it.
  static void ClearDrive(const fs::path& drive) {
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(drive, ignored))) {
      fs::remove_all(drive, ignored);
      fs::create_directories(drive, ignored);
      Sessions().Clear();
    }
    for (const auto& entry : fs::directory_iterator(drive, ignored)) {
      if (entry.path().filename() == "QJ" && entry.is_directory() && !entry.is_symlink()) {
        for (const auto& inside : fs::directory_iterator(entry.path(), ignored)) {
          fs::remove_all(inside.path(), ignored);
        }
      } else {
        fs::remove_all(entry.path(), ignored);
      }
    }
    fs::create_directories(drive / "QJ", ignored);
  }

  fs::path root_;
  fs::path beside_;
  std::optional<Tree> laid_out_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// A picture as a second session saw it end: its spool file's bytes just before
// its "eop".
struct ExpectedPicture {
  int width = 0;
  int rows = 0;     // the spool file's
  int shown = 0;    // those the screen shows, which the saved picture holds
  bool unfinished;  // the link ended inside it: saved as it stands
  std::vector<uint8_t> spool;
};

struct Reference {
  std::vector<uint8_t> sent;
  std::vector<ExpectedPicture> pictures;  // those with rows
  quarn_app::RgbImage screen;
  std::vector<uint8_t> planes;
};

Reference RunReference(const quarn_app::ReceiveOptions& options,
                       const std::vector<std::vector<uint8_t>>& pieces, bool screen, bool planes) {
  Reference reference;
  quarn_app::ReceiveSession& session = Sessions().Take(options);
  std::vector<uint8_t> spool_at_end;
  session.OnSend([&](std::span<const uint8_t> text) {
    reference.sent.insert(reference.sent.end(), text.begin(), text.end());
  });
  const int visible = options.scan_lines - kTopScanLine;
  session.OnPicture([&](const quarn_app::FinishedPicture& picture) {
    if (picture.rows == 0) return;
    reference.pictures.push_back(
        {picture.width, picture.rows, std::min(picture.rows, visible), false, spool_at_end});
  });
  session.StartTransfer();
  // Every row line redraws the spool file's rows at the width held; a start
  // line after the last one changes the width, not the screen.
  int drawn_width = 0;
  for (const std::vector<uint8_t>& piece : pieces) {
    if (Is(piece, "eop")) {
      const auto spool = session.SpoolFile();
      spool_at_end = spool ? FileBytes(*spool) : std::vector<uint8_t>{};
    }
    bool keyword = Is(piece, "eop");
    for (const char* start : {"sop1", "sop2", "sop3", "sop4"})
      keyword = keyword || Is(piece, start);
    if (!keyword && session.width() > 0) drawn_width = session.width();
    session.DeliverLine(piece);
  }
  if (const auto spool = session.SpoolFile(); spool && drawn_width > 0) {
    std::vector<uint8_t> left = FileBytes(*spool);
    if (!left.empty()) {
      const auto row_bytes = static_cast<size_t>(drawn_width / kPixelsPerByte);
      const auto rows = static_cast<int>((left.size() + row_bytes - 1) / row_bytes);
      reference.pictures.push_back(
          {drawn_width, rows, std::min(rows, visible), true, std::move(left)});
    }
  }
  if (screen) reference.screen = session.Screen();
  if (planes) reference.planes = session.Planes();
  return reference;
}

// The saved picture against the spool file's rows drawn in the screen's greys:
// every pixel the spool file holds, in the rows that no later row covers.
void CheckPicture(const fs::path& file, const ExpectedPicture& expected) {
  const quarn_app::RgbImage image = quarn_app::DecodeRgbPng(FileBytes(file), file.string());
  if (image.width != expected.width || image.height != expected.shown) {
    Fail(file.filename().string() + " is " + std::to_string(image.width) + " x " +
         std::to_string(image.height) + ", the picture " + std::to_string(expected.width) + " x " +
         std::to_string(expected.rows) + " of which the screen shows " +
         std::to_string(expected.shown));
  }
  const auto row_bytes = static_cast<size_t>(expected.width / kPixelsPerByte);
  const int first = std::max(0, expected.rows - kRowsBeforeCover);
  const int last = std::min(expected.shown, kRowsBeforeWrap);
  for (int y = first; y < last; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const size_t at =
          static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x / kPixelsPerByte);
      if (at >= expected.spool.size()) break;
      const auto value =
          static_cast<size_t>((expected.spool[at] >> (2 * (x % kPixelsPerByte))) & 3);
      const ega::Rgb& grey = ega::kStandardPalette[quarn::picture::kGreyRamp[value]];
      const size_t pixel =
          (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3;
      if (image.pixels[pixel] != grey.r || image.pixels[pixel + 1] != grey.g ||
          image.pixels[pixel + 2] != grey.b) {
        Fail(file.filename().string() + ": pixel (" + std::to_string(x) + ", " + std::to_string(y) +
             ") is not the spool file's value " + std::to_string(value));
      }
    }
  }
}

// Names of plain characters that end in a picture number, "-NNNN.png", and
// for a picture the link ended inside "-NNNN-unfinished.png".
void CheckPictureNames(const std::vector<fs::path>& files,
                       const std::vector<ExpectedPicture>& pictures) {
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].filename().string();
    const std::string ending = pictures[i].unfinished ? "-unfinished.png" : ".png";
    const bool numbered = name.ends_with(ending) && name.size() >= ending.size() + 5 &&
                          name[name.size() - ending.size() - 5] == '-' &&
                          std::all_of(name.end() - static_cast<std::ptrdiff_t>(ending.size()) - 4,
                                      name.end() - static_cast<std::ptrdiff_t>(ending.size()),
                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!numbered) Fail("picture " + std::to_string(i + 1) + " is saved as " + name);
    for (const char c : name.substr(0, name.size() - 4)) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!plain) Fail("picture file name " + name + " has a character that is not plain");
    }
  }
}

std::vector<fs::path> FilesIn(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

namespace {

void RunOnce(std::span<const uint8_t> data) {
  InputReader in(data);
  const uint8_t flags = in.Byte();
  const qj::StationFields stations = ReadStations(in, flags);
  const std::span<const uint8_t> transcript = in.Rest();

  Scratch& scratch = TheScratch();
  const Tree& before = scratch.Reset();
  quarn_app::ReceiveCommand command;
  command.stations = stations;
  command.drive = scratch.drive();
  command.pictures = scratch.pictures();
  command.scan_lines = flags & kShortScreen ? 350 : 480;
  std::vector<fs::path> outputs;
  if (flags & kScreenOutput)
    outputs.push_back(*(command.screen = scratch.outputs() / "screen.png"));
  if (flags & kVramOutput) outputs.push_back(*(command.vram = scratch.outputs() / "planes.bin"));
  if (flags & kTraceOutput) outputs.push_back(*(command.trace = scratch.outputs() / "trace.jsonl"));

  MemoryFile input(transcript);
  MemoryFile output;
  std::ostringstream err;
  quarn_app::Reporter reporter(err);
  int status = -1;
  bool refused = false;
  try {
    quarn_app::ReceiveControl control;
    control.sessions = &Sessions();
    status = quarn_app::RunReceive(command, input.fd(), output.fd(), reporter, control);
  } catch (const quarn_app::InputError&) {
    refused = true;
  } catch (const std::exception& e) {
    Fail(std::string("the tool failed: ") + e.what() + "\n" + err.str());
  }

  // The scratch root holds what it held, and what the tool was asked to make.
  Tree after = refused ? Snapshot(scratch.root(), {scratch.drive()})
                       : Snapshot(scratch.root(), {scratch.drive(), scratch.pictures()});
  if (!refused) {
    for (const fs::path& file : outputs) {
      if (after.erase(file.lexically_relative(scratch.root()).string()) == 0) {
        Fail(file.filename().string() + " was not written");
      }
    }
  }
  if (const std::string change = Difference(before, after); !change.empty()) {
    Fail("outside the drive and the outputs, " + change);
  }
  if (refused) {
    if (!output.Contents().empty()) Fail("refused, the tool still sent");
    return;
  }
  if (status != 0) Fail("the tool returned " + std::to_string(status) + "\n" + err.str());

  const std::vector<std::vector<uint8_t>> pieces = Pieces(transcript);
  std::string acknowledgements;
  int row_bytes = 0;
  for (const std::vector<uint8_t>& piece : pieces) {
    for (int k = 1; k <= 4; ++k) {
      if (Is(piece, "sop" + std::to_string(k))) row_bytes = 14 * k;
    }
    if (Is(piece, "eop") && row_bytes != 0) acknowledgements += Acknowledgement(stations);
  }
  const std::vector<uint8_t> sent = output.Contents();
  if (std::string(sent.begin(), sent.end()) != acknowledgements) {
    Fail("standard output holds " + std::to_string(sent.size()) + " bytes, the acknowledgements " +
         std::to_string(acknowledgements.size()));
  }

  quarn_app::ReceiveOptions options;
  options.drive = scratch.reference_drive();
  options.scan_lines = command.scan_lines;
  options.stations = stations;
  const Reference reference =
      RunReference(options, pieces, command.screen.has_value(), command.vram.has_value());
  if (reference.sent != sent) Fail("standard output is not what QUARN handed QJ");

  // The picture the link ended inside comes last, whatever its number.
  std::vector<fs::path> saved = FilesIn(scratch.pictures());
  std::stable_partition(saved.begin(), saved.end(), [](const fs::path& file) {
    return !file.filename().string().ends_with("-unfinished.png");
  });
  if (saved.size() != reference.pictures.size()) {
    Fail(std::to_string(saved.size()) + " pictures saved, " +
         std::to_string(reference.pictures.size()) + " ended or left with rows");
  }
  CheckPictureNames(saved, reference.pictures);
  for (size_t i = 0; i < saved.size(); ++i) CheckPicture(saved[i], reference.pictures[i]);

  if (command.screen) {
    const quarn_app::RgbImage screen =
        quarn_app::DecodeRgbPng(FileBytes(*command.screen), "screen");
    if (screen.width != reference.screen.width || screen.height != reference.screen.height ||
        screen.pixels != reference.screen.pixels) {
      Fail("the screen is not the one the same lines give");
    }
  }
  if (command.vram && FileBytes(*command.vram) != reference.planes) {
    Fail("the planes are not those the same lines give");
  }
  if (command.trace) {
    const std::vector<uint8_t> trace = FileBytes(*command.trace);
    const auto lines = static_cast<size_t>(std::count(trace.begin(), trace.end(), '\n'));
    // The start-up, the start call and one line a piece.
    if (lines != pieces.size() + 2) {
      Fail("the trace has " + std::to_string(lines) + " lines for " +
           std::to_string(pieces.size()) + " pieces");
    }
  }
}

}  // namespace

void RunReceiveInput(std::span<const uint8_t> data) {
  const bool kept = Sessions().kept() > 0;
  try {
    RunOnce(data);
  } catch (const InvariantFailure& failure) {
    TheScratch().Spoilt();
    if (!kept) throw;
    // A fault shows on fresh sessions too; the same input is run on them, and
    // its failure, if it fails there, is the one reported.
    Sessions().Clear();
    try {
      RunOnce(data);
    } catch (const InvariantFailure&) {
      TheScratch().Spoilt();
      throw;
    }
    throw InvariantFailure(
        std::string("receive: passes on fresh sessions but failed on kept ones: a session was "
                    "not put back as it was made (") +
        failure.what() + ")");
  }
}

}  // namespace quarn_fuzz
