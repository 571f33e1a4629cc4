/*
 * Turns the words of a command line into a CommandLine: the chosen subcommand with its options, or
 * an exit code with a message already written to `err`. ParseCommandLine first declares the
 * options, binding most of them to variables that CLI11 fills while parsing. It then rewrites the
 * words with SplitEmptyAssignments, refuses empty numbers, and only after that lets CLI11 parse.
 * The bound variables hold the operator's values from then on, so the checks for empty values and
 * the copying into the result have to come last.
 */
#include "apps/cli.h"

#include <CLI/CLI.hpp>
#include <string_view>

#include "apps/send_command.h"
#include "apps/station_command.h"

namespace quarn_app {

namespace {

// A value that names a file, a directory or a station cannot be empty.
void RefuseEmpty(const CLI::Option* option, const std::string& value, const char* what) {
  // The count tells an option given with an empty value from one not given at all, whose variable
  // may rightly be empty.
  if (option->count() > 0 && value.empty()) {
    throw InputError(option->get_name() + ": empty value; give " + what);
  }
}

}  // namespace

// Gives an empty value a word of its own: "--own=" becomes "--own" and "". The other words are
// passed on unchanged and in order.
std::vector<std::string> SplitEmptyAssignments(
    const std::vector<std::string>& args,
    const std::function<bool(std::string_view name)>& takes_value) {
  std::vector<std::string> split;
  split.reserve(args.size());
  bool options_ended = false;
  for (const std::string& arg : args) {
    // After a lone "--" the words are plain arguments, so one that looks like "--own=" is left as
    // it is.
    if (!options_ended && arg == "--") options_ended = true;
    // The size test excludes "--=", which has no name. The "=" that ends the word must also be its
    // first, so "--trace=a=" stays whole: its value is "a=". Flags stay whole too, because
    // `takes_value` is false for them.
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

// Callers must look at the exit code before using the command: on failure `command` is not set
// here, though fields of `receive` may already have been filled.
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  CommandLine result;
  CLI::App app("Receives QJ picture transfers through QUARN on a model PC, and makes them.",
               "quarn");
#ifdef QUARN_VERSION
  app.set_version_flag("--version", "quarn " QUARN_VERSION);
#endif
  app.require_subcommand(1);

  ReceiveCommand& receive = result.receive;
  // The defaults must be in place before the options are added, because capture_default_str takes
  // the value the variable holds at that moment for the help.
  receive.stations = {"QJ", "PEER", ""};
  // These are bound to plain strings and copied into the result only when their option was given,
  // so the result can tell an option left out from one that was set.
  std::string drive, screen, pictures, vram, trace;
  CLI::App* receive_app = app.add_subcommand(
      "receive",
      "Runs each transcript through QUARN as QJ would deliver it; writes what QUARN sends to "
      "standard output.");
  receive_app->add_option("transcripts", receive.transcripts,
                          "Transcript files, received bytes with lines ending in CR, LF or CR LF "
                          "(default, or -: standard input)");
  CLI::Option* own = receive_app
                         ->add_option("--own", receive.stations.own_station,
                                      "Own station identifier, at most 9 characters")
                         ->capture_default_str();
  CLI::Option* peer = receive_app
                          ->add_option("--peer", receive.stations.peer_station,
                                       "Peer station identifier, at most 9 characters")
                          ->capture_default_str();
  // No default is captured for the help, since it depends on --peer and is known only after
  // parsing.
  CLI::Option* peer_name = receive_app->add_option(
      "--peer-name", receive.stations.peer_name,
      "Peer's name, at most 255 characters (default: the peer station identifier)");
  CLI::Option* drive_option =
      receive_app->add_option("--drive", drive,
                              "Host directory mounted as drive C: (default: "
                              "$XDG_STATE_HOME/quarn/drive or ~/.local/state/quarn/drive)");
  CLI::Option* program =
      receive_app->add_option("--program", receive.program_path, "QUARN's program file on drive C:")
          ->capture_default_str();
  receive_app->add_option("--scan-lines", receive.scan_lines, "QJ's display mode: 480 or 350")
      ->check(CLI::IsMember({480, 350}))
      ->capture_default_str();
  CLI::Option* screen_option =
      receive_app->add_option("--screen", screen, "Write the whole screen as PNG at the end");
  CLI::Option* pictures_option = receive_app->add_option(
      "--pictures", pictures, "Write one PNG per finished picture into this directory");
  CLI::Option* vram_option = receive_app->add_option(
      "--vram", vram, "Write the four video planes raw at the end (plane 0 first, 64 KB each)");
  CLI::Option* trace_option = receive_app->add_option(
      "--trace", trace, "Write one JSON line per call into the plug-in, after QUARN's start-up");
  // CLI11 refuses this flag when --trace is absent.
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
                        "Only warnings and errors on standard error, no events or summary");
  // The names allowed below must be ones ParseViewMode knows; a name added only to the check would
  // be accepted and then turn the view off.
  std::string view = "auto";
  receive_app
      ->add_option("--view", view,
                   "Live view of the picture on the terminal of standard error: auto (the best "
                   "the terminal answers for; off when standard error is no terminal), symbols, "
                   "sixels, kitty or off")
      ->check(CLI::IsMember({"auto", "symbols", "sixels", "kitty", "off"}))
      ->capture_default_str();

  // Adds its subcommand to `app` and is asked for the result after parsing, so it has to live
  // until the end of this function; the same goes for `station`.
  SendCommandLine send(app);
  CLI::App* send_app = send.app();

  StationCommand station(app);

  // Without this, a mistyped command reads as a missing one.
  if (!args.empty() && !args[0].starts_with('-') && args[0] != "receive" && args[0] != "send" &&
      args[0] != "station") {
    err << "quarn: unknown command '" << args[0] << "'\nRun 'quarn --help' for usage.\n";
    result.exit_code = kExitBadInput;
    return result;
  }
  // CLI11 wants the words last first.
  const auto takes_value = [&](std::string_view name) {
    // Nothing has been parsed yet, so the subcommand is not consulted: it is enough that one of
    // the three has an option of this name that takes a value. For flags the maximum is 0.
    for (const CLI::App* command : {receive_app, send_app, station.app()}) {
      const CLI::Option* option = command->get_option_no_throw(std::string(name));
      if (option != nullptr && option->get_items_expected_max() > 0) return true;
    }
    return false;
  };
  std::vector<std::string> words = SplitEmptyAssignments(args, takes_value);
  // An empty number is refused here, in words, before CLI11 turns it into a
  // range error.
  for (size_t i = 0; i + 1 < words.size() && words[i] != "--"; ++i) {
    // Looks for an option followed by an empty word, such as "--scan-lines" and "". Because
    // SplitEmptyAssignments ran first, "--scan-lines=" is caught in the same way.
    if (!words[i + 1].empty() || !words[i].starts_with('-')) continue;
    for (const CLI::App* command : {receive_app, send_app}) {
      const CLI::Option* option = command->get_option_no_throw(words[i]);
      // Text options are let through, as an empty --peer-name is valid and the others are checked
      // after parsing. Only the start of the type name is compared, because CLI11 appends the
      // description of an option's checks to it.
      if (option == nullptr || option->get_items_expected_max() == 0 ||
          option->get_type_name().starts_with("TEXT")) {
        continue;
      }
      err << "quarn: " << option->get_name() << ": empty value; give a number\n";
      result.exit_code = kExitBadInput;
      return result;
    }
  }
  // Reversed only now, since both passes above depend on an option standing before its value.
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing, with an exit code of success. In that
    // case app.exit prints the text to `out`, and it is no error.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      result.exit_code = app.exit(e, out, err);
      return result;
    }
    err << "quarn: " << e.what() << "\nRun 'quarn --help' for usage.\n";
    result.exit_code = kExitBadInput;
    return result;
  }

  // An InputError thrown in this block, by RefuseEmpty or by the checks on --output and --preview,
  // ends in the single handler below and becomes one line on `err`.
  try {
    if (station.parsed()) {
      result.station = station.Resolve();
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
      // The protocol has empty names: an empty --peer-name is one.
      if (peer_name->count() == 0) receive.stations.peer_name = receive.stations.peer_station;
      if (drive_option->count() > 0) receive.drive = drive;
      if (screen_option->count() > 0) receive.screen = screen;
      if (pictures_option->count() > 0) receive.pictures = pictures;
      if (vram_option->count() > 0) receive.vram = vram;
      if (trace_option->count() > 0) receive.trace = trace;
      // The check on --view has already limited the names, so the fallback serves only if that
      // list and ParseViewMode differ.
      receive.view = ParseViewMode(view).value_or(ViewMode::kOff);
      result.command = CommandLine::Command::kReceive;
      return result;
    }
    // Exactly one subcommand is required and the other two have been ruled out, so this is "send".
    RefuseEmpty(send_app->get_option("image"), send_app->get_option("image")->as<std::string>(),
                "a file name, or - for standard input");
    result.send = send.Command();
    // An --output that was not given passes; only one given with an empty value is refused.
    if (result.send.output && result.send.output->empty()) {
      throw InputError("--output: empty value; give a file name");
    }
    if (result.send.preview && result.send.preview->empty()) {
      throw InputError("--preview: empty value; give a file name");
    }
    // Set last, so that a refused value leaves no command chosen.
    result.command = CommandLine::Command::kSend;
  } catch (const InputError& e) {
    err << "quarn: " << e.what() << "\n";
    result.exit_code = kExitBadInput;
  }
  return result;
}

}  // namespace quarn_app
