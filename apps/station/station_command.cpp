#include "apps/station/station_command.h"

#include <cstdlib>

#include "apps/base/errors.h"
#include "apps/receive/tnc_stream.h"

namespace quarn_app {

namespace {

// $XDG_STATE_HOME/quarn/station, else ~/.local/state/quarn/station.
std::filesystem::path DefaultStateDirectory() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "quarn" / "station";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "quarn" / "station";
  }
  throw InputError("--state: no directory given, and neither XDG_STATE_HOME nor HOME is set");
}

void CheckCall(const std::string& call, const char* option) {
  if (!IsValidCallSign(call)) {
    throw InputError(std::string(option) + ": \"" + call +
                     "\" is no call sign (letters, digits, '/' and '-', at most 9 characters)");
  }
}

}  // namespace

struct StationCommand::Options {
  std::vector<std::string> standard_input;
  std::vector<std::string> listen;
  std::vector<std::string> serial;
  std::vector<std::string> agw;
  std::string http;
  bool tnc = false;
  std::string own;
  std::string peer;
  std::string peer_name;
  std::string config;
  CLI::Option* config_option = nullptr;
  std::vector<std::string> names;
  std::string pictures;
  std::string state;
  bool no_save = false;
  int scan_lines = 480;
  CLI::Option* peer_name_option = nullptr;
  CLI::Option* http_option = nullptr;
  CLI::Option* pictures_option = nullptr;
  CLI::Option* state_option = nullptr;
};

StationCommand::StationCommand(CLI::App& app) : options_(std::make_unique<Options>()) {
  Options& o = *options_;
  app_ = app.add_subcommand(
      "station",
      "Serves any number of links at once, each connection with its own PC and drive, and a page "
      "to watch them.");
  app_->footer(
      "Examples:\n"
      "  quarn station --listen 6300 --http 8080\n"
      "  quarn station --serial /dev/ttyUSB0:9600,tnc --own PA3ABC --http 0.0.0.0:8080\n"
      "  quarn station --listen 127.0.0.1:6300,tnc --name PE1XYZ=Jan\n"
      "  quarn station --agw 127.0.0.1:8000 --own PA3ABC --http 8080");
  app_->add_option("links", o.standard_input, "- (or -,tnc): standard input as a link")
      ->type_name("-");
  app_->add_option("--listen", o.listen,
                   "TCP link HOST:PORT[,tnc] (HOST defaults to 127.0.0.1; PORT 0 picks a free one)")
      ->type_name("HOST:PORT");
  app_->add_option("--serial", o.serial,
                   "Serial link DEVICE[:BAUD][,tnc] (raw 8N1, 1200 to 115200 baud, default 9600)")
      ->type_name("DEVICE");
  app_->add_option("--agw", o.agw,
                   "Software TNC's AGW port HOST:PORT[,call=CALL][,ports=N,M][,paclen=N] "
                   "(default 127.0.0.1:8000; call: --own; every port, 0 is Port1; paclen 128, at "
                   "most 256)")
      ->type_name("HOST:PORT");
  o.http_option =
      app_->add_option("--http", o.http, "Serve the page at HOST:PORT (HOST defaults to 127.0.0.1)")
          ->type_name("HOST:PORT");
  app_->add_flag("--tnc", o.tnc,
                 "Every link is a TNC in converse mode: the peer comes from its CONNECTED lines");
  app_->add_option("--own", o.own,
                   "Own station identifier, at most 9 characters (default: own in the "
                   "configuration, else QJ)")
      ->type_name("ID");
  app_->add_option("--peer", o.peer,
                   "Peer of links without TNC mode, and of a TNC connection whose call sign is "
                   "bad (default: peer in the configuration, else PEER)")
      ->type_name("ID");
  o.peer_name_option = app_->add_option(
      "--peer-name", o.peer_name,
      "Peer's name for every connection (default: looked up with --name, else the call sign)");
  o.peer_name_option->type_name("NAME");
  app_->add_option("--name", o.names, "A peer's name, CALL=NAME (repeatable)")
      ->type_name("CALL=NAME");
  o.pictures_option =
      app_->add_option("--pictures", o.pictures,
                       "Save every picture here (default: $XDG_DATA_HOME/quarn/pictures)")
          ->type_name("DIR");
  app_->add_flag("--no-save", o.no_save, "Save no pictures");
  o.state_option =
      app_->add_option(
              "--state", o.state,
              "Directory of the drives, one per peer (default: $XDG_STATE_HOME/quarn/station)")
          ->type_name("DIR");
  app_->add_option("--scan-lines", o.scan_lines, "QJ's display mode: 480 or 350")
      ->check(CLI::IsMember({480, 350}).description(""))
      ->type_name("480|350");
  o.config_option = app_->add_option("--config", o.config,
                                     "Configuration file (default: $XDG_CONFIG_HOME/quarn/"
                                     "config.toml or ~/.config/quarn/config.toml)")
                        ->type_name("FILE");
}

