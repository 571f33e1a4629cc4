// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/receive/call_trace.h"

#include "apps/base/json_bytes.h"
#include "msdos/int21_dispatch.h"

namespace quarn_app {

namespace {

constexpr size_t kNameBytesMax = 128;             // DOS names are far shorter
constexpr size_t kBufferBytes = size_t{1} << 20;  // written out in pieces of about this size

// The functions whose DS:DX is an ASCIZ name.
bool TakesName(uint8_t function) {
  return function == msdos::kCreateFile || function == msdos::kOpenFile ||
         function == msdos::kDeleteFile;
}

// Stops at the zero byte or after kNameBytesMax bytes, so a pointer to something that is no name
// yields a cut string and not an endless one. The bytes are kept raw; JsonBytes escapes them
// later.
std::string AsciizAt(const pc::Machine& machine, pc::FarPtr at) {
  std::string name;
  for (size_t i = 0; i < kNameBytesMax; ++i) {
    const uint8_t byte = machine.ReadByte(at + static_cast<uint16_t>(i));
    if (byte == 0) break;
    name += static_cast<char>(byte);
  }
  return name;
}

// The carry flag is asked for only at a call's return, where DOS uses it to signal failure. It is
// written as a number, 0 or 1, while the registers are strings of four hex digits.
std::string RegistersJson(const pc::Registers& r, bool with_carry) {
  std::string json = "{\"ax\":\"" + HexDigits(r.ax, 4) + "\",\"bx\":\"" + HexDigits(r.bx, 4) +
                     "\",\"cx\":\"" + HexDigits(r.cx, 4) + "\",\"dx\":\"" + HexDigits(r.dx, 4) +
                     "\",\"si\":\"" + HexDigits(r.si, 4) + "\",\"di\":\"" + HexDigits(r.di, 4) +
                     "\",\"ds\":\"" + HexDigits(r.ds, 4) + "\",\"es\":\"" + HexDigits(r.es, 4) +
                     "\"";
  if (with_carry) json += ",\"cf\":" + std::to_string(r.carry ? 1 : 0);
  return json + "}";
}

}  // namespace

std::string StartupTraceLine(const StartupRecord& startup) {
  std::string json = "{\"startup\":{\"multiplex\":[";
  for (size_t i = 0; i < startup.multiplex_calls.size(); ++i) {
    const qj::MultiplexCall& call = startup.multiplex_calls[i];
    // A comma goes before each item but the first, so an empty list comes out as [].
    if (i > 0) json += ",";
    json += "{\"ax_in\":\"" + HexDigits(call.ax_in, 4) + "\",\"ax_out\":\"" +
            HexDigits(call.ax_out, 4) + "\"}";
  }
  json += "],\"registration_block\":\"";
  // Two digits a byte: a block of 18 bytes gives 36 digits.
  for (const uint8_t byte : startup.registration_block) json += HexDigits(byte, 2);
  json += "\",\"kept_paragraphs\":" + std::to_string(startup.kept_paragraphs);
  json += ",\"exit_code\":" + std::to_string(startup.exit_code) + "}}";
  return json;
}

std::string CallTraceLine(const CallRecord& call) {
  std::string json = "{\"entry\":";
  if (call.entry == CallRecord::Entry::kStart) {
    json += "\"start\"";
  } else {
    // Only this kind of entry has a "line" member. The bytes need escaping, as a line may hold
    // control characters such as its final CR.
    json += "\"line\",\"line\":" + JsonBytes(call.line);
  }
  json += ",\"bl\":" + std::to_string(call.bl) + ",\"sent\":[";
  for (size_t i = 0; i < call.sent.size(); ++i) {
    if (i > 0) json += ",";
    json += "{\"text\":" + JsonBytes(call.sent[i].text) +
            ",\"bh\":" + std::to_string(call.sent[i].bh) + "}";
  }
  return json + "]}";
}

MachineTrace::MachineTrace(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

// Pairs each DOS return with its call through the stack `calls_`: a call made inside another
// returns first, so the last one pushed is the one that ends. Port and video writes need no
// partner and are appended at once.
void MachineTrace::OnEvent(const pc::Machine& machine, const pc::TraceEvent& event) {
  // After a failure the events are dropped, so nothing is written behind a gap.
  if (failure_) return;
  try {
    switch (event.kind) {
      case pc::TraceEvent::Kind::kDosCall: {
        // The sink runs as the call begins: the registers are those it was made with.
        const pc::Registers& in = machine.regs();
        // Registers and name are copied now, because the call may change both the registers and
        // the memory before it returns.
        calls_.push_back({in, TakesName(in.ah()) ? AsciizAt(machine, in.ds_dx()) : std::string()});
        break;
      }
      case pc::TraceEvent::Kind::kDosReturn: {
        // A return whose call was not recorded has no entry registers to show and gives no line.
        if (calls_.empty()) break;
        const PendingCall call = std::move(calls_.back());
        calls_.pop_back();
        std::string line = "{\"dos\":\"" + HexDigits(call.in.ah(), 2) +
                           "\",\"in\":" + RegistersJson(call.in, false) +
                           ",\"out\":" + RegistersJson(machine.regs(), true);
        // Decided by AH as it was on entry; at return AX holds the result, as when 3D02 goes in
        // and 0005 comes out.
        if (TakesName(call.in.ah())) {
          line += ",\"name\":" +
                  JsonBytes({reinterpret_cast<const uint8_t*>(call.name.data()), call.name.size()});
        }
        Append(line + "}");
        break;
      }
      case pc::TraceEvent::Kind::kPortWrite:
        Append("{\"port\":\"" + HexDigits(event.a, 3) + "\",\"value\":\"" + HexDigits(event.b, 2) +
               "\"}");
        break;
      case pc::TraceEvent::Kind::kVideoWrite:
        // The plane mask is in `c` and the byte in `b`, though the mask is printed first.
        Append("{\"video\":\"" + HexDigits(event.a, 4) + "\",\"planes\":\"" +
               HexDigits(event.c, 1) + "\",\"byte\":\"" + HexDigits(event.b, 2) + "\"}");
        break;
    }
    // Tested between events, so a piece ends at a line end and may exceed the size by part of a
    // line.
    if (buffer_.size() >= kBufferBytes) WriteBuffer();
  } catch (...) {
    // Never through QUARN's call: the failure waits for Flush.
    failure_ = std::current_exception();
  }
}

void MachineTrace::Append(const std::string& line) {
  buffer_ += line;
  buffer_ += '\n';
}

void MachineTrace::WriteBuffer() {
  // If this throws, the buffer is not cleared. When called from OnEvent, the exception ends up in
  // `failure_`.
  out_(buffer_);
  buffer_.clear();
}

void MachineTrace::Flush() {
  // Has to be called at the end, as no destructor writes the remainder. After a failure the buffer
  // is left unwritten, and since `failure_` is not reset, a further Flush throws again.
  if (!failure_ && !buffer_.empty()) WriteBuffer();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace quarn_app
