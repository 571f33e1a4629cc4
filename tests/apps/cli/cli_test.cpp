// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn_app {
namespace {

using testing::HasSubstr;

// Checks in process how command lines become a CommandLine, without running any command. Parse
// hands the words and two string streams to ParseCommandLine and returns the result together with
// the printed texts. The earlier tests look at chosen fields, exit codes and messages; the later
// ones flatten a whole result with Summary and compare two ways of parsing the same words: named
// options against all options declared, and a kept parser against one on a new thread. In those
// last tests the order of the Parse calls matters, because a parser is kept for the thread's next
// call.
struct Parsed {
  CommandLine line;
  std::string out;
  std::string err;
};

Parsed Parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // The two texts start empty and are copied from the streams below, once the parse has written to
  // them.
  Parsed parsed{ParseCommandLine(args, out, err), "", ""};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

TEST(SplitEmptyAssignmentsTest, OnlyAnEmptyValueOfAnOptionThatTakesOneIsSplit) {
  // Stands in for the parser's knowledge of its options: --fresh is treated as a flag and any
  // other name as taking a value.
  const auto takes_value = [](std::string_view name) { return name != "--fresh"; };
  // "--screen=" becomes two words, the name and an empty value, so that "t.txt" is not taken as
  // the value. "--own=QJ" has a value, "--fresh=" belongs to a flag, and "--trace=" comes after
  // "--", where words are no longer options; these three stay whole.
  const std::vector<std::string> split = SplitEmptyAssignments(
      {"--screen=", "t.txt", "--own=QJ", "--fresh=", "--", "--trace="}, takes_value);
  EXPECT_EQ(split, (std::vector<std::string>{"--screen", "", "t.txt", "--own=QJ", "--fresh=", "--",
                                             "--trace="}));
}

// An option given with nothing after its "=" has an empty value: refused where
// the value names a file, a directory or a station, and never the next word.
struct EmptyValueCase {
  // Needs at least two words, since args[1] labels a failure.
  std::vector<std::string> args;
  // The name the message must use: the long one even where the short one was given, as --output
  // for -o, or "transcripts" for the positional words.
  const char* option;
};

TEST(CommandLineTest, AnEmptyValueIsRefusedNamingTheOption) {
  const EmptyValueCase cases[] = {
      {{"receive", "--screen=", "t.txt"}, "--screen"},
      {{"receive", "--screen", "", "t.txt"}, "--screen"},
      {{"receive", "--vram=", "t.txt"}, "--vram"},
      {{"receive", "--trace=", "t.txt"}, "--trace"},
      {{"receive", "--pictures=", "t.txt"}, "--pictures"},
      {{"receive", "--drive=", "t.txt"}, "--drive"},
      {{"receive", "--drive", ""}, "--drive"},
      {{"receive", "--program=", "t.txt"}, "--program"},
      {{"receive", "--own=", "t.txt"}, "--own"},
      {{"receive", "--peer=", "t.txt"}, "--peer"},
      // The station takes its call signs from the same settings as receive.
      {{"station", "--own=", "-"}, "--own"},
      {{"station", "--peer=", "-"}, "--peer"},
      {{"station", "--pictures=", "-"}, "--pictures"},
      {{"station", "--state=", "-"}, "--state"},
      {{"send", "-o", "", "picture.png"}, "--output"},
      {{"send", "--output=", "picture.png"}, "--output"},
      // --trace takes "--peer" for its file; the empty word is no transcript.
      {{"receive", "--trace", "--peer=", "t.txt"}, "transcripts"},
      {{"receive", "t.txt", ""}, "transcripts"},
  };
  for (const EmptyValueCase& c : cases) {
    const Parsed parsed = Parse(c.args);
    // A refusal leaves kNone as the command, so a caller that looks at the command has nothing to
    // run and can go straight to the exit code.
    EXPECT_EQ(parsed.line.command, CommandLine::Command::kNone) << c.args[1];
    EXPECT_EQ(parsed.line.exit_code, kExitBadInput) << c.args[1];
    EXPECT_THAT(parsed.err, testing::StartsWith("quarn: ")) << c.args[1];
    // Two wordings are accepted, "--own: empty" and "--own: an empty", because the text may come
    // from different checks.
    EXPECT_THAT(parsed.err, testing::ContainsRegex(std::string(c.option) + ": (an )?empty"))
        << c.args[1];
  }
}

TEST(CommandLineTest, AnEmptyNumberIsRefusedNamingTheOption) {
  // One row uses the "=" form and the other a separate empty word; both must end in the same
  // message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"receive", "--scan-lines=", "t.txt"},
        std::vector<std::string>{"send", "--max-rows", "", "picture.png"}}) {
    const Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.line.exit_code, kExitBadInput) << args[1];
    EXPECT_THAT(parsed.err, HasSubstr(": empty value; give a number")) << args[1];
    // Cuts the word at its "=", so "--scan-lines=" is looked for as "--scan-lines"; "--max-rows"
    // has none, and substr with npos then keeps the whole word.
    EXPECT_THAT(parsed.err, HasSubstr(args[1].substr(0, args[1].find('=')))) << args[1];
  }
}

