// Runs one fuzzing input against QUARN on a whole PC: DOS with drive C: on a
// temporary directory, the planar adapter, QJ resident and QUARN started from a
// path the input picks. The input then drives QJ's calls into the plug-in, and
// every call is checked against what the plug-in may do.
//
// Input format (missing bytes read as 0):
//   byte 0     set-up: bits 0-2 the program path (see kProgramPaths in the .cpp),
//              bit 3 DOS 2 (no program path in the environment), bit 4 the peer's
//              name is its station identifier, bit 5 a 350-line screen, bit 6
//              a long spool file left from before (708 rows of 42 bytes)
//   byte 1     a spool file left from before: that many bytes (after the long
//              one's, if any); 0 and bit 6 clear: none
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
//   An input ends early after 1,000 calls, or once its calls have written 60,000
//   bytes of video memory: every row line redraws the whole picture.
//
// Checked after every call:
//   - no host file but the spool file is created, changed or removed, and every
//     name QUARN hands DOS is the spool file's; no handle stays open;
//   - video memory is written only in the picture's rows (those the spool file
//     holds at that moment) and, at "eop", in the emblem's rectangle; ports only
//     3C4h (02h) and 3C5h (a plane mask, after the index);
//   - BL, the width, the acknowledgement and the spool file follow the protocol;
//   - the call's stack stays within the plug-in's frames and nested calls;
//   - the plug-in allocates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace quarn_fuzz {

// An invariant that failed, or a fault the model raised; the text says which
// operation of the input it was and what went wrong.
class InvariantFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void RunFuzzInput(std::span<const uint8_t> data);

}  // namespace quarn_fuzz
