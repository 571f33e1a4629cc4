// SPDX-License-Identifier: GPL-3.0-or-later
// The live view's pieces: which view a run gets, the terminal's answers, the
// redraw pace, the status line, and the view itself drawing on a
// pseudo-terminal.
#include "apps/view/live_view.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/planar_adapter.h"
#include "apps/receive/receive_session.h"
#include "apps/send/sender.h"
#include "machine/machine.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace quarn_app {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

// Each case gives the requested mode, the surroundings and the answers a terminal would send, and
// the callback records whether the question was put at all. The table fixes the order of the
// decision: no terminal or TERM=dumb turns the view off whatever the mode, a mode named outright
// is taken without asking, and only auto on a usable terminal asks. A note comes only where a mode
// named outright had to be turned off; auto gives way silently.
TEST(ChooseViewModeTest, FlagsEnvironmentAndAnswersDecide) {
  const ViewEnvironment terminal{true, false, false};
  const ViewEnvironment no_terminal{false, false, false};
  const ViewEnvironment no_color{true, true, false};
  const ViewEnvironment dumb{true, false, true};
  // The three flags are, in order: answered at all, draws sixels, draws kitty graphics.
  const TerminalAnswers silent{};
  const TerminalAnswers plain{true, false, false};
  const TerminalAnswers sixels{true, true, false};
  const TerminalAnswers both{true, true, true};
  struct Case {
    const char* name;
    ViewMode requested;
    ViewEnvironment environment;
    TerminalAnswers answers;
    ViewMode expected;
    // Whether the callback has to run. Asking writes to the terminal and waits for a reply, so a
    // needless question counts as a failure.
    bool asked;
    const char* note;  // part of the note, or "" for none
  };
  const Case cases[] = {
      {"auto, silent terminal", ViewMode::kAuto, terminal, silent, ViewMode::kSymbols, true, ""},
      {"auto, plain answer", ViewMode::kAuto, terminal, plain, ViewMode::kSymbols, true, ""},
      {"auto, sixels", ViewMode::kAuto, terminal, sixels, ViewMode::kSixels, true, ""},
      {"auto, kitty before sixels", ViewMode::kAuto, terminal, both, ViewMode::kKitty, true, ""},
      {"auto, no terminal", ViewMode::kAuto, no_terminal, both, ViewMode::kOff, false, ""},
      // NO_COLOR drops colour, not the picture, whose greys need none.
      {"auto, NO_COLOR", ViewMode::kAuto, no_color, plain, ViewMode::kSymbols, true, ""},
      {"auto, TERM=dumb", ViewMode::kAuto, dumb, both, ViewMode::kOff, false, ""},
      {"symbols", ViewMode::kSymbols, terminal, both, ViewMode::kSymbols, false, ""},
      {"sixels unasked", ViewMode::kSixels, terminal, silent, ViewMode::kSixels, false, ""},
      {"kitty unasked", ViewMode::kKitty, terminal, silent, ViewMode::kKitty, false, ""},
      {"off", ViewMode::kOff, terminal, both, ViewMode::kOff, false, ""},
      {"symbols, no terminal", ViewMode::kSymbols, no_terminal, both, ViewMode::kOff, false,
       "--view symbols: standard error is no terminal"},
      {"sixels, TERM=dumb", ViewMode::kSixels, dumb, both, ViewMode::kOff, false,
       "--view sixels: TERM is dumb"},
      {"symbols, NO_COLOR", ViewMode::kSymbols, no_color, both, ViewMode::kSymbols, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that a question put in an earlier one cannot count here.
    bool asked = false;
    const ViewChoice choice = ChooseViewMode(c.requested, c.environment, [&] {
      asked = true;
      return c.answers;
    });
    EXPECT_EQ(choice.mode, c.expected);
    EXPECT_EQ(asked, c.asked);
    // No note is compared exactly: every string contains the empty one, so the substring check
    // below would let an unwanted warning pass.
    if (c.note[0] == '\0') {
      EXPECT_EQ(choice.note, "");
    } else {
      EXPECT_THAT(choice.note, HasSubstr(c.note));
    }
  }
}

// Ties the two functions to each other, so that a mode whose name is changed in only one of them
// fails here. Parsing minds the case of letters, and the empty string is refused rather than taken
// as auto.
TEST(ViewModeTest, NamesRoundTripAndOthersAreRefused) {
  for (const ViewMode mode :
       {ViewMode::kAuto, ViewMode::kSymbols, ViewMode::kSixels, ViewMode::kKitty, ViewMode::kOff}) {
    EXPECT_EQ(ParseViewMode(ViewModeName(mode)), mode);
  }
  EXPECT_EQ(ParseViewMode("Symbols"), std::nullopt);
  EXPECT_EQ(ParseViewMode(""), std::nullopt);
}

// Only a complete attributes reply, from ESC [ ? to its closing c, counts as an answer. Sixels
// need a parameter that is exactly 4, in whatever place, so 44 does not pass. Kitty needs an OK
// that carries the image number 31; an error, or an OK for image 7, leaves the flag unset.
TEST(ParseTerminalAnswersTest, RepliesAmongOtherBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    TerminalAnswers expected;
  };
  const Case cases[] = {
      {"nothing", "", {false, false, false}},
      {"attributes without 4", "\x1b[?62;1;6;22c", {true, false, false}},
      {"attributes with 4", "\x1b[?62;4;6;22c", {true, true, false}},
      {"4 as the last attribute", "\x1b[?63;1;4c", {true, true, false}},
      {"44 is not 4", "\x1b[?62;44;6c", {true, false, false}},
      {"attributes cut short", "\x1b[?62;4;6", {false, false, false}},
      {"graphics OK then attributes", "\x1b_Gi=31;OK\x1b\\\x1b[?62;c", {true, false, true}},
      {"graphics refused", "\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\\x1b[?62c", {true, false, false}},
      {"another image's OK", "\x1b_Gi=7;OK\x1b\\\x1b[?62c", {true, false, false}},
      {"typed bytes around", "ab\x1b[?1;2cxy", {true, false, false}},
      {"a cursor report is no answer", "\x1b[12;40R", {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalAnswers answers = ParseTerminalAnswers(c.bytes);
    EXPECT_EQ(answers.answered, c.expected.answered);
    EXPECT_EQ(answers.sixels, c.expected.sixels);
    EXPECT_EQ(answers.kitty, c.expected.kitty);
  }
}

// Two ways to the same pixels: the planes are copied out and turned into RGB without the adapter,
// and the result must equal the adapter's own rendering from the top scan line of the picture.
TEST(PictureAreaTest, PlanesAndPixelsAgreeWithTheAdapter) {
  pc::Machine machine;
  ega::PlanarAdapter adapter(machine, 480);
  // A fixed seed, so that a failure comes back the same on the next run.
  std::mt19937 random(7);
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    // Filling every plane with noise makes a swapped plane or a reversed bit order show up as
    // wrong pixels; the cast keeps the low eight bits of each random number.
    for (uint8_t& byte : adapter.plane(k)) byte = static_cast<uint8_t>(random());
  }
  // 707 rows reach the last whole scan line of the planes.
  for (const auto& [width, rows] : {std::pair{56, 1}, std::pair{224, 707}, std::pair{112, 30}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(rows));
    const std::vector<uint8_t> planes = PictureAreaPlanes(adapter, width, rows);
    EXPECT_EQ(PictureAreaRgb(planes, width, rows),
              adapter.RenderRgb(0, kPictureTopScanLine, width, rows));
  }
}

// A pseudo-terminal whose far end a test plays as the terminal.
class PseudoTerminal {
 public:
  // The size is set as the pair is opened, so a view sees it from its first draw. If opening fails
  // both descriptors are -1, which is why tests first assert that master() is not negative.
  explicit PseudoTerminal(int columns = 80, int rows = 24) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) master_ = slave_ = -1;
  }
  // The reader has to be joined before its descriptor goes and before the thread object is
  // destroyed, since destroying a joinable std::thread ends the program. CloseMaster stops the
  // reader too; the second stop finds nothing to join.
  ~PseudoTerminal() {
    StopReading();
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  // A copy would close the same two descriptors a second time.
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Changes only the size the kernel keeps for the pair. The slave is not this process's
  // controlling terminal, so no SIGWINCH follows; a test that has a view open raises the signal
  // itself.
  void Resize(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }

  // Collects what the terminal is sent, so that writes never block.
  void StartReading() {
    // Set before the thread starts, or its loop could find the flag still false and end without
    // reading.
    reading_ = true;
    reader_ = std::thread([this] {
      char buffer[4096];
      while (reading_) {
        pollfd p = {master_, POLLIN, 0};
        // The short timeout brings the loop back to the flag, so StopReading waits about 20 ms at
        // most on a quiet terminal.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t count = ::read(master_, buffer, sizeof buffer);
        if (count <= 0) break;
        // Held only for the append and not during poll or read, so Take is never kept waiting by a
        // silent terminal.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<size_t>(count));
      }
    });
  }
  // May be called repeatedly, and also when no reader was ever started: joinable() is false in
  // both cases.
  void StopReading() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
  }
  // What came since the last call, once the output has settled.
  std::string Take() {
    // A fixed wait, not a check that output has ended: the reader gets 100 ms to fetch what was
    // written, and bytes that come later belong to the next call.
    std::this_thread::sleep_for(milliseconds(100));
    std::lock_guard<std::mutex> lock(mutex_);
    std::string taken;
    // The swap leaves the buffer empty, so each check sees only what was drawn since the one
    // before.
    taken.swap(received_);
    return taken;
  }
  // For the slave this is a terminal that hangs up: later writes to it fail. The reader stops
  // first, as it must not poll a descriptor number that has been closed and may be given out
  // again. Setting -1 makes a second call do nothing.
  void CloseMaster() {
    StopReading();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  // Written by the test's thread and read by the reader's, hence atomic.
  std::atomic<bool> reading_{false};
  std::thread reader_;
  // Guards received_, which both threads change.
  std::mutex mutex_;
  std::string received_;
};

