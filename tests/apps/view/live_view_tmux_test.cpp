// SPDX-License-Identifier: GPL-3.0-or-later
// quarn receive as an operator watches it: in a tmux pane, its link a FIFO fed
// slowly by the test, its standard output a file. The pane is read back with
// capture-pane.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/send/sender.h"
#include "support/temp_directory.h"
#include "support/tmux_server.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

constexpr auto kTimeout = std::chrono::seconds(20);
constexpr int kPaneColumns = 100;
constexpr int kPaneRows = 40;
const std::string kAcknowledgement = "PE1XYZ de QJ Uw picture is getoond OM\r\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// One line of the pane as capture-pane -e -N gives it.
struct PaneLine {
  std::string text;  // the characters, trailing blanks dropped
  // Cells written: tmux keeps the blanks a program wrote, coloured or not.
  size_t cells = 0;
  bool picture = false;   // only the view's block symbols and blanks
  bool coloured = false;  // some cell has a foreground or background colour
};

// Whether the SGR parameters of one ESC [ ... m set a colour, foreground or
// background (39 and 49, the defaults, are none).
bool SetsColour(const std::string& parameters) {
  std::vector<int> values;
  std::stringstream stream(parameters);
  for (std::string value; std::getline(stream, value, ';');) {
    values.push_back(value.empty() ? 0 : std::stoi(value));
  }
  return std::any_of(values.begin(), values.end(), [](int v) {
    return (v >= 30 && v <= 38) || (v >= 40 && v <= 48) || (v >= 90 && v <= 97) ||
           (v >= 100 && v <= 107);
  });
}

PaneLine ParseLine(const std::string& escaped) {
  PaneLine line;
  bool text = false;  // a character other than a blank or a block symbol
  size_t cell = 0;
  for (size_t i = 0; i < escaped.size();) {
    if (escaped[i] == '\x1b') {
      const size_t end = escaped.find_first_of("m", i);
      if (escaped.compare(i, 2, "\x1b[") == 0 && end != std::string::npos) {
        line.coloured = line.coloured || SetsColour(escaped.substr(i + 2, end - i - 2));
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    size_t length = 1;
    while (i + length < escaped.size() &&
           (static_cast<unsigned char>(escaped[i + length]) & 0xC0) == 0x80) {
      ++length;
    }
    const std::string character = escaped.substr(i, length);
    i += length;
    ++cell;
    line.text += character;
    line.cells = cell;
    // U+2580 to U+259F, the half blocks and quadrants: E2 96 80 to E2 96 9F.
    const bool symbol = length == 3 && character.compare(0, 2, "\xE2\x96") == 0 &&
                        static_cast<unsigned char>(character[2]) <= 0x9F;
    if (character != " " && !symbol) text = true;
  }
  while (!line.text.empty() && line.text.back() == ' ') line.text.pop_back();
  line.picture = line.cells > 0 && !text;
  return line;
}

std::vector<PaneLine> ParsePane(const std::string& escaped) {
  std::vector<PaneLine> lines;
  for (const std::string& line : Lines(escaped)) lines.push_back(ParseLine(line));
  return lines;
}

// The last status line in the pane and the preview rows above it.
struct PaneView {
  std::string status;
  std::vector<PaneLine> preview;
  size_t status_line = 0;  // its index among the pane's lines
  long rows = -1;
  std::vector<size_t> Widths() const {
    std::vector<size_t> widths;
    for (const PaneLine& line : preview) widths.push_back(line.cells);
    return widths;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const PaneLine& line : preview) texts.push_back(line.text);
    return texts;
  }
};

// The rows a status line tells: "PE1XYZ | 224 px | 40 rows | ...", from the
// left as far as the window has room; -1 for any other line.
long StatusRows(const std::string& text) {
  size_t at = text.rfind("PE1XYZ | ", 0) == 0 ? 9 : 0;
  const auto number = [&](long& value) {
    const size_t begin = at;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      value = value * 10 + (text[at] - '0');
    }
    return at > begin;
  };
  long value = 0;
  if (!number(value)) return -1;
  if (text.compare(at, 6, " px | ") == 0) {
    at += 6;
    if (!number(value)) return -1;
  }
  for (const char* unit : {" rows | ", " row | "}) {
    if (text.compare(at, std::string_view(unit).size(), unit) == 0) return value;
  }
  return -1;
}

