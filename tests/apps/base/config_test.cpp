// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fstream>

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using quarn_app::Configuration;
using quarn_app::SettingSource;
using testing::HasSubstr;
using Words = std::vector<std::string>;

// Checks how Configuration settles a setting from the environment's defaults, a TOML file and the
// command line, and what ResolveReceiveSettings makes of the result. FakeEnvironment stands in for
// the process environment, so results do not depend on the machine; a name missing from its map
// gives a null pointer, as getenv does. The closure owns the map, so a pointer it returns is valid
// only while that closure lives. The fixture's Write puts TOML into a temporary directory and its
// Load reads it back, while bad input is expected as an InputError that names its place.
quarn_app::Environment FakeEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

class ConfigurationTest : public testing::Test {
 protected:
  // The stream is a temporary, so the text is flushed and the file closed before the path reaches
  // a reader. A subdirectory in the name must exist already, as ofstream creates none.
  fs::path Write(const std::string& text, const std::string& name = "config.toml") const {
    const fs::path path = directory_.path() / name;
    std::ofstream(path) << text;
    return path;
  }
  // Each call overwrites the same config.toml, so origins and messages name that one path. HOME is
  // the only variable set, which puts default directories under /home/op.
  Configuration Load(const std::string& text) const {
    return Configuration::Load(Write(text), FakeEnvironment({{"HOME", "/home/op"}}));
  }

  testing_support::TempDirectory directory_;
};

