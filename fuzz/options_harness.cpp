// SPDX-License-Identifier: GPL-3.0-or-later
// The command line through the tool's own parser: argument words from the
// input, the command or the refusal out.
//
// Input format: the words after the program's name, each ended by a zero byte
// (the last one by the input's end); at most kMaxWords words.
//
// Checked:
//   - the parser returns, whatever the words: help, version and refusals are
//     results, not exceptions or exits;
//   - nothing to run ends 0 (help or version, on standard output) or 2 (a
//     refusal on standard error, starting "quarn: ");
//   - a command to run was refused nothing, and took no option's empty value
//     ("--screen=", ...) where that names a path or a call sign;
//   - the same words give the same result again, after words that set most
//     options of the same command.
#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/cli.h"
#include "fuzz/targets.h"

namespace quarn_fuzz {

namespace {

constexpr size_t kMaxWords = 64;

// Options whose value names a path or a call sign: empty, each is refused.
constexpr std::string_view kNoEmptyValue[] = {
    "--own=",  "--peer=",  "--drive=",  "--program=", "--screen=", "--pictures=",
    "--vram=", "--trace=", "--output=", "--preview=", "--state=",
};

[[noreturn]] void Fail(const std::string& what) { throw InvariantFailure("options: " + what); }

struct Outcome {
  quarn_app::CommandLine::Command command;
  int exit_code;
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

Outcome Parse(const std::vector<std::string>& words) {
  std::ostringstream out;
  std::ostringstream err;
  try {
    const quarn_app::CommandLine line = quarn_app::ParseCommandLine(words, out, err);
    return {line.command, line.exit_code, out.str(), err.str()};
  } catch (const std::exception& e) {
    Fail(std::string("the parser raised: ") + e.what());
  }
}

// Words that set most options of the command `words` run.
const std::vector<std::string>& BusyWords(const std::vector<std::string>& words) {
  static const std::vector<std::string> kBusy[] = {
      {"receive", "--drive",     "d",       "--screen",        "s.png",   "--vram",
       "v.bin",   "--trace",     "t.jsonl", "--trace-machine", "--fresh", "--wait",
       "-q",      "--program",   "P.EXE",   "--own",           "PA3ABC",  "--peer",
       "PE1XYZ",  "--peer-name", "Jan",     "--scan-lines",    "350",     "--pictures",
       "pics",    "--view",      "symbols", "--config",        "c.toml",  "a.txt"},
      {"send",   "--width",    "112",       "--fit",     "crop",           "--rows",        "80",
       "-o",     "out.txt",    "--preview", "p.png",     "--baud",         "9600",          "--to",
       "PE1XYZ", "--from-row", "5",         "--connect", "127.0.0.1:6300", "--ack-timeout", "5",
       "--own",  "PA3ABC",     "--dither",  "none",      "picture.png"},
      {"station", "--listen", "6300", "--http", "8080", "--name", "PE1XYZ=Jan", "--state", "st",
       "--own", "PA3ABC", "--tnc", "--scan-lines", "350", "-"},
      {"pictures", "--json", "dir"},
      {"config", "--show-secrets", "--own", "PA3ABC"},
      {"help", "receive"},
  };
  for (const std::vector<std::string>& busy : kBusy) {
    if (!words.empty() && words[0] == busy[0]) return busy;
  }
  return kBusy[0];
}

std::string Shown(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " [" + word + "]";
  return text;
}

}  // namespace

void RunOptionsInput(std::span<const uint8_t> data) {
  std::vector<std::string> words;
  std::string word;
  for (const uint8_t byte : data) {
    if (byte != 0) {
      word += static_cast<char>(byte);
      continue;
    }
    words.push_back(std::move(word));
    word.clear();
    if (words.size() == kMaxWords) break;
  }
  if (!word.empty() && words.size() < kMaxWords) words.push_back(std::move(word));

  const Outcome outcome = Parse(words);
  const std::string shown = Shown(words);
  // The parser is kept for the next words: after others that set every
  // option of the same command, it must give the same result.
  Parse(BusyWords(words));
  if (!(Parse(words) == outcome)) Fail("the same words parse two ways:" + shown);

  if (outcome.command == quarn_app::CommandLine::Command::kNone) {
    if (outcome.exit_code == 0) {
      if (outcome.out.empty()) Fail("nothing to run, exit 0 and nothing said:" + shown);
      return;
    }
    if (outcome.exit_code != 2) {
      Fail("nothing to run, exit " + std::to_string(outcome.exit_code) + ":" + shown);
    }
    if (outcome.err.empty()) Fail("refused without a word why:" + shown);
    if (!outcome.err.starts_with("quarn: ")) {
      Fail("a refusal that does not start \"quarn: \": " + outcome.err + shown);
    }
    return;
  }
  if (outcome.exit_code != 0) {
    Fail("a command to run, with exit " + std::to_string(outcome.exit_code) + ":" + shown);
  }
  const auto end_of_options = std::find(words.begin(), words.end(), "--");
  for (auto it = words.begin(); it != end_of_options; ++it) {
    for (const std::string_view option : kNoEmptyValue) {
      if (*it == option) Fail("the empty value of " + *it + " was taken:" + shown);
    }
  }
}

}  // namespace quarn_fuzz
