// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string_view>

namespace quarn_app {

// How the live view draws, as chosen with --view or the configuration.
enum class ViewMode { kAuto, kSymbols, kSixels, kKitty, kOff };

// "auto", "symbols", "sixels", "kitty", "off"; nullopt for anything else.
std::optional<ViewMode> ParseViewMode(std::string_view name);
std::string_view ViewModeName(ViewMode mode);

}  // namespace quarn_app
