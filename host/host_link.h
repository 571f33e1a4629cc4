// SPDX-License-Identifier: GPL-3.0-or-later
// The host link: finds QJ through the multiplex interrupt, registers the
// plug-in's entries, carries QJ's calls into the plug-in and its status back, and
// wraps the two QJ services the plug-in uses.
#pragma once

#include <cstdint>

#include "machine/cpu.h"

namespace quarn::host {

// The multiplex protocol.
inline constexpr uint8_t kMultiplexInterrupt = 0x2F;
inline constexpr uint16_t kHostSignature = 0x514A;  // "QJ" in AH, AL
inline constexpr uint16_t kInstallCheck = 0xDFFF;
inline constexpr uint16_t kStationInfoQuery = 0xDF02;
inline constexpr uint16_t kRegistration = 0xDF00;
inline constexpr uint16_t kSpareServiceQuery = 0xDF01;

// RegistrationBlock, as QJ reads it.
inline constexpr uint16_t kRegistrationBlockBytes = 18;
inline constexpr uint16_t kOwnerPspField = 0;
inline constexpr uint16_t kStartEntryField = 2;
inline constexpr uint16_t kLineEntryField = 6;
inline constexpr uint16_t kSpareEntry1Field = 10;
inline constexpr uint16_t kSpareEntry2Field = 14;

inline constexpr uint8_t kStatusGoingOn = 0;
inline constexpr uint8_t kStatusFinished = 1;
inline constexpr uint8_t kCarriageReturn = 0x0D;

// The host link's state, DS offsets.
inline constexpr uint16_t kHostVersionOffset = 0x0510;  // initialised data: 1, 0
inline constexpr uint16_t kPluginStatusOffset = 0x0512;
inline constexpr uint16_t kPluginSlotOffset = 0x0513;
inline constexpr uint16_t kStartHandlerOffset = 0x0514;
inline constexpr uint16_t kLineHandlerOffset = 0x0518;
inline constexpr uint16_t kSpareHandler1Offset = 0x051C;
inline constexpr uint16_t kSpareHandler2Offset = 0x0520;
inline constexpr uint16_t kRegistrationBlockOffset = 0x0524;
inline constexpr uint16_t kStationInfoEntryOffset =
    kRegistrationBlockOffset + kRegistrationBlockBytes;
inline constexpr uint16_t kSendTextEntryOffset = kStationInfoEntryOffset + 4;
inline constexpr uint16_t kSpareServiceEntryOffset = kSendTextEntryOffset + 4;
inline constexpr uint16_t kHostLinkStateBegin = kHostVersionOffset;
inline constexpr uint16_t kHostLinkStateEnd = kSpareServiceEntryOffset + 4;
inline constexpr uint8_t kHostVersionAtLoad[2] = {1, 0};

// Where the trampolines lie in QUARN's code segment.
inline constexpr uint16_t kStartTrampolineOffset = 0x0100;
inline constexpr uint16_t kLineTrampolineOffset = 0x0110;
inline constexpr uint16_t kSpareTrampoline1Offset = 0x0120;
inline constexpr uint16_t kSpareTrampoline2Offset = 0x0130;

void InitHostLink(pc::Cpu& cpu);
// Runs in QUARN's code segment (CS), with DS its data segment.
bool RegisterWithHost(pc::Cpu& cpu, pc::FarPtr start_handler, pc::FarPtr line_handler,
                      pc::FarPtr spare_handler1, pc::FarPtr spare_handler2);

// The entries QJ far-calls. Each is handed the plug-in's data segment, as a
// segment fix-up hands it to real code.
void StartTrampoline(pc::Cpu& cpu, uint16_t data_segment);
void LineTrampoline(pc::Cpu& cpu, uint16_t data_segment);
void SpareTrampoline1(pc::Cpu& cpu, uint16_t data_segment);
void SpareTrampoline2(pc::Cpu& cpu, uint16_t data_segment);

// The line handler's argument: the far address its caller pushed (segment, then
// offset) before the far call. Read on entry, while SP is as the call left it.
pc::FarPtr LineHandlerArgument(const pc::Cpu& cpu);

// QJ's services. Text and Info are far addresses in the model's memory.
void SendText(pc::Cpu& cpu, pc::FarPtr text);
void GetStationInfo(pc::Cpu& cpu, pc::FarPtr info);

uint8_t PluginStatus(const pc::Cpu& cpu);
void SetPluginStatus(pc::Cpu& cpu, uint8_t status);

}  // namespace quarn::host