PaneView ReadView(const std::vector<PaneLine>& lines) {
  PaneView view;
  for (size_t i = lines.size(); i-- > 0;) {
    const long rows = StatusRows(lines[i].text);
    if (rows < 0) continue;
    view.status = lines[i].text;
    view.status_line = i;
    view.rows = rows;
    for (size_t j = i; j-- > 0 && lines[j].picture;) {
      view.preview.insert(view.preview.begin(), lines[j]);
    }
    break;
  }
  return view;
}

PaneView ReadView(const std::string& escaped) { return ReadView(ParsePane(escaped)); }

// Polls until `done` holds or the time is up; the last pane seen.
std::string WaitForPane(const testing_support::TmuxServer& tmux,
                        const std::function<bool(const std::string&)>& done) {
  return tmux.WaitForPane("view", done, kTimeout, true);
}

// Ended: no process, or one that is only waiting to be reaped.
// A process already reaped has no entry left: ended too.
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// The transfer's lines (with CR LF) of a 224-pixel picture whose rows differ:
// diagonal stripes of the four greys.
std::vector<std::string> TransferLines(int rows) {
  quarn_app::Picture picture;
  picture.width = 224;
  picture.height = rows;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      picture.values.push_back(static_cast<uint8_t>((x / 16 + y / 6) % 4));
    }
  }
  const std::string transfer =
      quarn_app::EncodeTransfer(picture, quarn_app::ControlMarking::kLineBreaks);
  std::vector<std::string> lines;
  for (size_t start = 0; start < transfer.size();) {
    const size_t end = transfer.find("\r\n", start);
    lines.push_back(transfer.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

class LiveViewTmuxTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::TmuxServer::Installed()) GTEST_SKIP() << "tmux is not installed";
    link_path_ = work_.path() / "link";
    ASSERT_EQ(::mkfifo(link_path_.c_str(), 0600), 0);
    tmux_ = std::make_unique<testing_support::TmuxServer>(work_.path());
  }
  void TearDown() override {
    if (link_ >= 0) ::close(link_);
    tmux_.reset();
  }

  // quarn receive in the pane, reading the FIFO; the test then holds the link's
  // far end. As the pane's only process it gets the hang-up when the pane goes;
  // otherwise a shell stays after it, so that the pane shows how it left the
  // terminal, and says how it ended.
  // `environment` goes before the command: NAME=VALUE words.
  // `arguments` go after the command's own.
  void StartReceiver(bool alone = false, const std::string& environment = "",
                     const std::string& arguments = "", int columns = kPaneColumns,
                     int rows = kPaneRows) {
    const fs::path& dir = work_.path();
    const std::string receive =
        environment + " " + tool_testing::ToolPath().string() + " receive --drive " +
        (dir / "drive").string() + " --peer PE1XYZ --screen " + (dir / "screen.png").string() +
        " " + arguments + " < " + link_path_.string() + " > " + (dir / "ack.out").string();
    tmux_->Start(
        "view",
        "unset NO_COLOR; " + (alone ? "exec " + receive
                                    : "trap : INT; " + receive + "; echo quarn-exit=$?; sleep 60"),
        columns, rows);
    // Opening for writing succeeds once the pane's shell has opened the reading end.
    ASSERT_TRUE(WaitFor([&] {
      link_ = ::open(link_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return link_ >= 0;
    }));
    ::fcntl(link_, F_SETFL, 0);
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::write(link_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseLink() {
    ::close(link_);
    link_ = -1;
  }
  std::string Acknowledgement() const { return tool_testing::ReadFile(work_.path() / "ack.out"); }

  testing_support::TempDirectory work_;
  fs::path link_path_;
  std::unique_ptr<testing_support::TmuxServer> tmux_;
  int link_ = -1;
};

TEST_F(LiveViewTmuxTest, ThePictureGrowsInThePaneAndStandardOutputKeepsOnlyTheAcknowledgement) {
  StartReceiver();
  const std::vector<std::string> lines = TransferLines(60);
  for (size_t i = 0; i <= 9; ++i) Send(lines[i]);  // "sop4" and 9 rows
  const PaneView early = ReadView(
      WaitForPane(*tmux_, [](const std::string& pane) { return ReadView(pane).rows == 9; }));
  EXPECT_THAT(early.status, HasSubstr("PE1XYZ | 224 px | 9 rows |"));
  EXPECT_FALSE(early.preview.empty());
  EXPECT_EQ(tmux_->Display("view", "#{cursor_flag}"), "0");  // hidden while the view draws

  for (size_t i = 10; i <= 40; ++i) {
    Send(lines[i]);
    std::this_thread::sleep_for(milliseconds(15));
  }
  const PaneView later = ReadView(
      WaitForPane(*tmux_, [](const std::string& pane) { return ReadView(pane).rows == 40; }));
  EXPECT_NE(later.Texts(), early.Texts());
  EXPECT_THAT(later.status, Not(HasSubstr("link closed")));
  EXPECT_EQ(Acknowledgement(), "");

  for (size_t i = 41; i < lines.size(); ++i) Send(lines[i]);
  EXPECT_TRUE(WaitFor([&] { return Acknowledgement().size() >= kAcknowledgement.size(); }));
  EXPECT_EQ(Acknowledgement(), kAcknowledgement);

  // The link closes: the tool ends, the final view and the summary stay in the pane.
  CloseLink();
  const std::string pane = WaitForPane(*tmux_, [](const std::string& text) {
    return text.find("quarn-exit=") != std::string::npos;
  });
  EXPECT_THAT(pane, HasSubstr("quarn-exit=0"));
  const PaneView final_view = ReadView(pane);
  EXPECT_EQ(final_view.rows, 60);
  EXPECT_THAT(final_view.status, HasSubstr("link closed"));
  EXPECT_THAT(pane, HasSubstr("quarn: 62 lines, 1 picture, 60 rows"));
  EXPECT_EQ(tmux_->Display("view", "#{cursor_flag}"), "1");
  EXPECT_EQ(Acknowledgement(), kAcknowledgement);
}

// Every row of the preview is as wide as the first.
bool EvenWidths(const PaneView& view) {
  const std::vector<size_t> widths = view.Widths();
  return !widths.empty() && std::count(widths.begin(), widths.end(), widths.front()) ==
                                static_cast<std::ptrdiff_t>(widths.size());
}

// Lines of block symbols anywhere but in the view: what an old view left.
size_t StrayPictureLines(const std::vector<PaneLine>& lines, const PaneView& view) {
  size_t stray = 0;
  const size_t first = view.status_line - view.preview.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].picture && (i < first || i >= view.status_line)) ++stray;
  }
  return stray;
}

