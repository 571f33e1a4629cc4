// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/acknowledgement.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quarn_app {

namespace {

// Turns the bytes coming back over a link into lines and picks out the acknowledgement among them.
// Feed() gathers characters in pending_, which together with after_cr_ lasts from call to call,
// and gives each finished line to Judge(), which tests its shape with ParseAcknowledgement() and
// then compares the two calls. Flush() is needed once the link has ended, or an unfinished last
// line is lost.
constexpr std::string_view kDe = " de ";
constexpr std::string_view kShown = " Uw picture is getoond";
constexpr size_t kMaxStation = 9;
constexpr char kCr = '\r';
constexpr char kLf = '\n';
// A line that runs on this long without an end is shown in pieces.
constexpr size_t kLongestLine = 1024;

bool SameCall(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool ParseAcknowledgement(std::string_view line, AcknowledgementParts& parts) {
  // For "PE1XYZ de PA3ABC Uw picture is getoond OM" de is 6, shown is 6 within rest, and tail is "
  // OM". parts is written only after every test has passed.
  const size_t de = line.find(kDe);
  if (de == std::string_view::npos || de > kMaxStation) return false;
  const std::string_view rest = line.substr(de + kDe.size());
  const size_t shown = rest.find(kShown);
  if (shown == std::string_view::npos || shown > kMaxStation) return false;
  const std::string_view tail = rest.substr(shown + kShown.size());
  // " OM" or " " and the name, which may be empty.
  if (tail.empty() || tail.front() != ' ') return false;
  parts.sender = std::string(line.substr(0, de));
  parts.receiver = std::string(rest.substr(0, shown));
  parts.name = std::string(tail.substr(1));
  return true;
}

AcknowledgementReader::AcknowledgementReader(std::string sender, std::string receiver)
    : sender_(std::move(sender)), receiver_(std::move(receiver)) {}

AcknowledgementReader::Line AcknowledgementReader::Judge(std::string text) const {
  Line line;
  line.text = std::move(text);
  AcknowledgementParts parts;
  if (!ParseAcknowledgement(line.text, parts)) return line;
  // The sender is compared first, so a line with both calls wrong is refused for the sender alone.
  if (!sender_.empty() && !SameCall(parts.sender, sender_)) {
    line.refusal = "it is for " + EscapedText(parts.sender) + ", not for " + sender_;
  } else if (!receiver_.empty() && !SameCall(parts.receiver, receiver_)) {
    line.refusal = "it is from " + EscapedText(parts.receiver) + ", not from " + receiver_;
  } else {
    line.acknowledgement = true;
  }
  return line;
}

std::vector<AcknowledgementReader::Line> AcknowledgementReader::Feed(std::string_view bytes) {
  std::vector<Line> lines;
  for (const char c : bytes) {
    const bool lf_of_crlf = after_cr_ && c == kLf;
    // Updated before the skip, so that CR LF LF still ends two lines.
    after_cr_ = c == kCr;
    if (lf_of_crlf) continue;
    if (c == kCr || c == kLf) {
      lines.push_back(Judge(std::move(pending_)));
      // A moved-from string has no certain content, so it is emptied here.
      pending_.clear();
      continue;
    }
    pending_ += c;
    // The acknowledgement cut at its limit ends there, without a line end.
    AcknowledgementParts parts;
    // Tested at exactly 255 characters, so once per line. A line with other calls is put back
    // below and goes on growing to its line end or to 1024.
    if (pending_.size() == kAcknowledgementLimit && ParseAcknowledgement(pending_, parts)) {
      Line line = Judge(std::move(pending_));
      pending_.clear();
      if (line.acknowledgement) {
        lines.push_back(std::move(line));
      } else {
        pending_ = std::move(line.text);
      }
    }
    if (pending_.size() >= kLongestLine) {
      lines.push_back(Judge(std::move(pending_)));
      pending_.clear();
    }
  }
  return lines;
}

std::vector<AcknowledgementReader::Line> AcknowledgementReader::Flush() {
  std::vector<Line> lines;
  if (!pending_.empty()) lines.push_back(Judge(std::move(pending_)));
  pending_.clear();
  return lines;
}

std::string EscapedText(std::string_view text, size_t limit) {
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    // The limit counts characters of `text`; an escaped one takes four in the result. A text of
    // exactly `limit` characters gets no dots.
    if (i == limit) return shown + "...";
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      shown += code;
    }
  }
  return shown;
}

}  // namespace quarn_app
