// SPDX-License-Identifier: GPL-3.0-or-later
// AX.25 addresses as a TNC takes them: a call of one to six letters and digits,
// then optionally '-' and an SSID of 0 to 15.
#pragma once

#include <string_view>

namespace quarn_app::agw {

inline constexpr size_t kAx25CallMax = 6;
inline constexpr int kAx25SsidMax = 15;

bool IsAx25Address(std::string_view address);

}  // namespace quarn_app::agw
