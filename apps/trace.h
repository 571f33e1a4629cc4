// The receive trace: one JSON object a line. Byte strings are JSON strings in
// which each character stands for one byte (code points 0 to 255), so bytes
// with bit 7 set and control characters survive exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "apps/receiver.h"

namespace quarn_app {

std::string JsonBytes(std::span<const uint8_t> bytes);
// {"startup":{"multiplex":[{"ax_in":"DFFF","ax_out":"514A"},...],
//  "registration_block":"<36 hex digits>","kept_paragraphs":602,"exit_code":0}}
std::string StartupTraceLine(const StartupRecord& startup);
// {"entry":"line","line":"sop1\r","bl":0,"sent":[{"text":"...","bh":1}]}
std::string CallTraceLine(const CallRecord& call);

}  // namespace quarn_app
