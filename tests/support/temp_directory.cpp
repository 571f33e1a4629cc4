// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/temp_directory.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace testing_support {

// Creates a uniquely named directory under the system's temporary path and deletes it recursively
// on destruction, ignoring errors there.
TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // Read-only entries a test left must not stop the clean-up.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    // Rights are added before the iterator moves on and descends into the entry.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
