// SPDX-License-Identifier: GPL-3.0-or-later
// The picture keeper as the operator meets it: `quarn receive` and a
// connection of `quarn station -` fed the same bytes on the same drive save
// the same files, run the same hooks and say the same things about them.
#include "apps/receive/picture_keeper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using tool_testing::ReadFile;
using tool_testing::RunTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;
using tool_testing::WithoutDurations;
using tool_testing::WriteFile;

const std::string kRow = "ABCDEFGHIJKLMNOP\r";
const std::string kDrive = "state/drives/PE1XYZ";
const std::string kStationPrefix = "standard input: PE1XYZ: ";
// Each saved picture's hook writes a line of what it was told.
const std::string kHook = "sh -c 'echo {state} {width} {rows} {path} >> hooks.txt'";

// What one command did: its pictures, its hooks' lines, and what it said
// about the pictures.
struct Outcome {
  std::map<std::string, std::string> pictures;  // file name to bytes
  std::vector<std::string> hook_lines;          // sorted: hooks end in any order
  std::vector<std::string> events;              // "quarn: ..." and "quarn: warning: ..."
  std::vector<std::string> hook_reports;        // sorted, as the hooks
  std::string summary;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

Outcome Files(const fs::path& directory) {
  Outcome outcome;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory / "pictures", error)) {
    outcome.pictures[entry.path().filename().string()] = ReadFile(entry.path());
  }
  outcome.hook_lines = Sorted(Lines(ReadFile(directory / "hooks.txt")));
  return outcome;
}

// Hook reports come from the runner's thread, in any order among the rest.
bool IsHookReport(const std::string& line) { return line.find("quarn: hook ") == 0; }

// Every line but the link's and the summary, which is the last; the hint of
// how to remove rows found is the receive's own (the station keeps them).
Outcome Received(const fs::path& directory, const std::string& err) {
  Outcome outcome = Files(directory);
  std::vector<std::string> lines = Lines(err);
  if (lines.empty()) return outcome;
  outcome.summary = lines.back();
  lines.pop_back();
  for (std::string line : lines) {
    if (IsHookReport(line)) {
      outcome.hook_reports.push_back(line);
    } else if (line.rfind("quarn: link closed: ", 0) != 0) {
      const size_t hint = line.find(" (--fresh removes them)");
      if (hint != std::string::npos) line.erase(hint);
      outcome.events.push_back(line);
    }
  }
  outcome.hook_reports = Sorted(outcome.hook_reports);
  return outcome;
}

// The connection's lines without their prefix; the summary from its last.
Outcome Served(const fs::path& directory, const std::string& err) {
  Outcome outcome = Files(directory);
  const std::string ended = "ended (end of input): ";
  for (const std::string& line : Lines(err)) {
    if (IsHookReport(line)) outcome.hook_reports.push_back(line);
    if (const size_t at = line.find(ended); at != std::string::npos) {
      outcome.summary = "quarn: " + line.substr(at + ended.size());
    }
    for (const std::string level : {"quarn: warning: ", "quarn: "}) {
      if (line.rfind(level + kStationPrefix, 0) == 0) {
        outcome.events.push_back(level + line.substr(level.size() + kStationPrefix.size()));
        break;
      }
    }
  }
  outcome.hook_reports = Sorted(outcome.hook_reports);
  return outcome;
}

struct AgreementCase {
  const char* name;
  std::string transcript;
  std::vector<std::string> said;  // texts both must say, in this order
  // Run in each directory before the command: what an earlier session left.
  std::function<void(const fs::path&)> before = [](const fs::path&) {};
  std::vector<std::string> options = {};  // for both commands
};

