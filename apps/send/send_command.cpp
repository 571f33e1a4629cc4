// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/send_command.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <memory>
#include <span>
#include <sstream>

#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/base/output_file.h"
#include "apps/base/signals.h"
#include "apps/receive/receive_session.h"
#include "apps/send/acknowledgement.h"
#include "apps/send/agw_link.h"
#include "apps/send/link_clock.h"
#include "apps/send/link_transfer.h"
#include "apps/send/serial_link.h"
#include "apps/send/tcp_link.h"

namespace quarn_app {

namespace {

constexpr char kStandardInput[] = "-";
constexpr int kBitsPerFramedByte = 10;  // start bit, 8 data bits, stop bit
constexpr int kScreenRows350 = 350 - kPictureTopScanLine;
constexpr int kScreenRows480 = 480 - kPictureTopScanLine;
constexpr int kTransferFrameLines = 2;  // the "sop" and "eop" lines

// Rounds up to whole seconds before choosing the units, so 59.2 becomes 60 and prints as "1 min 0
// s". From an hour on the seconds are dropped: 3700 gives "1 h 1 min".
std::string Duration(double seconds) {
  const auto whole = static_cast<long>(std::ceil(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

// WriteAll returns an errno value, 0 for success; anything else becomes a Failure that names the
// output.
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

// A view without a copy: the string must outlive the span. A temporary is fine as an argument,
// since it lives until the full call expression ends.
std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Characters a shell word may hold unquoted.
constexpr std::string_view kPlainWord =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=,@%+-";
constexpr char kFromRow[] = "--from-row";
constexpr int kDefaultColumns = 80;

// Quotes a word for a POSIX shell only when it needs it. Inside single quotes a quote cannot be
// escaped, so each one closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty word becomes '', as it would otherwise vanish from the command line.
std::string ShellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of(kPlainWord) == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Builds the link for the destination without opening it; RunLinkTransfer does that. Kind::kNone
// is a caller's error, since RunSend comes here only for a destination with a link.
std::unique_ptr<SendLink> MakeLink(const SendDestination& destination, const std::string& own,
                                   const std::string& to) {
  switch (destination.kind) {
    case SendDestination::Kind::kTcp:
      return std::make_unique<TcpLink>(destination.host, destination.port);
    case SendDestination::Kind::kSerial:
      return std::make_unique<SerialLink>(destination.device, destination.baud);
    case SendDestination::Kind::kAgw:
      return std::make_unique<AgwLink>(
          AgwLinkSettings{destination.host, destination.port, own, to, destination.via});
    case SendDestination::Kind::kNone:
      break;
  }
  throw std::logic_error("MakeLink: no link");
}

// Width of the terminal on `fd`; the default serves when the query fails or reports zero columns.
int Columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// rows_arrived already counts a row that came in part, so it is also that row's number: 41 whole
// rows and part of the next read as "42 of 480" with row 42 named as damaged.
std::string RowsArrived(const LinkTransferResult& result, int rows) {
  return std::to_string(result.rows_arrived) + " of " + std::to_string(rows) +
         " rows are known to have arrived" +
         (result.row_cut_short ? " (row " + std::to_string(result.rows_arrived) +
                                     " arrived in part and stays damaged)"
                               : "");
}

// Says how the transfer ended and what continues it; the exit code.
int ReportOutcome(const SendCommand& command, const TransferText& transfer,
                  const LinkTransferResult& result, SendProgress& progress, int stdout_fd,
                  const SendControl& control) {
  using Outcome = LinkTransferResult::Outcome;
  // The count of rows arrived serves directly as the --from-row value, which is the number of rows
  // to skip: 42 continues with row 43. A row cut short is not sent again, as the receiver has
  // already made a row of it.
  const std::string continue_with =
      "; to send the rest: " + ContinueCommand(command.words, result.rows_arrived);
  switch (result.outcome) {
    case Outcome::kAcknowledged:
      // The acknowledgement goes to standard output as it came, for scripts to read; the display
      // gets the escaped text.
      WriteOrFail(stdout_fd, AsBytes(result.acknowledgement + "\n"), "standard output");
      progress.Event("acknowledged: " + EscapedText(result.acknowledgement));
      return kExitSuccess;
    case Outcome::kNotConnected:
      // No continuing command is offered here, because this attempt sent nothing.
      progress.Final(result.how);
      return kExitFailure;
    case Outcome::kStopped: {
      // Without a signal to report, a stop exits as a plain failure.
      const int signal = control.stop_signal ? control.stop_signal() : 0;
      progress.Final("stopped; " + RowsArrived(result, transfer.rows) + continue_with);
      return signal != 0 ? ExitCodeForSignal(signal) : kExitFailure;
    }
    case Outcome::kLinkEnded:
      // When "eop" is known to have arrived there is nothing left to send, so the continuing
      // command gives way to a note that only the acknowledgement is missing.
      progress.Final(
          result.how + "; " + RowsArrived(result, transfer.rows) +
          (result.end_arrived ? ", and \"eop\", but no acknowledgement came" : continue_with));
      return kExitFailure;
    case Outcome::kNoAcknowledgement:
      progress.Final("no acknowledgement within " + SecondsText(command.ack_timeout) +
                     " after \"eop\"; " + RowsArrived(result, transfer.rows) +
                     (result.end_arrived ? ", and \"eop\"" : continue_with));
      return kExitFailure;
  }
  return kExitFailure;
}

// Sets up the link, the display and the options for one transfer, runs it and turns the result
// into an exit code. Progress goes to `err`, and its width is measured only when err_fd is a
// terminal.
int SendOnLink(const SendCommand& command, const TransferText& transfer, int stdout_fd,
               std::ostream& err, const SendControl& control) {
  const std::unique_ptr<SendLink> link = MakeLink(command.destination, command.own, command.to);
  const bool terminal = control.err_fd >= 0 && ::isatty(control.err_fd);
  SendProgress progress(err, terminal, terminal ? Columns(control.err_fd) : kDefaultColumns,
                        command.quiet, command.baud);
  LinkTransferOptions options;
  options.connect_timeout = command.connect_timeout;
  options.ack_timeout = command.ack_timeout;
  options.sender = command.own;
  options.receiver = command.to;
  options.stop_fd = control.stop_fd;
  if (control.stop_signal) {
    // Captures `control` by reference, which holds because the transfer finishes before this
    // function returns. With no stop_signal the function stays empty, which the transfer reads as
    // never stopped.
    options.stopped = [&control] { return control.stop_signal() != 0; };
  }
  // The divisor is a double, so the rate keeps its fraction. 9600 baud gives 960 bytes a second;
  // without pacing the rate stays 0, meaning no limit.
  if (command.pace) options.bytes_per_second = command.baud / double{kBitsPerFramedByte};
  const LinkTransferResult result = RunLinkTransfer(*link, transfer, options, progress);
  return ReportOutcome(command, transfer, result, progress, stdout_fd, control);
}

}  // namespace

// Rebuilds the command line from its words, dropping any earlier --from-row in both its forms so
// that only the new value remains. With the words send, photo.jpg, --from-row, 10 and row 42 the
// result is: quarn send photo.jpg --from-row 42.
std::string ContinueCommand(const std::vector<std::string>& words, int row) {
  std::string command = "quarn";
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Words after "--" are files, not options, so one that looks like --from-row is kept.
    if (word == "--") options_ended = true;
    if (!options_ended && word == kFromRow) {
      // Skips the option's value as well, which is the next word.
      ++i;
      continue;
    }
    if (!options_ended && word.starts_with(std::string(kFromRow) + "=")) continue;
    command += " " + ShellWord(word);
  }
  // After "--" an option would be taken for a file: it goes before.
  const std::string option = std::string(" ") + kFromRow + " " + std::to_string(row);
  if (options_ended) {
    const size_t dashes = command.find(" -- ");
    return command.insert(dashes, option);
  }
  return command + option;
}

// Multiplies as double, so a large size cannot overflow. 12,000 bytes at 9600 baud take 12.5 s.
// `baud` must not be 0; RunSend refuses that beforehand.
double TransferSeconds(size_t bytes, int baud) {
  return static_cast<double>(bytes) * kBitsPerFramedByte / baud;
}

// Refuses unusable options first, then reads and prepares the picture, encodes it, writes the
// preview if asked, and sends the text to the link, the file or standard output. Errors leave as
// exceptions; only a link transfer yields an exit code other than success.
int RunSend(const SendCommand& command, int stdin_fd, int stdout_fd, std::ostream& err,
            const SendControl& control) {
  const bool on_link = command.destination.kind != SendDestination::Kind::kNone;
  if (!on_link && !command.output && ::isatty(stdout_fd)) {
    throw InputError(
        "standard output is a terminal, and a transfer's bytes would upset it: give -o FILE, or "
        "redirect (quarn send " +
        command.image + " > transfer.txt)");
  }
  // The baud rate divides in the time estimates and sets the pace, so it is checked before either
  // is used.
  if (command.baud <= 0) throw InputError("--baud: must be a positive number");
  CheckOutputPath(command.output, "--output");
  CheckOutputPath(command.preview, "--preview");

  const ImageInput input = command.image == kStandardInput
                               ? ImageInput::FromDescriptor(stdin_fd, "standard input")
                               : ImageInput::FromFile(command.image);
  // Prepared once, with the preview and the transfer both made from this result: an input read
  // from a descriptor can be rendered only once.
  const PreparedPicture prepared = PreparePicture(input, command.options.picture);
  const Picture& picture = prepared.picture;
  for (const std::string& warning : prepared.warnings) {
    err << "quarn: warning: " << input.name() << ": " << warning << "\n";
  }
  // Only a warning: a picture too tall for the screen is still sent whole.
  if (picture.height > kScreenRows350) {
    err << "quarn: warning: " << input.name() << ": the picture has " << picture.height
        << " rows; a 350-line screen shows " << kScreenRows350 << " and a 480-line screen "
        << kScreenRows480 << "\n";
  }
  const TransferText text = EncodeTransferText(picture, command.options.marking, command.from_row);
  const std::string& transfer = text.text;
  // Written before the transfer goes out, so the preview is there while a slow link is still
  // sending.
  if (command.preview) WriteFileAtomically(*command.preview, EncodePicturePng(picture));
  if (on_link) {
    // The estimate covers only the text to be sent, which starts after the skipped rows. from_row
    // counts rows skipped, so 42 is shown as "from row 43".
    if (!command.quiet)
      err << "quarn: " << picture.width << " × " << picture.height << " picture, "
          << Grouped(transfer.size()) << " bytes"
          << (command.from_row > 0 ? " from row " + std::to_string(command.from_row + 1) : "")
          << ": " << Duration(TransferSeconds(transfer.size(), command.baud)) << " at "
          << command.baud << " baud\n";
    return SendOnLink(command, text, stdout_fd, err, control);
  }
  if (command.output) {
    WriteFileAtomically(*command.output, AsBytes(transfer));
  } else {
    WriteOrFail(stdout_fd, AsBytes(transfer), "standard output");
  }
  // The summary goes to `err`, so that standard output carries nothing but the transfer's bytes.
  err << "quarn: " << picture.width << " × " << picture.height << " picture, "
      << Grouped(transfer.size()) << " bytes in "
      << Grouped(static_cast<uint64_t>(picture.height + kTransferFrameLines))
      << " lines: " << Duration(TransferSeconds(transfer.size(), command.baud)) << " at "
      << command.baud << " baud (8N1; packet-radio overheads come on top)\n";
  return kExitSuccess;
}

}  // namespace quarn_app