// Nobody reads or answers at the far end, so the query has to give up after its 50 ms.
TEST(QueryTerminalTest, ASilentTerminalGetsNoAnswerAndItsModesBack) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.master(), 0);
  termios before;
  ASSERT_EQ(::tcgetattr(terminal.slave(), &before), 0);
  const TerminalAnswers answers = QueryTerminal(terminal.slave(), milliseconds(50));
  EXPECT_FALSE(answers.answered);
  termios after;
  ASSERT_EQ(::tcgetattr(terminal.slave(), &after), 0);
  // The local flags hold echo and line-by-line input, and VMIN the fewest bytes a read waits for.
  // Left changed, they would spoil the user's shell after the program ends.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// A second thread plays the terminal: it gathers the query until the attributes request has come,
// then sends both replies in one write.
TEST(QueryTerminalTest, AnAnsweringTerminalIsHeardWithoutEcho) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.master(), 0);
  std::string asked;
  std::thread answering([&] {
    char buffer[256];
    // The query may arrive in pieces, so the search runs over all bytes so far and not over the
    // last read alone.
    while (asked.find("\x1b[c") == std::string::npos) {
      pollfd p = {terminal.master(), POLLIN, 0};
      // Gives up after 2 s without input, so that a query that never comes fails the test instead
      // of hanging the join.
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t count = ::read(terminal.master(), buffer, sizeof buffer);
      if (count <= 0) return;
      asked.append(buffer, static_cast<size_t>(count));
    }
    // Holds the OK for image 31 and an attribute 4, so both kinds of graphics must be reported.
    const std::string reply = "\x1b_Gi=31;OK\x1b\\\x1b[?62;4;22c";
    EXPECT_EQ(::write(terminal.master(), reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
  });
  const TerminalAnswers answers = QueryTerminal(terminal.slave(), milliseconds(5000));
  // Joined before `asked` is looked at: the thread fills that string without a lock.
  answering.join();
  EXPECT_EQ(asked, kTerminalQueries);
  EXPECT_TRUE(answers.answered);
  EXPECT_TRUE(answers.sixels);
  EXPECT_TRUE(answers.kitty);
  // With echo off the reply never came back out to the terminal.
  pollfd p = {terminal.master(), POLLIN, 0};
  // Zero means that the poll timed out with nothing to read.
  EXPECT_EQ(::poll(&p, 1, 50), 0);
}

// The environment variables a test sets, put back afterwards.
class ScopedEnvironment {
 public:
  // A null value removes the variable for the length of the test. Names should not repeat: values
  // are put back in the order they were saved, so a name given twice would end with the first
  // value set here.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied, because the pointer from getenv may no longer hold once the
      // variable is changed. An empty optional records that it was not set, which differs from set
      // to nothing.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value, 1);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The two blocks differ only in reads_stdin. When standard input carries the link, a terminal's
// reply would arrive among the link's own bytes, so auto has to draw without asking.
TEST(OpenLiveViewTest, ATerminalThatIsAlsoTheLinkIsNotAsked) {
  // Fixes what the choice depends on, whatever shell runs the tests; otherwise TERM=dumb there
  // would leave no view to look at.
  ScopedEnvironment environment{{"TERM", "xterm"}, {"NO_COLOR", nullptr}};
  testing_support::TempDirectory drive;
  ReceiveOptions options;
  options.drive = drive.path();
  ReceiveSession session(options);
  std::ostringstream plain;
  Reporter reporter(plain);
  PseudoTerminal terminal;
  ASSERT_GE(terminal.master(), 0);
  // Started before a view is opened, since a full terminal buffer with no reader would block its
  // writes.
  terminal.StartReading();
  {
    SCOPED_TRACE("standard input carries the link");
    auto view = OpenLiveView(ViewMode::kAuto, session, reporter, terminal.slave(), terminal.slave(),
                             -1, /*reads_stdin=*/true, "PEER");
    ASSERT_NE(view, nullptr);
    view->Close();
    const std::string drawn = terminal.Take();
    // The query ends in this attributes request, so its absence shows that nothing was asked.
    EXPECT_THAT(drawn, Not(HasSubstr("\x1b[c")));
    EXPECT_THAT(drawn, HasSubstr("PEER | no picture"));
  }
  {
    SCOPED_TRACE("the transcripts are files: the terminal is asked, and falls back to symbols");
    // The reader only collects and never replies, so this view is opened after an unanswered
    // question.
    auto view = OpenLiveView(ViewMode::kAuto, session, reporter, terminal.slave(), terminal.slave(),
                             -1, /*reads_stdin=*/false, "PEER");
    ASSERT_NE(view, nullptr);
    view->Close();
    const std::string drawn = terminal.Take();
    EXPECT_THAT(drawn, HasSubstr(std::string(kTerminalQueries)));
    EXPECT_THAT(drawn, HasSubstr("PEER | no picture"));
  }
  // Neither way of opening the view has anything to warn of.
  EXPECT_EQ(plain.str(), "");
}

// Runs the whole tool. A mode that does not exist is a usage error with exit code 2, while a mode
// that merely cannot be shown gives a warning and the picture is still received and acknowledged.
TEST(ViewOptionTest, TheCommandLineRefusesAnUnknownModeAndWarnsOfAViewWithoutATerminal) {
  testing_support::TempDirectory work;
  tool_testing::ToolInvocation bogus;
  bogus.args = {"receive", "--drive", (work.path() / "drive").string(), "--view", "pictures"};
  bogus.directory = work.path();
  const tool_testing::ToolRun refused = tool_testing::RunTool(bogus);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("--view"));

  tool_testing::ToolInvocation piped;
  piped.args = {"receive", "--drive", (work.path() / "drive").string(), "--view", "symbols"};
  piped.input = "sop1\r\neop\r\n";
  piped.directory = work.path();
  const tool_testing::ToolRun run = tool_testing::RunTool(piped);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("quarn: warning: --view symbols: standard error is no terminal"));
  // No escape sequence may reach a standard error that is no terminal.
  EXPECT_THAT(run.err, Not(HasSubstr("\x1b[")));
  EXPECT_EQ(run.out, "PEER de QJ Uw picture is getoond OM\r\n");
}

