// SPDX-License-Identifier: GPL-3.0-or-later
// What a card tells of a connection's picture, from the lines as they came.
#include "apps/station/link_figures.h"

#include <gtest/gtest.h>

namespace quarn_app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LinkFigures::Clock;

LineReport Width() {
  LineReport line;
  line.kind = LineReport::Kind::kWidth;
  line.opened_picture = true;
  return line;
}
LineReport Row() {
  LineReport line;
  line.kind = LineReport::Kind::kRow;
  line.row_expected = line.row_stored = true;
  return line;
}
LineReport End() {
  LineReport line;
  line.kind = LineReport::Kind::kEnd;
  return line;
}

TEST(LinkFiguresTest, ReceivingStalledSavedAndUnfinished) {
  const Clock::time_point t0 = Clock::now();
  LinkFigures figures;
  LinkStatus status;
  figures.Fill(status, t0);
  EXPECT_EQ(status.picture, LinkStatus::Picture::kNone);

  // Ten lines a second: the start line, then 30 rows.
  figures.Line(Width(), false, t0);
  for (int i = 1; i <= 30; ++i) figures.Line(Row(), false, t0 + milliseconds(100 * i));
  figures.Fill(status, t0 + milliseconds(3000));
  EXPECT_EQ(status.picture, LinkStatus::Picture::kReceiving);
  EXPECT_NEAR(status.lines_per_second, 31.0 / 3.0, 0.01);  // since the picture began
  EXPECT_NEAR(status.picture_seconds, 3.0, 0.01);
  EXPECT_NEAR(status.row_seconds, 0.0, 0.01);

  // Quiet for 23 s: no line in the rate's window, the clock and the silence go on.
  figures.Fill(status, t0 + seconds(26));
  EXPECT_EQ(status.lines_per_second, 0.0);
  EXPECT_NEAR(status.picture_seconds, 26.0, 0.01);
  EXPECT_NEAR(status.row_seconds, 23.0, 0.01);

  // "eop" with the picture saved: its duration and average stay as they were.
  figures.Line(End(), true, t0 + milliseconds(3100));
  figures.Fill(status, t0 + seconds(60));
  EXPECT_EQ(status.picture, LinkStatus::Picture::kSaved);
  EXPECT_NEAR(status.picture_seconds, 3.1, 0.01);
  EXPECT_NEAR(status.lines_per_second, 10.0, 0.01);  // 32 lines, 31 intervals

  // The next picture: the link ends inside it with its rows kept.
  figures.Line(Width(), false, t0 + seconds(70));
  figures.Line(Row(), false, t0 + seconds(71));
  figures.Ended(1, t0 + seconds(72));
  figures.Fill(status, t0 + seconds(80));
  EXPECT_EQ(status.picture, LinkStatus::Picture::kUnfinished);
  EXPECT_EQ(status.kept_rows, 1);
  EXPECT_NEAR(status.picture_seconds, 2.0, 0.01);
}

TEST(LinkFiguresTest, AnEndWithoutASaveAndAnEndBetweenPictures) {
  const Clock::time_point t0 = Clock::now();
  LinkFigures figures;
  LinkStatus status;
  figures.Line(Width(), false, t0);
  figures.Line(Row(), false, t0 + seconds(1));
  figures.Line(End(), false, t0 + seconds(2));
  figures.Ended(0, t0 + seconds(3));
  figures.Fill(status, t0 + seconds(4));
  EXPECT_EQ(status.picture, LinkStatus::Picture::kEnded);
  EXPECT_EQ(status.kept_rows, 0);
}

}  // namespace
}  // namespace quarn_app
