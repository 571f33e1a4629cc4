#include "apps/send/send_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <span>
#include <sstream>

#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/base/output_file.h"
#include "apps/receive/receive_session.h"

namespace quarn_app {

namespace {

constexpr char kStandardInput[] = "-";
constexpr int kBitsPerFramedByte = 10;  // start bit, 8 data bits, stop bit
constexpr int kScreenRows350 = 350 - kPictureTopScanLine;
constexpr int kScreenRows480 = 480 - kPictureTopScanLine;
constexpr int kTransferFrameLines = 2;  // the "sop" and "eop" lines

std::string Duration(double seconds) {
  const auto whole = static_cast<long>(std::ceil(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

void WriteOrFail(int fd, std::span<const uint8_t> bytes, const std::string& name) {
  if (const int error = WriteAll(fd, bytes); error != 0) {
    throw Failure(name + ": cannot write: " + std::strerror(error));
  }
}

// A device, a pipe or a symbolic link is written in place; it is never
// replaced by a file. A regular file is replaced whole.
// Every output is checked before any work is done for it.
void CheckOutputPath(const std::optional<std::filesystem::path>& path, const char* option) {
  if (path) CheckOutputTarget(*path, option);
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

double TransferSeconds(size_t bytes, int baud) {
  return static_cast<double>(bytes) * kBitsPerFramedByte / baud;
}

int RunSend(const SendCommand& command, int stdin_fd, int stdout_fd, std::ostream& err) {
  if (!command.output && ::isatty(stdout_fd)) {
    throw InputError(
        "standard output is a terminal, and a transfer's bytes would upset it: give -o FILE, or "
        "redirect (quarn send " +
        command.image + " > transfer.txt)");
  }
  if (command.baud <= 0) throw InputError("--baud: must be a positive number");
  CheckOutputPath(command.output, "--output");
  CheckOutputPath(command.preview, "--preview");

  const ImageInput input = command.image == kStandardInput
                               ? ImageInput::FromDescriptor(stdin_fd, "standard input")
                               : ImageInput::FromFile(command.image);
  const PreparedPicture prepared = PreparePicture(input, command.options.picture);
  const Picture& picture = prepared.picture;
  for (const std::string& warning : prepared.warnings) {
    err << "quarn: warning: " << input.name() << ": " << warning << "\n";
  }
  if (picture.height > kScreenRows350) {
    err << "quarn: warning: " << input.name() << ": the picture has " << picture.height
        << " rows; a 350-line screen shows " << kScreenRows350 << " and a 480-line screen "
        << kScreenRows480 << "\n";
  }
  const std::string transfer = EncodeTransfer(picture, command.options.marking);
  if (command.preview) WriteFileAtomically(*command.preview, EncodePicturePng(picture));
  if (command.output) {
    WriteFileAtomically(*command.output, AsBytes(transfer));
  } else {
    WriteOrFail(stdout_fd, AsBytes(transfer), "standard output");
  }
  err << "quarn: " << picture.width << " x " << picture.height << " picture, "
      << Grouped(transfer.size()) << " bytes in "
      << Grouped(static_cast<uint64_t>(picture.height + kTransferFrameLines))
      << " lines: " << Duration(TransferSeconds(transfer.size(), command.baud)) << " at "
      << command.baud << " baud (8N1; packet-radio overheads come on top)\n";
  return kExitSuccess;
}

}  // namespace quarn_app
