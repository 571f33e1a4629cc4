// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the tool says on standard error goes through one Reporter: events
// of the session, warnings, errors and the closing summary. By default each
// message is one plain line on the stream ("quarn: ..."); a sink can take the
// messages over (a live view that draws them itself), and quiet mode keeps only
// warnings and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace quarn_app {

enum class Level {
  kEvent,    // something happened in the session: a picture started or ended, the link closed
  kWarning,  // something the operator should know: rows not stored, an unfinished picture
  kError,    // what made the tool fail or refuse
  kSummary,  // the one closing line: lines, pictures, rows
};

// What an event was about, for a view that follows the session's state.
enum class EventKind {
  kPictureStarted,      // a start line fixed the width
  kPictureEnded,        // "eop": rows as saved, and where
  kUnfinishedFound,     // the spool file already held rows at a start call
  kNewPictureAfterEnd,  // a row line after "eop" began a new picture
  kPictureUnfinished,   // the link ended inside a picture
  kLinkClosed,          // the input ended
  kOther,
};

class Reporter {
 public:
  // Receives each message that passes the quiet filter, without the "quarn: "
  // prefix; FormatLine gives the line the stream would have shown.
  using Sink = std::function<void(Level, std::string_view)>;

  explicit Reporter(std::ostream& stream) : stream_(stream) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Quiet: events and the summary are dropped; warnings and errors stay.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  // An empty sink gives the messages back to the stream.
  void SetSink(Sink sink) { sink_ = std::move(sink); }

  // None of these throw: a sink that throws loses its message to the stream.
  // Control bytes in a message reach the sink, the stream and last_event()
  // escaped, as EscapeControls shows them.
  void Event(EventKind kind, std::string_view text) noexcept;
  void Warning(std::string_view text) noexcept;
  // A warning that is also an event of the session (an unfinished picture).
  void Warning(EventKind kind, std::string_view text) noexcept;
  void Error(std::string_view text) noexcept;
  void Summary(std::string_view text) noexcept;

  // The latest event, also when quiet (for a status line); empty before any.
  const std::string& last_event() const { return last_event_; }
  EventKind last_event_kind() const { return last_event_kind_; }
  uint64_t warnings() const { return warnings_; }
  uint64_t errors() const { return errors_; }

  // "quarn: warning: text" for a warning, "quarn: text" for the others.
  static std::string FormatLine(Level level, std::string_view text);

 private:
  void Emit(Level level, std::string_view text) noexcept;
  void Remember(EventKind kind, std::string_view text) noexcept;

  std::ostream& stream_;
  Sink sink_;
  bool quiet_ = false;
  std::string last_event_;
  EventKind last_event_kind_ = EventKind::kOther;
  uint64_t warnings_ = 0;
  uint64_t errors_ = 0;
};

}  // namespace quarn_app
