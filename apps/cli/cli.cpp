#include "apps/cli/cli.h"

#include <CLI/CLI.hpp>
#include <string_view>

#include "apps/base/hooks.h"
#include "apps/send/send_options.h"
#include "apps/station/station_command.h"

namespace quarn_app {

namespace {

// A value that names a file, a directory or a station cannot be empty.
void RefuseEmpty(const CLI::Option* option, const std::string& value, const char* what) {
  if (option->count() > 0 && value.empty()) {
    throw InputError(option->get_name() + ": empty value; give " + what);
  }
}

constexpr const char* kConfigHelp =
    "Configuration file (default: $XDG_CONFIG_HOME/quarn/config.toml or "
    "~/.config/quarn/config.toml)";

// Options of numbers, by their placeholder: CLI11's own names for numbers, and
// the names the help pages give them.
bool TakesANumber(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  for (const char* number : {"INT", "UINT", "FLOAT", "NUMBER"}) {
    if (type.starts_with(number)) return true;
  }
  for (const char* number :
       {"480|350", "56|112|168|224", "SECONDS", "ROWS", "GAMMA", "PERCENT", "BAUD"}) {
    if (type == number) return true;
  }
  return false;
}

std::optional<std::filesystem::path> GivenPath(const CLI::Option* option,
                                               const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::vector<std::string> SplitEmptyAssignments(
    const std::vector<std::string>& args,
    const std::function<bool(std::string_view name)>& takes_value) {
  std::vector<std::string> split;
  split.reserve(args.size());
  bool options_ended = false;
  for (const std::string& arg : args) {
    if (!options_ended && arg == "--") options_ended = true;
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
        arg.find('=') == arg.size() - 1 &&
        takes_value(std::string_view(arg).substr(0, arg.size() - 1))) {
      split.push_back(arg.substr(0, arg.size() - 1));
      split.emplace_back();
      continue;
    }
    split.push_back(arg);
  }
  return split;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err, const Environment& environment) {
  CommandLine result;
  CLI::App app("Receives QJ picture transfers through QUARN on a model PC, and makes them.",
               "quarn");
#ifdef QUARN_VERSION
  app.set_version_flag("-V,--version", "quarn " QUARN_VERSION);
#endif
  app.require_subcommand(1);

  ReceiveCommand& receive = result.receive;
  receive.stations = {"QJ", "PEER", ""};
  std::string drive, screen, pictures, vram, trace;
  CLI::App* receive_app = app.add_subcommand(
      "receive",
      "Runs each transcript through QUARN as QJ would deliver it; writes what QUARN sends to "
      "standard output.");
  receive_app
      ->add_option("transcripts", receive.transcripts,
                   "Transcript files, received bytes with lines ending in CR, LF or CR LF "
                   "(default, or -: standard input)")
      ->type_name("FILE");
  CLI::Option* own = receive_app
                         ->add_option("--own", receive.stations.own_station,
                                      "Own station identifier, at most 9 characters (default: "
                                      "own in the configuration, else QJ)")
                         ->type_name("ID");
  CLI::Option* peer = receive_app
                          ->add_option("--peer", receive.stations.peer_station,
                                       "Peer station identifier, at most 9 characters "
                                       "(default: PEER)")
                          ->type_name("ID");
  CLI::Option* peer_name = receive_app->add_option(
      "--peer-name", receive.stations.peer_name,
      "Peer's name, at most 255 characters (default: the peer's entry in [names], else the "
      "peer station identifier)");
  peer_name->type_name("NAME");
  CLI::Option* drive_option =
      receive_app
          ->add_option("--drive", drive,
                       "Host directory mounted as drive C: (default: "
                       "$XDG_STATE_HOME/quarn/drive or ~/.local/state/quarn/drive)")
          ->type_name("DIR");
  CLI::Option* program =
      receive_app->add_option("--program", receive.program_path, "QUARN's program file on drive C:")
          ->capture_default_str()
          ->type_name("PATH");
  receive_app
      ->add_option("--scan-lines", receive.scan_lines,
                   "QJ's display mode: 480 or 350 (default: 480)")
      ->check(CLI::IsMember({480, 350}).description(""))
      ->type_name("480|350");
  CLI::Option* screen_option =
      receive_app->add_option("--screen", screen, "Write the whole screen as PNG at the end")
          ->type_name("FILE");
  CLI::Option* pictures_option =
      receive_app
          ->add_option("--pictures", pictures,
                       "Save each finished picture into this directory (default: "
                       "$XDG_DATA_HOME/quarn/pictures or ~/.local/share/quarn/pictures)")
          ->type_name("DIR");
  CLI::Option* vram_option =
      receive_app
          ->add_option("--vram", vram,
                       "Write the four video planes raw at the end (plane 0 first, 64 KB each)")
          ->type_name("FILE");
  CLI::Option* trace_option =
      receive_app
          ->add_option("--trace", trace,
                       "Write one JSON line per call into the plug-in, after QUARN's start-up")
          ->type_name("FILE");
  receive_app
      ->add_flag("--trace-machine", receive.trace_machine,
                 "With --trace: before each call's line, one line per DOS call, port write and "
                 "video write the call made")
      ->needs(trace_option);
  receive_app->add_flag("--fresh", receive.fresh,
                        "Remove the spool file of an unfinished picture before QUARN starts");
  receive_app->add_flag("--wait", receive.wait,
                        "Wait for another receiver on the same drive to end, instead of refusing");
  receive_app->add_flag("-q,--quiet", receive.quiet,
                        "Only warnings and errors on standard error: no events, summary or live "
                        "view (unless --view)");
  std::string receive_config;
  CLI::Option* receive_config_option =
      receive_app->add_option("--config", receive_config, kConfigHelp)->type_name("FILE");
  // --no-save, --on-picture, --hook-timeout and --view.
  const auto receive_settings = AddSettingOptions(*receive_app);
  receive_app->footer(
      "Examples:\n"
      "  quarn receive --own PA3ABC --peer PE1XYZ transfer.txt\n"
      "  quarn receive --on-picture 'xdg-open {path}' transfer.txt\n"
      "  socat /dev/ttyUSB0,raw,echo=0,b9600 EXEC:'quarn receive',pty,raw,echo=0");

  SendCommandLine send(app);
  CLI::App* send_app = send.app();

  StationCommand station(app);

  PicturesCommand& pictures_command = result.pictures;
  std::string pictures_config;
  CLI::App* pictures_app = app.add_subcommand(
      "pictures", "Lists the saved pictures, newest first: time, peer, width x rows, path.");
  pictures_app
      ->add_option("DIR", pictures_command.directory,
                   "Directory of saved pictures (default: the configured pictures)")
      ->type_name("");
  pictures_app->add_flag("--json", pictures_command.json, "One JSON array of objects, for scripts");
  CLI::Option* pictures_config_option =
      pictures_app->add_option("--config", pictures_config, kConfigHelp)->type_name("FILE");
  pictures_app->footer("Examples:\n  quarn pictures\n  quarn pictures --json ~/radio/pictures");

  std::string config_file;
  CLI::App* config_app = app.add_subcommand(
      "config",
      "Prints the settings in force as TOML, each with where it came from: default, "
      "environment, file or command line.");
  CLI::Option* config_file_option =
      config_app->add_option("--config", config_file, kConfigHelp)->type_name("FILE");
  config_app->add_flag("--show-secrets", result.show_secrets,
                       "Show the hooks' arguments, which may hold passwords (default: hidden)");
  const auto config_settings = AddSettingOptions(*config_app);
  config_app->footer(
      "Examples:\n  quarn config\n  quarn config --config station.toml --own PA3ABC");

  std::string help_topic;
  CLI::App* help_app = app.add_subcommand("help", "Shows the help of quarn or of one command.");
  help_app->add_option("COMMAND", help_topic, "The command")->type_name("");
  help_app->footer("Examples:\n  quarn help\n  quarn help receive");

  // Set last: a command made after it would inherit it.
  app.footer(
      "Run 'quarn help COMMAND' for a command's options. Examples:\n"
      "  quarn receive --own PA3ABC transfer.txt\n"
      "  quarn send picture.png > transfer.txt\n"
      "  quarn pictures");
  const auto command_known = [&](std::string_view name) {
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == name) return true;
    }
    return false;
  };

