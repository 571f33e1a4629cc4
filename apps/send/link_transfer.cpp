// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/link_transfer.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "apps/send/acknowledgement.h"
#include "apps/send/link_clock.h"

namespace quarn_app {

namespace {

using Outcome = LinkTransferResult::Outcome;
using Clock = std::chrono::steady_clock;

// How often the display follows the link when nothing else wakes the loop.
constexpr int kTickMs = 100;
// Paced writes go out in pieces this often.
constexpr int kPacedTickMs = 20;

// Drives one transfer over a SendLink from connecting to the final result. Run opens the link and
// then repeats Step, which writes, polls, services the link, reads replies and reports, until an
// Outcome ends the loop. Finish closes the link where needed and builds the result. The object
// holds references to its constructor arguments, so those must outlive it.
class TransferRun {
 public:
  TransferRun(SendLink& link, const TransferText& transfer, const LinkTransferOptions& options,
              SendProgress& progress)
      : link_(link),
        transfer_(transfer),
        options_(options),
        progress_(progress),
        reader_(options.sender, options.receiver),
        ack_deadline_(options.ack_timeout) {}

  LinkTransferResult Run();

 private:
  bool Stopping() const { return options_.stopped && options_.stopped(); }
  size_t WritableEnd();
  void WriteSome(size_t end);
  std::optional<Outcome> Step();
  std::optional<Outcome> TakeIncoming(const std::string& bytes);
  void Show(const AcknowledgementReader::Line& line);
  void Report();
  LinkTransferResult Finish(Outcome outcome);

