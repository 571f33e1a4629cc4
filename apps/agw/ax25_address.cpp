// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/agw/ax25_address.h"

namespace quarn_app::agw {

namespace {

// Checks the form of an address in two parts: IsAx25Address tests the call before the first dash,
// and IsSsid what follows it. Either letter case is accepted.
bool IsLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "0" to "15", without a leading zero: "-05" is not how a TNC writes an SSID.
bool IsSsid(std::string_view text) {
  if (text.empty() || text.size() > 2) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  if (text.size() == 2 && text[0] == '0') return false;
  // "7" gives 7 and "15" gives 1 * 10 + 5 = 15, both accepted; "16" is over the limit.
  const int ssid = text.size() == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
  return ssid <= kAx25SsidMax;
}

}  // namespace

bool IsAx25Address(std::string_view address) {
  const size_t dash = address.find('-');
  const std::string_view call = address.substr(0, dash);
  if (call.empty() || call.size() > kAx25CallMax) return false;
  for (const char c : call) {
    if (!IsLetterOrDigit(c)) return false;
  }
  // No dash means no SSID, which is fine; a dash with nothing after it fails, as does a second
  // dash.
  return dash == std::string_view::npos || IsSsid(address.substr(dash + 1));
}

}  // namespace quarn_app::agw
