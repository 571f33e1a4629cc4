// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/view_mode.h"

namespace quarn_app {

// Asking ViewModeName for each mode keeps the two directions in agreement, but a new mode must
// also be added to this list.
std::optional<ViewMode> ParseViewMode(std::string_view name) {
  for (const ViewMode mode :
       {ViewMode::kAuto, ViewMode::kSymbols, ViewMode::kSixels, ViewMode::kKitty, ViewMode::kOff}) {
    if (name == ViewModeName(mode)) return mode;
  }
  return std::nullopt;
}

std::string_view ViewModeName(ViewMode mode) {
  switch (mode) {
    case ViewMode::kAuto:
      return "auto";
    case ViewMode::kSymbols:
      return "symbols";
    case ViewMode::kSixels:
      return "sixels";
    case ViewMode::kKitty:
      return "kitty";
    case ViewMode::kOff:
      // Leads to the final return, which also answers for values outside the enumeration.
      break;
  }
  return "off";
}

}  // namespace quarn_app