  SendLink& link_;
  const TransferText& transfer_;
  const LinkTransferOptions& options_;
  SendProgress& progress_;
  AcknowledgementReader reader_;
  // Runs from construction, but it is tested only after all bytes are written, and WriteSome
  // restarts it at that point.
  Deadline ack_deadline_;
  // Zero point for both the pacing budget and the elapsed time shown.
  Clock::time_point connected_at_{};
  size_t offset_ = 0;              // bytes written
  std::optional<size_t> stop_at_;  // the line end where writing stops
  // Highest count of bytes the link has reported as held by the far end; it only grows.
  uint64_t confirmed_ = 0;
  std::string acknowledgement_;
  // Message of the LinkEnded that ended the link, empty otherwise.
  std::string how_;
};

bool AllWritten(size_t offset, const TransferText& transfer) {
  return offset == transfer.text.size();
}

// Gives the offset up to which writing is allowed now: the whole text, the line end chosen by a
// stop request, or the line end the pace has reached, whichever comes first.
size_t TransferRun::WritableEnd() {
  // The stop position is fixed once, at the first line end not before offset_, so later calls
  // cannot push it further along.
  if (!stop_at_ && Stopping()) {
    stop_at_ = *std::lower_bound(transfer_.line_ends.begin(), transfer_.line_ends.end(), offset_);
  }
  size_t end = stop_at_.value_or(transfer_.text.size());
  if (options_.bytes_per_second > 0) {
    // The added byte makes the budget at least 1, so the first line may go out at once. At 960
    // bytes a second, half a second after connecting gives 481, which is then raised to the line
    // end at or after byte 481.
    const double seconds = std::chrono::duration<double>(Clock::now() - connected_at_).count();
    // Whole lines, so that a break leaves no row cut short at the far end.
    const auto budget = static_cast<size_t>(seconds * options_.bytes_per_second) + 1;
    if (budget < end) {
      end = *std::lower_bound(transfer_.line_ends.begin(), transfer_.line_ends.end(), budget);
    }
  }
  return std::max(end, offset_);
}

// Writes until `end` is reached or the link takes nothing more. The loop is not entered again once
// the whole text is out, so the "all rows written" event appears once.
void TransferRun::WriteSome(size_t end) {
  while (offset_ < end) {
    const size_t taken =
        link_.Write(std::string_view(transfer_.text).substr(offset_, end - offset_));
    if (taken == 0) return;
    offset_ += taken;
    if (AllWritten(offset_, transfer_)) {
      ack_deadline_.Restart(options_.ack_timeout);
      progress_.Event("all " + std::to_string(transfer_.rows) +
                      " rows and \"eop\" written; waiting for the acknowledgement");
    }
  }
}

void TransferRun::Show(const AcknowledgementReader::Line& line) {
  const std::string text = "the far end sent: " + EscapedText(line.text);
  if (!line.refusal.empty()) {
    progress_.Warning(text + " (no acknowledgement of this transfer: " + line.refusal + ")");
  } else {
    progress_.Event(text);
  }
}

// Returns kAcknowledged at the first acknowledgement that counts; any lines after it in the same
// batch are not shown. Other non-empty lines go to the display.
std::optional<Outcome> TransferRun::TakeIncoming(const std::string& bytes) {
  for (const AcknowledgementReader::Line& line : reader_.Feed(bytes)) {
    if (line.text.empty()) continue;
    // An acknowledgement before "eop" is written belongs to something else.
    if (line.acknowledgement && AllWritten(offset_, transfer_)) {
      acknowledgement_ = line.text;
      return Outcome::kAcknowledged;
    }
    Show(line);
  }
  return std::nullopt;
}

void TransferRun::Report() {
  ProgressState state;
  state.rows = transfer_.rows;
  state.rows_sent = transfer_.RowsWithin(offset_);
  state.rows_arrived = transfer_.RowsWithin(confirmed_);
  state.bytes = transfer_.text.size();
  state.bytes_sent = offset_;
  state.bytes_arrived = confirmed_;
  state.elapsed = Clock::now() - connected_at_;
  progress_.Update(state);
}

std::optional<Outcome> TransferRun::Step() {
  const size_t end = WritableEnd();
  WriteSome(end);
  // Checked after writing, so a stop is reported only when the line in progress has been handed
  // over completely.
  if (stop_at_ && offset_ == *stop_at_) return Outcome::kStopped;
  // Write readiness is asked for only while permitted bytes remain; a paced transfer waiting for
  // its budget would otherwise be woken at once by a link ready to write.
  pollfd polls[2] = {link_.PollFor(offset_ < end), {options_.stop_fd, POLLIN, 0}};
  // Once a stop is under way its descriptor stays readable: it is left out.
  const nfds_t count = options_.stop_fd >= 0 && !stop_at_ ? 2 : 1;
  int ready = ::poll(polls, count, options_.bytes_per_second > 0 ? kPacedTickMs : kTickMs);
  if (ready < 0 && errno != EINTR) ready = 0;
  // Service runs on idle ticks too, with revents 0, so the link's own work goes on.
  const std::string incoming = link_.Service(ready > 0 ? polls[0].revents : 0);
  if (const auto outcome = TakeIncoming(incoming)) return outcome;
  if (const uint64_t now = link_.Confirmed(); now > confirmed_) {
    confirmed_ = now;
    if (AllWritten(offset_, transfer_)) ack_deadline_.Restart(options_.ack_timeout);
  }
  Report();
  // Tested after the incoming bytes and the confirmations, so an acknowledgement or progress seen
  // in this same step wins over the timeout.
  if (AllWritten(offset_, transfer_) && ack_deadline_.Passed()) return Outcome::kNoAcknowledgement;
  return std::nullopt;
}

LinkTransferResult TransferRun::Finish(Outcome outcome) {
  Report();
  if (outcome != Outcome::kLinkEnded) {
    link_.Close(outcome == Outcome::kAcknowledged ? options_.connect_timeout
                                                  : options_.settle_timeout);
  }
  progress_.Clear();
  LinkTransferResult result;
  result.outcome = outcome;
  result.acknowledgement = acknowledgement_;
  result.how = how_;
  // Close may wait for more confirmations, so the count is read again after it; the maximum keeps
  // it from falling below what was already seen.
  result.bytes_arrived = std::max(confirmed_, link_.Confirmed());
  result.rows_arrived = transfer_.RowsBegun(result.bytes_arrived);
  // A row begun but not complete makes the first count larger: ten whole rows and part of the
  // eleventh give 11 against 10.
  result.row_cut_short = result.rows_arrived > transfer_.RowsWithin(result.bytes_arrived);
  result.end_arrived = transfer_.EndWithin(result.bytes_arrived);
  return result;
}

LinkTransferResult TransferRun::Run() {
  progress_.Event("connecting to " + link_.Name());
  try {
    if (!link_.Open(options_.connect_timeout, options_.stop_fd)) return Finish(Outcome::kStopped);
  } catch (const LinkEnded& e) {
    how_ = e.what();
    LinkTransferResult result;
    result.how = how_;
    // Nothing was sent, so the absolute count stays at the rows kept from before.
    result.rows_arrived = transfer_.first_row;
    return result;
  }
  // Set after Open, so time spent connecting earns no byte budget.
  connected_at_ = Clock::now();
  progress_.Event("connected to " + link_.Name());
  // A separate try block, because a LinkEnded from here on concerns a link that was made: it goes
  // through Finish and keeps the arrived counts.
  try {
    while (true) {
      if (const auto outcome = Step()) return Finish(*outcome);
    }
  } catch (const LinkEnded& e) {
    how_ = e.what();
    // What came just before the end may be the acknowledgement.
    for (const AcknowledgementReader::Line& line : reader_.Flush()) {
      if (line.acknowledgement && AllWritten(offset_, transfer_)) {
        acknowledgement_ = line.text;
        return Finish(Outcome::kAcknowledged);
      }
      Show(line);
    }
    return Finish(Outcome::kLinkEnded);
  }
}

}  // namespace

LinkTransferResult RunLinkTransfer(SendLink& link, const TransferText& transfer,
                                   const LinkTransferOptions& options, SendProgress& progress) {
  return TransferRun(link, transfer, options, progress).Run();
}

}  // namespace quarn_app