TEST(CommandLineTest, AnEmptyPeerNameIsAName) {
  const Parsed parsed = Parse({"receive", "--peer-name=", "t.txt"});
  ASSERT_EQ(parsed.line.command, CommandLine::Command::kReceive) << parsed.err;
  // An empty name that was given must stay empty and not fall back to the peer's identifier, as a
  // name that was not given does.
  EXPECT_EQ(parsed.line.receive.stations.peer_name, "");
  EXPECT_EQ(parsed.line.receive.transcripts, std::vector<std::string>{"t.txt"});
}

TEST(CommandLineTest, ReceiveOptionsReachTheCommand) {
  // Mixes "--drive=d" with "--screen s.png" to cover both ways of giving a value, and ends with
  // "-", which is kept as a transcript and not read as an option.
  const Parsed parsed = Parse({"receive", "--drive=d", "--screen", "s.png", "-q", "--fresh",
                               "--wait", "--peer", "PE1XYZ", "a.txt", "-"});
  ASSERT_EQ(parsed.line.command, CommandLine::Command::kReceive) << parsed.err;
  const ReceiveCommand& receive = parsed.line.receive;
  EXPECT_EQ(receive.drive, std::filesystem::path("d"));
  EXPECT_EQ(receive.screen, std::filesystem::path("s.png"));
  // An output that was not asked for is an unset optional, which differs from an optional holding
  // an empty path.
  EXPECT_FALSE(receive.vram.has_value());
  EXPECT_TRUE(receive.quiet && receive.fresh && receive.wait);
  // Without --peer-name the name is the identifier: the "OM" form.
  EXPECT_EQ(receive.stations.peer_name, "PE1XYZ");
  EXPECT_EQ(receive.transcripts, (std::vector<std::string>{"a.txt", "-"}));
}