TEST_F(ConfigurationTest, DefaultsComeFromTheEnvironmentsDirectories) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* pictures;
    const char* pictures_origin;
    const char* drive;
    const char* config_file;
  };
  // Each XDG variable acts by itself: in the third row the data and config directories fall back
  // to HOME because theirs are relative, and the drive does so because XDG_STATE_HOME is not set.
  const Case cases[] = {
      {{{"HOME", "/home/op"}},
       "/home/op/.local/share/quarn/pictures",
       "HOME",
       "/home/op/.local/state/quarn/drive",
       "/home/op/.config/quarn/config.toml"},
      {{{"HOME", "/home/op"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_CONFIG_HOME", "/c"}},
       "/d/quarn/pictures",
       "XDG_DATA_HOME",
       "/s/quarn/drive",
       "/c/quarn/config.toml"},
      // Relative directories are ignored, as the XDG rules say.
      {{{"HOME", "/home/op"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "c"}},
       "/home/op/.local/share/quarn/pictures",
       "HOME",
       "/home/op/.local/state/quarn/drive",
       "/home/op/.config/quarn/config.toml"},
      {{{"HOME", "relative"}}, "", "HOME (relative) is not an absolute path", "", ""},
      {{}, "", "neither XDG_DATA_HOME nor HOME is set", "", ""},
  };
  for (const Case& c : cases) {
    const auto environment = FakeEnvironment(c.environment);
    // With no file named, Load turns to the default path. The paths in these rows are not expected
    // to exist, so the built-in defaults show through.
    const Configuration config = Configuration::Load(std::nullopt, environment);
    EXPECT_EQ(config.String("pictures"), c.pictures);
    // In the last two rows no directory can be worked out. Load still succeeds: the value is empty
    // and the origin carries the reason in place of a variable's name.
    EXPECT_EQ(config.Get("pictures").origin, c.pictures_origin);
    EXPECT_EQ(config.String("drive"), c.drive);
    EXPECT_EQ(quarn_app::DefaultConfigFile(environment), c.config_file);
    EXPECT_EQ(config.String("own"), "QJ");
    // The identifier has a default, so its value alone cannot tell whether the operator chose one;
    // OwnGiven can.
    EXPECT_FALSE(config.OwnGiven());
    EXPECT_EQ(config.PeerName(), "PEER");
    EXPECT_EQ(config.Integer("scan-lines"), 480);
    EXPECT_EQ(config.Number("hook-timeout"), 60);
    EXPECT_FALSE(config.Flag("no-save"));
    EXPECT_TRUE(config.Hooks().empty());
  }
  const auto relative = FakeEnvironment(
      {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_STATE_HOME", "s"}, {"XDG_CONFIG_HOME", "c"}});
  // ElementsAre asks for exactly these two warnings in this order. The relative XDG_CONFIG_HOME,
  // which is set as well, adds none to the list.
  EXPECT_THAT(Configuration::Load(std::nullopt, relative).warnings(),
              testing::ElementsAre("XDG_DATA_HOME (d) is not an absolute path; it is ignored",
                                   "XDG_STATE_HOME (s) is not an absolute path; it is ignored"));
}

TEST_F(ConfigurationTest, TheDefaultFileIsReadWhenItExists) {
  // Write cannot create this directory, and the default file is looked for in quarn below
  // XDG_CONFIG_HOME.
  fs::create_directories(directory_.path() / "quarn");
  Write("own = \"PA3ABC\"\n", "quarn/config.toml");
  const Configuration config = Configuration::Load(
      std::nullopt, FakeEnvironment({{"XDG_CONFIG_HOME", directory_.path().string()}}));
  EXPECT_EQ(config.String("own"), "PA3ABC");
  EXPECT_EQ(config.Get("own").origin, (directory_.path() / "quarn/config.toml").string() + ":1");
}

TEST_F(ConfigurationTest, AFileSetsEveryKindOfValueAndSaysWhere) {
  const Configuration config = Load(R"(# my station
own = "PA3ABC"   # me
peer = 'PE1XYZ'
pictures = "/srv/pictures"
no-save = false
scan-lines = 350
on-picture = [
  "notify-send",
  "Picture from {peer}", "{path}",
]
hook-timeout = 2.5
view = "symbols"

[station]
links = ["tcp:127.0.0.1:6300", "serial:/dev/ttyUSB0"]

[names]
PE1XYZ = "Jan de Vries"
"PA0-1" = 'Piet'

[hooks]
backup = ["cp", "{path}", "/backup/"]
)");
  EXPECT_EQ(config.String("own"), "PA3ABC");
  EXPECT_TRUE(config.OwnGiven());
  EXPECT_EQ(config.Get("own").source, SettingSource::kFile);
  EXPECT_THAT(config.Get("own").origin, testing::EndsWith("config.toml:2"));
  EXPECT_EQ(config.String("pictures"), "/srv/pictures");
  EXPECT_EQ(config.Integer("scan-lines"), 350);
  EXPECT_EQ(config.Number("hook-timeout"), 2.5);
  EXPECT_THAT(config.Get("hook-timeout").origin, testing::EndsWith("config.toml:11"));
  EXPECT_EQ(config.String("view"), "symbols");
  EXPECT_EQ(config.Get("station.links").values,
            (Words{"tcp:127.0.0.1:6300", "serial:/dev/ttyUSB0"}));
  // No peer-name is set, so the name is found by looking up the peer PE1XYZ in [names].
  EXPECT_EQ(config.PeerName(), "Jan de Vries");
  // The on-picture command comes first and the entries of [hooks] follow it. Each is kept as a
  // list of words with {peer} and {path} still unfilled.
  EXPECT_EQ(config.Hooks(), (std::vector<Words>{{"notify-send", "Picture from {peer}", "{path}"},
                                                {"cp", "{path}", "/backup/"}}));
}

TEST_F(ConfigurationTest, APlainStringHookIsSplitLikeTheCommandLine) {
  // The single quotes group words and are then dropped, so "/my dir" stays one argument despite
  // its blank.
  EXPECT_EQ(Load("on-picture = \"cp '{path}' '/my dir'\"\n").Hooks(),
            (std::vector<Words>{{"cp", "{path}", "/my dir"}}));
}

// What the reader before toml++ got wrong, and TOML 1.0 forms besides: each
// read as TOML says.
TEST_F(ConfigurationTest, EveryValidTomlFormIsReadAsWritten) {
  struct Case {
    const char* text;
    const char* key;
    Words values;
  };
  // Values are compared as words in one plain form, however the file spells them: 0x1E0 is 256 +
  // 224 = 480, and 1.5e1 is 15. An array gives one word for each element, so an empty array gives
  // no words. The rows with a byte order mark and with CRLF line ends check that neither leaks
  // into a key or a value.
  const Case cases[] = {
      {"scan-lines = 0x1E0\n", "scan-lines", {"480"}},
      {"scan-lines = 3_50\n", "scan-lines", {"350"}},
      {"scan-lines = +350  # a comment\n", "scan-lines", {"350"}},
      {"drive = \"C:\\\\x\"\n", "drive", {"C:\\x"}},
      {"drive = 'C:\\x'\n", "drive", {"C:\\x"}},
      {"peer-name = 'Jan # de Vries'\n", "peer-name", {"Jan # de Vries"}},
      {"peer-name = \"#1 \\u00e9\"\n", "peer-name", {"#1 \xc3\xa9"}},
      {"peer-name = \"\"\"\nJan\"\"\"\n", "peer-name", {"Jan"}},
      {"\xEF\xBB\xBFown = \"PA3ABC\"\n", "own", {"PA3ABC"}},
      {"own = \"PA3ABC\"\r\npeer = \"PE1XYZ\"\r\n", "peer", {"PE1XYZ"}},
      {"\"own\" = \"PA3ABC\"\n", "own", {"PA3ABC"}},
      {"no-save = true\n", "no-save", {"true"}},
      {"hook-timeout = 2\n", "hook-timeout", {"2"}},
      {"hook-timeout = 1.5e1\n", "hook-timeout", {"15"}},
      {"on-picture = [\n  \"sh\",  # the shell\n  \"-c\", \"echo # {path}\",\n]\n",
       "on-picture",
       {"sh", "-c", "echo # {path}"}},
      {"on-picture = []\n", "on-picture", {}},
      {"station.links = [\"-\"]\n", "station.links", {"-"}},
      {"station = { links = [\"-,tnc\"] }\n", "station.links", {"-,tnc"}},
      // A leading ~/ is the home; any other ~ stays.
      {"pictures = \"~/pics\"\n", "pictures", {"/home/op/pics"}},
      {"pictures = \"/srv/~/pics\"\n", "pictures", {"/srv/~/pics"}},
      {"drive = \"~/drive\"\n", "drive", {"/home/op/drive"}},
      {"drive = \"~drive\"\n", "drive", {"~drive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Load(c.text).Get(c.key).values, c.values);
  }
  // An inline table serves as well as a [names] heading, and it may stand before the peer that is
  // looked up in it.
  EXPECT_EQ(Load("names = { PE1XYZ = \"Jan\" }\npeer = \"PE1XYZ\"\n").PeerName(), "Jan");
}

// Each fault as FILE:LINE:COLUMN: KEY: what is wrong; what is allowed.
TEST_F(ConfigurationTest, BadFilesNameTheFileTheLineTheColumnAndTheKey) {
  struct Case {
    const char* text;
    const char* message;  // after "config.toml:"
  };
  // Lines and columns count from 1. A bad value is reported where the value starts: "scan-lines =
  // " is 13 characters, so 400 stands at column 14. An unknown key is reported at the key, which
  // in [radio] is column 2, behind the bracket. For a bad array element the place is that of the
  // element: in on-picture = ["a", 1] the 1 stands at column 20.
  const Case cases[] = {
      // Accepted or misread before toml++.
      {"own = PA3ABC\n",
       "1:7: own: Error while parsing value: could not determine value type; "
       "text is written in quotes, as own = \"...\""},
      {"scan-lines = \"350\"\n", "1:14: scan-lines: is a string, \"350\"; give 480 or 350"},
      {"no-save = \"yes\"\n", "1:11: no-save: is a string, \"yes\"; give true or false"},
      {"scan-lines = 480.0\n", "1:14: scan-lines: is a number with a fraction, 480; give 480"},
      // Keys and tables.
      {"own = \"PA3ABC\"\ncolour = \"red\"\n", "2:1: colour: unknown key; the keys are own, "},
      {"[station]\nlink = []\n", "2:1: station.link: unknown key; the keys of [station] are links"},
      {"\n[station ]\n[radio]\n", "3:2: radio: unknown key"},
      {"[[hooks]]\n", "1:1: hooks: is an array; give a table [hooks]"},
      {"names = \"Jan\"\n", "1:9: names: is a string, \"Jan\"; give a table [names]"},
      {"own = \"A\"\nown = \"B\"\n",
       "2:7: own: Error while parsing key-value pair: cannot redefine"},
      // Values out of bounds.
      {"scan-lines = 400\n", "1:14: scan-lines: 400 is not allowed; give 480 or 350"},
      {"own = \"PA3ABCDEFG\"\n",
       "1:7: own: \"PA3ABCDEFG\" has 10 characters; give a station identifier of 1 to 9"},
      {"# empty\n\nown = \"\"\n", "3:7: own: empty value; give a station identifier"},
      {"own = \"PA3\\u001bABC\"\n", "1:7: own: \"PA3\\x1bABC\" holds a control character"},
      {"[names]\nPA0 = \"Piet\\u0007\"\n", "2:7: names.PA0: \"Piet\\x07\" holds a control"},
      {"pictures = \"\"\n", "1:12: pictures: empty value; give a directory"},
      {"pictures = \"pics\"\n",
       "1:12: pictures: \"pics\" is relative, so it would be taken "
       "from whatever directory quarn runs in; give an absolute path, "
       "or one that starts with ~/"},
      {"hook-timeout = 0\n", "1:16: hook-timeout: 0 is out of range; give seconds from 0.001"},
      {"hook-timeout = nan\n", "1:16: hook-timeout: nan is out of range"},
      {"hook-timeout = \"soon\"\n", "1:16: hook-timeout: is a string, \"soon\"; give seconds"},
      {"hook-timeout = -1\n", "1:16: hook-timeout: -1 is out of range; give seconds from 0.001"},
      {"hook-timeout = inf\n", "1:16: hook-timeout: inf is out of range"},
      {"max-hooks = 0\n", "1:13: max-hooks: 0 is out of range; give 1 to 64"},
      {"max-hooks = 65\n", "1:13: max-hooks: 65 is out of range; give 1 to 64"},
      {"max-rows = 0\n", "1:12: max-rows: 0 is out of range; give 1 to 65535"},
      {"max-rows = 65536\n", "1:12: max-rows: 65536 is out of range; give 1 to 65535"},
      {"view = \"colour\"\n", "1:8: view: \"colour\" is not allowed; give auto, symbols, "},
      {"no-save = maybe\n", "1:11: no-save: "},
      {"peer = [\"A\", \"B\"]\n", "1:8: peer: is an array; give a station identifier"},
      {"on-picture = \"\"\n", "1:14: on-picture: no program given"},
      {"on-picture = [\"\", \"x\"]\n", "1:14: on-picture: no program given"},
      {"on-picture = \"cp 'open\"\n", "1:14: on-picture: \"cp 'open\": the quote '"},
      {"on-picture = [[\"a\"], [\"b\"]]\n", "1:15: on-picture: is an array; give a command"},
      {"on-picture = [\"a\", 1]\n", "1:20: on-picture: is a whole number, 1; give a command"},
      {"[station]\nlinks = \"-\"\n", "2:9: station.links: is a string, \"-\"; give an array"},
      {"[names]\nPE1XYZ = [\"Jan\", \"Piet\"]\n", "2:10: names.PE1XYZ: is an array; give a name"},
      {"[hooks]\nempty = []\n", "2:9: hooks.empty: no program given"},
  };
  const std::string file = (directory_.path() / "config.toml").string();
  for (const Case& c : cases) {
    // Matching only the start lets a row stop before a long list of keys or choices, while the
    // file, line, column and key are still checked in full.
    EXPECT_THAT([&] { Load(c.text); }, testing::ThrowsMessage<quarn_app::InputError>(
                                           testing::StartsWith(file + ":" + c.message)))
        << c.text;
  }
}

TEST_F(ConfigurationTest, AMessageQuotesOnlyTheStartOfALongValue) {
  // That is 500,000 characters, well under the 1,048,576 bytes a file may have, so the value is
  // refused for its own length and not for the size of the file.
  const std::string name(5'000'000 / 10, 'x');
  const std::string message = [&] {
    try {
      Load("peer-name = \"" + name + "\"\n");
    } catch (const quarn_app::InputError& e) {
      return std::string(e.what());
    }
    // Reached only if nothing was thrown; the empty text then fails the first check below.
    return std::string();
  }();
  EXPECT_THAT(message, HasSubstr(": peer-name: \"xxxxxxxxxx"));
  EXPECT_THAT(message, HasSubstr("\"... (500000 bytes) has 500000 characters"));
  // The path of the temporary file is part of the message, so the bound leaves room for it and
  // still rules out quoting the value in full.
  EXPECT_LT(message.size(), 300u);
}

TEST_F(ConfigurationTest, OnlyARegularFileOfAtMostAMegabyteIsRead) {
  // An ordinary open of a pipe for reading blocks until a writer comes. No writer ever comes here,
  // so a loader that opened it that way before checking its type would hang.
  const fs::path fifo = directory_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit. The file is a single long comment, so its size is the only thing to
  // object to.
  const fs::path large =
      Write(std::string(quarn_app::kConfigurationMaxBytes + 1, '#'), "large.toml");
  // Exactly at the limit: one "#", the limit less two in blanks, and a newline add up to 1,048,576
  // bytes.
  const fs::path at_limit =
      Write("#" + std::string(quarn_app::kConfigurationMaxBytes - 2, ' ') + "\n", "limit.toml");
  struct Case {
    fs::path file;
    std::string message;
  };
  // The refusals go by the type of file and not by what reading would give: /dev/zero never ends
  // and /dev/null is empty at once, yet both are turned down in the same words.
  const Case cases[] = {
      {directory_.path() / "none.toml",
       (directory_.path() / "none.toml").string() + ": cannot open: No such file or directory"},
      {directory_.path(), directory_.path().string() + ": is a directory; give a configuration"},
      {fifo, fifo.string() + ": is a pipe; give a configuration file"},
      {"/dev/zero", "/dev/zero: is a character device; give a configuration file"},
      {"/dev/null", "/dev/null: is a character device; give a configuration file"},
      {large, large.string() + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { Configuration::Load(c.file, FakeEnvironment({})); },
                testing::ThrowsMessage<quarn_app::InputError>(testing::StartsWith(c.message)))
        << c.file;
  }
  // The file at the limit is accepted, and as it holds only a comment the default identifier
  // remains.
  EXPECT_EQ(Configuration::Load(at_limit, FakeEnvironment({})).String("own"), "QJ");
}

TEST_F(ConfigurationTest, WithoutAHomeATildePathIsRefused) {
  // A missing home is no error while a directory is only a default, but a path written with ~/
  // cannot be worked out without one, so loading fails at that value.
  EXPECT_THAT([&] { Configuration::Load(Write("pictures = \"~/p\"\n"), FakeEnvironment({})); },
              testing::ThrowsMessage<quarn_app::InputError>(
                  HasSubstr(":1:12: pictures: \"~/p\" starts with ~/, and there is no home")));
}

TEST_F(ConfigurationTest, TheCommandLineOverridesTheFile) {
  Configuration config = Load(
      "own = \"PA3ABC\"\npeer = \"PE1XYZ\"\non-picture = [\"a\"]\n[names]\nPE1XYZ = \"Jan\"\n"
      "PA0 = \"Piet\"\n");
  CLI::App command;
  const auto targets = quarn_app::AddSettingOptions(command);
  // CLI11 takes a vector of arguments last first.
  command.parse(std::vector<std::string>{"--no-save", "PA0", "--peer", "echo 'a b'", "--on-picture",
                                         "cp {path} /x", "--on-picture"});
  config.ApplyCommandLine(command);
  // No --own was given, so the file's value and its source must come through untouched.
  EXPECT_EQ(config.String("own"), "PA3ABC");
  EXPECT_EQ(config.Get("own").source, SettingSource::kFile);
  EXPECT_EQ(config.String("peer"), "PA0");
  EXPECT_EQ(config.Get("peer").source, SettingSource::kCommandLine);
  // The name follows the new peer: PA0 comes from the command line and its name from the file's
  // [names] table.
  EXPECT_EQ(config.PeerName(), "Piet");
  EXPECT_TRUE(config.Flag("no-save"));
  // Hooks given as options replace the file's on-picture and are not added to it: the command "a"
  // is gone. The two options keep the order in which they were typed.
  EXPECT_EQ(config.Hooks(), (std::vector<Words>{{"cp", "{path}", "/x"}, {"echo", "a b"}}));
}

// The options obey the file's rules, in the option's name.
TEST_F(ConfigurationTest, TheCommandLineIsCheckedAsTheFileIs) {
  // A row fills in either key and value or refusal. An empty refusal means that the arguments must
  // be accepted.
  struct Case {
    Words args;
    const char* key;
    const char* value;    // taken, or
    const char* refusal;  // the start of the refusal
  };
  // Two rows part from what the file allows. A relative --pictures is taken as given, though the
  // file refuses one, and 0x1E0 is refused, though TOML reads it as 480. Numbers are still brought
  // to one form, so 2.50 is stored as 2.5.
  const Case cases[] = {
      {{"--pictures=~/pics"}, "pictures", "/home/op/pics", ""},
      {{"--pictures", "pics"}, "pictures", "pics", ""},
      {{"--drive", "/a/~/b"}, "drive", "/a/~/b", ""},
      {{"--hook-timeout", "2.50"}, "hook-timeout", "2.5", ""},
      {{"--scan-lines", "350"}, "scan-lines", "350", ""},
      {{"--scan-lines", "0x1E0"},
       "",
       "",
       "--scan-lines: \"0x1E0\" is not a whole number; give 480"},
      {{"--scan-lines", "400"}, "", "", "--scan-lines: 400 is not allowed; give 480 or 350"},
      {{"--hook-timeout", "nan"}, "", "", "--hook-timeout: nan is out of range"},
      {{"--hook-timeout", "inf"}, "", "", "--hook-timeout: inf is out of range"},
      {{"--hook-timeout", "0"}, "", "", "--hook-timeout: 0 is out of range"},
      {{"--hook-timeout=-2"}, "", "", "--hook-timeout: -2 is out of range"},
      {{"--max-hooks", "1"}, "max-hooks", "1", ""},
      {{"--max-hooks", "65"}, "", "", "--max-hooks: 65 is out of range; give 1 to 64"},
      {{"--own", ""}, "", "", "--own: empty value; give a station identifier"},
      {{"--peer", ""}, "", "", "--peer: empty value; give a station identifier"},
      {{"--own", "PA3\x1b[2J"}, "", "", "--own: \"PA3\\x1b[2J\" holds a control character"},
      {{"--view", "colour"}, "", "", "--view: \"colour\" is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The empty file leaves each setting at its default, so a value found below must have come
    // from the option.
    Configuration config = Load("");
    CLI::App command;
    const auto targets = quarn_app::AddSettingOptions(command);
    try {
      // The rows list their arguments in typing order, and CLI11 wants the vector reversed.
      command.parse(Words(c.args.rbegin(), c.args.rend()));
      config.ApplyCommandLine(command);
      // Getting here means that the arguments were accepted, so a row that expects a refusal has
      // to fail on this line.
      EXPECT_EQ(c.refusal, std::string());
      EXPECT_EQ(config.String(c.key), c.value);
    } catch (const CLI::ParseError& e) {
      // A refusal counts only as a CLI::ParseError, whether parse or ApplyCommandLine throws it.
      // Another exception type would escape and fail the test.
      EXPECT_THAT(e.what(), testing::StartsWith(c.refusal));
      // An empty refusal is the start of any message, so the check above cannot catch a row that
      // should have been accepted. This one does.
      EXPECT_NE(c.refusal, std::string());
    }
  }
}

TEST_F(ConfigurationTest, TheSettingsPrintAsTomlThatReadsBack) {
  const Configuration config = Load(
      "own = \"PA3ABC\"\npeer-name = 'Jan \"de\" Vries'\ndrive = 'C:\\QJ'\n"
      "on-picture = [\"notify-send\", \"{path}\"]\n[names]\n\"PE1/X\" = \"Kees\"\n"
      "[hooks]\nb = [\"cp\", \"{path}\", \"/b\"]\n");
  // Passing true prints the hooks' arguments in full. Without it they are masked, and the text
  // could not be read back to the same hooks.
  const std::string toml = config.ToToml(true);
  EXPECT_THAT(toml, HasSubstr("own = \"PA3ABC\"  # file " +
                              (directory_.path() / "config.toml").string() + ":1\n"));
  EXPECT_THAT(toml, HasSubstr("peer = \"PEER\"  # default\n"));
  EXPECT_THAT(toml, HasSubstr("pictures = \"/home/op/.local/share/quarn/pictures\"  "
                              "# environment (HOME)\n"));
  // A value with a backslash is printed in single quotes, where TOML takes it literally and needs
  // no escape.
  EXPECT_THAT(toml, HasSubstr("drive = 'C:\\QJ'  # file"));
  EXPECT_THAT(toml, HasSubstr("\"PE1/X\" = \"Kees\""));

  const fs::path again = Write(toml, "again.toml");
  // The different HOME is deliberate: had a default directory been left out of the printed text,
  // it would now come out under /elsewhere and the comparison below would fail.
  const Configuration back = Configuration::Load(again, FakeEnvironment({{"HOME", "/elsewhere"}}));
  for (const quarn_app::SettingInfo& info : quarn_app::TopLevelSettings()) {
    // Only values are compared. The origins differ by design, since a former default is now read
    // from again.toml.
    EXPECT_EQ(back.Get(info.key).values, config.Get(info.key).values) << info.key;
  }
  EXPECT_EQ(back.PeerName(), config.PeerName());
  EXPECT_EQ(back.Hooks(), config.Hooks());
}

TEST_F(ConfigurationTest, TheHooksArgumentsAreShownOnlyWhenAskedFor) {
  const Configuration config = Load(
      "on-picture = \"curl -u op:hunter2 {path}\"\n[hooks]\nb = [\"backup\", \"--token=abc123\"]\n"
      "c = [\"beep\"]\n");
  const std::string masked = config.ToToml();
  EXPECT_THAT(masked, testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(masked, testing::Not(HasSubstr("abc123")));
  // The plain string is split into four words before masking. The program stays readable and each
  // argument is hidden, even the harmless {path}, so the output still shows how many there are.
  EXPECT_THAT(masked,
              HasSubstr("on-picture = [\"curl\", \"(hidden)\", \"(hidden)\", \"(hidden)\"]"));
  // A hook without arguments has nothing to hide and prints as it is.
  EXPECT_THAT(masked, HasSubstr("c = [\"beep\"]"));
  EXPECT_THAT(masked, HasSubstr("--show-secrets"));
  EXPECT_THAT(config.ToToml(true), HasSubstr("\"op:hunter2\""));
}

TEST_F(ConfigurationTest, ReceiveTakesTheSettingsAndNeedsItsDirectories) {
  const auto none = FakeEnvironment({});
  // The default directories were settled when Load ran with HOME set, so the empty environment
  // given here does not take them away.
  const quarn_app::ReceiveSettings settings = quarn_app::ResolveReceiveSettings(
      Load("own = \"PA3ABC\"\npeer = \"PE1XYZ\"\nhook-timeout = 0.25\n[names]\nPE1XYZ = \"Jan\"\n"),
      none);
  EXPECT_EQ(settings.own, "PA3ABC");
  EXPECT_TRUE(settings.own_given);
  EXPECT_EQ(settings.peer_name, "Jan");
  EXPECT_EQ(settings.drive, "/home/op/.local/state/quarn/drive");
  EXPECT_EQ(settings.pictures, fs::path("/home/op/.local/share/quarn/pictures"));
  // The file gives seconds and may use a fraction: 0.25 becomes 250 milliseconds.
  EXPECT_EQ(settings.hook_timeout, std::chrono::milliseconds(250));
  // SOURCE_DATE_EPOCH is not in the environment, so no time is fixed.
  EXPECT_EQ(settings.fixed_time, std::nullopt);
  // With no-save the pictures directory is dropped, even though a default for it could be worked
  // out.
  EXPECT_EQ(quarn_app::ResolveReceiveSettings(Load("no-save = true\n"), none).pictures,
            std::nullopt);

  // Without a home, only given directories do.
  EXPECT_THAT(
      [&] { quarn_app::ResolveReceiveSettings(Configuration::Load(std::nullopt, none), none); },
      testing::ThrowsMessage<quarn_app::InputError>(testing::StrEq(
          "--drive: no directory given, and neither XDG_STATE_HOME nor HOME is set")));
  EXPECT_THAT(
      [&] {
        quarn_app::ResolveReceiveSettings(Configuration::Load(Write("drive = \"/d\"\n"), none),
                                          none);
      },
      testing::ThrowsMessage<quarn_app::InputError>(testing::StartsWith("--pictures: ")));
  // With nothing to save, the missing pictures directory no longer matters, so the same settings
  // plus no-save are accepted.
  EXPECT_FALSE(quarn_app::ResolveReceiveSettings(
                   Configuration::Load(Write("drive = \"/d\"\nno-save = true\n"), none), none)
                   .pictures);
}

TEST_F(ConfigurationTest, SourceDateEpochFixesThePicturesTime) {
  const Configuration config = Load("");
  // The variable is read when the settings are resolved and not when the file is loaded, so one
  // Configuration can serve the good value and the bad ones below.
  EXPECT_EQ(quarn_app::ResolveReceiveSettings(
                config, FakeEnvironment({{"SOURCE_DATE_EPOCH", "1797761700"}}))
                .fixed_time,
            quarn_app::PictureTime(std::chrono::seconds(1'797'761'700)));
  // Only a whole number of seconds from zero up will do. A variable that is set but empty is
  // refused as well, and is not treated as though it were unset.
  for (const char* bad : {"", "-1", "12.5", "soon"}) {
    EXPECT_THAT(
        [&] {
          quarn_app::ResolveReceiveSettings(config, FakeEnvironment({{"SOURCE_DATE_EPOCH", bad}}));
        },
        testing::ThrowsMessage<quarn_app::InputError>(testing::StartsWith("SOURCE_DATE_EPOCH")))
        << bad;
  }
}

}  // namespace
