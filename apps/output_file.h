// Output files appear whole or not at all: the bytes go to a temporary file in
// the same directory, which is renamed into place once complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quarn_app {

class AtomicOutputFile {
 public:
  // Creates the temporary file beside `path`; throws Failure naming `path`.
  explicit AtomicOutputFile(std::filesystem::path path);
  // Removes the temporary file unless Commit has run.
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  void Write(std::span<const uint8_t> bytes);
  void Write(std::string_view text);
  // Renames the temporary file to `path`, replacing what was there.
  void Commit();
  // Renames the temporary file to `target`, a name in the same directory, only
  // if nothing is there yet; false (the temporary file kept) when it exists.
  bool CommitIfAbsent(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }

 private:
  void CloseForCommit();

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes a whole file atomically.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace quarn_app