// Receive and the station take the hooks' limits from the same settings.
TEST(CommandLineTest, TheHooksLimitsReachReceiveAndTheStation) {
  const std::vector<std::string> limits = {"--max-hooks", "2", "--hook-timeout", "0.5"};
  std::vector<std::string> receive = {"receive"};
  receive.insert(receive.end(), limits.begin(), limits.end());
  const Parsed received = Parse(receive);
  ASSERT_EQ(received.line.command, CommandLine::Command::kReceive) << received.err;
  EXPECT_EQ(received.line.receive.max_hooks, 2);
  // The option is given in seconds and may have a fraction; it is stored in whole milliseconds, so
  // 0.5 becomes 500.
  EXPECT_EQ(received.line.receive.hook_timeout, std::chrono::milliseconds(500));
  std::vector<std::string> station = {"station", "-"};
  station.insert(station.end(), limits.begin(), limits.end());
  const Parsed stationed = Parse(station);
  ASSERT_EQ(stationed.line.command, CommandLine::Command::kStation) << stationed.err;
  EXPECT_EQ(stationed.line.station.max_hooks, 2);
  EXPECT_EQ(stationed.line.station.hook_timeout, std::chrono::milliseconds(500));
  for (const char* command : {"receive", "station"}) {
    // 0 and 65 are refused as --max-hooks values. "nan" has a row of its own because comparisons
    // with NaN are false, so a check written as "too small or too large" would let it through.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--max-hooks", "0"},
                                                {"--max-hooks", "65"},
                                                {"--hook-timeout", "nan"},
                                                {"--hook-timeout", "0"}}) {
      const Parsed parsed = Parse({command, bad[0], bad[1], "-"});
      EXPECT_EQ(parsed.line.exit_code, kExitBadInput) << command << " " << bad[0] << " " << bad[1];
      // The message repeats the value as it was typed, as in "--max-hooks: 65 is out of range".
      EXPECT_THAT(parsed.err, HasSubstr(bad[0] + ": " + bad[1] + " is out of range")) << command;
    }
  }
}

TEST(CommandLineTest, QuietTurnsTheViewOffUnlessViewAsksForOne) {
  struct Case {
    std::vector<std::string> args;
    ViewMode view;
  };
  // The last row separates a view that was asked for from the default: "--view=auto" with --quiet
  // stays kAuto, while -q alone turns the same default into kOff. The parser therefore has to know
  // whether --view was given, not just its value.
  const Case cases[] = {
      {{"receive", "t.txt"}, ViewMode::kAuto},
      {{"receive", "-q", "t.txt"}, ViewMode::kOff},
      {{"receive", "-q", "--view", "symbols", "t.txt"}, ViewMode::kSymbols},
      {{"receive", "--view=auto", "--quiet", "t.txt"}, ViewMode::kAuto},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.args);
    ASSERT_EQ(parsed.line.command, CommandLine::Command::kReceive) << parsed.err;
    EXPECT_EQ(parsed.line.receive.view, c.view) << c.args[1];
  }
}

TEST(CommandLineTest, HelpVersionAndRefusalsAreReturnedNotExited) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;
    const char* err;
  };
  // Help and version succeed and print to the output stream; refusals print to the error stream.
  // Like a refusal, help leaves kNone as the command, so the exit code alone tells the two apart.
  const Case cases[] = {
      {{"--help"}, kExitSuccess, "receive", ""},
      {{"receive", "--help"}, kExitSuccess, "--fresh", ""},
      {{"--version"}, kExitSuccess, "quarn ", ""},
      {{}, kExitBadInput, "", "subcommand"},
      {{"show"}, kExitBadInput, "", "unknown command 'show'"},
      {{"receive", "--colour"}, kExitBadInput, "", "--colour"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.line.command, CommandLine::Command::kNone);
    EXPECT_EQ(parsed.line.exit_code, c.exit_code);
    EXPECT_THAT(parsed.out, HasSubstr(c.out));
    EXPECT_THAT(parsed.err, HasSubstr(c.err));
  }
}

