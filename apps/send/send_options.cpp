// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/send_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>

#include "apps/agw/ax25_address.h"
#include "apps/base/errors.h"
#include "apps/base/picture_store.h"

namespace quarn_app {

// Declares the send options on a CLI11 parser and turns what was parsed into one checked
// SendCommand. The constructor binds the options to fields of one Values object: some straight
// into its SendCommand, others into raw text or numbers that still need translating. After the
// parse, Command copies that partly filled SendCommand, works out fit, tone, dither and marking,
// and has SetDestination choose the link. Options that do not go together end in InputError. The
// Values object must stay at its address while the parser can write to it, so Reset overwrites it
// in place.
struct SendCommandLine::Values {
  CLI::App* app = nullptr;
  SendCommand command;
  int width = 0;
  std::string fit = "width";
  int rows = 0;
  bool auto_level = true;
  std::string dither = "fs";
  bool no_dither = false;
  std::string mark = "all";
  bool mark_controls = false;
  std::string output, preview;
  std::string connect, serial, agw, to;
  std::vector<std::string> via;
  // Seconds as a double, so that fractions such as 0.5 can be given; SetDestination converts them
  // to milliseconds.
  double ack_timeout = static_cast<double>(kDefaultAckTimeout.count());
  double connect_timeout = static_cast<double>(kDefaultConnectTimeout.count());
  // Kept for their count(): a field's value alone cannot tell an option that was given from one
  // left at its default.
  CLI::Option* fit_option = nullptr;
  CLI::Option* rows_option = nullptr;
  CLI::Option* auto_level_option = nullptr;
  CLI::Option* dither_option = nullptr;
  CLI::Option* output_option = nullptr;
  CLI::Option* preview_option = nullptr;
  CLI::Option* connect_option = nullptr;
  CLI::Option* serial_option = nullptr;
  CLI::Option* agw_option = nullptr;
};

namespace {

// The error text in SerialDestination spells out the same speeds, so a change here needs one
// there.
constexpr int kSerialSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr int kLargestPort = 65535;

// Cuts off below a millisecond: 1.2345 seconds become 1234 ms. The options' range of 0.1 to 86400
// keeps the result between 100 and 86,400,000.
std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Splits at the last colon, so "/dev/ttyS0:19200" gives the device "/dev/ttyS0" and 19200 baud.
// Without a colon the whole value is the device and the default speed stays. A device name that
// itself holds a colon therefore needs the speed written out: "a:b" fails on the speed "b", while
// "a:b:9600" names the device "a:b".
SendDestination SerialDestination(const std::string& value) {
  SendDestination destination;
  destination.kind = SendDestination::Kind::kSerial;
  destination.text = value;
  destination.device = value;
  if (const size_t colon = value.rfind(':'); colon != std::string::npos) {
    const std::string baud = value.substr(colon + 1);
    destination.device = value.substr(0, colon);
    // Six digits are enough for 115200 and keep std::stoi from overflowing. Anything else, an
    // empty speed included, becomes 0, which is not in the table and so ends in the same error as
    // an unsupported speed.
    const bool digits = !baud.empty() && baud.size() <= 6 &&
                        baud.find_first_not_of("0123456789") == std::string::npos;
    destination.baud = digits ? std::stoi(baud) : 0;
    if (std::find(std::begin(kSerialSpeeds), std::end(kSerialSpeeds), destination.baud) ==
        std::end(kSerialSpeeds)) {
      throw InputError("--serial: " + value +
                       ": the speed must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
                       "115200");
    }
  }
  // Catches an empty value and one such as ":9600", where a valid speed follows nothing.
  if (destination.device.empty()) throw InputError("--serial: " + value + ": no device");
  return destination;
}

// Row offset, pace and quiet go directly into the SendCommand inside `v`; the other link options
// stay raw until SetDestination has seen which link was chosen.
void AddLinkOptions(CLI::App& app, SendCommandLine::Values& v) {
  SendCommand& command = v.command;
  v.connect_option =
      app.add_option("--connect", v.connect,
                     "Send over TCP, to a quarn station --listen or a node, and wait for the "
                     "acknowledgement")
          ->type_name("HOST:PORT");
  v.serial_option = app.add_option("--serial", v.serial,
                                   "Send on a serial line (a raw line, or a TNC in converse mode "
                                   "already connected); BAUD 1200 to 115200, default 9600")
                        ->type_name("DEVICE[:BAUD]");
  v.agw_option = app.add_option("--agw", v.agw,
                                "Send through a software TNC's AGW port (Dire Wolf: "
                                "127.0.0.1:8000), connecting to --to")
                     ->type_name("HOST:PORT");
  // The delimiter splits "A,B" into two entries and keeps their order, which is the order of the
  // path.
  app.add_option("--via", v.via, "With --agw: digipeaters to connect through, in order")
      ->delimiter(',')
      ->type_name("DIGI,...");
  app.add_option("--to", v.to,
                 "The receiving station's call: the one --agw connects to, and the one the "
                 "acknowledgement must carry")
      ->type_name("CALL");
  app.add_option("--from-row", command.from_row,
                 "The receiver kept the first ROWS rows of this picture: send the start line, "
                 "the rows after them and \"eop\"")
      ->check(CLI::NonNegativeNumber.description(""))
      ->type_name("ROWS");
  // The lower bound keeps the wait above zero after the conversion to milliseconds. The empty
  // description stops CLI11 from adding the range to the type name shown in the help.
  app.add_option("--ack-timeout", v.ack_timeout,
                 "Seconds to wait for the acknowledgement after \"eop\" has reached the far end")
      ->check(CLI::Range(0.1, 86400.0).description(""))
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_option("--connect-timeout", v.connect_timeout, "Seconds to wait for the link to be made")
      ->check(CLI::Range(0.1, 86400.0).description(""))
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_flag("--pace", command.pace,
               "Write no faster than --baud (for a node or modem reached over TCP that "
               "forwards to a slower line)");
  app.add_flag("-q,--quiet", command.quiet, "No progress on standard error, only the outcome");
}

}  // namespace

// The bracketed form keeps the colons of an IPv6 address apart from the one before the port:
// "[::1]:8000" gives the host "::1", without brackets, and port 8000. Otherwise the last colon
// splits. `host` is written before the port is checked, so after an InputError it may already have
// changed.
void ParseHostPort(const std::string& value, const char* option, std::string& host,
                   uint16_t& port) {
  std::string port_text;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    // The length test must come before the character after the bracket is read: "[::1]" ends at
    // the bracket and is refused here.
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      throw InputError(std::string(option) + ": " + value + " is not [HOST]:PORT");
    }
    host = value.substr(1, close - 1);
    // For "[::1]:" this starts exactly at the end of the string, which substr allows; the empty
    // port is then refused below.
    port_text = value.substr(close + 2);
  } else if (const size_t colon = value.rfind(':'); colon != std::string::npos) {
    host = value.substr(0, colon);
    port_text = value.substr(colon + 1);
  } else {
    throw InputError(std::string(option) + ": " + value + " is not HOST:PORT");
  }
  if (host.empty()) throw InputError(std::string(option) + ": " + value + ": no host");
  // At most five digits, so the largest number std::stoi can see is 99999. The test of `digits`
  // comes first in the condition below because std::stoi throws its own exception on text without
  // a number.
  const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                      port_text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port_text) == 0 || std::stoi(port_text) > kLargestPort) {
    throw InputError(std::string(option) + ": " + value + ": the port must be 1 to 65535");
  }
  // The range check above makes the narrowing lossless.
  port = static_cast<uint16_t>(std::stoi(port_text));
}