std::optional<std::filesystem::path> StationCommand::ConfigFile() const {
  if (options_->config_option->count() == 0) return std::nullopt;
  if (options_->config.empty()) throw InputError("--config: empty value; give a file name");
  return std::filesystem::path(options_->config);
}

StationCommand::~StationCommand() = default;

bool StationCommand::parsed() const { return app_->parsed(); }

StationOptions StationCommand::Resolve(const Configuration& config,
                                       const Environment& environment) const {
  const Options& o = *options_;
  StationOptions options;
  for (const std::string& link : o.standard_input) {
    options.links.push_back(ParseStandardInputLink(link, o.tnc));
  }
  for (const std::string& link : o.listen) {
    options.links.push_back(ParseListenLink(link, o.tnc, "--listen"));
  }
  for (const std::string& link : o.serial) options.links.push_back(ParseSerialLink(link, o.tnc));
  for (const std::string& link : o.agw) options.links.push_back(ParseAgwLink(link, "--agw"));
  // Links given on the command line replace the configured ones.
  const char* agw_option = options.links.empty() ? "links" : "--agw";
  if (options.links.empty()) {
    for (const std::string& link : config.Get("station.links").values) {
      options.links.push_back(ParseConfiguredLink(link, o.tnc));
    }
  }
  if (o.http_option->count() > 0) options.http = ParseListenLink(o.http, false, "--http");
  const ReceiveSettings settings = ResolveReceiveSettings(config, environment);
  if (settings.own.size() > qj::kStationIdMax) throw InputError("--own: at most 9 characters");
  if (settings.peer.size() > qj::kStationIdMax) throw InputError("--peer: at most 9 characters");
  if (settings.peer_name.size() > qj::kPeerNameMax) {
    throw InputError("--peer-name: at most " + std::to_string(qj::kPeerNameMax) + " characters");
  }
  options.stations = {settings.own, settings.peer, settings.peer_name};
  for (LinkSetting& link : options.links) {
    if (link.kind == LinkSetting::Kind::kAgw) ResolveAgwCall(link, settings.own, agw_option);
  }
  options.peer_name_given = config.Get("peer-name").source != SettingSource::kDefault;
  options.names = config.Names();
  for (const std::string& entry : o.names) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) throw InputError("--name: " + entry + " is not CALL=NAME");
    const std::string call = entry.substr(0, equals);
    CheckCall(call, "--name");
    if (entry.size() - equals - 1 > qj::kPeerNameMax) {
      throw InputError("--name: " + call + ": at most " + std::to_string(qj::kPeerNameMax) +
                       " characters");
    }
    options.names[call] = entry.substr(equals + 1);
  }
  if (o.state_option->count() > 0 && o.state.empty()) throw InputError("--state: empty");
  options.state_directory =
      o.state.empty() ? DefaultStateDirectory() : std::filesystem::path(o.state);
  options.pictures = settings.pictures;
  options.scan_lines = settings.scan_lines;
  return options;
}

}  // namespace quarn_app
