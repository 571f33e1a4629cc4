// SPDX-License-Identifier: GPL-3.0-or-later
// `quarn config`, `quarn pictures` and `quarn help` as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/base/picture_store.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using tool_testing::RunTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;
using tool_testing::WriteFile;

// Each test runs the real tool as a process and judges it by exit code, standard output and
// standard error. The fixture's temporary directory serves as both the home and the working
// directory, so a test first puts configuration files or pictures below it, then calls Run. Output
// that claims to be TOML or JSON is written back to a file and handed to Python, so the tool's own
// parser never vouches for its own output.
class SettingsCliTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return work_.path() / name; }
  // A user whose home is the work directory, with no XDG directories of their own.
  ToolRun Run(std::vector<std::string> args) const {
    // HOME decides where the tool looks by default: the tests rely on .config/quarn and
    // .local/share/quarn below the work directory. Arguments go in as separate strings, so a quote
    // inside one reaches the tool as it stands.
    return RunTool(ToolInvocation{args,
                                  "",
                                  work_.path(),
                                  {{"HOME", work_.path().string()},
                                   {"XDG_CONFIG_HOME", ""},
                                   {"XDG_DATA_HOME", ""},
                                   {"XDG_STATE_HOME", ""}}});
  }
  // Runs a Python check on a file: an independent reader of TOML and JSON.
  bool PythonAccepts(const std::string& module, const fs::path& file) const {
    // tomllib.load takes only a file opened in binary mode, hence the two forms. Any module name
    // other than tomllib gets the JSON call.
    const std::string load = module == "tomllib" ? "tomllib.load(open(sys.argv[1], \"rb\"))"
                                                 : "json.load(open(sys.argv[1]))";
    // The shell sees the script and the file name in single quotes. The script must therefore use
    // double quotes only, and the path must hold no single quote.
    const std::string command =
        "/usr/bin/python3 -c 'import sys, " + module + "; " + load + "' '" + file.string() + "'";
    // Python exits non-zero on an uncaught parse error, so false means the file was refused. A
    // python3 that cannot be started gives false as well.
    return std::system(command.c_str()) == 0;
  }

  // GoogleTest builds a new fixture for each test, so no files carry over from one test to the
  // next.
  testing_support::TempDirectory work_;
};