// The options hold references into *values_, which is why it lives on the heap and is never
// replaced. Defaults must be in the fields before an option is added, since capture_default_str
// reads the field at that moment for the help.
SendCommandLine::SendCommandLine(CLI::App& command) : values_(std::make_unique<Values>()) {
  Values& v = *values_;
  PictureOptions& picture = v.command.options.picture;
  ToneOptions& tone = picture.tone;
  CLI::App* app = &command;
  v.app = app;
  app->add_option("image", v.command.image, "Image file (-: standard input)")
      ->required()
      ->type_name("FILE");
  // 0 stands for "not given" and is not among the allowed widths; the check runs on values from
  // the command line, not on this default. PlanLayout later replaces 0 by a width that suits the
  // image.
  app->add_option("--width", v.width,
                  "Picture width in pixels (default: the widest the image fills)")
      ->check(CLI::IsMember({56, 112, 168, 224}).description(""))
      ->type_name("56|112|168|224");
  v.fit_option = app->add_option("--fit", v.fit,
                                 "width: rows follow the image's shape; crop: exactly --rows, "
                                 "cut to the middle; pad: exactly --rows, the whole image on black")
                     ->check(CLI::IsMember({"width", "crop", "pad"}).description(""))
                     ->type_name("width|crop|pad")
                     ->capture_default_str();
  v.rows_option =
      app->add_option("--rows", v.rows, "Rows of the picture, with --fit crop (the default) or pad")
          ->check(CLI::PositiveNumber.description(""))
          ->type_name("ROWS");
  app->add_option("--max-rows", picture.max_rows, "Refuse a picture of more rows, at most 65,535")
      ->check(CLI::Range(1, kMaxPictureRows).description(""))
      ->type_name("ROWS")
      ->capture_default_str();
  // Both spellings write to one bool, the one marked with "!" storing false. Command looks at the
  // count first, because a third state, neither given, has to stay distinct.
  v.auto_level_option = app->add_flag(
      "--auto-level,!--no-auto-level", v.auto_level,
      "Stretch the tones between the darkest and brightest 0.5 % to black and white, or leave "
      "them (default: level only a picture whose tones span little of the range)");
  app->add_option("--gamma", tone.gamma, "Gamma, above 1 brightens the middle tones")
      ->check(CLI::Range(0.1, 10.0).description(""))
      ->type_name("GAMMA")
      ->capture_default_str();
  app->add_option("--contrast", tone.contrast, "Contrast, -100 to 100")
      ->check(CLI::Range(-100.0, 100.0).description(""))
      ->type_name("PERCENT")
      ->capture_default_str();
  app->add_option("--brightness", tone.brightness, "Brightness, -100 to 100")
      ->check(CLI::Range(-100.0, 100.0).description(""))
      ->type_name("PERCENT")
      ->capture_default_str();
  v.dither_option =
      app->add_option("--dither", v.dither,
                      "fs: serpentine Floyd-Steinberg; atkinson; ordered: 8 x 8 Bayer; none")
          ->check(CLI::IsMember({"fs", "atkinson", "ordered", "none"}).description(""))
          ->type_name("fs|atkinson|ordered|none")
          ->capture_default_str();
  // An empty group hides the flag from the help while it still parses.
  app->add_flag("--no-dither", v.no_dither, "Same as --dither none")->group("");
  app->add_option("--mark", v.mark,
                  "all: bit 7 on every control value and DEL; nul-cr-lf: only on NUL, LF, CR")
      ->check(CLI::IsMember({"all", "nul-cr-lf"}).description(""))
      ->type_name("all|nul-cr-lf")
      ->capture_default_str();
  app->add_flag("--mark-controls", v.mark_controls, "Same as --mark all")->group("");
  app->add_option("--baud", v.command.baud,
                  "Link speed for the transfer time reported on standard error")
      ->check(CLI::Range(1, 100000000).description(""))
      ->type_name("BAUD")
      ->capture_default_str();
  v.preview_option = app->add_option("--preview", v.preview,
                                     "Write the picture as PNG, as the receiver will save it")
                         ->type_name("FILE");
  v.output_option = app->add_option("-o,--output", v.output, "Write the transfer to this file")
                        ->type_name("FILE");
  AddLinkOptions(*app, v);
  // Must come last: the copy includes the option pointers, and one taken earlier would make Reset
  // put null pointers back, on which Command calls count().
  declared_ = std::make_unique<const Values>(v);
}