// A spool file of two rows at 56 pixels that DOS cannot remove.
void ReadOnlySpoolFile(const fs::path& directory) {
  const fs::path spool = directory / kDrive / "QJ" / "QUARN.TMP";
  fs::create_directories(spool.parent_path());
  WriteFile(spool, std::string(28, '\x55'));
  // Both runs name the same "last written" time, whatever second each began in.
  const timespec times[2] = {{1797761700, 0}, {1797761700, 0}};  // 2026-12-20T10:15:00Z
  ::utimensat(AT_FDCWD, spool.c_str(), times, 0);
  fs::permissions(spool, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

class AgreementTest : public testing::TestWithParam<AgreementCase> {
 protected:
  ToolRun Run(const std::string& where, std::vector<std::string> args) {
    const fs::path directory = work_.path() / where;
    fs::create_directories(directory);
    GetParam().before(directory);
    args.insert(args.end(), {"--own", "PA3ABC", "--peer", "PE1XYZ", "--pictures", "pictures",
                             "--on-picture", kHook});
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    return RunTool(ToolInvocation{args, GetParam().transcript, directory, {}});
  }

  testing_support::TempDirectory work_;
};

TEST_P(AgreementTest, ReceiveAndStationSaveRunAndSayTheSame) {
  const ToolRun receive = Run("receive", {"receive", "--drive", kDrive});
  ASSERT_EQ(receive.exit_code, 0) << receive.err;
  const ToolRun station = Run("station", {"station", "-", "--state", "state"});
  ASSERT_EQ(station.exit_code, 0) << station.err;
  EXPECT_EQ(station.out, receive.out);

  // Each says how long its pictures took, which varies from run to run.
  const std::string receive_said = WithoutDurations(receive.err);
  const Outcome received = Received(work_.path() / "receive", receive_said);
  const Outcome served = Served(work_.path() / "station", WithoutDurations(station.err));
  EXPECT_EQ(served.summary, received.summary) << station.err;
  EXPECT_EQ(served.events, received.events) << receive.err << "\n" << station.err;
  EXPECT_EQ(served.hook_lines, received.hook_lines);
  EXPECT_EQ(served.hook_reports, received.hook_reports);
  ASSERT_EQ(served.pictures.size(), received.pictures.size()) << receive.err << station.err;
  for (const auto& [name, bytes] : received.pictures) {
    ASSERT_TRUE(served.pictures.contains(name)) << name << "\n" << station.err;
    EXPECT_TRUE(served.pictures.at(name) == bytes) << name;
  }
  size_t from = 0;
  for (const std::string& text : GetParam().said) {
    from = receive_said.find(text, from);
    EXPECT_NE(from, std::string::npos) << text << "\n" << receive_said;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transcripts, AgreementTest,
    testing::Values(
        AgreementCase{"AStartLineAfterTheRowsAndTheEnd",
                      "sop2\r" + kRow + kRow + "sop1\r",
                      {"warning: the link ended inside a picture: it is unfinished (112 × 2)",
                       "PE1XYZ-20261220T101500Z-0001-unfinished.png",
                       "0 pictures, 2 rows; an unfinished picture"}},
        AgreementCase{
            "AFinishedPicture",
            "sop1\r" + kRow + kRow + "eop\r",
            {"picture started: 56 pixels wide",
             "picture 1 ended after …: 56 × 2 saved to pictures/PE1XYZ-20261220T101500Z-0001.png",
             "hook sh for " + (fs::path("pictures") / "PE1XYZ").string(),
             "4 lines, 1 picture, 2 rows"}},
        AgreementCase{"AWidthChangeBetweenPictures",
                      "sop1\r" + kRow + "eop\rsop2\r" + kRow + kRow + "eop\r",
                      {"picture 1 ended after …: 56 × 1", "picture started: 112 pixels wide",
                       "picture 2 ended after …: 112 × 2", "2 pictures, 3 rows"}},
        AgreementCase{"ALinkEndingInsideAPicture",
                      "sop1\r" + kRow + "eop\rsop1\r" + kRow + kRow + kRow,
                      {"picture 1 ended after …: 56 × 1",
                       "the link ended inside a picture: it is unfinished (56 × 3)",
                       "1 picture, 4 rows; an unfinished picture of 42 bytes"}},
        AgreementCase{
            "AnEndWhoseSpoolFileCannotBeRemoved",
            "sop1\reop\r",
            {"unfinished picture found",
             "picture 1 ended after …: 56 × 2 saved to pictures/PE1XYZ-20261220T101500Z-0001.png",
             "could not be removed", "1 picture, 2 rows (0 received in this session)"},
            ReadOnlySpoolFile},
        AgreementCase{"RowsBeyondMaxRows",
                      "sop1\r" + kRow + kRow + kRow + kRow + kRow + "eop\r",
                      {"warning: the picture has reached --max-rows 3; its later row lines are "
                       "dropped, and it is saved as received",
                       "picture 1 ended after …: 56 × 3 saved to "
                       "pictures/PE1XYZ-20261220T101500Z-0001.png",
                       "7 lines, 1 picture, 3 rows"},
                      [](const fs::path&) {},
                      {"--max-rows", "3"}}),
    testing_support::ByCaseName());

// A read-only spool file's "eop" ends its picture: nothing is left unfinished.
TEST(PictureKeeperTest, AnEndWhoseSpoolFileStaysIsAFinishedPicture) {
  testing_support::TempDirectory work;
  ReadOnlySpoolFile(work.path());
  const ToolRun run = RunTool(ToolInvocation{
      {"receive", "--drive", kDrive, "--pictures", "pictures"}, "sop1\reop\r", work.path(), {}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, testing::Not(HasSubstr("inside a picture")));
  EXPECT_FALSE(fs::exists(work.path() / "pictures/PEER-20261220T101500Z-0001-unfinished.png"));
  EXPECT_TRUE(fs::exists(work.path() / "pictures/PEER-20261220T101500Z-0001.png"));
}

// Each picture's time counts from its own opening line, not from the start
// call or the picture before it.
TEST(PictureKeeperTest, EachPictureEndedSaysHowLongItTook) {
  using std::chrono::milliseconds;
  testing_support::TempDirectory drive;
  quarn_app::ReceiveOptions options;
  options.drive = drive.path();
  options.stations = {"PA3ABC", "PE1XYZ", "Jan"};
  quarn_app::ReceiveSession session(options);
  std::ostringstream err;
  quarn_app::Reporter reporter(err);
  std::vector<std::string> ended;
  reporter.SetSink([&](quarn_app::Level, std::string_view text) {
    if (text.find(" ended") != std::string_view::npos) ended.emplace_back(text);
  });
  std::chrono::steady_clock::time_point now{};
  quarn_app::PictureKeeper keeper(session, reporter, nullptr, nullptr,
                                  {options.stations, std::nullopt, ""});
  keeper.SetClock([&] { return now; });
  const auto line = [&](const std::string& text, milliseconds after) {
    now += after;
    session.DeliverLine(std::vector<uint8_t>(text.begin(), text.end()));
    keeper.LineDelivered();
  };
  session.StartTransfer();
  keeper.TransferStarted();
  line("sop1", milliseconds(5000));
  line(kRow.substr(0, 16), milliseconds(40000));
  line("eop", milliseconds(43000));
  line(kRow.substr(0, 16), milliseconds(7000));  // begins picture 2
  line("eop", milliseconds(2500));
  EXPECT_EQ(ended, (std::vector<std::string>{"picture 1 ended after 1 min 23 s: 56 × 1",
                                             "picture 2 ended after 2.5 s: 56 × 1"}));
}

TEST(PictureKeeperTest, DurationsReadAsAnOperatorSaysThem) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> cases[] = {
      {milliseconds(0), "0.0 s"},
      {milliseconds(430), "0.4 s"},
      {milliseconds(9990), "9.9 s"},
      {milliseconds(10000), "10 s"},
      {milliseconds(59999), "59 s"},
      {milliseconds(83000), "1 min 23 s"},
      {milliseconds(3599000), "59 min 59 s"},
      {milliseconds(3900000), "1 h 5 min"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(quarn_app::DurationText(duration), text) << duration.count() << " ms";
  }
}

// What cannot be saved is said with its reason; no file is named, for the
// names tried were never written.
TEST(PictureKeeperTest, AFailedSaveSaysWhatFailedAndNamesNoFile) {
  testing_support::TempDirectory work;
  const fs::path pictures = work.path() / "pictures";
  fs::create_directories(work.path() / "drive");
  fs::create_directories(pictures);
  quarn_app::ReceiveOptions options;
  options.drive = work.path() / "drive";
  options.stations = {"PA3ABC", "PE1XYZ", "Jan"};
  quarn_app::ReceiveSession session(options);
  std::ostringstream err;
  quarn_app::Reporter reporter(err);
  quarn_app::PictureStore store(pictures, "quarn test");
  quarn_app::PictureKeeper keeper(session, reporter, &store, nullptr,
                                  {options.stations, std::nullopt, ""});
  // A file where the directory was (a directory gone would be made again).
  fs::remove(pictures);
  std::ofstream(pictures) << "not a directory\n";
  session.StartTransfer();
  keeper.TransferStarted();
  for (const std::string line : {"sop1", "ABCDEFGHIJKLMNOP", "eop", "sop1", "ABCDEFGHIJKLMNOP"}) {
    session.DeliverLine({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    keeper.LineDelivered();
  }
  keeper.LinkEnded(quarn_app::PictureKeeper::End::kLinkEnded);
  const std::string why = pictures.string() + ": cannot write a picture there: Not a directory";
  EXPECT_THAT(err.str(), testing::ContainsRegex("quarn: picture 1 ended after [^:]*: 56 × 1\n"));
  EXPECT_THAT(err.str(), HasSubstr("quarn: warning: picture 1 not saved: " + why + "\n"));
  EXPECT_THAT(err.str(), HasSubstr("; not saved: " + why + "\n"));
  EXPECT_THAT(err.str(), testing::Not(HasSubstr("PE1XYZ-")));
  EXPECT_EQ(keeper.unsaved(), 2u);
}

}  // namespace
