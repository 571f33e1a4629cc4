// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station_command.h"

#include "apps/base/errors.h"
#include "apps/receive/tnc_stream.h"

namespace quarn_app {

namespace {

// $XDG_STATE_HOME/quarn/station, else ~/.local/state/quarn/station.
std::filesystem::path DefaultStateDirectory(const Environment& environment) {
  // A value that is empty or relative counts as not given, so the drives never land relative to
  // the working directory. With XDG_STATE_HOME=state and HOME=/home/op the result is
  // /home/op/.local/state/quarn/station.
  if (const char* state = environment("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "quarn" / "station";
  }
  if (const char* home = environment("HOME"); home != nullptr && home[0] == '/') {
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

// The parser writes through references into these fields, so the object must stay at one address
// from the constructor on. That is why it lives on the heap and Reset() assigns to it.
struct StationCommand::Options {
  std::vector<std::string> standard_input;
  std::vector<std::string> listen;
  std::vector<std::string> serial;
  std::vector<std::string> agw;
  std::string http;
  bool tnc = false;
  std::vector<std::string> names;
  std::string state;
  // Zero stands for "not given" here and in threads. The range checks on both options start at 1,
  // so a user cannot type the zero.
  int max_connections = 0;
  int threads = 0;
  // Kept for count(), which tells an option that was given an empty value from one that was left
  // out. The CLI::App owns both options, hence the raw pointers.
  CLI::Option* http_option = nullptr;
  CLI::Option* state_option = nullptr;
};

StationCommand::StationCommand(CLI::App& command) : options_(std::make_unique<Options>()) {
  Options& o = *options_;
  command.add_option("links", o.standard_input, "- (or -,tnc): standard input as a link")
      ->type_name("-");
  command
      .add_option("--listen", o.listen,
                  "TCP link HOST:PORT[,tnc] (HOST defaults to 127.0.0.1; PORT 0 picks a free one)")
      ->type_name("HOST:PORT");
  command
      .add_option("--serial", o.serial,
                  "Serial link DEVICE[:BAUD][,tnc] (raw 8N1, 1200 to 115200 baud, default 9600)")
      ->type_name("DEVICE");
  command
      .add_option("--agw", o.agw,
                  "Software TNC's AGW port HOST:PORT[,call=CALL][,ports=N,M][,paclen=N] "
                  "(default 127.0.0.1:8000; call: --own; every port, 0 is Port1; paclen 128, at "
                  "most 256)")
      ->type_name("HOST:PORT");
  o.http_option =
      command
          .add_option("--http", o.http, "Serve the page at HOST:PORT (HOST defaults to 127.0.0.1)")
          ->type_name("HOST:PORT");
  command.add_flag("--tnc", o.tnc,
                   "Every link is a TNC in converse mode: the peer comes from its CONNECTED lines");
  command.add_option("--name", o.names, "A peer's name, CALL=NAME (repeatable)")
      ->type_name("CALL=NAME");
  o.state_option =
      command
          .add_option(
              "--state", o.state,
              "Directory of the drives, one per peer (default: $XDG_STATE_HOME/quarn/station)")
          ->type_name("DIR");
  // The emptied description keeps the validator's range out of the help text; the check itself
  // still applies.
  command
      .add_option("--max-connections", o.max_connections,
                  "TCP connections served at once over every --listen link; one more is closed at "
                  "once (default: from the limit on open files)")
      ->type_name("N")
      ->check(CLI::Range(1, kMaxConnectionsMax).description(""));
  command
      .add_option("--threads", o.threads,
                  "Threads serving the TCP connections, each connection on one at a time (default: "
                  "one per processor the station may use)")
      ->type_name("N")
      ->check(CLI::Range(1, kThreadsMax).description(""));
  // Taken last, when http_option and state_option are set. An earlier copy would hold null
  // pointers, and Resolve() after a Reset() would dereference them.
  declared_ = std::make_unique<const Options>(o);
}

// Defined here because unique_ptr must see the complete Options to delete it, and the header only
// declares the struct.
StationCommand::~StationCommand() = default;

// In place: the options write to these very targets.
void StationCommand::Reset() { *options_ = *declared_; }

StationOptions StationCommand::Resolve(const Configuration& config,
                                       const Environment& environment) const {
  const Options& o = *options_;
  StationOptions options;
  // The links come out grouped by kind, standard input first and AGW last, whatever their order on
  // the command line.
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
  // One link on the command line is enough to set aside the whole configured list. agw_option is
  // chosen before this block fills the list, so a later complaint about a call names the place the
  // link came from.
  if (options.links.empty()) {
    for (const std::string& link : config.Get("station.links").values) {
      options.links.push_back(ParseConfiguredLink(link, o.tnc));
    }
  }
  // Testing count() sends an empty --http to the parser, which rejects it for its missing port.
  // The false keeps --tnc from applying to the page's address.
  if (o.http_option->count() > 0) options.http = ParseListenLink(o.http, false, "--http");
  // The schema has checked every setting as receive's.
  const ReceiveSettings settings = ResolveReceiveSettings(config, environment);
  options.stations = {settings.own, settings.peer, settings.peer_name};
  // Has to follow both the choice of links and the settings, because an AGW link without call=
  // takes the station's own call.
  for (LinkSetting& link : options.links) {
    if (link.kind == LinkSetting::Kind::kAgw) ResolveAgwCall(link, settings.own, agw_option);
  }
  options.peer_name_given = config.Get("peer-name").source != SettingSource::kDefault;
  // The configured names go in first, so a --name for the same call replaces the configured one,
  // and the last of several --name entries wins.
  options.names = config.Names();
  for (const std::string& entry : o.names) {
    // Only the first equals sign splits: N0CALL=A=B is the call N0CALL with the name A=B.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) throw InputError("--name: " + entry + " is not CALL=NAME");
    const std::string call = entry.substr(0, equals);
    CheckCall(call, "--name");
    const std::string name = entry.substr(equals + 1);
    // A name given here obeys the same rule as the peer-name setting. The lookup is dereferenced
    // unchecked, so the schema must keep a setting with that key.
    if (const auto problem = CheckText(*FindSetting("peer-name"), name)) {
      throw InputError("--name: " + call + ": " + *problem);
    }
    options.names[call] = name;
  }
  // Without this check an empty --state would pass for an absent one below and quietly select the
  // default directory.
  if (o.state_option->count() > 0 && o.state.empty()) {
    throw InputError("--state: empty value; give a directory");
  }
  options.state_directory = o.state.empty() ? DefaultStateDirectory(environment)
                                            : std::filesystem::path(config.HomePath(o.state));
  options.pictures = settings.pictures;
  options.scan_lines = settings.scan_lines;
  options.hooks = settings.hooks;
  options.hook_timeout = settings.hook_timeout;
  options.max_hooks = settings.max_hooks;
  options.max_rows = settings.max_rows;
  options.picture_time = settings.fixed_time;
  // A zero in this or the next field is passed on as it is; the number it stands for is not worked
  // out here.
  options.max_connections = o.max_connections;
  options.threads = o.threads;
  return options;
}

}  // namespace quarn_app