// Defined here because the unique_ptr members need the complete Values type to delete it, and the
// header only declares it.
SendCommandLine::~SendCommandLine() = default;

// In place: the options write to these very targets.
void SendCommandLine::Reset() { *values_ = *declared_; }

CLI::App* SendCommandLine::app() const { return values_->app; }

bool SendCommandLine::parsed() const { return values_->app->parsed(); }

namespace {

void CheckAx25(const char* option, const std::string& call) {
  if (!agw::IsAx25Address(call)) {
    throw InputError(std::string(option) + ": " + call +
                     " is no AX.25 address (one to six letters and digits, then -0 to -15 if "
                     "any)");
  }
}

// Without any of the four options the kind stays kNone. -o takes part in the count, as it excludes
// a link, but it leaves the kind at kNone too; its path is set in Command.
void SetDestination(const SendCommandLine::Values& v, SendCommand& command) {
  const int given = static_cast<int>(v.connect_option->count() + v.serial_option->count() +
                                     v.agw_option->count() + v.output_option->count());
  // The branches below rely on this: with two links given, a later one would overwrite fields set
  // by an earlier one.
  if (given > 1) throw InputError("-o, --connect, --serial and --agw: give one of them");
  if (v.agw_option->count() > 0) {
    command.destination.kind = SendDestination::Kind::kAgw;
    command.destination.text = v.agw;
    ParseHostPort(v.agw, "--agw", command.destination.host, command.destination.port);
    // --to is required and checked as an AX.25 address for AGW only; the other destinations take
    // it as given.
    if (v.to.empty()) throw InputError("--agw: needs --to CALL, the station to connect to");
    CheckAx25("--to", v.to);
    for (const std::string& digi : v.via) CheckAx25("--via", digi);
    command.destination.via = v.via;
  } else if (!v.via.empty()) {
    throw InputError("--via: goes with --agw");
  }
  if (v.connect_option->count() > 0) {
    command.destination.kind = SendDestination::Kind::kTcp;
    command.destination.text = v.connect;
    ParseHostPort(v.connect, "--connect", command.destination.host, command.destination.port);
  } else if (v.serial_option->count() > 0) {
    // Replaces the whole destination, which loses nothing: no other link was given, and a --via
    // without --agw has already been refused.
    command.destination = SerialDestination(v.serial);
  }
  command.to = v.to;
  command.ack_timeout = Milliseconds(v.ack_timeout);
  command.connect_timeout = Milliseconds(v.connect_timeout);
}

}  // namespace

