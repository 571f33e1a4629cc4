// SPDX-License-Identifier: GPL-3.0-or-later
// Replays every target's seed corpus and kept reproducers through the same
// harness the fuzzer runs, so that a fault once found stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

const fs::path kInputs = QUARN_FUZZ_INPUTS_DIR;

struct Input {
  const quarn_fuzz::Target* target;
  fs::path file;
};

void PrintTo(const Input& input, std::ostream* out) {
  *out << input.target->name << ": " << input.file.filename().string();
}

std::vector<fs::path> FilesIn(const fs::path& directory) {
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

std::vector<Input> AllInputs() {
  std::vector<Input> inputs;
  for (const quarn_fuzz::Target& target : quarn_fuzz::kTargets) {
    for (const char* kept : {"corpus", "regressions"}) {
      for (const fs::path& file : FilesIn(kInputs / kept / target.name)) {
        inputs.push_back({&target, file});
      }
    }
  }
  return inputs;
}

class FuzzReplayTest : public testing::TestWithParam<Input> {};

TEST_P(FuzzReplayTest, RunsWithEveryCheckHolding) {
  const std::vector<uint8_t> input = Contents(GetParam().file);
  try {
    GetParam().target->run(input);
  } catch (const std::exception& e) {
    FAIL() << GetParam().file.string() << ": " << e.what();
  }
}

// The target, then the file's name: corpus and reproducers are told apart by
// what their names say.
std::string CaseName(const testing::TestParamInfo<Input>& info) {
  std::string name = std::string(info.param.target->name) + "_" +
                     info.param.file.parent_path().parent_path().filename().string() + "_" +
                     info.param.file.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplayTest, testing::ValuesIn(AllInputs()), CaseName);

TEST(FuzzReplayTest, EveryTargetHasSeeds) {
  for (const quarn_fuzz::Target& target : quarn_fuzz::kTargets) {
    EXPECT_FALSE(FilesIn(kInputs / "corpus" / target.name).empty()) << target.name;
  }
}

// The model-PC target puts a PC back as it was made between inputs rather than
// make a new one: each input, run after all the others on the PCs they left,
// leaves what it leaves on a fresh PC (calls, planes, spool file, memory).
TEST(FuzzHarnessTest, APcPutBackBetweenInputsIsAsGoodAsNew) {
  // The empty input makes no call: the PC as it was put back.
  std::vector<std::vector<uint8_t>> inputs = {{}};
  for (const char* kept : {"corpus", "regressions"}) {
    for (const fs::path& file : FilesIn(kInputs / kept / "pc")) inputs.push_back(Contents(file));
  }
  std::vector<std::vector<uint8_t>> fresh;
  for (const std::vector<uint8_t>& input : inputs) {
    fresh.push_back(quarn_fuzz::RunFuzzInputForOutcome(input, quarn_fuzz::PcHistory::kFresh).bytes);
  }
  for (const std::vector<uint8_t>& input : inputs) {
    quarn_fuzz::RunFuzzInputForOutcome(input, quarn_fuzz::PcHistory::kAfterOthers);
  }
  for (size_t i = inputs.size(); i-- > 0;) {
    const quarn_fuzz::RunOutcome again =
        quarn_fuzz::RunFuzzInputForOutcome(inputs[i], quarn_fuzz::PcHistory::kAfterOthers);
    EXPECT_TRUE(again.reused_pc) << "input " << i;
    EXPECT_TRUE(again.bytes == fresh[i]) << "input " << i;
  }
}

// An input that ends before its first operation still builds the whole PC,
// starts QUARN and checks the drive afterwards; the other targets take an empty
// input as well.
TEST(FuzzHarnessTest, EveryTargetTakesAnEmptyInput) {
  for (const quarn_fuzz::Target& target : quarn_fuzz::kTargets) {
    EXPECT_NO_THROW(target.run({})) << target.name;
  }
}

}  // namespace
