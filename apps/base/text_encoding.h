// SPDX-License-Identifier: GPL-3.0-or-later
// Names and call signs arrive as bytes: from a command line they are UTF-8,
// from a link or an old PNG text chunk Latin-1. These tell them apart and
// turn one into the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn_app {

bool IsAscii(std::string_view bytes);
// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(std::string_view bytes);
// Each byte is the code point of the same value.
std::string Latin1ToUtf8(std::string_view latin1);
// Empty when `utf8` is not UTF-8 or holds a code point past U+00FF.
std::optional<std::string> Utf8ToLatin1(std::string_view utf8);

// Text from outside (a call sign, a TNC's line, a hook's standard error) as a
// log line or the terminal may show it: control bytes (C0 but the tab, DEL and
// C1) and bytes that are not UTF-8 as \xNN, so that none moves the cursor,
// clears the screen or starts a line of its own.
std::string EscapeControls(std::string_view text);

}  // namespace quarn_app