// Works on a copy and leaves the parsed values alone, so that it can be called more than once.
// Call it after the parse, as the choices below depend on the options' counts.
SendCommand SendCommandLine::Command() const {
  const Values& v = *values_;
  SendCommand command = v.command;
  PictureOptions& picture = command.options.picture;
  picture.width = v.width;
  const bool rows_given = v.rows_option->count() > 0;
  // --rows alone means crop: "--rows 100" gives kCrop with 100 rows, and neither option gives
  // kWidth. An explicit --fit wins, and the two checks below then hold it against --rows.
  if (v.fit_option->count() == 0) {
    picture.fit = rows_given ? Fit::kCrop : Fit::kWidth;
  } else {
    picture.fit = v.fit == "crop" ? Fit::kCrop : v.fit == "pad" ? Fit::kPad : Fit::kWidth;
  }
  if (picture.fit == Fit::kWidth && rows_given) {
    throw InputError(
        "--rows: goes with --fit crop or --fit pad; with --fit width the rows follow "
        "from the image");
  }
  // Reached only with an explicit --fit crop or pad, so the message names what the user typed and
  // not the default text.
  if (picture.fit != Fit::kWidth && !rows_given) {
    throw InputError("--fit " + v.fit + ": needs --rows N");
  }
  picture.rows = v.rows;
  // With neither flag given, the level mode keeps the default of ToneOptions.
  if (v.auto_level_option->count() > 0) {
    picture.tone.level = v.auto_level ? LevelMode::kStretch : LevelMode::kOff;
  }
  // The count matters because the default text "fs" would otherwise conflict with every
  // --no-dither. "--no-dither --dither none" agrees with itself and passes.
  if (v.no_dither && v.dither_option->count() > 0 && v.dither != "none") {
    throw InputError("--no-dither: conflicts with --dither " + v.dither);
  }
  const std::string dither = v.no_dither ? "none" : v.dither;
  picture.dither = dither == "atkinson"  ? DitherMethod::kAtkinson
                   : dither == "ordered" ? DitherMethod::kOrdered
                   : dither == "none"    ? DitherMethod::kNone
                                         : DitherMethod::kFloydSteinberg;
  // --mark-controls wins over --mark nul-cr-lf without an error, unlike --no-dither, which refuses
  // a contradiction.
  command.options.marking = v.mark == "nul-cr-lf" && !v.mark_controls
                                ? ControlMarking::kLineBreaks
                                : ControlMarking::kAllControls;
  if (v.output_option->count() > 0) command.output = v.output;
  if (v.preview_option->count() > 0) command.preview = v.preview;
  SetDestination(v, command);
  return command;
}

}  // namespace quarn_app