// What a command line comes to, in words: enough of every command's options
// to show one left over from an earlier command line.
std::string Summary(const Parsed& parsed) {
  std::ostringstream text;
  const CommandLine& line = parsed.line;
  // Writes an unset path as "(none)", so that it cannot be mistaken for a path that is set but
  // empty.
  const auto path = [](const std::optional<std::filesystem::path>& p) {
    return p ? p->string() : std::string("(none)");
  };
  // The printed texts are part of the summary, so two parses that refuse with different messages
  // do not compare as equal.
  text << static_cast<int>(line.command) << " exit " << line.exit_code << "\nout " << parsed.out
       << "\nerr " << parsed.err << "\n";
  // The options of each command are written whichever command was chosen; a value left behind in a
  // command that was not named would otherwise go unseen.
  const ReceiveCommand& r = line.receive;
  for (const std::string& t : r.transcripts) text << "transcript " << t << "\n";
  text << "receive " << path(r.drive) << " " << r.program_path << " " << r.scan_lines << " "
       << path(r.screen) << " " << path(r.pictures) << " " << path(r.vram) << " " << path(r.trace)
       << " " << r.fresh << r.wait << r.quiet << r.trace_machine << " " << r.stations.own_station
       << "/" << r.stations.peer_station << "/" << r.stations.peer_name << " "
       << static_cast<int>(r.view) << "\n";
  const SendCommand& s = line.send;
  text << "send " << s.image << " " << path(s.output) << " " << path(s.preview) << " " << s.baud
       << " " << static_cast<int>(s.destination.kind) << " " << s.destination.text << " " << s.own
       << " " << s.to << " " << s.from_row << " " << s.quiet << " " << s.ack_timeout.count() << " "
       << s.words.size() << " " << s.options.picture.width << " "
       << static_cast<int>(s.options.picture.fit) << " " << s.options.picture.rows << "\n";
  const StationOptions& t = line.station;
  text << "station " << t.links.size() << " " << t.http.has_value() << " "
       << t.state_directory.string() << " " << t.names.size() << " " << t.stations.own_station
       << " " << t.scan_lines << "\n";
  text << "pictures " << path(line.pictures.directory) << " " << line.pictures.json << " config "
       << line.show_secrets << "\n";
  return text.str();
}

// Each command line on a parser of its own (a fresh thread has none kept).
Parsed ParseAlone(const std::vector<std::string>& args) {
  Parsed parsed;
  // The thread writes to the local by reference, and join makes sure it has finished before the
  // value is returned.
  std::thread([&] { parsed = Parse(args); }).join();
  return parsed;
}

// Only the chosen command and the settings the words name are declared:
// whatever the words, the parse gives what one with every command and option
// declared gives, refusals included.
TEST(CommandLineTest, DeclaringTheNamedSettingsGivesWhatDeclaringThemAllGives) {
  // Several rows put an option's name where it may not be an option: "--own" after "--peer-name"
  // or after "--", or a command's name where a directory or transcript could stand. A scan for the
  // named settings that misread such a word would declare the wrong set and change the result.
  const std::vector<std::vector<std::string>> cases = {
      {"receive", "t.txt"},
      {"receive", "--own", "PA3ABC", "--peer=PE1XYZ", "--drive", "d", "--no-save", "t.txt"},
      {"receive", "--own=", "t.txt"},
      {"receive", "--scan-lines", "", "t.txt"},
      {"receive", "--scan-lines", "200", "t.txt"},
      {"receive", "--peer-name", "--own", "PA3ABC"},
      {"receive", "--own"},
      {"receive", "--", "--own", "PA3ABC"},
      {"receive", "--owner", "PA3ABC"},
      {"receive", "-qh"},
      {"receive", "--help"},
      {"receive", "--view", "symbols", "--hook-timeout", "2", "--max-rows", "9", "t.txt"},
      {"send", "--own", "PA3ABC", "--drive", "d", "picture.png"},
      {"send", "--own", "PA3ABC", "picture.png"},
      {"station", "--own", "PA3ABC", "--scan-lines", "350", "-"},
      {"station", "--view", "off", "-"},
      {"config", "--own", "PA3ABC", "--on-picture", "true {path}"},
      {"config"},
      {"config", "receive"},
      {"pictures", "dir", "receive"},
      {"pictures", "--json", "send", "dir"},
      {"receive", "t.txt", "station", "--own", "PA3ABC"},
      {"receive", "--drive", "d", "help", "pictures"},
  };
  for (const auto& args : cases) {
    std::ostringstream out, err;
    // Braced initialisers are evaluated from left to right, so the streams are read after the
    // parse has filled them.
    Parsed every{ParseCommandLineWithEveryOption(args, out, err), out.str(), err.str()};
    EXPECT_EQ(Summary(Parse(args)), Summary(every)) << testing::PrintToString(args);
  }
}

