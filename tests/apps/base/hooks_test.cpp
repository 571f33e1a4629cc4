// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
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

// Follows a hook from its command line to its finished process: SplitCommandWords cuts the
// option's text into words, ExpandHookWords and HookEnvironment fill in a picture's values, and
// HookRunner starts the programs and reports through a sink. The tests on the HookRunnerTest
// fixture run real /bin/sh scripts that leave files in a temporary directory. They keep each
// runner in an inner block and read files and reports after it, for they count on the runner's
// destructor to see its hooks through.
TEST(SplitCommandWordsTest, QuotesGroupAndNothingExpands) {
  struct Case {
    const char* command;
    Words words;
  };
  // Inside double quotes a backslash goes when a quote or another backslash follows, but stays
  // before n, so \n remains two characters. Quoted parts join whatever touches them, so ''x'' is
  // x, while "" on its own is an empty word. Shell operators and wildcards come out as plain text.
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

// The path holds {peer} as plain text, so a second round of replacement would show up as PE1XYZ
// inside the result.
const HookPicture kPicture{"/p/{peer}-1.png",     "PE1XYZ", 224, 50, "complete",
                           "2026-12-20T10:15:00Z"};

TEST(ExpandHookWordsTest, PlaceholdersAreReplacedInsideWordsAndOnlyOnce) {
  // In {{rows}} only the inner {rows} is a placeholder, which gives {50}. An unknown name and a
  // lone brace pass through unchanged.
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
      // Held for the whole report, so its lines stay together even when two runners share this
      // object. The sink points to this object, which must therefore outlive the runners.
      std::lock_guard lock(mutex_);
      for (const std::string& line : lines) {
        (level == HookReport::kWarning ? warnings_ : events_) += line + "\n";
      }
    };
  }
  // Returns a copy made under the lock, so the caller can search it while a runner still adds
  // lines.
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
  // A missing file reads as an empty string, just as an empty file does.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  HookPicture Picture(const std::string& peer = "PE1XYZ") const {
    return {Path("PE1XYZ-1.png"), peer, 224, 50, "complete", "2026-12-20T10:15:00Z"};
  }
  // With -c, sh takes the word after the script as $0, so "hook" fills that place and words added
  // behind it become $1 and on.
  Words Shell(const std::string& script) const { return {"/bin/sh", "-c", script, "hook"}; }

  testing_support::TempDirectory directory_;
  Reports reports_;
};

TEST_F(HookRunnerTest, ASucceedingHookGetsTheValuesAsArgumentsAndEnvironment) {
  {
    // This hook has no words after $0, so "$@" prints nothing and the four values in the file come
    // from the environment alone. The note goes to standard error, which is an event and not a
    // warning when the hook succeeds.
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
    // $$ is the shell's own pid, so the second hook ends by a signal and has no exit status to
    // report.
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
  // Less than the 30 s of the sleep, so the hook cannot simply have run to its end.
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
    // getline leaves the string as it is when the file could not be opened. Without this clear, a
    // process that vanished between two tries would keep its earlier line and seem alive.
    line.clear();
    std::getline(status, line);
    // The stat line gives the pid, the name in parentheses and then the state, so ") Z" marks a
    // zombie. An empty line means that the process is gone.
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
    // Made before Run and without execute permission, so that starting it fails with Permission
    // denied and not for want of a file.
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
  // Each piece would do something if a shell parsed it: run a command, split the words, expand to
  // file names or open a quote.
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
    // cat copies its standard input to the end, so an input left open would hold this hook until
    // its limit.
    HookRunner runner({Shell("cat > " + Path("in").string() + "; echo on-stdout")},
                      std::chrono::seconds(10), reports_.Sink());
    runner.Run(Picture());
  }
  EXPECT_EQ(Read("in"), "");
  EXPECT_THAT(reports_.events(), testing::Not(HasSubstr("on-stdout")));
}

