// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/cli/receive_command_line.h"

#include "apps/base/errors.h"

namespace quarn_app {

namespace {

// A value that names a file cannot be empty.
void RefuseEmpty(const CLI::Option* option, const std::string& value, const char* what) {
  // The count tells an option given with an empty value from one not given, whose value may be
  // just as empty.
  if (option->count() > 0 && value.empty()) {
    throw InputError(option->get_name() + ": empty value; give " + what);
  }
}

// Nothing when the option is absent, otherwise the path HomePath makes of its value. HomePath is
// not told which option the value came from, so its refusal is thrown again with the option's name
// in front, as in "--trace: ...".
std::optional<std::filesystem::path> GivenFile(const Configuration& config,
                                               const CLI::Option* option,
                                               const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  RefuseEmpty(option, value, "a file name");
  try {
    return config.HomePath(value);
  } catch (const InputError& e) {
    throw InputError(option->get_name() + ": " + e.what());
  }
}

}  // namespace

// CLI11 keeps pointers to the members bound here, so the object must not move while `command` is
// in use. The screen, VRAM and trace names go into strings of their own, because Resolve still has
// to turn them into paths; the other values land directly in `command_`. The option pointers are
// kept for Resolve, which asks them whether they were given and what they are called.
ReceiveCommandLine::ReceiveCommandLine(CLI::App& command) {
  command
      .add_option("transcripts", command_.transcripts,
                  "Transcript files, received bytes with lines ending in CR, LF or CR LF "
                  "(default, or -: standard input)")
      ->type_name("FILE");
  // The default shown in the help is read from `program_path` at this moment, so it has to be in
  // place before this call.
  program_ =
      command.add_option("--program", command_.program_path, "QUARN's program file on drive C:")
          ->capture_default_str()
          ->type_name("PATH");
  screen_option_ =
      command.add_option("--screen", screen_, "Write the whole screen as PNG at the end")
          ->type_name("FILE");
  vram_option_ =
      command
          .add_option("--vram", vram_,
                      "Write the four video planes raw at the end (plane 0 first, 64 KB each)")
          ->type_name("FILE");
  trace_option_ =
      command
          .add_option("--trace", trace_,
                      "Write one JSON line per call into the plug-in, after QUARN's start-up")
          ->type_name("FILE");
  // needs() makes CLI11 refuse --trace-machine without --trace. It takes the option's pointer, so
  // --trace has to be declared first.
  command
      .add_flag("--trace-machine", command_.trace_machine,
                "With --trace: before each call's line, one line per DOS call, port write and "
                "video write the call made")
      ->needs(trace_option_);
  command.add_flag("--fresh", command_.fresh,
                   "Remove the spool file of an unfinished picture before QUARN starts");
  command.add_flag("--wait", command_.wait,
                   "Wait for another receiver on the same drive to end, instead of refusing");
  command.add_flag("-q,--quiet", command_.quiet,
                   "Only warnings and errors on standard error: no events, summary or live "
                   "view (unless --view)");
}

// Checks the options, then fills a copy of `command_` with paths and settings; the parsed values
// themselves stay as they are until Reset. A bad value leaves as an InputError, which Parse prints
// and turns into the exit code for bad input.
ReceiveCommand ReceiveCommandLine::Resolve(const Configuration& config,
                                           const Environment& environment) const {
  RefuseEmpty(program_, command_.program_path, "a file name on drive C:");
  // An empty word here is most often an option's empty value that an option
  // before it took as its own ("--trace --peer="): refused, not opened.
  for (const std::string& transcript : command_.transcripts) {
    if (transcript.empty()) {
      throw InputError(
          "transcripts: an empty file name; give a file name, or - for standard input");
    }
  }
  ReceiveCommand receive = command_;
  receive.screen = GivenFile(config, screen_option_, screen_);
  receive.vram = GivenFile(config, vram_option_, vram_);
  receive.trace = GivenFile(config, trace_option_, trace_);
  // Defaults, the environment, the configuration, then the command line.
  const ReceiveSettings settings = ResolveReceiveSettings(config, environment);
  // The protocol has empty names: an empty --peer-name is one.
  receive.stations = {settings.own, settings.peer, settings.peer_name};
  // Kept beside the call itself, since the value in `stations` does not show whether it was given.
  receive.own_given = settings.own_given;
  receive.drive = settings.drive;
  receive.scan_lines = settings.scan_lines;
  receive.pictures = settings.pictures;
  receive.hooks = settings.hooks;
  receive.hook_timeout = settings.hook_timeout;
  receive.max_hooks = settings.max_hooks;
  receive.max_rows = settings.max_rows;
  receive.picture_time = settings.fixed_time;
  receive.settings_warnings = config.warnings();
  // A view that ParseViewMode has no mode for counts as off.
  receive.view = ParseViewMode(settings.view).value_or(ViewMode::kOff);
  // Quiet silences the view as well, unless --view itself asks for one.
  if (receive.quiet && config.Get("view").source != SettingSource::kCommandLine) {
    receive.view = ViewMode::kOff;
  }
  return receive;
}

}  // namespace quarn_app