// The same call is made three times: before arming, armed, and after disarming. Only the second
// may write, or a signal outside the life of a view would put escape codes into other output. The
// bytes reset the colours, show the cursor and move to a new line.
TEST(RestoreTerminalAfterSignalTest, WritesTheRestoringBytesOnlyWhileArmed) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.master(), 0);
  terminal.StartReading();
  RestoreTerminalAfterSignal();
  EXPECT_EQ(terminal.Take(), "");
  ArmTerminalRestore(terminal.slave());
  RestoreTerminalAfterSignal();
  DisarmTerminalRestore();
  EXPECT_EQ(terminal.Take(), "\x1b[0m\x1b[?25h\r\r\n");  // the terminal makes LF into CR LF
  RestoreTerminalAfterSignal();
  EXPECT_EQ(terminal.Take(), "");
}

// A draw that costs 4 ms stretches the wait from the 100 ms interval to 200 ms. A change at 150 ms
// is therefore held back with 50 ms to go, and one at 200 ms is drawn. The times are computed from
// t0 and never slept, so the load of the machine cannot matter.
TEST(RedrawPacerTest, ACostlyDrawWaitsLonger) {
  const Clock::time_point t0 = Clock::now();
  RedrawPacer pacer(milliseconds(100));
  pacer.Drew(t0);
  const auto cost = milliseconds(4);  // 4 ms in every 200 at most
  EXPECT_FALSE(pacer.Changed(t0 + milliseconds(150), cost));
  EXPECT_EQ(pacer.PendingDelay(t0 + milliseconds(150), cost),
            cost * RedrawPacer::kCostShare - milliseconds(150));
  EXPECT_TRUE(pacer.Changed(t0 + cost * RedrawPacer::kCostShare, cost));
}

