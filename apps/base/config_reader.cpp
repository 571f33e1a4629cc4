// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// toml++ compiled into this file alone: its shared library would bring the
// shared C++ runtime into `quarn`, which links its own.
#define TOML_HEADER_ONLY 1
// Has to be set before the include, since toml++ reads its macros while the header is compiled.
// Only parsing is needed here, so the code that writes TOML stays out.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/base/hooks.h"

namespace quarn_app {

namespace {

// The tables a file may hold. Read handles station and names by name and takes whatever else is
// listed here as hooks, so a new table needs its own branch there, and a place in the unknown-key
// message.
constexpr const char* kTables[] = {"station", "names", "hooks"};

// The mode comes from stat or fstat, which follow symbolic links, so a link is judged by what it
// points to.
std::string FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a pipe";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

[[noreturn]] void RefuseKind(const std::string& name, mode_t mode) {
  throw InputError(name + ": " + FileKind(mode) + "; give a configuration file");
}

// Passed to each step of one read, so that errors can name the file and PathValue can expand ~/.
struct Context {
  std::string name;  // the file, as given
  std::string home;
};

std::string Where(const Context& c, const toml::source_position& at) {
  return c.name + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// FILE:LINE, as `quarn config` names where a value came from.
std::string Origin(const Context& c, const toml::node& node) {
  return c.name + ":" + std::to_string(node.source().begin.line);
}

// Every complaint about a key or a value ends here, so all have the form FILE:LINE:COLUMN: KEY:
// problem. Callers rely on it not returning: StringValue, for one, uses its pointer right after
// the check.
[[noreturn]] void Fail(const Context& c, const toml::source_position& at, const std::string& key,
                       const std::string& problem) {
  throw InputError(Where(c, at) + ": " + key + ": " + problem);
}

// Points at the value. For an unknown key the other overload is called with the key's own
// position.
[[noreturn]] void Fail(const Context& c, const toml::node& node, const std::string& key,
                       const std::string& problem) {
  Fail(c, node.source().begin, key, problem);
}

// The wording has to read well after "is ", as in "is a whole number, 5". Arrays and tables are
// named by type only, not printed.
std::string Described(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string, " + QuotedValue(node.as_string()->get());
    case toml::node_type::integer:
      return "a whole number, " + std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point:
      return "a number with a fraction, " + SecondsText(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or a time";
    default:
      return "nothing";
  }
}

[[noreturn]] void WrongType(const Context& c, const toml::node& node, const std::string& key,
                            const SettingInfo& info) {
  Fail(c, node, key, "is " + Described(node) + "; " + info.allowed);
}

// The entries of a table in the order the file gives them, so that the
// first fault named is the first in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
  // The pointers borrow from `table`, which has to outlive the result. toml++ iterates a table in
  // the order of its keys, not of the file, hence the sort.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& x = a.first->source().begin;
    const toml::source_position& y = b.first->source().begin;
    // The column decides between entries on one line, as in the inline table { a = 1, b = 2 }.
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

std::string StringValue(const Context& c, const toml::node& node, const std::string& key,
                        const SettingInfo& info) {
  const toml::value<std::string>* text = node.as_string();
  if (text == nullptr) WrongType(c, node, key, info);
  if (const auto problem = CheckText(info, text->get())) Fail(c, node, key, *problem);
  return text->get();
}

// The text is checked as written, then a leading ~/ is expanded, and only then is it tested for
// being absolute. So with the home /home/op, "~/pictures" passes as /home/op/pictures, while
// "pictures" is refused when the setting has absolute_in_file.
std::string PathValue(const Context& c, const toml::node& node, const std::string& key,
                      const SettingInfo& info) {
  const std::string text = StringValue(c, node, key, info);
  const std::optional<std::string> path = ExpandHome(text, c.home);
  if (!path) {
    Fail(c, node, key,
         QuotedValue(text) + " starts with ~/, and there is no home (HOME); " + info.allowed +
             " as an absolute path");
  }
  if (info.absolute_in_file && !path->starts_with('/')) {
    Fail(c, node, key,
         QuotedValue(text) +
             " is relative, so it would be taken from whatever directory quarn runs in; give an "
             "absolute path, or one that starts with ~/");
  }
  return *path;
}

// A command: a string split as on the command line, or an array of its words.
std::vector<std::string> CommandWords(const Context& c, const toml::node& node,
                                      const std::string& key, const SettingInfo& info) {
  std::vector<std::string> words;
  if (node.is_string()) {
    const std::string text = StringValue(c, node, key, info);
    try {
      words = SplitCommandWords(text, key);
    } catch (const InputError& e) {
      // Fail puts the key in front again, so the first key.size() + 2 characters, the length of
      // "KEY: ", are cut from the splitter's message. A change to how that message begins has to
      // be matched here.
      Fail(c, node, key, std::string(e.what()).substr(key.size() + 2));
    }
  } else if (const toml::array* array = node.as_array()) {
    // Each word is checked by itself, so an error gives the position of the bad word and not of
    // the array.
    for (const toml::node& word : *array) words.push_back(StringValue(c, word, key, info));
    // An empty array is a valid, empty list here; returning now also keeps front() below from
    // being called on no words. Read refuses it for entries of [hooks].
    if (words.empty()) return words;
  } else {
    WrongType(c, node, key, info);
  }
  if (words.front().empty()) Fail(c, node, key, "no program given; " + std::string(info.allowed));
  return words;
}

// Whatever its TOML type, a value is stored as text: true becomes "true" and 480 becomes "480". It
// is checked against `info` first, so nothing that failed a check reaches the Configuration.
SettingValue ReadSetting(const Context& c, const toml::node& node, const std::string& key,
                         const SettingInfo& info) {
  SettingValue value{{}, SettingSource::kFile, Origin(c, node)};
  switch (info.kind) {
    case SettingKind::kText:
      value.values = {StringValue(c, node, key, info)};
      break;
    case SettingKind::kPath:
      value.values = {PathValue(c, node, key, info)};
      break;
    case SettingKind::kFlag:
      if (!node.is_boolean()) WrongType(c, node, key, info);
      value.values = {node.as_boolean()->get() ? "true" : "false"};
      break;
    case SettingKind::kInteger: {
      if (!node.is_integer()) WrongType(c, node, key, info);
      const int64_t number = node.as_integer()->get();
      // The range is tested on the full 64-bit number, before it becomes text.
      if (const auto problem = CheckInteger(info, number)) Fail(c, node, key, *problem);
      value.values = {std::to_string(number)};
      break;
    }
    case SettingKind::kSeconds: {
      // A whole number is accepted as well as a fraction, so 2 and 2.0 both do; value<double>
      // converts the integer.
      if (!node.is_number()) WrongType(c, node, key, info);
      const double seconds = node.value<double>().value_or(0);
      if (const auto problem = CheckSeconds(info, seconds)) Fail(c, node, key, *problem);
      value.values = {SecondsText(seconds)};
      break;
    }
    case SettingKind::kWords:
      // CommandWords would split a string at its words as a command line; the links are a list, so
      // only an array is taken.
      if (key == "station.links" && !node.is_array()) WrongType(c, node, key, info);
      value.values = CommandWords(c, node, key, info);
      break;
  }
  return value;
}

// The result points into the span's own array, not to a copy; null when no key matches exactly.
const SettingInfo* FindIn(std::span<const SettingInfo> settings, std::string_view key) {
  for (const SettingInfo& info : settings) {
    if (key == info.key) return &info;
  }
  return nullptr;
}

std::string KeyList(std::span<const SettingInfo> settings) {
  std::string list;
  for (const SettingInfo& info : settings)
    list += (list.empty() ? "" : ", ") + std::string(info.key);
  return list;
}

// Catches a table's name used as a plain key: station = 3 gives "is a whole number, 3; give a
// table [station]". The reference returned belongs to `node`.
const toml::table& Table(const Context& c, const toml::node& node, const std::string& name) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    Fail(c, node, name, "is " + Described(node) + "; give a table [" + name + "]");
  }
  return *table;
}

// A path over the file's text, for an error of the TOML itself: the key of
// the line it is on, when the line starts with one.
std::string KeyOfLine(std::string_view text, uint32_t line) {
  size_t begin = 0;
  for (uint32_t i = 1; i < line && begin != std::string_view::npos; ++i) {
    begin = text.find('\n', begin);
    if (begin != std::string_view::npos) ++begin;
  }
  if (begin == std::string_view::npos) return {};
  // On a last line without a newline, find returns npos; the length is then more than what
  // remains, and substr stops at the end of the text.
  const std::string_view rest = text.substr(begin, text.find('\n', begin) - begin);
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  // Only a bare key followed by = is recognised. A [table] header, a quoted key or a dotted one
  // such as station.links gives an empty result, and the error then names no key.
  const size_t end = rest.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", start);
  if (end == start || end == std::string_view::npos) return {};
  const size_t equals = rest.find_first_not_of(" \t", end);
  if (equals == std::string_view::npos || rest[equals] != '=') return {};
  return std::string(rest.substr(start, end - start));
}

toml::table Parse(const Context& c, std::string_view text) {
  try {
    return toml::parse(text, c.name);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    std::string description(e.description());
    // toml++ may quote the text it stopped at; never a control byte of it.
    for (char& ch : description) {
      // The cast keeps UTF-8 text intact: where char is signed, its bytes from 0x80 up would be
      // negative and count as below 0x20.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    }
    const std::string key = KeyOfLine(text, at.line);
    // For own = abc this adds: text is written in quotes, as own = "...". It depends on toml++'s
    // wording; if that changes, the hint is lost but the error is still reported.
    if (!key.empty() && description.find("could not determine value type") != std::string::npos) {
      description += "; text is written in quotes, as " + key + " = \"...\"";
    }
    throw InputError(Where(c, at) + ": " + (key.empty() ? "" : key + ": ") + description);
  }
}

}  // namespace

std::string ReadBoundedRegularFile(const std::filesystem::path& path, size_t max_bytes) {
  const std::string name = path.string();
  struct stat status {};
  // Looked at before it is opened: opening a FIFO would wait for a writer.
  if (::stat(name.c_str(), &status) != 0) {
    throw InputError(name + ": cannot open: " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) RefuseKind(name, status.st_mode);
  // The path may have changed since stat: O_NONBLOCK keeps open from waiting on a FIFO, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. O_CLOEXEC keeps the descriptor
  // out of programs started later.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw InputError(name + ": cannot open: " + std::strerror(errno));
  std::string text;
  // The descriptor is a plain int, so anything thrown from here on has to pass the handler below,
  // which closes it.
  try {
    // Checked again on the open descriptor, which may be another file than the one stat saw.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) RefuseKind(name, status.st_mode);
    const auto too_large = [&] {
      return InputError(name + ": larger than " + std::to_string(max_bytes) +
                        " bytes; a configuration file holds at most that");
    };
    if (static_cast<uintmax_t>(status.st_size) > max_bytes) throw too_large();
    // One byte more than allowed, to notice a file that grew after fstat: with a limit of 1048576
    // the buffer holds 1048577, and filling it means too large.
    text.resize(max_bytes + 1);
    size_t filled = 0;
    // A read may return less than was asked for, so only 0, the end of the file, or a full buffer
    // ends the loop.
    while (filled < text.size()) {
      const ssize_t got = ReadSome(fd, text.data() + filled, text.size() - filled);
      if (got < 0) throw InputError(name + ": cannot read: " + std::strerror(errno));
      if (got == 0) break;
      filled += static_cast<size_t>(got);
    }
    if (filled > max_bytes) throw too_large();
    text.resize(filled);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return text;
}

// Entries go into `config` as they are read, replacing what it held under the same key. The first
// error throws and leaves the earlier entries in place.
void ConfigurationReader::Read(const std::filesystem::path& path, const std::string& home,
                               Configuration& config) {
  const Context c{path.string(), home};
  // Owns every node used below, including those InFileOrder points to, so it has to live until the
  // loops end.
  const toml::table document = Parse(c, ReadBoundedRegularFile(path, kConfigurationMaxBytes));
  for (const auto& [key, node] : InFileOrder(document)) {
    const std::string name(key->str());
    if (const SettingInfo* info = FindSetting(name)) {
      config.settings_[name] = ReadSetting(c, *node, name, *info);
      continue;
    }
    if (std::find(std::begin(kTables), std::end(kTables), name) == std::end(kTables)) {
      Fail(c, key->source().begin, name,
           "unknown key; the keys are " + KeyList(TopLevelSettings()) +
               ", and the tables [station], [names] and [hooks]");
    }
    for (const auto& [entry_key, entry] : InFileOrder(Table(c, *node, name))) {
      const std::string entry_name(entry_key->str());
      // Used in error messages, and for [station] also as the key in settings_, where its settings
      // lie beside the top-level ones.
      const std::string full = name + "." + entry_name;
      if (name == "station") {
        const SettingInfo* info = FindIn(StationSettings(), entry_name);
        if (info == nullptr) {
          Fail(c, entry_key->source().begin, full,
               "unknown key; the keys of [station] are " + KeyList(StationSettings()));
        }
        config.settings_[full] = ReadSetting(c, *entry, full, *info);
      } else if (name == "names") {
        // A name here obeys the same rules as peer-name. The result of FindSetting is used
        // unchecked, so the schema has to keep that key, and on-picture for the hooks below.
        config.names_[entry_name] = ReadSetting(c, *entry, full, *FindSetting("peer-name"));
      } else {
        SettingValue words = ReadSetting(c, *entry, full, *FindSetting("on-picture"));
        // CommandWords lets an empty array through, but a label under [hooks] has to name a
        // program.
        if (words.values.empty()) Fail(c, *entry, full, "no program given; give a command");
        config.hooks_[entry_name] = std::move(words);
      }
    }
  }
}

}  // namespace quarn_app