TEST_F(LiveViewTmuxTest, TheViewKeepsItsWidthFromTheFirstRowToTheLastAndFillsTheWindow) {
  StartReceiver();
  // As tall as the screen's picture area: 368 scan lines below line 112.
  const std::vector<std::string> lines = TransferLines(368);
  std::vector<size_t> widths;
  size_t tallest = 0;
  size_t sent = 0;
  for (const size_t rows : {1u, 40u, 150u, 300u, 368u}) {
    for (; sent <= rows; ++sent) Send(lines[sent]);
    const PaneView view = ReadView(WaitForPane(*tmux_, [&](const std::string& pane) {
      const PaneView seen = ReadView(pane);
      return seen.rows == static_cast<long>(rows) && EvenWidths(seen);
    }));
    ASSERT_FALSE(view.preview.empty()) << rows << " rows";
    widths.push_back(view.preview.front().cells);
    tallest = std::max(tallest, view.preview.size());
  }
  EXPECT_EQ(std::count(widths.begin(), widths.end(), widths.front()),
            static_cast<std::ptrdiff_t>(widths.size()))
      << testing::PrintToString(widths);
  // The whole area is on the screen: it takes at least four fifths of the
  // window's height or of its width.
  EXPECT_TRUE(tallest * 5 >= kPaneRows * 4 || widths.front() * 5 >= kPaneColumns * 4)
      << tallest << " rows by " << widths.front() << " columns";
}

