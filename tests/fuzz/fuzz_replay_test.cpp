// Replays the fuzzer's seed corpus and every kept reproducer through the same
// harness the fuzzer runs, so that a fault once found stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kInputs = QUARN_FUZZ_INPUTS_DIR;

std::vector<fs::path> InputsIn(const fs::path& directory) {
  std::vector<fs::path> files;
  if (!fs::is_directory(directory)) return files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplayTest : public testing::TestWithParam<fs::path> {};

TEST_P(FuzzReplayTest, RunsWithEveryCheckHolding) {
  const std::vector<uint8_t> input = Contents(GetParam());
  try {
    quarn_fuzz::RunFuzzInput(input);
  } catch (const std::exception& e) {
    FAIL() << GetParam().string() << ": " << e.what();
  }
}

std::vector<fs::path> AllInputs() {
  std::vector<fs::path> files = InputsIn(kInputs / "corpus");
  const std::vector<fs::path> kept = InputsIn(kInputs / "regressions");
  files.insert(files.end(), kept.begin(), kept.end());
  return files;
}

std::string CaseName(const testing::TestParamInfo<fs::path>& info) {
  std::string name =
      info.param.parent_path().filename().string() + "_" + info.param.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplayTest, testing::ValuesIn(AllInputs()), CaseName);

TEST(FuzzReplayTest, TheSeedCorpusIsThere) { EXPECT_FALSE(InputsIn(kInputs / "corpus").empty()); }

// An input that ends before its first operation still builds the whole PC,
// starts QUARN and checks the drive afterwards.
TEST(FuzzHarnessTest, AnEmptyInputRunsTheSetUpAlone) {
  EXPECT_NO_THROW(quarn_fuzz::RunFuzzInput({}));
}

}  // namespace
