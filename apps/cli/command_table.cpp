// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/cli/command_table.h"

#include "apps/agw/ax25_address.h"
#include "apps/base/errors.h"
#include "apps/cli/receive_command_line.h"
#include "apps/send/send_options.h"
#include "apps/station/station_command.h"

namespace quarn_app {

namespace {

// The own call: the acknowledgement is addressed to it, and --agw registers it.
constexpr const char* kSendSettingKeys[] = {"own"};

// Hands the work to ReceiveCommandLine, which declares the options and merges them with the
// settings. `context.config` is dereferenced without a test: that holds because the receive entry
// in kCommands has reads_configuration set, and the caller then loads a configuration before it
// calls Resolve.
class Receive : public DeclaredOptions {
 public:
  explicit Receive(CLI::App& command) : options_(command) {}
  void Resolve(const CommandContext& context, CommandLine& line) const override {
    line.receive = options_.Resolve(*context.config, context.environment);
    line.command = CommandLine::Command::kReceive;
  }
  void Reset() override { options_.Reset(); }

 private:
  ReceiveCommandLine options_;
};

class Send : public DeclaredOptions {
 public:
  // `image_` is looked up once `options_` has been built, because get_option throws for a name not
  // yet declared. Members are initialized in the order they are declared below, so `options_` has
  // to stay ahead of `image_`.
  explicit Send(CLI::App& command) : options_(command), image_(command.get_option("image")) {}
  void Resolve(const CommandContext& context, CommandLine& line) const override {
    if (image_->as<std::string>().empty()) {
      throw InputError("image: empty value; give a file name, or - for standard input");
    }
    line.send = options_.Command();
    // An unset output passes; only one that was given and is empty is refused. "--output=" gets
    // here that way: SplitEmptyAssignments turns it into "--output" and an empty word, which CLI11
    // stores as the value.
    if (line.send.output && line.send.output->empty()) {
      throw InputError("--output: empty value; give a file name");
    }
    if (line.send.preview && line.send.preview->empty()) {
      throw InputError("--preview: empty value; give a file name");
    }
    // Without a given own call, `own` keeps what Command() left in it. That matters only for
    // --agw, which turns down an empty one just below.
    if (context.config != nullptr && context.config->OwnGiven()) {
      line.send.own = context.config->String("own");
    }
    // Other destinations take the call as it is. The empty case comes first, so that a missing
    // call is reported as missing and not as a bad address. By the stated form PA3ABC-15 is an
    // address and PA3ABC-16 is not.
    if (line.send.destination.kind == SendDestination::Kind::kAgw) {
      if (line.send.own.empty()) {
        throw InputError("--agw: needs --own CALL (or own in the configuration)");
      }
      if (!agw::IsAx25Address(line.send.own)) {
        throw InputError("--own: " + line.send.own +
                         " is no AX.25 address (one to six letters and digits, then -0 to -15 "
                         "if any)");
      }
    }
    // Parse looks for kSend after this returns, and then adds the words as given to `line.send`.
    line.command = CommandLine::Command::kSend;
  }
  void Reset() override { options_.Reset(); }

 private:
  SendCommandLine options_;
  const CLI::Option* image_;
};

// Built like Receive: StationCommand does the work, and the entry's reads_configuration has to
// stay set for `*context.config` to be valid.
class Station : public DeclaredOptions {
 public:
  explicit Station(CLI::App& command) : options_(command) {}
  void Resolve(const CommandContext& context, CommandLine& line) const override {
    line.station = options_.Resolve(*context.config, context.environment);
    line.command = CommandLine::Command::kStation;
  }
  void Reset() override { options_.Reset(); }

 private:
  StationCommand options_;
};

// CLI11 writes DIR and --json straight into `pictures_`, so this object must stay where it is
// while its CLI::App is in use. Without DIR the directory stays unset, which RunPictures takes as
// a request for the configured one.
class Pictures : public DeclaredOptions {
 public:
  explicit Pictures(CLI::App& command) {
    command
        .add_option("DIR", pictures_.directory,
                    "Directory of saved pictures (default: the configured pictures)")
        ->type_name("");
    command.add_flag("--json", pictures_.json, "One JSON array of objects, for scripts");
  }
  void Resolve(const CommandContext& context, CommandLine& line) const override {
    line.pictures = pictures_;
    // A copy, because the configuration is a local variable of the function that calls this and is
    // gone before the command runs.
    line.config = *context.config;
    line.command = CommandLine::Command::kPictures;
  }
  // Assigned in place, so the addresses CLI11 holds stay good. CLI11 leaves the target of an
  // option that is not given untouched: without this, a --json from one command line would still
  // be set for the next one parsed by the same kept parser.
  void Reset() override { pictures_ = PicturesCommand{}; }

 private:
  PicturesCommand pictures_;
};

class Config : public DeclaredOptions {
 public:
  explicit Config(CLI::App& command) {
    command.add_flag("--show-secrets", show_secrets_,
                     "Show the hooks' arguments, which may hold passwords (default: hidden)");
  }
  void Resolve(const CommandContext& context, CommandLine& line) const override {
    line.config = *context.config;
    line.show_secrets = show_secrets_;
    line.command = CommandLine::Command::kConfig;
  }
  void Reset() override { show_secrets_ = false; }

