// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/reporter.h"

#include <exception>

#include "apps/base/text_encoding.h"

namespace quarn_app {

std::string Reporter::FormatLine(Level level, std::string_view text) {
  std::string line = level == Level::kWarning ? "quarn: warning: " : "quarn: ";
  line += text;
  return line;
}

void Reporter::Emit(Level level, std::string_view raw) noexcept {
  if (quiet_ && (level == Level::kEvent || level == Level::kSummary)) return;
  // Messages carry text from outside (call signs, a TNC's lines, hooks' output).
  std::string text;
  try {
    text = EscapeControls(raw);
  } catch (const std::exception&) {
    return;
  }
  if (sink_) {
    try {
      sink_(level, text);
      return;
    } catch (const std::exception&) {
      // The message still reaches the operator, on the plain stream.
    }
  }
  try {
    stream_ << FormatLine(level, text) << '\n' << std::flush;
  } catch (const std::exception&) {
    // Standard error is the last resort; nothing is left to tell.
  }
}

void Reporter::Remember(EventKind kind, std::string_view text) noexcept {
  try {
    last_event_ = EscapeControls(text);
  } catch (const std::exception&) {
    last_event_.clear();
  }
  last_event_kind_ = kind;
}

void Reporter::Event(EventKind kind, std::string_view text) noexcept {
  Remember(kind, text);
  Emit(Level::kEvent, text);
}

void Reporter::Warning(EventKind kind, std::string_view text) noexcept {
  Remember(kind, text);
  Warning(text);
}

void Reporter::Warning(std::string_view text) noexcept {
  ++warnings_;
  Emit(Level::kWarning, text);
}

void Reporter::Error(std::string_view text) noexcept {
  ++errors_;
  Emit(Level::kError, text);
}

void Reporter::Summary(std::string_view text) noexcept { Emit(Level::kSummary, text); }

}  // namespace quarn_app
