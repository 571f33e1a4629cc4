// quarn: receive picture transfers through QUARN on the model PC, or make them.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <string_view>

#include "apps/commands.h"
#include "apps/errors.h"
#include "apps/send_command.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

// The first SIGINT or SIGTERM ends the input and lets the outputs be written;
// a second one ends the tool at once. No SA_RESTART, so a blocked read returns.
void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A peer that hangs up shows as a failed write, reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Receives QJ picture transfers through QUARN on a model PC, and makes them.",
               "quarn");
  app.set_version_flag("--version", "quarn " QUARN_VERSION);
  app.require_subcommand(1);

  quarn_app::ReceiveCommand receive;
  receive.stations = {"QJ", "PEER", ""};
  std::string drive;
  std::string screen, pictures, vram, trace;
  CLI::App* receive_app = app.add_subcommand(
      "receive",
      "Runs each transcript through QUARN as QJ would deliver it; writes what QUARN sends to "
      "standard output.");
  receive_app->add_option("transcripts", receive.transcripts,
                          "Transcript files, received bytes with lines ending in CR, LF or CR LF "
                          "(default, or -: standard input)");
  CLI::Option* own = receive_app->add_option("--own", receive.stations.own_station,
                                             "Own station identifier, at most 9 characters");
  own->capture_default_str();
  receive_app
      ->add_option("--peer", receive.stations.peer_station,
                   "Peer station identifier, at most 9 characters")
      ->capture_default_str();
  CLI::Option* peer_name = receive_app->add_option(
      "--peer-name", receive.stations.peer_name,
      "Peer's name, at most 255 characters (default: the peer station identifier)");
  receive_app->add_option("--drive", drive,
                          "Host directory mounted as drive C: (default: "
                          "$XDG_STATE_HOME/quarn/drive or ~/.local/state/quarn/drive)");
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

  quarn_app::SendCommandLine send(app);

  // Without this, a mistyped command reads as a missing one.
  if (argc > 1 && argv[1][0] != '-' && std::string_view(argv[1]) != "receive" &&
      std::string_view(argv[1]) != "send") {
    std::cerr << "quarn: unknown command '" << argv[1] << "'\nRun 'quarn --help' for usage.\n";
    return quarn_app::kExitBadInput;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::cerr << "quarn: " << e.what() << "\nRun 'quarn --help' for usage.\n";
    return quarn_app::kExitBadInput;
  }

  try {
    if (receive_app->parsed()) {
      if (peer_name->count() == 0) receive.stations.peer_name = receive.stations.peer_station;
      if (!drive.empty()) receive.drive = drive;
      if (screen_option->count() > 0) receive.screen = screen;
      if (pictures_option->count() > 0) receive.pictures = pictures;
      if (vram_option->count() > 0) receive.vram = vram;
      if (trace_option->count() > 0) receive.trace = trace;
      CatchInterrupts();
      return quarn_app::RunReceive(receive, STDIN_FILENO, STDOUT_FILENO, std::cerr,
                                   [] { return interrupted != 0; });
    }
    return quarn_app::RunSend(send.Command(), STDIN_FILENO, STDOUT_FILENO, std::cerr);
  } catch (const quarn_app::InputError& e) {
    std::cerr << "quarn: " << e.what() << "\n";
    return quarn_app::kExitBadInput;
  } catch (const std::exception& e) {
    std::cerr << "quarn: " << e.what() << "\n";
    return quarn_app::kExitFailure;
  }
}