TEST(RedrawPacerTest, OneDrawAnIntervalAndTheRestPending) {
  const Clock::time_point t0 = Clock::now();
  RedrawPacer pacer(milliseconds(100));
  EXPECT_TRUE(pacer.Changed(t0));  // the first change is drawn at once
  pacer.Drew(t0);
  EXPECT_FALSE(pacer.pending());

  // Too early by 70 ms: the change is not drawn but remembered, and PendingDelay tells how long is
  // left.
  EXPECT_FALSE(pacer.Changed(t0 + milliseconds(30)));
  EXPECT_TRUE(pacer.pending());
  EXPECT_EQ(pacer.PendingDelay(t0 + milliseconds(30)), milliseconds(70));
  EXPECT_FALSE(pacer.Changed(t0 + milliseconds(99)));
  // Past the moment the draw was due, the delay is zero and not negative.
  EXPECT_EQ(pacer.PendingDelay(t0 + milliseconds(120)), Clock::duration::zero());

  // The interval's end itself is late enough; Drew then clears the pending change and starts the
  // next interval.
  EXPECT_TRUE(pacer.Changed(t0 + milliseconds(100)));
  pacer.Drew(t0 + milliseconds(100));
  EXPECT_FALSE(pacer.pending());
}

TEST(LineRateTest, LinesPerSecondOverTheLastSeconds) {
  const Clock::time_point t0 = Clock::now();
  {
    SCOPED_TRACE("five a second for four seconds");
    LineRate rate(t0);
    // One line every 200 ms, the last at 4000 ms, which is the moment the rate is asked for.
    for (int i = 1; i <= 20; ++i) rate.Add(t0 + milliseconds(200 * i));
    EXPECT_NEAR(rate.PerSecond(t0 + milliseconds(4000)), 5.0, 0.01);
  }
  {
    SCOPED_TRACE("silence longer than the window");
    LineRate rate(t0);
    for (int i = 1; i <= 20; ++i) rate.Add(t0 + milliseconds(200 * i));
    // The last line came at 4 s, so after 6 s of silence none is left in the window and the rate
    // is exactly zero.
    EXPECT_EQ(rate.PerSecond(t0 + std::chrono::seconds(10)), 0.0);
  }
  {
    SCOPED_TRACE("more lines than are kept: a thousand a second");
    LineRate rate(t0);
    // The lines no longer kept must not lower the rate: it has to follow from the time the kept
    // ones span, within one percent.
    for (int i = 1; i <= 3000; ++i) rate.Add(t0 + std::chrono::microseconds(1000 * i));
    EXPECT_NEAR(rate.PerSecond(t0 + milliseconds(3000)), 1000.0, 10.0);
  }
  {
    SCOPED_TRACE("nothing yet");
    LineRate rate(t0);
    // No line and no time passed: the answer is zero, not a division by zero.
    EXPECT_EQ(rate.PerSecond(t0), 0.0);
  }
}

