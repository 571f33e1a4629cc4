// SPDX-License-Identifier: GPL-3.0-or-later
// What the receiving station sends back, line by line: its acknowledgement of
// a shown picture ("PE1XYZ de PA3ABC Uw picture is getoond OM"), or anything
// else, which is shown escaped and counts for nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_app {

// The longest acknowledgement a receiver sends; cut there, it has no line end.
inline constexpr size_t kAcknowledgementLimit = 255;

struct AcknowledgementParts {
  std::string sender;    // the picture's sender, as the receiver knows it
  std::string receiver;  // the receiving station
  std::string name;      // the sender's name, or "OM"
};

// The parts of a line (without its line end) that has the acknowledgement's
// shape; false for any other line.
bool ParseAcknowledgement(std::string_view line, AcknowledgementParts& parts);

class AcknowledgementReader {
 public:
  // `sender`, `receiver`: the calls the acknowledgement must carry (case aside);
  // an empty one takes any.
  AcknowledgementReader(std::string sender, std::string receiver);

  struct Line {
    std::string text;  // without its line end
    bool acknowledgement = false;
    // For a line of the acknowledgement's shape with other calls: why it is none.
    std::string refusal;
  };
  // The lines completed by `bytes`: CR, LF and CR LF end a line, also when a
  // CR and its LF come in different pieces.
  std::vector<Line> Feed(std::string_view bytes);
  // The line begun and not ended, as a Line, emptying it (at the link's end).
  std::vector<Line> Flush();

 private:
  Line Judge(std::string text) const;

  std::string sender_;
  std::string receiver_;
  std::string pending_;
  bool after_cr_ = false;
};

// `text` for one line of a message: printable ASCII as it is, anything else
// and the backslash as \xNN, cut after `limit` characters with "...".
std::string EscapedText(std::string_view text, size_t limit = 200);

}  // namespace quarn_app
