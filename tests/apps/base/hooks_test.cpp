// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "apps/base/errors.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
using quarn_app::HookPicture;
using quarn_app::HookReport;
using quarn_app::HookRunner;
using testing::ElementsAre;
using testing::HasSubstr;
using Words = std::vector<std::string>;

TEST(SplitCommandWordsTest, QuotesGroupAndNothingExpands) {
  struct Case {
    const char* command;
    Words words;
  };
  const Case cases[] = {
      {"notify-send  picture\t{path}", {"notify-send", "picture", "{path}"}},
      {"cp '{path}' '/srv/my pictures/'", {"cp", "{path}", "/srv/my pictures/"}},
      {R"(echo "a \"b\" \\ \n" c)", {"echo", R"(a "b" \ \n)", "c"}},
      {R"(echo a\ b\'c)", {"echo", "a b'c"}},
      {"echo $HOME ~ *.png `id` $(id) ; | && >x",
       {"echo", "$HOME", "~", "*.png", "`id`", "$(id)", ";", "|", "&&", ">x"}},
      {"echo ''x'' \"\"", {"echo", "x", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn_app::SplitCommandWords(c.command, "--on-picture"), c.words) << c.command;
  }
}

TEST(SplitCommandWordsTest, BrokenQuotingIsBadInputNamingTheOption) {
  for (const char* command : {"echo 'open", "echo \"open", "echo trailing\\", "", "   "}) {
    EXPECT_THAT([&] { quarn_app::SplitCommandWords(command, "--on-picture"); },
                testing::ThrowsMessage<quarn_app::InputError>(HasSubstr("--on-picture")))
        << command;
  }
}

const HookPicture kPicture{"/p/{peer}-1.png",     "PE1XYZ", 224, 50, "complete",
                           "2026-12-20T10:15:00Z"};

TEST(ExpandHookWordsTest, PlaceholdersAreReplacedInsideWordsAndOnlyOnce) {
  EXPECT_EQ(quarn_app::ExpandHookWords({"show", "--file={path}", "{peer}:{width}x{rows}", "{state}",
                                        "{time}", "{other} {", "{{rows}}"},
                                       kPicture),
            (Words{"show", "--file=/p/{peer}-1.png", "PE1XYZ:224x50", "complete",
                   "2026-12-20T10:15:00Z", "{other} {", "{50}"}));
  const auto environment = quarn_app::HookEnvironment(kPicture);
  EXPECT_EQ(environment.at("QUARN_PICTURE"), "/p/{peer}-1.png");
  EXPECT_EQ(environment.at("QUARN_PEER"), "PE1XYZ");
  EXPECT_EQ(environment.at("QUARN_WIDTH"), "224");
  EXPECT_EQ(environment.at("QUARN_ROWS"), "50");
}

// Collects the reports, which may come from the runner's thread.
class Reports {
 public:
  HookRunner::ReportSink Sink() {
    return [this](HookReport level, const std::vector<std::string>& lines) {
      std::lock_guard lock(mutex_);
      for (const std::string& line : lines) {
        (level == HookReport::kWarning ? warnings_ : events_) += line + "\n";
      }
    };
  }
  std::string warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  std::string events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::string warnings_;
  std::string events_;
};

class HookRunnerTest : public testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return directory_.path() / name; }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  HookPicture Picture(const std::string& peer = "PE1XYZ") const {
    return {Path("PE1XYZ-1.png"), peer, 224, 50, "complete", "2026-12-20T10:15:00Z"};
  }
  Words Shell(const std::string& script) const { return {"/bin/sh", "-c", script, "hook"}; }

  testing_support::TempDirectory directory_;
  Reports reports_;
};

TEST_F(HookRunnerTest, ASucceedingHookGetsTheValuesAsArgumentsAndEnvironment) {
  {
    HookRunner runner({Shell("printf '%s|' \"$@\" \"$QUARN_PICTURE\" \"$QUARN_PEER\" "
                             "\"$QUARN_WIDTH\" \"$QUARN_ROWS\" > " +
                             Path("out").string() + "; echo note >&2")},
                      std::chrono::seconds(10), reports_.Sink());
    // Arguments after the script become "$@".
    HookRunner with_args({{"/bin/sh", "-c", "printf '%s|' \"$@\" > " + Path("args").string(),
                           "hook", "{path}", "{peer}", "{width}x{rows}"}},
                         std::chrono::seconds(10), reports_.Sink());
    runner.Run(Picture());
    with_args.Run(Picture());
  }
  EXPECT_EQ(Read("out"), Path("PE1XYZ-1.png").string() + "|PE1XYZ|224|50|");
  EXPECT_EQ(Read("args"), Path("PE1XYZ-1.png").string() + "|PE1XYZ|224x50|");
  EXPECT_THAT(reports_.events(),
              HasSubstr("hook /bin/sh for " + Path("PE1XYZ-1.png").string() + ": exit status 0\n"));
  EXPECT_THAT(reports_.events(), HasSubstr("hook /bin/sh: note\n"));
  EXPECT_EQ(reports_.warnings(), "");
}

