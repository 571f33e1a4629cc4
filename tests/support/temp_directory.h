// SPDX-License-Identifier: GPL-3.0-or-later
// A host directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>

namespace testing_support {

class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