  // Without this, a mistyped command reads as a missing one.
  if (!args.empty() && !args[0].starts_with('-') && !command_known(args[0])) {
    err << "quarn: unknown command '" << args[0] << "'\nRun 'quarn help' for usage.\n";
    result.exit_code = kExitBadInput;
    return result;
  }
  // CLI11 wants the words last first.
  const auto takes_value = [&](std::string_view name) {
    for (const CLI::App* command :
         {receive_app, send_app, station.app(), pictures_app, config_app}) {
      const CLI::Option* option = command->get_option_no_throw(std::string(name));
      if (option != nullptr && option->get_items_expected_max() > 0) return true;
    }
    return false;
  };
  std::vector<std::string> words = SplitEmptyAssignments(args, takes_value);
  // An empty number is refused here, in words, before CLI11 turns it into a
  // range error.
  for (size_t i = 0; i + 1 < words.size() && words[i] != "--"; ++i) {
    if (!words[i + 1].empty() || !words[i].starts_with('-')) continue;
    for (const CLI::App* command : {receive_app, send_app}) {
      const CLI::Option* option = command->get_option_no_throw(words[i]);
      if (option == nullptr || option->get_items_expected_max() == 0 || !TakesANumber(*option)) {
        continue;
      }
      err << "quarn: " << option->get_name() << ": empty value; give a number\n";
      result.exit_code = kExitBadInput;
      return result;
    }
  }
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      result.exit_code = app.exit(e, out, err);
      return result;
    }
    const std::string command = !args.empty() && command_known(args[0]) ? args[0] : "";
    err << "quarn: " << (command.empty() ? "" : command + ": ") << e.what() << "\nRun 'quarn help"
        << (command.empty() ? "" : " " + command) << "' for usage.\n";
    result.exit_code = kExitBadInput;
    return result;
  }

  try {
    if (help_app->parsed()) {
      // App::help would show the parsed command's help: that is help's own.
      if (help_topic.empty()) {
        out << app.get_formatter()->make_help(&app, "quarn", CLI::AppFormatMode::Normal);
      } else if (command_known(help_topic)) {
        out << app.get_subcommand(help_topic)->help("quarn");
      } else {
        err << "quarn: help: unknown command '" << help_topic << "'\nRun 'quarn help' for usage.\n";
        result.exit_code = kExitBadInput;
      }
      return result;
    }
    if (pictures_app->parsed()) {
      result.config =
          Configuration::Load(GivenPath(pictures_config_option, pictures_config), environment);
      result.command = CommandLine::Command::kPictures;
      return result;
    }
    if (config_app->parsed()) {
      result.config = Configuration::Load(GivenPath(config_file_option, config_file), environment);
      result.config->ApplyCommandLine(*config_app);
      result.command = CommandLine::Command::kConfig;
      return result;
    }
    if (station.parsed()) {
      Configuration config = Configuration::Load(station.ConfigFile(), environment);
      config.ApplyCommandLine(*station.app());
      result.station = station.Resolve(config, environment);
      result.command = CommandLine::Command::kStation;
      return result;
    }
    if (receive_app->parsed()) {
      RefuseEmpty(own, receive.stations.own_station, "a station identifier");
      RefuseEmpty(peer, receive.stations.peer_station, "a station identifier");
      RefuseEmpty(drive_option, drive, "a directory");
      RefuseEmpty(program, receive.program_path, "a file name on drive C:");
      RefuseEmpty(screen_option, screen, "a file name");
      RefuseEmpty(pictures_option, pictures, "a directory");
      RefuseEmpty(vram_option, vram, "a file name");
      RefuseEmpty(trace_option, trace, "a file name");
      // Defaults, the environment, the configuration, then the command line.
      Configuration config =
          Configuration::Load(GivenPath(receive_config_option, receive_config), environment);
      config.ApplyCommandLine(*receive_app);
      const ReceiveSettings settings = ResolveReceiveSettings(config, environment);
      // The protocol has empty names: an empty --peer-name is one.
      receive.stations = {settings.own, settings.peer, settings.peer_name};
      receive.own_given = settings.own_given;
      receive.drive = settings.drive;
      receive.scan_lines = settings.scan_lines;
      receive.pictures = settings.pictures;
      receive.hooks = settings.hooks;
      receive.hook_timeout = settings.hook_timeout;
      receive.picture_time = settings.fixed_time;
      receive.settings_warnings = config.warnings();
      if (screen_option->count() > 0) receive.screen = screen;
      if (vram_option->count() > 0) receive.vram = vram;
      if (trace_option->count() > 0) receive.trace = trace;
      receive.view = ParseViewMode(settings.view).value_or(ViewMode::kOff);
      // Quiet silences the view as well, unless --view itself asks for one.
      if (const CLI::Option* view_option = receive_app->get_option_no_throw("--view");
          receive.quiet && (view_option == nullptr || view_option->count() == 0)) {
        receive.view = ViewMode::kOff;
      }
      result.command = CommandLine::Command::kReceive;
      return result;
    }
    RefuseEmpty(send_app->get_option("image"), send_app->get_option("image")->as<std::string>(),
                "a file name, or - for standard input");
    result.send = send.Command();
    if (result.send.output && result.send.output->empty()) {
      throw InputError("--output: empty value; give a file name");
    }
    if (result.send.preview && result.send.preview->empty()) {
      throw InputError("--preview: empty value; give a file name");
    }
    result.command = CommandLine::Command::kSend;
  } catch (const InputError& e) {
    err << "quarn: " << e.what() << "\n";
    result.exit_code = kExitBadInput;
  }
  return result;
}

}  // namespace quarn_app