TEST_F(HookRunnerTest, AFailingHookIsAWarningWithItsStatusAndStandardError) {
  {
    HookRunner runner({Shell("echo 'disk full' >&2; echo second >&2; exit 3"), Shell("kill -9 $$")},
                      std::chrono::seconds(10), reports_.Sink());
    runner.Run(Picture());
  }
  EXPECT_THAT(reports_.warnings(), HasSubstr("hook /bin/sh for " + Path("PE1XYZ-1.png").string() +
                                             ": exit status 3\n"
                                             "hook /bin/sh: disk full\nhook /bin/sh: second\n"));
  EXPECT_THAT(reports_.warnings(), HasSubstr("ended by signal 9"));
}

TEST_F(HookRunnerTest, AHungHookIsKilledWithItsChildrenAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  {
    // The child writes its pid and sleeps; it holds standard error open too.
    HookRunner runner({Shell("sleep 30 & echo $! > " + Path("child").string() + "; wait")},
                      // Long enough for the shell to start its child on a loaded machine.
                      std::chrono::milliseconds(3000), reports_.Sink());
    runner.Run(Picture());
    // Run returns at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_THAT(reports_.warnings(), HasSubstr("still running after 3 s; killed"));
  const std::string child = Read("child");
  ASSERT_FALSE(child.empty());
  // Killed with its group: the sleeping child is gone (or a zombie of init).
  // A killed process may still be running its exit for a moment on a loaded
  // machine; a sleeper that was never killed would still be sleeping (S).
  const pid_t pid = std::stoi(child);
  std::string line;
  for (int tries = 0; tries < 200; ++tries) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    line.clear();
    std::getline(status, line);
    if (line.empty() || line.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!line.empty()) {
    EXPECT_THAT(line, HasSubstr(") Z")) << line;
  }
}

TEST_F(HookRunnerTest, AHookThatCannotStartIsAWarningAndTheOthersStillRun) {
  {
    HookRunner runner({{Path("no-such-program").string(), "{path}"},
                       {Path("PE1XYZ-1.png").string()},  // not executable
                       Shell("touch " + Path("ran").string())},
                      std::chrono::seconds(10), reports_.Sink());
    std::ofstream(Path("PE1XYZ-1.png")) << "picture";
    runner.Run(Picture());
  }
  EXPECT_THAT(reports_.warnings(),
              HasSubstr("no-such-program for " + Path("PE1XYZ-1.png").string() +
                        ": cannot start: No such file or directory"));
  EXPECT_THAT(reports_.warnings(), HasSubstr("cannot start: Permission denied"));
  EXPECT_TRUE(fs::exists(Path("ran")));
}

TEST_F(HookRunnerTest, ShellCharactersInTheCallSignArriveAsOneLiteralArgument) {
  const std::string hostile = "$(touch pwned);`id`|&>x 'q\"*";
  {
    HookRunner runner(
        {{"/bin/sh", "-c", "printf '%s' \"$1\" > " + Path("arg").string(), "hook", "{peer}"}},
        std::chrono::seconds(10), reports_.Sink());
    runner.Run(Picture(hostile));
  }
  EXPECT_EQ(Read("arg"), hostile);
  EXPECT_FALSE(fs::exists(Path("pwned")));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(HookRunnerTest, AHookReadsNothingOfTheLinkAndWritesNothingOnIt) {
  {
    HookRunner runner({Shell("cat > " + Path("in").string() + "; echo on-stdout")},
                      std::chrono::seconds(10), reports_.Sink());
    runner.Run(Picture());
  }
  EXPECT_EQ(Read("in"), "");
  EXPECT_THAT(reports_.events(), testing::Not(HasSubstr("on-stdout")));
}

}  // namespace