TEST_F(LiveViewTmuxTest, AWindowGrownMidPictureLeavesNothingOfTheOldView) {
  StartReceiver(false, "", "", 80, 24);
  const std::vector<std::string> lines = TransferLines(160);
  for (size_t i = 0; i <= 80; ++i) Send(lines[i]);
  const PaneView small = ReadView(
      WaitForPane(*tmux_, [](const std::string& pane) { return ReadView(pane).rows == 80; }));
  ASSERT_FALSE(small.preview.empty());

  tmux_->Run("resize-window -t view -x " + std::to_string(kPaneColumns) + " -y " +
             std::to_string(kPaneRows));
  const PaneView grown = ReadView(WaitForPane(*tmux_, [&](const std::string& pane) {
    const PaneView view = ReadView(pane);
    return view.rows == 80 && EvenWidths(view) &&
           view.preview.front().cells > small.preview.front().cells;
  }));
  // The rest of the picture, and "eop": its message goes above the view.
  for (size_t i = 81; i < lines.size(); ++i) Send(lines[i]);
  // A capture can fall between the writes of one redraw: the end is awaited
  // whole, so a view that never evens out fails the wait.
  const std::string pane = WaitForPane(*tmux_, [](const std::string& text) {
    const PaneView view = ReadView(text);
    return view.rows == 160 && EvenWidths(view) &&
           text.find("quarn: picture 1 ended") != std::string::npos;
  });
  const std::vector<PaneLine> pane_lines = ParsePane(pane);
  const PaneView ended = ReadView(pane_lines);
  EXPECT_EQ(StrayPictureLines(pane_lines, ended), 0u) << pane;
  EXPECT_EQ(ended.preview.front().cells, grown.preview.front().cells);
}

TEST_F(LiveViewTmuxTest, AResizedWindowGetsAViewThatFitsIt) {
  StartReceiver();
  const std::vector<std::string> lines = TransferLines(40);
  for (size_t i = 0; i <= 30; ++i) Send(lines[i]);
  const PaneView wide = ReadView(
      WaitForPane(*tmux_, [](const std::string& pane) { return ReadView(pane).rows == 30; }));
  ASSERT_FALSE(wide.preview.empty());

  // The pane shrinks while the link is silent: the view is drawn again to fit.
  constexpr int kNarrowColumns = 30;
  constexpr int kNarrowRows = 12;
  tmux_->Run("resize-window -t view -x " + std::to_string(kNarrowColumns) + " -y " +
             std::to_string(kNarrowRows));
  // Drawn again, the preview's rows are as wide as each other and narrower than
  // the pane, and nothing of the old, wider status line wraps below the new one.
  const auto fits = [&](const std::string& pane) {
    const std::vector<PaneLine> pane_lines = ParsePane(pane);
    const PaneView view = ReadView(pane_lines);
    if (view.rows != 30 || !EvenWidths(view)) return false;
    if (view.preview.size() > static_cast<size_t>(kNarrowRows - 2)) return false;
    if (view.preview.front().cells >= static_cast<size_t>(kNarrowColumns)) return false;
    if (StrayPictureLines(pane_lines, view) != 0) return false;
    for (size_t i = view.status_line + 1; i < pane_lines.size(); ++i) {
      if (!pane_lines[i].text.empty()) return false;
    }
    return true;
  };
  const std::string pane = WaitForPane(*tmux_, fits);
  EXPECT_TRUE(fits(pane)) << pane;
  EXPECT_NE(ReadView(pane).Texts(), wide.Texts());
}

TEST_F(LiveViewTmuxTest, NoColorKeepsThePictureAndDropsOnlyTheColour) {
  StartReceiver(false, "NO_COLOR=1");
  const std::vector<std::string> lines = TransferLines(60);
  for (size_t i = 0; i <= 60; ++i) Send(lines[i]);
  const std::string pane = WaitForPane(*tmux_, [](const std::string& text) {
    const PaneView view = ReadView(text);
    return view.rows == 60 && view.preview.size() >= 3;
  });
  for (const PaneLine& line : ParsePane(pane)) EXPECT_FALSE(line.coloured) << line.text;
  // Not one flat block: the stripes' greys show as different cells.
  const PaneView view = ReadView(pane);
  const std::vector<std::string> texts = view.Texts();
  EXPECT_GT(std::set<std::string>(texts.begin(), texts.end()).size(), 1u) << pane;
}

