// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/reporter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn_app {
namespace {

// Checks how Reporter words, filters, escapes and routes the messages of a session. SayOneOfEach
// sends one event, one warning, one error and one summary in that order, and the tests compare
// what reaches a string stream or a sink, along with the last event and the counts the reporter
// keeps. A sink replaces the stream while it is set; the stream takes over again once the sink is
// cleared, or for a message on which the sink throws.
void SayOneOfEach(Reporter& reporter) {
  reporter.Event(EventKind::kPictureStarted, "picture started, 224 pixels wide");
  reporter.Warning("2 rows not stored: drive full");
  reporter.Error("--screen: out.png: cannot write");
  reporter.Summary("3 lines, 1 picture, 1 row");
}

TEST(ReporterTest, PlainLinesAndWhatQuietKeeps) {
  struct Case {
    bool quiet;
    std::string expected;
  };
  const Case cases[] = {
      {false,
       "quarn: picture started, 224 pixels wide\n"
       "quarn: warning: 2 rows not stored: drive full\n"
       "quarn: --screen: out.png: cannot write\n"
       "quarn: 3 lines, 1 picture, 1 row\n"},
      {true,
       "quarn: warning: 2 rows not stored: drive full\n"
       "quarn: --screen: out.png: cannot write\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream stream;
    Reporter reporter(stream);
    reporter.SetQuiet(c.quiet);
    SayOneOfEach(reporter);
    // Quiet drops the event and the summary from the stream but not the warning or the error; the
    // checks below hold for both settings.
    EXPECT_EQ(stream.str(), c.expected) << "quiet " << c.quiet;
    // The status line still follows the session when events are not shown.
    EXPECT_EQ(reporter.last_event(), "picture started, 224 pixels wide");
    EXPECT_EQ(reporter.last_event_kind(), EventKind::kPictureStarted);
    EXPECT_EQ(reporter.warnings(), 1u);
    EXPECT_EQ(reporter.errors(), 1u);
  }
}

// A call sign or a hook's output with control bytes in it reaches the
// stream, a sink and the status line escaped.
TEST(ReporterTest, ControlBytesFromOutsideAreEscapedEverywhere) {
  std::ostringstream stream;
  Reporter reporter(stream);
  reporter.Event(EventKind::kOther, "connected to PE\x1b[2J\a");
  reporter.Warning("hook sh: \x1b]0;owned\x07");
  EXPECT_EQ(stream.str(),
            "quarn: connected to PE\\x1b[2J\\x07\n"
            "quarn: warning: hook sh: \\x1b]0;owned\\x07\n");
  EXPECT_EQ(reporter.last_event(), "connected to PE\\x1b[2J\\x07");
  std::string sunk;
  reporter.SetSink([&](Level, std::string_view text) { sunk = text; });
  // The explicit length of 8 keeps the NUL in the text; without it the string would end after
  // "bad".
  reporter.Error(std::string("bad\0byte", 8));
  EXPECT_EQ(sunk, "bad\\x00byte");
}

TEST(ReporterTest, SinkTakesOverAndGivesBack) {
  std::ostringstream stream;
  Reporter reporter(stream);
  // The text is copied into a std::string because the sink is handed a view, which need not
  // outlive the call.
  std::vector<std::pair<Level, std::string>> taken;
  reporter.SetSink([&](Level level, std::string_view text) { taken.emplace_back(level, text); });
  SayOneOfEach(reporter);
  EXPECT_EQ(stream.str(), "");
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0],
            (std::pair<Level, std::string>{Level::kEvent, "picture started, 224 pixels wide"}));
  // The sink gets the level apart from the text, so the text carries neither the "quarn: " nor the
  // "warning: " prefix that the stream shows.
  EXPECT_EQ(taken[1].first, Level::kWarning);
  EXPECT_EQ(taken[2].first, Level::kError);
  EXPECT_EQ(taken[3].first, Level::kSummary);

  reporter.SetSink({});
  reporter.Event(EventKind::kLinkClosed, "link closed");
  EXPECT_EQ(stream.str(), "quarn: link closed\n");
}

TEST(ReporterTest, ThrowingSinkLosesNothing) {
  std::ostringstream stream;
  Reporter reporter(stream);
  // The exception must not escape from Warning, and the message must still appear, prefixed as
  // usual, on the stream.
  reporter.SetSink([](Level, std::string_view) { throw std::runtime_error("terminal gone"); });
  reporter.Warning("picture unfinished");
  EXPECT_EQ(stream.str(), "quarn: warning: picture unfinished\n");
}

}  // namespace
}  // namespace quarn_app