// Whether a process is gone, or only a zombie waiting for its parent; waits a
// little, for a killed process may still be running its exit.
bool Ended(pid_t pid) {
  // At most 300 tries 10 ms apart, about 3 s in all, before the process counts as alive.
  for (int tries = 0; tries < 300; ++tries) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(status, line);
    if (line.empty() || line.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(HookRunnerTest, WhatAHookLeftBehindIsKilledAtItsLimitSetsidOrNot) {
  struct Case {
    const char* name;
    std::string script;
  };
  const std::string child = Path("child").string();
  // A new session brings a new process group, so a signal to the hook's own group does not reach
  // the setsid sleepers. Each script writes the sleeper's pid, which the loop below then looks up.
  const Case cases[] = {
      // The hook ends at once; its child lives on in a session of its own.
      {"setsid child", "setsid sleep 30 & echo $! > " + child},
      // The child's parent ends before the runner can see it.
      {"double fork", "setsid sh -c 'sleep 30 & echo $! > " + child + "'"},
      // Still running itself, with a setsid child.
      {"hung with setsid child", "setsid sleep 30 & echo $! > " + child + "; sleep 30"},
  };
  for (const Case& c : cases) {
    // Otherwise the pid of the case before could be read when this script wrote none.
    fs::remove(Path("child"));
    const auto start = std::chrono::steady_clock::now();
    {
      HookRunner runner({Shell(c.script)}, std::chrono::milliseconds(1500), reports_.Sink());
      runner.Run(Picture());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
    const std::string pid = Read("child");
    ASSERT_FALSE(pid.empty()) << c.name;
    EXPECT_TRUE(Ended(std::stoi(pid))) << c.name;
  }
  EXPECT_THAT(reports_.warnings(), HasSubstr("it started still running after 1.5 s; killed"));
}

TEST_F(HookRunnerTest, AtMostMaxHooksRunAtOnceAndTheOthersWaitInOrder) {
  // Each hook notes its picture and how many hooks run beside it, and ends.
  const auto run = [&](int max_running, const std::string& log) {
    // Joining an empty name leaves a slash at the end, so file names can be put straight behind
    // it.
    const std::string dir = Path("").string();
    // The marker file is made before the count, so a hook counts itself and n is at least 1. It is
    // removed before the hook ends, so one started in the freed place does not count it. The log
    // lies in the same directory, and its name must not contain "running" or it would be counted
    // too.
    const Words hook = Shell("touch " + dir + "running.$1; n=$(ls " + dir +
                             " | grep -c running); echo \"$1 $n\" >> " + dir + log +
                             "; sleep 0.1; rm " + dir + "running.$1");
    Words with_rows = hook;
    // Becomes $1 in the script; the row count serves as the picture's number.
    with_rows.push_back("{rows}");
    {
      HookRunner runner({with_rows}, std::chrono::seconds(10), reports_.Sink(), max_running);
      for (int rows = 1; rows <= 6; ++rows) {
        HookPicture picture = Picture();
        picture.rows = rows;
        runner.Run(picture);
      }
    }
    std::istringstream in(Read(log));
    std::vector<std::pair<int, int>> starts;
    for (int rows = 0, running = 0; in >> rows >> running;) starts.emplace_back(rows, running);
    return starts;
  };
  const auto two = run(2, "two");
  ASSERT_EQ(two.size(), 6u);
  // Not exactly 2, for a hook may count when the other has just removed its marker.
  for (const auto& [rows, running] : two) EXPECT_LE(running, 2) << "picture " << rows;
  // One at a time: strictly in the order of the pictures.
  const auto one = run(1, "one");
  std::vector<int> order;
  for (const auto& [rows, running] : one) {
    order.push_back(rows);
    EXPECT_EQ(running, 1) << "picture " << rows;
  }
  EXPECT_THAT(order, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(reports_.warnings(), "");
}

TEST_F(HookRunnerTest, AFullQueueRunsNoMoreAndSaysSo) {
  // One hook holds the only place until the file appears.
  const std::string release = Path("release").string();
  {
    // The 500 sleeps of 0.01 s end the hook after somewhat more than 5 s if the file never
    // appears, well before the 20 s limit.
    HookRunner runner({Shell("i=0; while [ ! -e " + release +
                             " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done")},
                      std::chrono::seconds(20), reports_.Sink(), 1);
    // With 256 places to wait this makes 259 runs: 1 running, 256 waiting and 2 refused. The file
    // comes only after the loop, since hooks that ended earlier would free places and change the
    // count.
    for (size_t i = 0; i < quarn_app::kMaxWaitingHooks + 3; ++i) runner.Run(Picture());
    std::ofstream(Path("release")) << "";
  }
  const std::string warnings = reports_.warnings();
  EXPECT_THAT(warnings, HasSubstr("not run: 256 hooks are waiting already (--max-hooks 1 run "
                                  "at once)"));
  // The first runs, 256 wait: two are not run.
  size_t refused = 0;
  for (size_t at = warnings.find("not run"); at != std::string::npos;
       at = warnings.find("not run", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
}

TEST(HookRunnerLimitsTest, ATimeOrCountOutsideItsRangeIsBadInput) {
  const auto sink = [](HookReport, const std::vector<std::string>&) {};
  const Words hook = {"/bin/true"};
  // A time of zero, a count of zero and a count one above the limit are each refused by the
  // constructor, before a picture is handed in.
  EXPECT_THROW(HookRunner({hook}, std::chrono::milliseconds(0), sink), quarn_app::InputError);
  EXPECT_THROW(HookRunner({hook}, std::chrono::seconds(1), sink, 0), quarn_app::InputError);
  EXPECT_THROW(HookRunner({hook}, std::chrono::seconds(1), sink, quarn_app::kMaxHooksLimit + 1),
               quarn_app::InputError);
}

}  // namespace
