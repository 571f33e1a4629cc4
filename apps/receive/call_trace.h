// SPDX-License-Identifier: GPL-3.0-or-later
// The receive trace: one JSON object a line. Byte strings are JSON strings in
// which each character stands for one byte (code points 0 to 255), so bytes
// with bit 7 set and control characters survive exactly.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/receive/receive_session.h"
#include "machine/machine.h"

namespace quarn_app {

// {"startup":{"multiplex":[{"ax_in":"DFFF","ax_out":"514A"},...],
//  "registration_block":"<36 hex digits>","kept_paragraphs":602,"exit_code":0}}
std::string StartupTraceLine(const StartupRecord& startup);
// {"entry":"line","line":"sop1\r","bl":0,"sent":[{"text":"...","bh":1}]}
std::string CallTraceLine(const CallRecord& call);

// The machine's own record of a call (--trace-machine), one JSON line per event:
//   {"dos":"3D","in":{"ax":"3D02","bx":..,"cx":..,"dx":..,"si":..,"di":..,"ds":..,"es":..},
//    "out":{"ax":"0005",...,"cf":0},"name":"C:\\QJ\\QUARN.TMP"}
//   {"port":"3C5","value":"08"}
//   {"video":"2300","planes":"8","byte":"5A"}
// A DOS call's line is complete at its return, so the lines of the port and
// video writes it lies between come before it. Events arrive while QUARN runs:
// they are buffered and never throw; a failure to write them is kept until Flush.
class MachineTrace {
 public:
  explicit MachineTrace(std::function<void(std::string_view)> out);
  void OnEvent(const pc::Machine& machine, const pc::TraceEvent& event);
  // Writes what is buffered; rethrows the first failure of `out`.
  void Flush();

 private:
  struct PendingCall {
    pc::Registers in;
    std::string name;  // empty for calls that take none
  };
  void Append(const std::string& line);
  void WriteBuffer();

  std::function<void(std::string_view)> out_;
  std::string buffer_;
  std::vector<PendingCall> calls_;
  std::exception_ptr failure_;
};

}  // namespace quarn_app