// Pins both the wording and what gives way in a narrow window. With 50 columns the event shrinks
// to its first letter; with 40 the peer goes, as the rest takes 37 columns and would take 46 with
// it; only then the width, and at last the figures themselves are cut.
TEST(FormatStatusLineTest, FieldsAndFitting) {
  using std::chrono::seconds;
  // The fields are peer, width, rows, lines per second, time since the start, time since the last
  // row where it is worth telling, and the last event.
  const StatusFields receiving{"PE1XYZ", 224, 70, 5.04, seconds(74), {}, "picture started"};
  const StatusFields stalled{"PE1XYZ", 224, 70, 0.2, seconds(97), seconds(23), "picture started"};
  const StatusFields idle{"PEER", 0, 0, 0, {}, {}, ""};
  // A fast rate loses its decimal, and 3725 s reads as 1:02:05.
  const StatusFields one_row{"PEER", 56, 1, 250.4, seconds(3725), {}, "link closed"};
  // Each accented letter takes two bytes but one column. At 59 columns the cut falls right after
  // the first of them, which leaves 60 bytes; counting bytes would split the letter.
  const StatusFields path{"PEER", 56, 1, 0, seconds(0), {}, "saved to /tmp/\xC3\xA9t\xC3\xA9.png"};
  // A peer's name or an event may hold an escape or a carriage return; each becomes a question
  // mark and takes one column.
  const StatusFields control{"PE\x1b[2J", 56, 1, 0, seconds(0), {}, "a\rb"};
  struct Case {
    const char* name;
    StatusFields fields;
    int columns;
    std::string expected;
  };
  const Case cases[] = {
      {"receiving", receiving, 200,
       "PE1XYZ | 224 px | 70 rows | 5.0 lines/s | 1:14 | picture started"},
      {"stalled", stalled, 200,
       "PE1XYZ | 224 px | 70 rows | 0.2 lines/s | 1:37 | last row 23 s ago | picture started"},
      {"before any picture", idle, 200, "PEER | no picture | 0.0 lines/s"},
      {"one row, fast, over an hour", one_row, 200,
       "PEER | 56 px | 1 row | 250 lines/s | 1:02:05 | link closed"},
      {"the event is cut first", receiving, 50,
       "PE1XYZ | 224 px | 70 rows | 5.0 lines/s | 1:14 | p"},
      {"then the peer goes", receiving, 40, "224 px | 70 rows | 5.0 lines/s | 1:14"},
      {"then the width", stalled, 50, "70 rows | 0.2 lines/s | 1:37 | last row 23 s ago"},
      {"the figures cut last", receiving, 16, "70 rows | 5.0 li"},
      {"one column", receiving, 1, "7"},
      {"no columns", receiving, 0, ""},
      {"cut inside a path counts characters", path, 59,
       "PEER | 56 px | 1 row | 0.0 lines/s | 0:00 | saved to /tmp/\xC3\xA9"},
      {"control characters cannot move the cursor", control, 200,
       "PE?[2J | 56 px | 1 row | 0.0 lines/s | 0:00 | a?b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStatusLine(c.fields, c.columns), c.expected);
  }
}

// The expected sizes follow from rounding the columns down and then the rows to the nearest. With
// 224 x 368 pixels, cells half as wide as high and 38 rows of room, 38 * 224 / 184 gives 46
// columns, and 46 * 184 / 224 gives 38 rows.
TEST(FitPreviewTest, TheWholePictureAreaFitsAtTheLargestScale) {
  struct Case {
    const char* name;
    int width, screen_rows, columns, rows;
    // Width of a cell over its height: 0.5 is a cell twice as high as wide.
    float cell_ratio;
    std::optional<PreviewSize> expected;
  };
  const Case cases[] = {
      // 368 rows at half-height cells take 184 rows of cells at one column a pixel.
      {"tall: the height decides", 224, 368, 99, 38, 0.5f, PreviewSize{46, 38}},
      {"80 x 24", 224, 368, 79, 22, 0.5f, PreviewSize{26, 21}},
      {"a 350-line screen", 224, 238, 79, 22, 0.5f, PreviewSize{41, 22}},
      {"wide: the width decides", 224, 368, 40, 200, 0.5f, PreviewSize{40, 33}},
      {"square cells", 56, 238, 99, 38, 1.0f, PreviewSize{8, 34}},
      {"tiny window: one cell at least", 224, 368, 1, 1, 0.5f, PreviewSize{1, 1}},
      {"no room", 224, 368, 0, 10, 0.5f, std::nullopt},
      {"no width", 0, 368, 99, 38, 0.5f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fit = FitPreview(c.width, c.screen_rows, c.columns, c.rows, c.cell_ratio);
    // Has to stop the case on a mismatch, since both optionals are read below.
    ASSERT_EQ(fit.has_value(), c.expected.has_value());
    if (!fit) continue;
    EXPECT_EQ(fit->columns, c.expected->columns);
    EXPECT_EQ(fit->rows, c.expected->rows);
    // Checked apart from the table, so that a wrong expected size cannot hide a preview larger
    // than its window.
    EXPECT_LE(fit->columns, c.columns);
    EXPECT_LE(fit->rows, c.rows);
  }
}

// A receiving session and a view of it on a pseudo-terminal.
class LiveViewTest : public testing::Test {
 protected:
  // The reader runs before any view exists, so no draw can block. When the assertion fails, the
  // test body is not run.
  void SetUp() override {
    ASSERT_GE(terminal_.master(), 0);
    terminal_.StartReading();
    ReceiveOptions options;
    options.drive = drive_.path();
    session_ = std::make_unique<ReceiveSession>(options);
    session_->StartTransfer();
  }

  // The view works on the fixture's session, reporter and terminal. As the test's own variable it
  // is destroyed before them.
  std::unique_ptr<LiveView> Open(ViewMode mode = ViewMode::kSymbols, bool shares_output = false) {
    LiveViewOptions options;
    options.mode = mode;
    options.shares_output = shares_output;
    options.fd = terminal_.slave();
    options.peer = "PE1XYZ";
    auto view = std::make_unique<LiveView>(*session_, reporter_, options);
    view->AfterCall();
    return view;
  }

  // Waits as long as the view asks, then lets it draw what is pending.
  static void DrawPending(LiveView& view) {
    // A negative timeout is turned into no wait.
    std::this_thread::sleep_for(milliseconds(std::max(0, view.IdleTimeoutMs())));
    view.OnIdle();
  }

  // Lines are handed over without their line end. AfterCall comes second, so the view looks at the
  // session once the line has taken effect.
  void Deliver(LiveView& view, const std::string& line) {
    session_->DeliverLine({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    view.AfterCall();
  }

  // Row lines of a 56-pixel picture, each row one grey level across.
  static std::string Row(uint8_t level) {
    const std::vector<uint8_t> values(56, level);
    // The encoder ends the line, but DeliverLine is given bare lines here, so the loop below
    // strips the ending.
    std::string line = EncodeRowLine(PackRow(values), ControlMarking::kLineBreaks);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  testing_support::TempDirectory drive_;
  PseudoTerminal terminal_{80, 24};
  std::ostringstream plain_;
  Reporter reporter_{plain_};
  std::unique_ptr<ReceiveSession> session_;
};

TEST_F(LiveViewTest, DrawsThePictureAsItGrowsAndLeavesTheTerminalClean) {
  auto view = Open();
  const std::string opening = terminal_.Take();
  EXPECT_THAT(opening, HasSubstr("\x1b[?25l"));
  EXPECT_THAT(opening, HasSubstr("PE1XYZ | no picture"));

  Deliver(*view, "sop1");
  Deliver(*view, Row(3));
  DrawPending(*view);
  const std::string first = terminal_.Take();
  EXPECT_THAT(first, HasSubstr("56 px | 1 row |"));

  for (int i = 0; i < 20; ++i) Deliver(*view, Row(i % 2 == 0 ? 0 : 3));
  DrawPending(*view);
  const std::string grown = terminal_.Take();
  // The one row from before and the 20 just delivered.
  EXPECT_THAT(grown, HasSubstr("56 px | 21 rows |"));
  // Cells of the picture, coloured, above the status line.
  EXPECT_THAT(grown.substr(0, grown.rfind("PE1XYZ")), HasSubstr("\x1b[38;5;"));

  // The session ends the picture before the view closes; the closing bytes must still show its
  // final figures, then restore the colours and the cursor.
  Deliver(*view, "eop");
  view->Close();
  const std::string closing = terminal_.Take();
  EXPECT_THAT(closing, HasSubstr("56 px | 21 rows |"));
  // The terminal turns each line feed into CR LF.
  EXPECT_THAT(closing, testing::EndsWith("\x1b[0m\x1b[?25h\r\r\n"));
  EXPECT_FALSE(view->on());
  EXPECT_EQ(plain_.str(), "");
}

// The mode goes straight to the view, without any question, so the pseudo-terminal need not
// understand either kind of graphics.
TEST_F(LiveViewTest, PixelModesDrawTheirOwnSequences) {
  struct Case {
    ViewMode mode;
    std::vector<std::string> sequences;
  };
  const Case cases[] = {
      {ViewMode::kSixels, {"\x1bP", "\x1b\\"}},
      {ViewMode::kKitty, {"\x1b_Ga=d\x1b\\", "\x1b_Ga=T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ViewModeName(c.mode)));
    auto view = Open(c.mode);
    Deliver(*view, "sop2");
    for (int i = 0; i < 8; ++i) Deliver(*view, Row(static_cast<uint8_t>(i % 4)));
    // The eight rows came without a wait, so some may still be undrawn; the check for "8 rows"
    // below needs Close to draw them.
    view->Close();
    const std::string drawn = terminal_.Take();
    for (const std::string& sequence : c.sequences) EXPECT_THAT(drawn, HasSubstr(sequence));
    // The image stands between a saved and a restored cursor, the status line below it.
    EXPECT_LT(drawn.find("\x1b"
                         "7"),
              drawn.find("\x1b"
                         "8"));
    // The last image is compared with the last status line. The literal is in two parts because a
    // hex escape would otherwise take in the digit after it.
    EXPECT_LT(drawn.rfind("\x1b"
                          "8"),
              drawn.rfind("PE1XYZ | 112 px | 8 rows"));
  }
}

// While the view is on, the reporter's messages go through it and the plain stream stays empty;
// once it is closed they go to the stream and no longer to the terminal.
TEST_F(LiveViewTest, MessagesAreDrawnAboveTheViewAndGoBackToTheStreamAfterClose) {
  auto view = Open();
  reporter_.Event(EventKind::kPictureStarted, "picture started, 56 pixels wide");
  const std::string drawn = terminal_.Take();
  const size_t message = drawn.find("quarn: picture started, 56 pixels wide\r");
  ASSERT_NE(message, std::string::npos) << drawn;
  // The status line below the message carries the event.
  EXPECT_THAT(drawn.substr(message + 10), HasSubstr("| picture started, 56 pixels"));
  EXPECT_EQ(plain_.str(), "");

  view->Close();
  reporter_.Summary("3 lines, 0 pictures, 0 rows");
  EXPECT_EQ(plain_.str(), "quarn: 3 lines, 0 pictures, 0 rows\n");
  EXPECT_THAT(terminal_.Take(), Not(HasSubstr("3 lines")));
}

TEST_F(LiveViewTest, OutputToTheSameTerminalGetsTheViewsPlaceAndTheViewComesBackBelowIt) {
  auto view = Open(ViewMode::kSymbols, /*shares_output=*/true);
  Deliver(*view, "sop1");
  Deliver(*view, Row(3));
  DrawPending(*view);
  // Drops the drawing so far, so the positions below belong only to what follows.
  terminal_.Take();

  // Has to come before the write: it clears the view, and the output takes the freed place. The
  // next AfterCall, here through "eop", draws the view again below.
  view->BeforeOutput();
  const std::string ack = "PEER de QJ Uw picture is getoond OM\r\n";
  ASSERT_EQ(::write(terminal_.slave(), ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
  Deliver(*view, "eop");
  const std::string drawn = terminal_.Take();
  const size_t cleared = drawn.find("\r\x1b[J");
  const size_t written = drawn.find("getoond OM");
  const size_t redrawn = drawn.rfind("PE1XYZ | 56 px | 1 row");
  ASSERT_NE(cleared, std::string::npos) << drawn;
  ASSERT_NE(redrawn, std::string::npos) << drawn;
  // The three positions must rise: cleared, written, redrawn. If the output were missing, its
  // position would be npos, larger than any other, and the second comparison would fail.
  EXPECT_LT(cleared, written);
  EXPECT_LT(written, redrawn);
}

TEST_F(LiveViewTest, AChangeWithinTheIntervalIsDrawnWhenTheInputFallsSilent) {
  auto view = Open();
  Deliver(*view, "sop1");
  Deliver(*view, Row(3));
  Deliver(*view, Row(0));  // within the interval of the first: pending
  // Asked right after the held-back row, so the view must name a real wait, and not more than a
  // second.
  const int wait_ms = view->IdleTimeoutMs();
  EXPECT_GT(wait_ms, 0);
  EXPECT_LE(wait_ms, 1000);
  // Take lets 100 ms pass, but neither AfterCall nor OnIdle runs meanwhile, so the second row has
  // to stay undrawn until DrawPending.
  EXPECT_THAT(terminal_.Take(), Not(HasSubstr("2 rows")));
  DrawPending(*view);
  EXPECT_THAT(terminal_.Take(), HasSubstr("56 px | 2 rows |"));
}

TEST_F(LiveViewTest, AOneByOneWindowGetsOneCharacterOfTheFiguresAndNoPicture) {
  // Resized before the view opens, so that no draw at 80 columns gets into the collected bytes.
  terminal_.Resize(1, 1);
  auto view = Open();
  Deliver(*view, "sop4");
  for (int i = 0; i < 10; ++i) Deliver(*view, Row(2));
  view->Close();
  const std::string drawn = terminal_.Take();
  EXPECT_THAT(drawn, Not(HasSubstr("\x1b[38")));  // no coloured cells
  EXPECT_THAT(drawn, Not(HasSubstr("PE")));
  // The line is erased and gets one character, the first of the figures, which are the last part
  // to be cut.
  EXPECT_THAT(drawn, HasSubstr("\x1b[2K1"));  // of "10 rows"
}

TEST_F(LiveViewTest, AResizeRedrawsTheViewToTheNewWidth) {
  auto view = Open();
  Deliver(*view, "sop4");
  for (int i = 0; i < 40; ++i) Deliver(*view, Row(static_cast<uint8_t>(i % 4)));
  DrawPending(*view);
  // Throws away what was drawn at 80 columns, where the peer's name still fitted.
  terminal_.Take();
  terminal_.Resize(30, 10);
  ::raise(SIGWINCH);  // as the kernel does for the terminal's foreground group
  std::this_thread::sleep_for(milliseconds(50));
  // A new size is due at once, whatever is left of the redraw interval, and OnIdle then draws it
  // although no line has come.
  EXPECT_EQ(view->IdleTimeoutMs(), 0);
  view->OnIdle();
  const std::string drawn = terminal_.Take();
  // Status cut to 30 columns: the figures stay.
  EXPECT_THAT(drawn, HasSubstr("\x1b[2K40 rows | "));
  EXPECT_THAT(drawn, Not(HasSubstr("PE1XYZ")));
}

TEST_F(LiveViewTest, ATerminalThatHangsUpTurnsTheViewOff) {
  auto view = Open();
  Deliver(*view, "sop1");
  // From here on writes to the slave fail. The view can only notice when it draws, so the next row
  // is followed by DrawPending.
  terminal_.CloseMaster();
  Deliver(*view, Row(1));
  DrawPending(*view);
  EXPECT_FALSE(view->on());
  // The session goes on, and its messages reach the plain stream again.
  Deliver(*view, Row(2));
  Deliver(*view, "eop");
  // The lost terminal must not cost the picture: rows and "eop" are still handled by the session.
  EXPECT_EQ(session_->pictures(), 1u);
  reporter_.Event(EventKind::kLinkClosed, "link closed");
  EXPECT_EQ(plain_.str(), "quarn: link closed\n");
  // Closing a view that has already turned itself off must do no harm.
  view->Close();
}

}  // namespace
}  // namespace quarn_app
