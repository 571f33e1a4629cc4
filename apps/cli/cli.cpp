// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/cli/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "apps/base/settings_schema.h"
#include "apps/base/version.h"
#include "apps/cli/command_table.h"

namespace quarn_app {

namespace {

// Options of numbers, by their placeholder: CLI11's own names for numbers, and
// the names the help pages give them.
bool TakesANumber(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  for (const char* number : {"INT", "UINT", "FLOAT", "NUMBER"}) {
    if (type.starts_with(number)) return true;
  }
  for (const char* number :
       {"480|350", "56|112|168|224", "SECONDS", "ROWS", "GAMMA", "PERCENT", "BAUD"}) {
    if (type == number) return true;
  }
  return false;
}

// One command of the table, declared on the tool's command line. CLI11
// holds pointers into it: it stays where it is made.
struct Declared {
  const CommandEntry* entry;
  CLI::App* app;
  std::unique_ptr<DeclaredOptions> options;
  std::string config_file;
  CLI::Option* config_option = nullptr;
  std::vector<std::shared_ptr<void>> settings;  // the settings' option targets
  std::vector<std::string> setting_keys;        // those declared, unless all are
  bool every_setting = false;
};

// The settings' long names that the words use ("--own", "--own=PA3ABC"),
// before any "--"; null for all of them.
using NamedSettings = std::optional<std::vector<std::string>>;

// Declares the command's settings that `named` holds (all with nullopt) and
// are not declared yet. A setting the words do not name takes no value, and
// declaring its option costs about as much as parsing the whole line.
void DeclareSettings(Declared& declared, const NamedSettings& named) {
  const CommandEntry& entry = *declared.entry;
  if ((!entry.all_settings && entry.settings.empty()) || declared.every_setting) return;
  std::vector<std::string> keys;
  if (!named) {
    keys.assign(entry.settings.begin(), entry.settings.end());  // empty: all
    declared.every_setting = true;
  } else {
    for (const SettingInfo& info : TopLevelSettings()) {
      const bool of_command =
          entry.all_settings ||
          std::find_if(entry.settings.begin(), entry.settings.end(), [&](const char* key) {
            return std::string_view(key) == info.key;
          }) != entry.settings.end();
      // A kept parser is put back before every parse: those declared
      // before are passed over without a look at the command's options.
      const auto& known = declared.setting_keys;
      if (of_command && std::find(named->begin(), named->end(), info.key) != named->end() &&
          std::find(known.begin(), known.end(), info.key) == known.end()) {
        keys.emplace_back(info.key);
      }
    }
    if (keys.empty()) return;
    declared.setting_keys.insert(declared.setting_keys.end(), keys.begin(), keys.end());
  }
  if (std::shared_ptr<void> targets = AddSettingOptions(*declared.app, keys)) {
    declared.settings.push_back(std::move(targets));
  }
}

// With `options` false, only the command's name and help line: enough for the
// tool's help and to be known as a command.
std::unique_ptr<Declared> Declare(CLI::App& tool, const CommandEntry& entry, bool options,
                                  const NamedSettings& named) {
  auto made = std::make_unique<Declared>(Declared{
      &entry, tool.add_subcommand(entry.name, entry.help), nullptr, {}, nullptr, {}, {}, false});
  Declared& declared = *made;
  declared.app->footer(entry.examples);
  if (!options) return made;
  declared.options = entry.declare(*declared.app);
  if (entry.reads_configuration) {
    declared.config_option =
        declared.app->add_option("--config", declared.config_file, kConfigHelp)->type_name("FILE");
    DeclareSettings(declared, named);
  }
  return made;
}

const CommandEntry* FindCommand(std::string_view name) {
  for (const CommandEntry& entry : Commands()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The command the words run: the first word that is no option (the tool's own
// options take no value), as CLI11 finds it. Null when there is none, or it is
// unknown, or it is help (which shows the others' options).
const CommandEntry* ChosenCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return nullptr;
    if (arg.starts_with('-')) continue;
    const CommandEntry* entry = FindCommand(arg);
    return entry != nullptr && std::string_view(entry->name) != "help" ? entry : nullptr;
  }
  return nullptr;
}

// Whether the words may ask for help: "--help", or "-h" alone or among
// other one-letter flags ("-qh"), before any "--". Help shows every option.
bool MayAskForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg.starts_with("--help=")) return true;
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('h') != std::string::npos) {
      return true;
    }
  }
  return false;
}

