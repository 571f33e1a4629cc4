#include "apps/base/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

quarn_app::Environment FakeEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

class ConfigurationTest : public testing::Test {
 protected:
  fs::path Write(const std::string& text, const std::string& name = "config.toml") const {
    const fs::path path = directory_.path() / name;
    std::ofstream(path) << text;
    return path;
  }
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
    const Configuration config = Configuration::Load(std::nullopt, environment);
    EXPECT_EQ(config.String("pictures"), c.pictures);
    EXPECT_EQ(config.Get("pictures").origin, c.pictures_origin);
    EXPECT_EQ(config.String("drive"), c.drive);
    EXPECT_EQ(quarn_app::DefaultConfigFile(environment), c.config_file);
    EXPECT_EQ(config.String("own"), "QJ");
    EXPECT_FALSE(config.OwnGiven());
    EXPECT_EQ(config.PeerName(), "PEER");
    EXPECT_EQ(config.Integer("scan-lines"), 480);
    EXPECT_EQ(config.Number("hook-timeout"), 60);
    EXPECT_FALSE(config.Flag("no-save"));
    EXPECT_TRUE(config.Hooks().empty());
  }
  const auto relative = FakeEnvironment(
      {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_STATE_HOME", "s"}, {"XDG_CONFIG_HOME", "c"}});
  EXPECT_THAT(Configuration::Load(std::nullopt, relative).warnings(),
              testing::ElementsAre("XDG_DATA_HOME (d) is not an absolute path; it is ignored",
                                   "XDG_STATE_HOME (s) is not an absolute path; it is ignored"));
}

TEST_F(ConfigurationTest, TheDefaultFileIsReadWhenItExists) {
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
  EXPECT_EQ(config.PeerName(), "Jan de Vries");
  EXPECT_EQ(config.Hooks(), (std::vector<Words>{{"notify-send", "Picture from {peer}", "{path}"},
                                                {"cp", "{path}", "/backup/"}}));
}

TEST_F(ConfigurationTest, APlainStringHookIsSplitLikeTheCommandLine) {
  EXPECT_EQ(Load("on-picture = \"cp '{path}' '/my dir'\"\n").Hooks(),
            (std::vector<Words>{{"cp", "{path}", "/my dir"}}));
}

TEST_F(ConfigurationTest, BadFilesNameTheFileTheLineAndTheKey) {
  struct Case {
    const char* text;
    const char* message;  // after "config.toml:"
  };
  const Case cases[] = {
      {"own = \"PA3ABC\"\ncolour = \"red\"\n", "2: colour: unknown key"},
      {"[station]\nlink = []\n", "2: link: unknown key in [station]"},
      {"\n[station ]\n[radio]\n", "3: [radio]: unknown table"},
      {"[[hooks]]\n", "1: arrays of tables are not supported"},
      {"scan-lines = 400\n", "1: scan-lines: "},
      {"scan-lines = many\n", "1: scan-lines: "},
      {"own = \"PA3ABCDEFG\"\n", "1: own: \"PA3ABCDEFG\" has 10 characters; at most 9 fit"},
      {"# empty\n\nown = \"\"\n", "3: own: is empty"},
      {"pictures = \"\"\n", "1: pictures: is empty"},
      {"hook-timeout = 0\n", "1: hook-timeout: "},
      {"hook-timeout = \"soon\"\n", "1: hook-timeout: "},
      {"view = \"colour\"\n", "1: view: "},
      {"no-save = maybe\n", "1: no-save: "},
      {"peer = [\"A\", \"B\"]\n", "1: peer: "},
      {"on-picture = [\"sh\", \"-c\", \"echo # not a comment\"]\n",
       "1: on-picture: '#' inside a quoted value is not supported"},
      {"own = \"PA3\\\\ABC\"\n", "1: own: backslashes are not supported"},
      {"on-picture = [[\"a\"], [\"b\"]]\n", "1: on-picture: arrays inside arrays"},
      {"on-picture = [\n\"a\",\n\"b\"\n", "1: on-picture: the array is not closed"},
      {"on-picture = [\"a\",\n\"b\"]\nown = \"A\"\nown = \"B\"\n",
       "4: own: given twice (first on line 3)"},
      {"own =\n", "1: own: no value after '='"},
      {"own \"PA3ABC\"\n", "1: expected KEY = VALUE"},
      {"own = \"PA3ABC\n", "1: own: the quoted value is not closed"},
      {"a.b = 1\n", "1: a.b: dotted keys are not supported"},
      {"on-picture = \"\"\n", "1: on-picture: "},
      {"on-picture = \"cp 'open\"\n", "1: on-picture: "},
      {"[names]\nPE1XYZ = [\"Jan\", \"Piet\"]\n", "2: PE1XYZ: a name is one string"},
      {"[hooks]\nempty = []\n", "2: empty: no program given"},
  };
  const std::string file = (directory_.path() / "config.toml").string();
  for (const Case& c : cases) {
    EXPECT_THAT([&] { Load(c.text); }, testing::ThrowsMessage<quarn_app::InputError>(
                                           testing::StartsWith(file + ":" + c.message)))
        << c.text;
  }
}

TEST_F(ConfigurationTest, AGivenFileMustExist) {
  EXPECT_THAT([&] { Configuration::Load(directory_.path() / "none.toml", FakeEnvironment({})); },
              testing::ThrowsMessage<quarn_app::InputError>(HasSubstr("none.toml: cannot open")));
  EXPECT_THAT([&] { Configuration::Load(directory_.path(), FakeEnvironment({})); },
              testing::ThrowsMessage<quarn_app::InputError>(HasSubstr("is a directory")));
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
  EXPECT_EQ(config.String("own"), "PA3ABC");
  EXPECT_EQ(config.Get("own").source, SettingSource::kFile);
  EXPECT_EQ(config.String("peer"), "PA0");
  EXPECT_EQ(config.Get("peer").source, SettingSource::kCommandLine);
  EXPECT_EQ(config.PeerName(), "Piet");
  EXPECT_TRUE(config.Flag("no-save"));
  EXPECT_EQ(config.Hooks(), (std::vector<Words>{{"cp", "{path}", "/x"}, {"echo", "a b"}}));
}

TEST_F(ConfigurationTest, TheSettingsPrintAsTomlThatReadsBack) {
  const Configuration config = Load(
      "own = \"PA3ABC\"\npeer-name = 'Jan \"de\" Vries'\ndrive = 'C:\\QJ'\n"
      "on-picture = [\"notify-send\", \"{path}\"]\n[names]\n\"PE1/X\" = \"Kees\"\n"
      "[hooks]\nb = [\"cp\", \"{path}\", \"/b\"]\n");
  const std::string toml = config.ToToml();
  EXPECT_THAT(toml, HasSubstr("own = \"PA3ABC\"  # file " +
                              (directory_.path() / "config.toml").string() + ":1\n"));
  EXPECT_THAT(toml, HasSubstr("peer = \"PEER\"  # default\n"));
  EXPECT_THAT(toml, HasSubstr("pictures = \"/home/op/.local/share/quarn/pictures\"  "
                              "# environment (HOME)\n"));
  EXPECT_THAT(toml, HasSubstr("drive = 'C:\\QJ'  # file"));
  EXPECT_THAT(toml, HasSubstr("\"PE1/X\" = \"Kees\""));

  const fs::path again = Write(toml, "again.toml");
  const Configuration back = Configuration::Load(again, FakeEnvironment({{"HOME", "/elsewhere"}}));
  for (const char* key : quarn_app::kSettingKeys) {
    EXPECT_EQ(back.Get(key).values, config.Get(key).values) << key;
  }
  EXPECT_EQ(back.PeerName(), config.PeerName());
  EXPECT_EQ(back.Hooks(), config.Hooks());
}

TEST_F(ConfigurationTest, ReceiveTakesTheSettingsAndNeedsItsDirectories) {
  const auto none = FakeEnvironment({});
  const quarn_app::ReceiveSettings settings = quarn_app::ResolveReceiveSettings(
      Load("own = \"PA3ABC\"\npeer = \"PE1XYZ\"\nhook-timeout = 0.25\n[names]\nPE1XYZ = \"Jan\"\n"),
      none);
  EXPECT_EQ(settings.own, "PA3ABC");
  EXPECT_TRUE(settings.own_given);
  EXPECT_EQ(settings.peer_name, "Jan");
  EXPECT_EQ(settings.drive, "/home/op/.local/state/quarn/drive");
  EXPECT_EQ(settings.pictures, fs::path("/home/op/.local/share/quarn/pictures"));
  EXPECT_EQ(settings.hook_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(settings.fixed_time, std::nullopt);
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
  EXPECT_FALSE(quarn_app::ResolveReceiveSettings(
                   Configuration::Load(Write("drive = \"/d\"\nno-save = true\n"), none), none)
                   .pictures);
}

TEST_F(ConfigurationTest, SourceDateEpochFixesThePicturesTime) {
  const Configuration config = Load("");
  EXPECT_EQ(quarn_app::ResolveReceiveSettings(
                config, FakeEnvironment({{"SOURCE_DATE_EPOCH", "1797761700"}}))
                .fixed_time,
            quarn_app::PictureTime(std::chrono::seconds(1'797'761'700)));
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
