// SPDX-License-Identifier: GPL-3.0-or-later
// Whole transfers through the whole PC, once with the machine's trace on and
// once without: the trace is recorded on the same write path, so the two runs
// must leave the same planes, files, acknowledgements and BL.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "msdos/errors.h"
#include "msdos/int21_dispatch.h"
#include "support/pc_rig.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PcRig;

constexpr char kStart[] = "";  // the start call rather than a line
const fs::path kSpoolFile = fs::path("PLUG") / "QUARN.TMP";

struct Step {
  std::string line;  // kStart: the start call
  // Runs just before this step's call, to put a file or a fault in place; null means there is
  // nothing to prepare.
  std::function<void(PcRig&)> before = nullptr;
};

// What one run leaves behind. The test compares all of it between the two runs except
// video_writes_traced, which just shows that the sink was called.
struct Outcome {
  std::vector<uint8_t> bl;
  std::vector<std::string> sent;
  std::array<std::vector<uint8_t>, 4> planes;
  std::map<std::string, std::string> files;
  uint64_t video_writes_traced = 0;
};

// A row line of a picture RowBytes wide: 8 * RowBytes / 7 printable characters.
std::string RowLine(int row_bytes, int seed) {
  // Row widths are multiples of 14, so the division is exact: 14 bytes are 112 bits, or 16
  // characters of 7 bits, and 56 bytes give 64.
  std::string line(static_cast<size_t>(8 * row_bytes / 7), ' ');
  for (size_t i = 0; i < line.size(); ++i) {
    // The remainder is 0 to 5Eh, so characters stay within 20h to 7Eh and no carriage return can
    // end the line early. Seed 1 at i = 2 gives 31 + 14 = 45, which is 4Dh, "M".
    line[i] = static_cast<char>(0x20 + (seed * 31 + static_cast<int>(i) * 7) % 0x5F);
  }
  return line;
}

std::vector<Step> Picture(int row_bytes, int rows, int seed = 0) {
  // The keyword counts units of 14 bytes: 14 gives "sop1", 56 gives "sop4". No "eop" is added, so
  // a caller can change the width before closing the picture.
  std::vector<Step> steps{{"sop" + std::to_string(row_bytes / 14)}};
  for (int r = 0; r < rows; ++r) steps.push_back({RowLine(row_bytes, seed + r)});
  return steps;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  // The start call becomes step 0, so the step numbers used in Cases count from it and a picture's
  // "sop" line is step 1.
  std::vector<Step> all{{kStart}};
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::map<std::string, std::string> FilesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Names relative to root let files from two rigs compare equal wherever their drives lie, and
    // the map makes the order in which the directory is read irrelevant.
    files[fs::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Plays the steps on a rig of its own, so the traced and the plain run share no machine. The
// results are copied into the outcome because the rig is gone on return.
Outcome Transfer(const std::vector<Step>& steps, bool traced) {
  PcRig rig;
  rig.StartQuarn();
  Outcome outcome;
  if (traced) {
    // Set after StartQuarn, so the count covers the steps alone.
    rig.machine().SetTraceSink([&outcome](const pc::TraceEvent& e) {
      if (e.kind == pc::TraceEvent::Kind::kVideoWrite) ++outcome.video_writes_traced;
    });
  }
  for (const Step& step : steps) {
    if (step.before) step.before(rig);
    const qj::CallResult result = step.line == kStart ? rig.Start() : rig.Line(step.line + "\r");
    outcome.bl.push_back(result.bl);
  }
  // The sink refers to outcome, and rig is destroyed after it, so the sink is taken off before the
  // results are gathered.
  rig.machine().SetTraceSink(nullptr);
  for (const qj::SentText& sent : rig.qj().sent_texts()) {
    outcome.sent.emplace_back(sent.text.begin(), sent.text.end());
  }
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    const auto plane = rig.adapter().plane(k);
    outcome.planes[static_cast<size_t>(k)].assign(plane.begin(), plane.end());
  }
  outcome.files = FilesUnder(rig.drive());
  return outcome;
}

// Text for a failure message: the first differing offset with both bytes in hexadecimal, or "the
// sizes" when one vector is the beginning of the other. The unary plus prints a byte as a number,
// not as a character.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      std::ostringstream where;
      where << "offset " << std::hex << i << ": " << +a[i] << " against " << +b[i];
      return where.str();
    }
  }
  return a.size() == b.size() ? "none" : "the sizes";
}