NamedSettings SettingsNamed(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() > 2 && arg.starts_with("--")) names.push_back(arg.substr(2, arg.find('=') - 2));
  }
  return names;
}

// The tool's command line with every command known, the options declared
// for the chosen one (for all when none is chosen): declaring options is most
// of the cost of a parse, and a process parses one command line. Unless the
// words may ask for help, only the chosen command is declared (the words
// after it are its own), and of its settings only those the words name. One
// is kept per thread and choice, and put back as it was declared before each
// parse; a kept one declares the settings the next words name that it lacks.
class Parser {
 public:
  Parser(const CommandEntry* chosen, const NamedSettings& named)
      : tool_("Receives QJ picture transfers through QUARN on a model PC, and makes them.",
              "quarn") {
    tool_.set_version_flag("-V,--version", kVersionText);
    tool_.require_subcommand(1);
    for (const CommandEntry& entry : Commands()) {
      const bool declared = chosen == nullptr || chosen == &entry;
      if (!declared && named) continue;
      commands_.push_back(
          Declare(tool_, entry, declared, chosen != nullptr ? named : std::nullopt));
    }
    // Set last: a command made after it would inherit it.
    tool_.footer(
        "Run 'quarn help COMMAND' for a command's options. Examples:\n"
        "  quarn receive --own PA3ABC transfer.txt\n"
        "  quarn send picture.png > transfer.txt\n"
        "  quarn pictures");
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  CLI::App& tool() { return tool_; }
  const std::vector<std::unique_ptr<Declared>>& commands() const { return commands_; }

  // Whether it is to be made anew rather than put back: CLI11 (2.1) records
  // every option it parses in its apps' parse order, which clear() keeps, so a
  // kept parser grows by a pointer for each option of each command line.
  bool Worn() const {
    size_t recorded = tool_.parse_order().size();
    for (const auto& command : commands_) recorded += command->app->parse_order().size();
    return recorded > kParseOrderMax;
  }

  // Results and option targets as they were before the first parse, and the
  // settings `named` holds declared.
  void Reset(const NamedSettings& named) {
    tool_.clear();
    for (const auto& command : commands_) {
      if (command->options) command->options->Reset();
      command->config_file.clear();
      if (command->options && command->entry->reads_configuration) {
        DeclareSettings(*command, named);
      }
    }
  }

 private:
  // Some hundred command lines' options: making a parser costs little beside
  // that many parses, and the records stay a few kilobytes.
  static constexpr size_t kParseOrderMax = 4096;

  CLI::App tool_;
  std::vector<std::unique_ptr<Declared>> commands_;
};

// Kept apart: a parser for some settings, grown as words name more, and one
// with every option, for help and for words that choose no command.
Parser& ParserFor(const CommandEntry* chosen, const std::vector<std::string>& args,
                  bool every_option) {
  const size_t commands = Commands().size();
  thread_local std::vector<std::unique_ptr<Parser>> parsers(2 * commands + 1);
  every_option = every_option || chosen == nullptr || MayAskForHelp(args);
  const NamedSettings named = every_option ? std::nullopt : SettingsNamed(args);
  size_t slot = 2 * commands;
  if (chosen != nullptr) {
    slot = static_cast<size_t>(chosen - Commands().data()) + (every_option ? 0 : commands);
  }
  std::unique_ptr<Parser>& parser = parsers[slot];
  if (parser && !parser->Worn()) {
    parser->Reset(named);
  } else if (parser && named) {
    // One made anew for a process that parses many command lines: with every
    // setting of its command, so that it grows no more.
    std::vector<std::string> every_setting;
    for (const SettingInfo& info : TopLevelSettings()) every_setting.emplace_back(info.key);
    parser = std::make_unique<Parser>(chosen, every_setting);
  } else {
    parser = std::make_unique<Parser>(chosen, named);
  }
  return *parser;
}

// The words as CLI11 is to read them; an empty number refused in words, before
// CLI11 turns it into a range error (the refusal on `err`, nothing returned).
std::optional<std::vector<std::string>> Words(
    const std::vector<std::string>& args, const std::vector<std::unique_ptr<Declared>>& commands,
    std::ostream& err) {
  const auto option_of = [&](std::string_view name) -> const CLI::Option* {
    for (const auto& command : commands) {
      const CLI::Option* option = command->app->get_option_no_throw(std::string(name));
      if (option != nullptr && option->get_items_expected_max() > 0) return option;
    }
    return nullptr;
  };
  std::vector<std::string> words = SplitEmptyAssignments(
      args, [&](std::string_view name) { return option_of(name) != nullptr; });
  for (size_t i = 0; i + 1 < words.size() && words[i] != "--"; ++i) {
    if (!words[i + 1].empty() || !words[i].starts_with('-')) continue;
    const CLI::Option* option = option_of(words[i]);
    if (option == nullptr || !TakesANumber(*option)) continue;
    err << "quarn: " << option->get_name() << ": empty value; give a number\n";
    return std::nullopt;
  }
  // CLI11 wants the words last first.
  std::reverse(words.begin(), words.end());
  return words;
}

// The parsed command's options and settings into `line`.
void Resolve(const Declared& command, const CLI::App& tool, const Environment& environment,
             std::ostream& out, std::ostream& err, CommandLine& line) {
  std::optional<Configuration> config;
  if (command.entry->reads_configuration) {
    std::optional<std::filesystem::path> file;
    if (command.config_option->count() > 0) file = command.config_file;
    // Defaults, the environment, the configuration, then the command line.
    config = Configuration::Load(file, environment);
    config->ApplyCommandLine(*command.app);
  }
  const CommandContext context{config ? &*config : nullptr, environment, tool, out, err};
  command.options->Resolve(context, line);
}

}  // namespace

