// SPDX-License-Identifier: GPL-3.0-or-later
// The QJ stand-in: a resident host program in the model. It hooks INT 2Fh and
// answers multiplex function DFh, keeps the plug-ins that register with it, offers
// its send-text and station-info services, and calls the plug-ins' entries on a
// stack of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "msdos/dos.h"

namespace qj {

inline constexpr uint8_t kMultiplexInterrupt = 0x2F;
inline constexpr uint8_t kMultiplexFunction = 0xDF;
inline constexpr uint16_t kHostSignature = 0x514A;
inline constexpr uint8_t kInstallCheck = 0xFF;
inline constexpr uint8_t kRegister = 0x00;
inline constexpr uint8_t kSpareServiceQuery = 0x01;
inline constexpr uint8_t kStationInfoQuery = 0x02;

inline constexpr uint16_t kRegistrationBlockBytes = 18;
inline constexpr uint16_t kStationInfoBytes = 614;
inline constexpr uint16_t kOwnStationOffset = 0;
inline constexpr uint16_t kPeerStationOffset = 10;
inline constexpr uint16_t kPeerNameOffset = 20;
inline constexpr size_t kStationIdMax = 9;
inline constexpr size_t kPeerNameMax = 255;
// The longest line QJ delivers, its terminating character included.
inline constexpr size_t kLineMax = 255;

struct StationFields {
  std::string own_station;   // at most 9 characters
  std::string peer_station;  // at most 9 characters
  std::string peer_name;     // at most 255 characters
};

struct QjConfig {
  uint8_t version_major = 1;  // BH of the install check's answer
  uint8_t version_minor = 0;  // BL
  // How many of a plug-in's multiplex calls QJ answers, counting every DFh call
  // from installation on; the rest pass down the chain. 4 or more: all.
  int answered_calls = 1 << 30;
  uint16_t stack_bytes = 4096;
  StationFields stations;
  // The DOS path QJ runs under (the last string of its environment block).
  std::string program_path = "C:\\QJ\\QJ.EXE";
};

struct Registration {
  uint8_t slot;
  std::array<uint8_t, kRegistrationBlockBytes> block;  // as QJ received it
  pc::FarPtr block_address;
  uint16_t owner_psp() const;
  pc::FarPtr start_entry() const;
  pc::FarPtr line_entry() const;
  pc::FarPtr spare_entry1() const;
  pc::FarPtr spare_entry2() const;
};

struct MultiplexCall {
  uint16_t ax_in, ax_out;
  uint16_t bx_out, cx_out, es_out;
};

struct SentText {
  std::vector<uint8_t> text;  // the characters after the length byte
  uint8_t bh, bl, cl;
};

struct CallResult {
  uint8_t bl;               // as the entry returned it
  uint16_t stack_bytes;     // deepest point QJ's stack reached, in bytes below its top
  pc::Registers registers;  // as the entry returned them
};

class QjHost {
 public:
  QjHost(pc::Machine& machine, msdos::Dos& dos, QjConfig config = {});
  ~QjHost();
  QjHost(const QjHost&) = delete;
  QjHost& operator=(const QjHost&) = delete;

  // Runs QJ as a DOS program that hooks INT 2Fh and stays resident.
  void Install();
  bool installed() const;
  uint16_t psp() const;
  // True while QJ itself is in a DOS call: around each call into a plug-in it
  // reads the current process (INT 21h function 51h), makes its own current
  // (50h) and afterwards makes the interrupted one current again (50h). Lets an
  // observer of INT 21h or of the trace tell those calls from the plug-in's.
  bool in_own_dos_call() const;
  // Where QJ keeps what it hands to plug-ins, in its resident block: the segment
  // that DS holds during a call, the line buffer ES:DX points at for a line, and
  // SS:SP as a call into a plug-in begins.
  uint16_t data_segment() const;
  pc::FarPtr line_buffer() const;
  pc::FarPtr stack_top() const;

  void SetStationFields(const StationFields& fields);
  const std::vector<Registration>& registrations() const;
  const std::vector<MultiplexCall>& multiplex_calls() const;
  // The texts handed over since the latest call into a plug-in began; QJ keeps
  // no more, so that memory stays flat however many are sent.
  const std::vector<SentText>& sent_texts() const;
  // BL of every station-info call since the latest call into a plug-in began, in
  // order: the slot the plug-in says it holds.
  const std::vector<uint8_t>& station_info_slots() const;
  // Called for every text a plug-in hands over, as it is handed over: the way to
  // see all of them.
  void SetSendObserver(std::function<void(const SentText&)> observer);

  // Far-calls a registered plug-in's start entry (no registers loaded) or its line
  // entry (ES:DX the line, a length-prefixed string in QJ's memory that ends with
  // its terminating character), running in QJ's process on QJ's stack.
  CallResult CallStart(uint8_t slot);
  CallResult CallLine(uint8_t slot, std::span<const uint8_t> line_with_terminator);
  CallResult CallSpare(uint8_t slot, int which);  // 1 or 2

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qj
