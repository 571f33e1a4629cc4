// SPDX-License-Identifier: GPL-3.0-or-later
// Runs one fuzzing input against QUARN on a whole PC: DOS with drive C: on a
// temporary directory, the planar adapter, QJ resident and QUARN started from a
// path the input picks. The input then drives QJ's calls into the plug-in, and
// every call is checked against what the plug-in may do. Such a PC is made once
// per program path, DOS version and screen, and put back as it was made before
// each input; an input that fails on a PC that ran others is run again on a
// fresh one.
//
// Input format (missing bytes read as 0):
//   byte 0     set-up: bits 0-2 the program path (see kProgramPaths in the .cpp),
//              bit 3 DOS 2 (no program path in the environment), bit 4 the peer's
//              name is its station identifier, bit 5 a 350-line screen, bit 6
//              a long spool file left from before (708 rows of 42 bytes), bit 7
//              untraced (below)
//   byte 1     bits 0-5: a spool file left from before, that many bytes (after
//              the long one's, if any); 0 and bit 6 of byte 0 clear: none.
//              Bits 6 and 7 both set: the input runs twice, traced and
//              untraced (below)
//   own        a length byte (taken modulo 10), then the own station identifier
//   peer       a length byte (modulo 10), then the peer's station identifier
//   name       a length byte (0-255), then the peer's name
//   then operations until the input ends, each an opcode byte (low 3 bits):
//     0        QJ's start call
//     1-4      a line: a length byte n, then n bytes, the last one the terminator
//     5        a count byte c: the last line again, c + 1 times
//     6        a fault for the next call: a kind byte (modulo 3) and a parameter:
//              0 fail one DOS call (bits 0-2 the function, 3-4 which call, 5-7
//              the error), 1 a disk with that many bytes free, 2 no free handle
//     7        the spool file's read-only attribute switched, if the file exists
//   An input ends early after 1,000 calls, or once its calls have drawn 60,000
//   bytes of video memory: every row line redraws the whole picture.
//
// Traced, the machine reports every port and video write, and each is checked
// as it happens. Untraced, the bus takes its plain path (a video write is one
// store), and video memory is checked after each drawing call by what changed.
// An input that runs twice must give the same BL, texts and spool file at every
// call, and the same video memory and spool file at its end, both ways.
//
// Checked after every call:
//   - every name QUARN hands DOS is the spool file's, every handle it uses one
//     it opened by that name in the same call, and no handle stays open; so no
//     host file but the spool file can change, and at the end of the input the
//     whole drive is compared with what it held before;
//   - video memory is written only in the picture's rows (those the spool file
//     holds at that moment) and, at "eop", in the emblem's rectangle; traced,
//     ports only 3C4h (02h) and 3C5h (a plane mask, after the index);
//   - BL, the width, the acknowledgement and the spool file follow the protocol;
//   - the call's stack stays within the plug-in's frames and nested calls;
//   - the plug-in allocates nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace quarn_fuzz {

// An invariant that failed, or a fault the model raised; the text says which
// operation of the input it was and what went wrong.
class InvariantFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void RunFuzzInput(std::span<const uint8_t> data);

// What an input left, for the tests that show that a PC is put back exactly as
// it was made between inputs: every call's BL, spool file size and texts, then
// video memory, the spool file and conventional memory at the end of each run.
struct RunOutcome {
  std::vector<uint8_t> bytes;
  bool reused_pc = false;  // a PC that had run other inputs before took part
};
enum class PcHistory {
  kFresh,        // every PC is made anew first
  kAfterOthers,  // the PCs that the inputs before left
};
RunOutcome RunFuzzInputForOutcome(std::span<const uint8_t> data, PcHistory history);

// Where the harnesses make their scratch drives: TMPDIR when it is set, else
// /dev/shm when it can be written (memory: the spool file is created and
// removed at every input), else the system's temporary directory.
std::filesystem::path ScratchDirectory();

}  // namespace quarn_fuzz