std::vector<std::string> SplitEmptyAssignments(
    const std::vector<std::string>& args,
    const std::function<bool(std::string_view name)>& takes_value) {
  std::vector<std::string> split;
  split.reserve(args.size());
  bool options_ended = false;
  for (const std::string& arg : args) {
    if (!options_ended && arg == "--") options_ended = true;
    if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
        arg.find('=') == arg.size() - 1 &&
        takes_value(std::string_view(arg).substr(0, arg.size() - 1))) {
      split.push_back(arg.substr(0, arg.size() - 1));
      split.emplace_back();
      continue;
    }
    split.push_back(arg);
  }
  return split;
}

namespace {

CommandLine Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Environment& environment, bool every_option) {
  CommandLine result;
  result.exit_code = kExitBadInput;
  // Without this, a mistyped command reads as a missing one.
  if (!args.empty() && !args[0].starts_with('-') && FindCommand(args[0]) == nullptr) {
    err << "quarn: unknown command '" << args[0] << "'\nRun 'quarn help' for usage.\n";
    return result;
  }
  Parser& parser = ParserFor(ChosenCommand(args), args, every_option);
  CLI::App& tool = parser.tool();
  const std::vector<std::unique_ptr<Declared>>& commands = parser.commands();
  std::optional<std::vector<std::string>> words = Words(args, commands, err);
  if (!words) return result;
  try {
    tool.parse(*words);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      result.exit_code = tool.exit(e, out, err);
      return result;
    }
    const std::string command = !args.empty() && FindCommand(args[0]) != nullptr ? args[0] : "";
    err << "quarn: " << (command.empty() ? "" : command + ": ") << e.what() << "\nRun 'quarn help"
        << (command.empty() ? "" : " " + command) << "' for usage.\n";
    return result;
  }
  result.exit_code = kExitSuccess;
  try {
    for (const auto& command : commands) {
      if (!command->app->parsed()) continue;
      if (!command->options)
        throw std::logic_error(std::string("undeclared ") + command->entry->name);
      Resolve(*command, tool, environment, out, err, result);
      // The words as given, for the command that sends the rest of a picture.
      if (result.command == CommandLine::Command::kSend) result.send.words = args;
    }
  } catch (const InputError& e) {
    err << "quarn: " << e.what() << "\n";
    result = CommandLine{};
    result.exit_code = kExitBadInput;
  }
  return result;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err, const Environment& environment) {
  return Parse(args, out, err, environment, false);
}

CommandLine ParseCommandLineWithEveryOption(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err, const Environment& environment) {
  return Parse(args, out, err, environment, true);
}

}  // namespace quarn_app
