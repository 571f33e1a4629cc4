// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/pc_input.h"

#include "plugin/plugin_state.h"

namespace quarn_fuzz {

namespace {

std::string DirectoryOfLength(size_t length) {
  constexpr size_t kFirst = 100;
  // The 3 counts "C:\" and the 2 the backslash after each name, so a length of 246 gives 141 M's;
  // below 105 the unsigned subtraction wraps.
  return "C:\\" + std::string(kFirst, 'L') + "\\" + std::string(length - 3 - kFirst - 2, 'M') +
         "\\";
}
}  // namespace

// Entries 5 and 6 sit on either side of kLongestProgramDir, one character apart.
const std::string kProgramPaths[8] = {
    "C:\\PLUG\\QUARN.EXE",
    "C:\\QUARN.EXE",
    "C:QUARN.EXE",
    "c:\\plug\\quarn.exe",
    "C:\\PLUG/QUARN.EXE",
    DirectoryOfLength(quarn::plugin::kLongestProgramDir) + "QUARN.EXE",
    DirectoryOfLength(quarn::plugin::kLongestProgramDir + 1) + "QUARN.EXE",
    "C:\\PLUG\\SUB\\QUARN.EXE",
};

}  // namespace quarn_fuzz