TEST_F(LiveViewTmuxTest, QuietDrawsNothingUnlessTheViewIsAskedFor) {
  StartReceiver(false, "", "-q --own PA3ABC");
  const std::vector<std::string> lines = TransferLines(30);
  for (const std::string& line : lines) Send(line);
  CloseLink();
  const std::string pane = WaitForPane(*tmux_, [](const std::string& text) {
    return text.find("quarn-exit=") != std::string::npos;
  });
  EXPECT_THAT(pane, HasSubstr("quarn-exit=0"));
  for (const PaneLine& line : ParsePane(pane)) {
    EXPECT_FALSE(line.picture) << pane;
    if (!line.text.empty()) {
      EXPECT_EQ(line.text, "quarn-exit=0") << pane;
    }
  }
  EXPECT_EQ(tool_testing::ReadFile(work_.path() / "ack.out"),
            "PE1XYZ de PA3ABC Uw picture is getoond OM\r\n");
}

TEST_F(LiveViewTmuxTest, InterruptedFromTheKeyboardTheToolWritesItsOutputsAndShowsTheCursor) {
  StartReceiver();
  const std::vector<std::string> lines = TransferLines(30);
  for (size_t i = 0; i <= 12; ++i) Send(lines[i]);
  WaitForPane(*tmux_, [](const std::string& pane) { return ReadView(pane).rows == 12; });

  tmux_->Run("send-keys -t view C-c");
  const std::string pane = WaitForPane(*tmux_, [](const std::string& text) {
    return text.find("quarn-exit=") != std::string::npos;
  });
  EXPECT_THAT(pane, HasSubstr("quarn: 13 lines, 0 pictures"));
  EXPECT_EQ(tmux_->Display("view", "#{cursor_flag}"), "1");
  EXPECT_TRUE(fs::exists(work_.path() / "screen.png"));
  EXPECT_EQ(Acknowledgement(), "");
}

TEST_F(LiveViewTmuxTest, ATerminalThatGoesAwayEndsTheReceiveWithItsOutputsWritten) {
  StartReceiver(/*alone=*/true);
  const std::vector<std::string> lines = TransferLines(30);
  for (size_t i = 0; i <= 5; ++i) Send(lines[i]);
  WaitForPane(*tmux_, [](const std::string& pane) { return ReadView(pane).rows == 5; });
  const pid_t receiver = static_cast<pid_t>(std::stol(tmux_->Display("view", "#{pane_pid}")));

  tmux_->Run("kill-server");
  EXPECT_TRUE(WaitFor([&] { return Ended(receiver); }));
  EXPECT_TRUE(fs::exists(work_.path() / "screen.png"));
}

// libchafa is loaded when the view opens: one that cannot be loaded leaves
// the view off, says so, and the receive goes on as without a terminal.
TEST_F(LiveViewTmuxTest, WithoutALoadableDrawingLibraryTheReceiveGoesOnWithoutTheView) {
  const fs::path libraries = work_.path() / "lib";
  fs::create_directories(libraries);
  tool_testing::WriteFile(libraries / QUARN_CHAFA_SONAME, "not a library\n");
  StartReceiver(/*alone=*/false, "LD_LIBRARY_PATH=" + libraries.string());
  const std::vector<std::string> lines = TransferLines(30);
  for (const std::string& line : lines) Send(line);
  CloseLink();
  const std::string pane = WaitForPane(*tmux_, [](const std::string& text) {
    return text.find("quarn-exit=") != std::string::npos;
  });
  EXPECT_THAT(pane, HasSubstr("quarn: warning: live view off: cannot load " QUARN_CHAFA_SONAME));
  EXPECT_THAT(pane, HasSubstr("quarn: 32 lines, 1 picture, 30 rows"));
  EXPECT_THAT(pane, HasSubstr("quarn-exit=0"));
  EXPECT_EQ(Acknowledgement(), kAcknowledgement);
}

}  // namespace
