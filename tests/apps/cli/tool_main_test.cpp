// SPDX-License-Identifier: GPL-3.0-or-later
// The split of the tool into `quarn` and its helpers, as a user meets it: what
// each executable loads, and what `quarn send` and `quarn station` do when
// their helper is not where it belongs.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;
using tool_testing::RunTool;
using tool_testing::ToolInvocation;
using tool_testing::ToolRun;

template <typename T>
T ReadAt(const std::string& bytes, size_t offset) {
  T value{};
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    ADD_FAILURE() << "ELF structure beyond the file's end at " << offset;
    return value;
  }
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The DT_NEEDED entries of a 64-bit ELF file: the libraries the loader maps
// for it, whatever the linker was told.
std::vector<std::string> NeededLibraries(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto header = ReadAt<Elf64_Ehdr>(bytes, 0);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0) << path << " is no ELF file";
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64) << path;
  std::vector<std::string> needed;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const auto section = ReadAt<Elf64_Shdr>(bytes, header.e_shoff + i * header.e_shentsize);
    if (section.sh_type != SHT_DYNAMIC) continue;
    const auto strings =
        ReadAt<Elf64_Shdr>(bytes, header.e_shoff + section.sh_link * header.e_shentsize);
    for (size_t at = section.sh_offset;
         at + sizeof(Elf64_Dyn) <= section.sh_offset + section.sh_size; at += sizeof(Elf64_Dyn)) {
      const auto entry = ReadAt<Elf64_Dyn>(bytes, at);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED) continue;
      const size_t name = strings.sh_offset + entry.d_un.d_val;
      if (name >= bytes.size()) {
        ADD_FAILURE() << path << ": DT_NEEDED name beyond the file's end";
        continue;
      }
      needed.emplace_back(bytes.c_str() + name);
    }
  }
  return needed;
}

bool NeedsLibrary(const std::vector<std::string>& needed, const std::string& stem) {
  for (const std::string& library : needed) {
    if (library.starts_with(stem + ".so")) return true;
  }
  return false;
}

fs::path Helper(const char* name) { return tool_testing::ToolPath().parent_path() / name; }

// A receive must not pay for loading the image library or the web server:
// only the helpers that need them link them.
TEST(ToolExecutablesTest, OnlyTheHelpersLinkTheImageLibraryAndTheWebServer) {
  const std::vector<std::string> quarn = NeededLibraries(tool_testing::ToolPath());
  ASSERT_THAT(quarn, Contains(StartsWith("libc.so"))) << "the reader found no DT_NEEDED at all";
  // libchafa and glib come in only when a live view opens.
  for (const char* library : {"libvips", "libcpp-httplib", "libchafa", "libglib-2.0"}) {
    EXPECT_FALSE(NeedsLibrary(quarn, library)) << library;
  }

  const std::vector<std::string> send = NeededLibraries(Helper("quarn-send"));
  EXPECT_TRUE(NeedsLibrary(send, "libvips"));
  EXPECT_FALSE(NeedsLibrary(send, "libcpp-httplib"));

  const std::vector<std::string> station = NeededLibraries(Helper("quarn-station"));
  EXPECT_TRUE(NeedsLibrary(station, "libcpp-httplib"));
  EXPECT_FALSE(NeedsLibrary(station, "libvips"));
}

struct MissingHelperCase {
  const char* name;
  std::vector<std::string> args;
  const char* helper;
};

class MissingHelperTest : public testing::TestWithParam<MissingHelperCase> {};

// `quarn` alone in its directory, as after a half-done install: whatever the
// words, the helper's absence is a failure that names where it belongs.
TEST_P(MissingHelperTest, IsAFailureNamingWhereTheHelperBelongs) {
  const testing_support::TempDirectory work;
  fs::create_directories(work.path() / "bin");
  // As the running executable names itself: no symbolic link on the way.
  const fs::path prefix = fs::canonical(work.path());
  const fs::path bin = prefix / "bin";
  fs::copy_file(tool_testing::ToolPath(), bin / "quarn");
  const ToolRun run = RunTool(ToolInvocation{GetParam().args, "", work.path(), {}}, bin / "quarn");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const fs::path installed = prefix / "libexec" / "quarn" / GetParam().helper;
  EXPECT_THAT(run.err, StartsWith("quarn: "));
  EXPECT_THAT(run.err, HasSubstr(installed.string()));
  EXPECT_THAT(run.err, HasSubstr((bin / GetParam().helper).string()));
  EXPECT_EQ(run.out, "");
}

// The same lone copy receives as ever: only send and station need a helper.
TEST(ToolExecutablesTest, QuarnAloneStillReceives) {
  const testing_support::TempDirectory work;
  fs::copy_file(tool_testing::ToolPath(), work.path() / "quarn");
  const ToolRun run = RunTool(
      ToolInvocation{{"receive", "--drive", (work.path() / "drive").string(), "--no-save", "-q"},
                     "sop1\r\nABCDEFGHIJKLMNOP\r\neop\r\n",
                     work.path(),
                     {}},
      work.path() / "quarn");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "PEER de QJ Uw picture is getoond OM\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, MissingHelperTest,
    testing::Values(MissingHelperCase{"Send", {"send", "picture.png"}, "quarn-send"},
                    MissingHelperCase{"SendHelp", {"send", "--help"}, "quarn-send"},
                    MissingHelperCase{"Station", {"station", "-"}, "quarn-station"}),
    testing_support::ByCaseName());

// A configuration is a regular file: one on a pipe is refused by name, before
// anything waits on it.
TEST(ToolExecutablesTest, AConfigurationOnAPipeIsRefusedByName) {
  const testing_support::TempDirectory work;
  const ToolRun run = RunTool(ToolInvocation{
      {"station", "--config", "/dev/stdin"}, "[station]\nlinks = [\"bogus\"]\n", work.path(), {}});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.err, StartsWith("quarn: /dev/stdin: is a pipe; give a configuration file"));
}

// Helpers are run by quarn with its own words; one run for another command
// says so rather than run it.
TEST(ToolExecutablesTest, AHelperRefusesAnotherCommand) {
  const testing_support::TempDirectory work;
  const ToolRun run =
      RunTool(ToolInvocation{{"pictures"}, "", work.path(), {}}, Helper("quarn-send"));
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.err, StartsWith("quarn: quarn-send runs 'quarn send' only"));
}

}  // namespace