TEST_F(SettingsCliTest, ConfigPrintsValidTomlNamingEachSource) {
  fs::create_directories(Path(".config/quarn"));
  WriteFile(
      Path(".config/quarn/config.toml"),
      "own = \"PA3ABC\"\n[names]\nPE1XYZ = \"Jan\"\n[hooks]\nlog = [\"logger\", \"{path}\"]\n");
  // The peer comes from the command line but its name from the file, so one run shows sources
  // being combined. The first hook is a single argument that must come out split into the words a
  // and b c.
  const ToolRun run = Run({"config", "--show-secrets", "--peer", "PE1XYZ", "--on-picture",
                           "a 'b c'", "--on-picture", "d"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string file = Path(".config/quarn/config.toml").string();
  EXPECT_THAT(run.out, HasSubstr("own = \"PA3ABC\"  # file " + file + ":1\n"));
  EXPECT_THAT(run.out, HasSubstr("peer = \"PE1XYZ\"  # command line\n"));
  // The looked-up name is printed behind a #, so a TOML reader skips it; its source is the [names]
  // entry, not the option that chose the peer.
  EXPECT_THAT(run.out, HasSubstr("# peer-name = \"Jan\"  # file " + file + ":3 ([names])\n"));
  EXPECT_THAT(run.out, HasSubstr("pictures = \"" + Path(".local/share/quarn/pictures").string() +
                                 "\"  # environment (HOME)\n"));
  EXPECT_THAT(run.out, HasSubstr("scan-lines = 480  # default\n"));
  EXPECT_THAT(run.out, HasSubstr("command-line-1 = [\"a\", \"b c\"]  # command line\n"));
  // The whole output must parse, so the source notes after the values have to be valid TOML
  // comments too.
  WriteFile(Path("shown.toml"), run.out);
  EXPECT_TRUE(PythonAccepts("tomllib", Path("shown.toml"))) << run.out;
}

TEST_F(SettingsCliTest, ABadConfigurationIsExit2NamingFileLineAndKey) {
  WriteFile(Path("bad.toml"), "own = \"PA3ABC\"\n\nscan-lines = 400\n");
  WriteFile(Path("unknown.toml"), "[station]\nlinks = []\nport = 6300\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"config", "--config", Path("bad.toml").string()},
       "quarn: " + Path("bad.toml").string() +
           ":3:14: scan-lines: 400 is not allowed; give 480 or 350"},
      {{"pictures", "--config", Path("unknown.toml").string()},
       "quarn: " + Path("unknown.toml").string() +
           ":3:1: station.port: unknown key; the keys of [station] are links"},
      {{"config", "--config", Path("none.toml").string()},
       "quarn: " + Path("none.toml").string() + ": cannot open"},
      {{"config", "--scan-lines", "400"}, "quarn: config: --scan-lines: "},
      {{"config", "--on-picture", "echo 'open"}, "quarn: --on-picture: "},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.args);
    // The label is the second argument, so each case needs at least two.
    EXPECT_EQ(run.exit_code, 2) << c.args[1];
    EXPECT_THAT(run.err, testing::StartsWith(c.message)) << c.args[1];
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(SettingsCliTest, PicturesListsTheSavedPicturesNewestFirst) {
  const fs::path directory = Path(".local/share/quarn/pictures");
  fs::create_directories(directory);
  quarn_app::PictureStore store(directory, "quarn test");
  // 4 × 2 pixels of three bytes each make the 24 bytes.
  const quarn_app::RgbImage image{4, 2, std::vector<uint8_t>(24, 0x55)};
  const quarn_app::PictureTime noon{std::chrono::seconds(1'797'768'000)};  // 2026-12-20T12:00:00Z
  // The older picture is saved first, so a listing in the order of saving would fail the test.
  const fs::path older = store.Save(image, {noon - std::chrono::hours(1), "PE1XYZ", "Jan", "PA3ABC",
                                            4, 2, quarn_app::PictureState::kComplete});
  const fs::path newer =
      store.Save(image, {noon, "PA0Q", "", "PA3ABC", 4, 2, quarn_app::PictureState::kUnfinished});

  const ToolRun listed = Run({"pictures"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The peer column is padded to a fixed width. Only the unfinished picture has its state written
  // out; for a complete one the path follows the size directly.
  EXPECT_EQ(listed.out, "2026-12-20T12:00:00Z  PA0Q       4 × 2      unfinished  " +
                            newer.string() + "\n" + "2026-12-20T11:00:00Z  PE1XYZ     4 × 2      " +
                            older.string() + "\n");

  // Here the directory is given as an argument, where the run above found the same one through
  // HOME.
  const ToolRun json = Run({"pictures", "--json", directory.string()});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  WriteFile(Path("list.json"), json.out);
  EXPECT_TRUE(PythonAccepts("json", Path("list.json"))) << json.out;
  EXPECT_THAT(json.out, HasSubstr("\"peer\":\"PA0Q\""));
}

// The default directory may not exist yet, which is a normal state: exit 0 with a hint on standard
// error. A directory the user named must exist, so its absence is exit 2.
TEST_F(SettingsCliTest, PicturesBeforeAnyPictureAndOfAMissingDirectory) {
  const ToolRun none = Run({"pictures"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("no pictures yet"));
  const ToolRun missing = Run({"pictures", Path("elsewhere").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("quarn: " + Path("elsewhere").string()));
}

TEST_F(SettingsCliTest, HelpAndErrorsPointToTheCommandsHelp) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  // Asking for help succeeds in either form, `help pictures` or `pictures --help`. Wrong use is
  // exit 2, and the hint depends on how far the words were understood: a known command with bad
  // arguments points to its own help, an unknown one to the general help.
  const Case cases[] = {
      {{"-V"}, 0, "quarn ", ""},
      {{"help"}, 0, "Usage: quarn [OPTIONS] SUBCOMMAND", ""},
      {{"help", "pictures"}, 0, "Usage: quarn pictures [OPTIONS] [DIR]", ""},
      {{"pictures", "--help"}, 0, "Usage: quarn pictures [OPTIONS] [DIR]", ""},
      {{"help", "transmit"}, 2, "", "quarn: help: unknown command 'transmit'"},
      {{"transmit"}, 2, "", "Run 'quarn help' for usage."},
      {{"receive", "--colour"}, 2, "", "Run 'quarn help receive' for usage."},
      {{"send"}, 2, "", "Run 'quarn help send' for usage."},
      {{"pictures", "a", "b"}, 2, "", "Run 'quarn help pictures' for usage."},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0];
    EXPECT_THAT(run.out, HasSubstr(c.out)) << c.args[0];
    EXPECT_THAT(run.err, HasSubstr(c.err)) << c.args[0];
  }
}

}  // namespace