 private:
  bool show_secrets_ = false;
};

// Does its whole job while the line is being resolved: the text is written here and `line.command`
// stays kNone, so nothing is left to run. Its entry reads no configuration, so `context.config` is
// null here.
class Help : public DeclaredOptions {
 public:
  explicit Help(CLI::App& command) {
    command.add_option("COMMAND", topic_, "The command")->type_name("");
  }
  // Can show any command's options because ChosenCommand returns null for help, and a parser made
  // for no chosen command declares them all.
  void Resolve(const CommandContext& context, CommandLine& line) const override {
    // App::help would show the parsed command's help: that is help's own.
    if (topic_.empty()) {
      context.out << context.tool.get_formatter()->make_help(&context.tool, "quarn",
                                                             CLI::AppFormatMode::Normal);
    } else if (const CLI::App* command = Find(context.tool, topic_)) {
      // help() adds the command's own name to the word it is given, so the usage of receive starts
      // with "quarn receive".
      context.out << command->help("quarn");
    } else {
      context.err << "quarn: help: unknown command '" << topic_
                  << "'\nRun 'quarn help' for usage.\n";
      // Replaces the kExitSuccess that Parse sets before it resolves the command.
      line.exit_code = kExitBadInput;
    }
  }
  void Reset() override { topic_.clear(); }

 private:
  // The empty filter lists all declared commands. Without an argument get_subcommands would give
  // only those parsed on this line, which is help itself.
  static const CLI::App* Find(const CLI::App& tool, const std::string& name) {
    for (const CLI::App* command : tool.get_subcommands({})) {
      if (command->get_name() == name) return command;
    }
    return nullptr;
  }
  std::string topic_;
};

// Gives each class the plain function signature that CommandEntry::declare points to. The object
// is made on the heap and owned by the caller, so the members CLI11 points into do not move when
// the pointer is passed on.
template <typename Options>
std::unique_ptr<DeclaredOptions> Declare(CLI::App& command) {
  return std::make_unique<Options>(command);
}

// The two flags are reads_configuration and all_settings. With the first set, the second false and
// no settings listed, as for pictures, a command takes --config but no setting as an option.
// ParserFor uses an entry's position here to pick its kept parser, so the entries have to stay in
// one array.
const CommandEntry kCommands[] = {
    {"receive",
     "Runs each transcript through QUARN as QJ would deliver it; writes what QUARN sends to "
     "standard output.",
     "Examples:\n"
     "  quarn receive --own PA3ABC --peer PE1XYZ transfer.txt\n"
     "  quarn receive --on-picture 'xdg-open {path}' transfer.txt\n"
     "  socat /dev/ttyUSB0,raw,echo=0,b9600 EXEC:'quarn receive',pty,raw,echo=0",
     true,
     true,
     {},
     Declare<Receive>},
    {"send", "Writes a picture transfer of an image (JPEG, PNG, WebP, GIF, TIFF, BMP).",
     "Examples:\n"
     "  quarn send picture.jpg > transfer.txt\n"
     "  quarn send --width 112 --fit crop --rows 80 -o transfer.txt picture.png\n"
     "  quarn send --own PE1XYZ --connect 127.0.0.1:6300 picture.jpg\n"
     "  quarn send --own PE1XYZ --agw 127.0.0.1:8000 --to PA3ABC picture.jpg --from-row 87",
     true, false, kSendSettingKeys, Declare<Send>},
    {"station",
     "Serves any number of links at once, each connection with its own PC and drive, and a page "
     "to watch them.",
     "--peer is the peer of links without TNC mode, and of a TNC connection whose call sign is "
     "bad.\n"
     "Examples:\n"
     "  quarn station --listen 6300 --http 8080\n"
     "  quarn station --serial /dev/ttyUSB0:9600,tnc --own PA3ABC --http 0.0.0.0:8080\n"
     "  quarn station --listen 127.0.0.1:6300,tnc --name PE1XYZ=Jan\n"
     "  quarn station --agw 127.0.0.1:8000 --own PA3ABC --http 8080",
     true, false, kStationSettingKeys, Declare<Station>},
    {"pictures",
     "Lists the saved pictures, newest first: time, peer, width x rows, path.",
     "Examples:\n  quarn pictures\n  quarn pictures --json ~/radio/pictures",
     true,
     false,
     {},
     Declare<Pictures>},
    {"config",
     "Prints the settings in force as TOML, each with where it came from: default, "
     "environment, file or command line.",
     "Examples:\n  quarn config\n  quarn config --config station.toml --own PA3ABC",
     true,
     true,
     {},
     Declare<Config>},
    {"help",
     "Shows the help of quarn or of one command.",
     "Examples:\n  quarn help\n  quarn help receive",
     false,
     false,
     {},
     Declare<Help>},
};

}  // namespace

// A view of the static table, so pointers to its entries, such as those kept parsers hold, stay
// valid between calls.
std::span<const CommandEntry> Commands() { return kCommands; }

}  // namespace quarn_app
