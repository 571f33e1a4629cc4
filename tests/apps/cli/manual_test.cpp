// SPDX-License-Identifier: GPL-3.0-or-later
// The man page and the completions say what `quarn help` says: every command
// and every option in both, and the help pages as a user reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "support/tool_runner.h"

namespace {

using Options = std::set<std::string>;
using tool_testing::ReadFile;
using tool_testing::RunTool;
using tool_testing::ToolInvocation;

const std::string kSource = QUARN_SOURCE_DIR;

std::string Help(const std::string& command) {
  std::vector<std::string> args = {"help"};
  if (!command.empty()) args.push_back(command);
  const tool_testing::ToolRun run = RunTool(ToolInvocation{args, "", kSource, {}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// The commands `quarn help` lists.
std::vector<std::string> Commands() {
  std::vector<std::string> commands;
  std::istringstream in(Help(""));
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line.rfind("Subcommands:", 0) == 0) {
      listing = true;
    } else if (listing && line.size() > 2 && line[0] == ' ') {
      std::istringstream words(line);
      std::string name;
      words >> name;
      commands.push_back(name);
    } else if (listing) {
      break;
    }
  }
  return commands;
}

// Words of `line` made of letters, digits and '-'.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

bool IsOption(const std::string& word) {
  return (word.size() > 2 && word.rfind("--", 0) == 0) ||
         (word.size() == 2 && word[0] == '-' && std::isalpha(static_cast<unsigned char>(word[1])));
}

// The options a help page lists: "  -o,--output FILE  ..." gives -o and --output.
Options HelpOptions(const std::string& help) {
  Options options;
  std::istringstream in(help);
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line == "Options:") {
      listing = true;
      continue;
    }
    if (listing && line.empty()) break;
    if (!listing || line.rfind("  -", 0) != 0) continue;
    std::string names = line.substr(2, line.find(' ', 2) - 2);
    for (const std::string& word : Words(names)) {
      if (IsOption(word)) options.insert(word);
    }
  }
  return options;
}

// The man page's part for `section` (".SH OPTIONS", ".SS \"quarn receive\""): the
// options named on the tag line of each .TP or .TQ item.
Options ManOptions(const std::string& page, const std::string& section, bool* found) {
  Options options;
  std::istringstream in(page);
  std::string line;
  bool inside = false;
  bool tag = false;
  *found = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0 || line.rfind(".SS", 0) == 0) {
      inside = line == section;
      *found = *found || inside;
      continue;
    }
    if (!inside) continue;
    if (line == ".TP" || line == ".TQ") {
      tag = true;
      continue;
    }
    if (tag) {
      // roff writes a minus as \-; "\fI" and the like leave no option behind.
      std::string plain;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\-") == 0) {
          plain += '-';
          ++i;
        } else {
          plain += line[i] == '\\' ? ' ' : line[i];
        }
      }
      for (const std::string& word : Words(plain)) {
        if (IsOption(word)) options.insert(word);
      }
      tag = false;
    }
  }
  return options;
}

Options WithoutHelp(Options options) {
  options.erase("-h");
  options.erase("--help");
  return options;
}

TEST(ManualTest, TheManPageHasEveryCommandAndOptionOfTheHelpAndNoOther) {
  const std::string page = ReadFile(kSource + "/docs/quarn.1");
  bool found = false;
  EXPECT_EQ(ManOptions(page, ".SH OPTIONS", &found), HelpOptions(Help("")));
  EXPECT_TRUE(found);
  const std::vector<std::string> commands = Commands();
  ASSERT_THAT(commands, testing::IsSupersetOf({"receive", "send", "pictures", "config", "help"}));
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ManOptions(page, ".SS \"quarn " + command + "\"", &found),
              WithoutHelp(HelpOptions(Help(command))));
    EXPECT_TRUE(found) << "no section for quarn " << command;
  }
  // And no section for a command the tool does not have.
  std::istringstream in(page);
  const std::string section = ".SS \"quarn ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(section, 0) == 0 && line.back() == '"') {
      EXPECT_THAT(commands,
                  testing::Contains(line.substr(section.size(), line.size() - section.size() - 1)));
    }
  }
}

TEST(ManualTest, TheCompletionsOfferEveryOptionOfTheHelp) {
  const std::string bash = ReadFile(kSource + "/completions/quarn.bash");
  const std::string zsh = ReadFile(kSource + "/completions/_quarn");
  for (const std::string& command : Commands()) {
    SCOPED_TRACE(command);
    const Options help = HelpOptions(Help(command));
    const std::string list = " " + command + ") options=\"";
    const size_t start = bash.find(list);
    ASSERT_NE(start, std::string::npos) << "no option list in the bash completion";
    const size_t begin = start + list.size();
    std::istringstream words(bash.substr(begin, bash.find('"', begin) - begin));
    Options offered;
    for (std::string word; words >> word;) offered.insert(word);
    EXPECT_EQ(offered, help);
    for (const std::string& option : help) {
      // '--json[...]', '*--on-picture[...]' or {-o,--output}'[...]'.
      const bool offered_by_zsh = zsh.find("'" + option + "[") != std::string::npos ||
                                  zsh.find("*" + option + "[") != std::string::npos ||
                                  zsh.find("{" + option + ",") != std::string::npos ||
                                  zsh.find("," + option + "}") != std::string::npos;
      EXPECT_TRUE(offered_by_zsh) << option;
    }
  }
}

TEST(ManualTest, EveryHelpPageShowsExamplesAndNamedPlaceholders) {
  for (const std::string& command : Commands()) {
    SCOPED_TRACE(command);
    const std::string help = Help(command);
    EXPECT_THAT(help, testing::HasSubstr("Examples:\n  quarn "));
    // CLI11's own type names say nothing a user can act on.
    for (const char* vague : {" TEXT", " INT", " FLOAT", " UINT"}) {
      EXPECT_THAT(help, testing::Not(testing::HasSubstr(vague))) << vague;
    }
  }
}

}  // namespace