// A parser is kept for the next command line: put back, it gives what a new
// one gives, after a command line that set every option it could.
TEST(CommandLineTest, AKeptParserGivesWhatANewOneGives) {
  // Command lines that leave as much behind as they can: many options set at once, a help request,
  // and two refusals, which stop a parse partway. Each row needs a first word, since first[0]
  // labels a failure.
  const std::vector<std::vector<std::string>> busy = {
      {"receive", "--drive",     "d",       "--screen",        "s.png",   "--vram",
       "v.bin",   "--trace",     "t.jsonl", "--trace-machine", "--fresh", "--wait",
       "-q",      "--program",   "P.EXE",   "--own",           "PA3ABC",  "--peer",
       "PE1XYZ",  "--peer-name", "Jan",     "--scan-lines",    "350",     "--pictures",
       "pics",    "--view",      "symbols", "a.txt",           "b.txt"},
      {"send",   "--width",    "112",        "--fit",     "crop",           "--rows",        "80",
       "-o",     "out.txt",    "--preview",  "p.png",     "--baud",         "9600",          "--to",
       "PE1XYZ", "--from-row", "5",          "--connect", "127.0.0.1:6300", "--ack-timeout", "5",
       "--own",  "PA3ABC",     "picture.png"},
      {"station", "--listen", "6300", "--http", "8080", "--name", "PE1XYZ=Jan", "--state", "st",
       "--own", "PA3ABC", "--scan-lines", "350", "-"},
      {"pictures", "--json", "dir"},
      {"config", "--show-secrets"},
      {"help", "receive"},
      {"receive", "--colour"},
      {"send", "--width", "", "picture.png"},
  };
  // Short command lines whose results would show a leftover value. One of them has no words at
  // all, so failures are labelled by index and not by the first word.
  const std::vector<std::vector<std::string>> plain = {
      {"receive", "t.txt"},
      {"send", "picture.png"},
      {"station", "-"},
      {"pictures"},
      {"config"},
      {"help"},
      {"--help"},
      {"receive", "--help"},
      {"--version"},
      {},
      {"receive", "--own=PA3ABC", "t.txt"},
      {"config", "--peer", "PE1XYZ"},
  };
  std::vector<std::string> alone;
  // The expected results come from new threads, which have no parser kept from an earlier call.
  for (const auto& args : plain) alone.push_back(Summary(ParseAlone(args)));
  // Tries each busy line before each plain one, 8 times 12 pairs. The busy line is parsed again
  // for every pair, because the plain parse between them would already have put the parser back
  // once.
  for (const auto& first : busy) {
    for (size_t i = 0; i < plain.size(); ++i) {
      Parse(first);
      EXPECT_EQ(Summary(Parse(plain[i])), alone[i]) << first[0] << " then " << i;
    }
  }
  // A parser worn by many command lines is made anew, and gives the same.
  for (int i = 0; i < 400; ++i) Parse(busy[0]);
  for (size_t i = 0; i < plain.size(); ++i) {
    // Sets the options again before each plain line, so that each comparison starts from a used
    // parser and not from the one the previous plain line left.
    Parse(busy[0]);
    EXPECT_EQ(Summary(Parse(plain[i])), alone[i]) << "worn, then " << i;
  }
  // And the busy ones themselves, after each other.
  for (const auto& args : busy) {
    // Computed on a new thread, so the parser kept by this thread has no part in the expected
    // value.
    const std::string expected = Summary(ParseAlone(args));
    for (const auto& first : busy) {
      // The pairs include a line followed by itself, which would show list values such as
      // transcripts piling up from one parse to the next.
      Parse(first);
      EXPECT_EQ(Summary(Parse(args)), expected) << first[0] << " then " << args[0];
    }
  }
}

}  // namespace
}  // namespace quarn_app