// Writes a spool file QUARN finds at its start call, as a run that never saw
// "eop" leaves it.
std::function<void(PcRig&)> LeftOverSpool(size_t bytes) {
  return [bytes](PcRig& rig) {
    std::string spool(bytes, '\0');
    // As 37 is odd, the pattern runs through all 256 byte values before it repeats; it begins 0Bh,
    // 30h, 55h.
    for (size_t i = 0; i < spool.size(); ++i) spool[i] = static_cast<char>(i * 37 + 11);
    std::ofstream(rig.drive() / kSpoolFile, std::ios::binary) << spool;
  };
}

std::function<void(PcRig&)> FailNth(uint8_t function, uint32_t nth, uint16_t error) {
  // Captured by value, because the arguments are gone by the time the step runs.
  return [=](PcRig& rig) { rig.dos().faults().fail_calls.push_back({function, nth, error}); };
}

std::function<void(PcRig&)> DiskFree(std::optional<uint64_t> bytes) {
  return [bytes](PcRig& rig) { rig.dos().faults().disk_free_bytes = bytes; };
}

std::function<void(PcRig&)> NoFreeHandle(bool on) {
  return [on](PcRig& rig) { rig.dos().faults().no_free_handle = on; };
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const int row_bytes : {14, 28, 42, 56}) {
    // Four cases share the name "width"; the first line in the trace message, "sop1" to "sop4",
    // tells them apart. Using the width as seed gives each its own rows.
    cases.push_back({"width", Join({Picture(row_bytes, 9, row_bytes), {{"eop"}}})});
  }
  // A left-over of 708 rows of 14 bytes: the redraw runs past offset FFFFh of
  // the window and wraps round to its start.
  std::vector<Step> wrap = Join({Picture(14, 3), {{"eop"}}});
  // The file has to be there before the start call, hence the hook on step 0; 708 * 14 is 9912
  // bytes.
  wrap.front().before = LeftOverSpool(708 * 14);
  cases.push_back({"rows that wrap round the video window", wrap});
  cases.push_back({"width changes inside a picture and between pictures", Join({Picture(56, 4),
                                                                                Picture(14, 3, 5),
                                                                                Picture(28, 2, 9),
                                                                                {{"eop"}},
                                                                                Picture(42, 3, 11),
                                                                                {{"eop"}}})});

  // Step numbers: 0 start, 1 "sop2", 2 to 9 the eight rows, 10 "eop", 11 "sop3", 12 to 16 the five
  // rows, 17 "eop". The indices below depend on these counts, so changing a picture's rows moves
  // the faults to other calls.
  std::vector<Step> faults = Join({Picture(28, 8), {{"eop"}}, Picture(42, 5, 3), {{"eop"}}});
  faults[3].before = FailNth(msdos::kReadFile, 2, msdos::kAccessDenied);
  faults[4].before = FailNth(msdos::kOpenFile, 1, msdos::kFileNotFound);
  faults[5].before = DiskFree(5);
  // Lifts the limit set one step earlier, so 5 free bytes are set for step 5 alone; steps 9 and 10
  // pair NoFreeHandle the same way.
  faults[6].before = DiskFree(std::nullopt);
  faults[7].before = FailNth(msdos::kMoveFilePointer, 1, msdos::kAccessDenied);
  faults[8].before = FailNth(msdos::kCloseFile, 1, msdos::kInvalidHandle);
  faults[9].before = NoFreeHandle(true);
  faults[10].before = NoFreeHandle(false);
  faults[12].before = FailNth(msdos::kWriteFile, 1, msdos::kAccessDenied);
  faults[17].before = FailNth(msdos::kCreateFile, 1, msdos::kAccessDenied);
  cases.push_back({"DOS calls failing in rows, redraws and clean-ups", faults});
  return cases;
}

TEST(TracedUntracedTest, TheTraceChangesNothingQuarnDoesOrLeaves) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(testing::Message()
                 << c.name << ", " << c.steps.size() << " calls, first line " << c.steps[1].line);
    const Outcome plain = Transfer(c.steps, false);
    const Outcome traced = Transfer(c.steps, true);
    // Without this the comparison could pass with a sink that was never called.
    EXPECT_GT(traced.video_writes_traced, 0u);
    EXPECT_EQ(plain.bl, traced.bl);
    EXPECT_EQ(plain.sent, traced.sent);
    EXPECT_FALSE(plain.sent.empty());
    for (size_t k = 0; k < plain.planes.size(); ++k) {
      // Compared as a bool, because EXPECT_EQ would print whole planes on a mismatch;
      // FirstDifference names the place instead.
      EXPECT_TRUE(plain.planes[k] == traced.planes[k])
          << "plane " << k << " differs first at "
          << FirstDifference(plain.planes[k], traced.planes[k]);
    }
    EXPECT_EQ(plain.files, traced.files);
  }
}

}  // namespace
