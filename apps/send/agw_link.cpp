// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/agw_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "apps/agw/agw_texts.h"
#include "apps/base/fd_io.h"
#include "apps/send/link_clock.h"
#include "apps/send/tcp_link.h"

namespace quarn_app {

namespace {

using Match = std::function<bool(const agw::Frame&)>;

// Connect through digipeaters: one byte, their number, then a call field each.
constexpr char kConnectVia = 'v';
// The first data byte of an answer that accepts a registration.
constexpr uint8_t kRegistered = 1;
// A TNC that takes the connection and answers nothing has no client slot free.
constexpr auto kFirstAnswer = std::chrono::seconds(5);
// How long the TNC has to confirm a disconnect.
constexpr auto kDisconnectAnswer = std::chrono::seconds(5);
// How often 'Y' is asked while frames are outstanding.
constexpr auto kAskInterval = std::chrono::milliseconds(200);
// How long a write to the TNC's socket may stall.
constexpr int kWriteStallMs = 10000;
// Bounds one recv(), not one frame: ReadFrames() goes on until the socket is empty.
constexpr size_t kReadBytes = 4096;

bool SameCall(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// The longest leading part of `bytes` that fits a frame and ends at a line
// end, so that a break leaves no line cut short at the far end.
size_t FrameLength(std::string_view bytes) {
  if (bytes.size() <= kAgwFrameBytes) return bytes.size();
  const size_t last_lf = bytes.substr(0, kAgwFrameBytes).rfind('\n');
  // With 300 bytes and the last LF of the first 256 at index 199, 200 bytes go out. A line too
  // long for one frame has no LF there and is cut at 256.
  return last_lf == std::string_view::npos ? kAgwFrameBytes : last_lf + 1;
}

}  // namespace

AgwLink::AgwLink(AgwLinkSettings settings) : settings_(std::move(settings)) {}

AgwLink::~AgwLink() {
  // Says no goodbye to the TNC; that is Close()'s work, which leaves fd_ at -1.
  if (fd_ >= 0) ::close(fd_);
}

std::string AgwLink::Name() const {
  std::string name = "AGW " + HostPortText(settings_.host, settings_.port) + ", " + settings_.own +
                     " to " + settings_.to;
  for (size_t i = 0; i < settings_.via.size(); ++i) {
    name += (i == 0 ? " via " : ",") + settings_.via[i];
  }
  return name;
}

agw::Frame AgwLink::LinkFrame(char kind) const {
  agw::Frame frame;
  frame.port = radio_port_;
  frame.kind = kind;
  frame.call_from = settings_.own;
  frame.call_to = settings_.to;
  return frame;
}

// Returns only if the whole frame was written; otherwise End() throws, so callers change their
// counts after it.
void AgwLink::SendFrame(const agw::Frame& frame) {
  if (const int error = WriteAll(fd_, agw::EncodeFrame(frame), kWriteStallMs); error != 0) {
    End(std::string("cannot write to the TNC: ") + std::strerror(error));
  }
}

bool AgwLink::ReadFrames() {
  uint8_t buffer[kReadBytes];
  while (true) {
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count == 0) return false;
    if (count < 0) {
      if (errno == EINTR) continue;
      // Nothing left to read is the normal way out and gives true; another error counts as a
      // closed connection.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const bool framed =
        decoder_.Feed(std::span(buffer, static_cast<size_t>(count)),
                      [this](const agw::Frame& frame) { frames_.push_back(frame); });
    if (!framed) End("the TNC's frames make no sense: " + decoder_.error());
  }
}

// Waits by turns on the queue and the socket until a match, the deadline or a stop. Throws through
// End() if the TNC closes.
AgwLink::Awaited AgwLink::AwaitFrame(const Match& match,
                                     std::chrono::steady_clock::time_point deadline, int stop_fd,
                                     agw::Frame& out) {
  while (true) {
    const auto found = std::find_if(frames_.begin(), frames_.end(), match);
    if (found != frames_.end()) {
      out = *found;
      // Frames behind the match stay queued in order, for the next wait or for Service().
      frames_.erase(frames_.begin(), found + 1);
      return Awaited::kGot;
    }
    frames_.clear();
    // Rounded up: with 0.4 ms left poll() waits 1 ms, where rounding down to 0 would give up
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Awaited::kTimedOut;
    pollfd polls[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(polls, stop_fd >= 0 ? 2 : 1,
                             static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // A stop goes before frames that became readable in the same poll.
    if (ready > 0 && stop_fd >= 0 && (polls[1].revents & POLLIN) != 0) return Awaited::kStopped;
    if (ready > 0 && !ReadFrames()) End("the TNC closed the connection");
  }
}

// Asks for the version, reads the port list and registers the own call, in that order, since
// registration names the port found. One deadline, at most five seconds, covers all three answers.
bool AgwLink::Greet(std::chrono::milliseconds timeout, int stop_fd) {
  agw::Frame answer;
  agw::Frame ask;
  ask.kind = agw::kVersion;
  SendFrame(ask);
  const auto first_answer =
      std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(kFirstAnswer, timeout);
  Awaited got = AwaitFrame([](const agw::Frame& f) { return f.kind == agw::kVersion; },
                           first_answer, stop_fd, answer);
  if (got == Awaited::kStopped) return false;
  if (got == Awaited::kTimedOut) {
    End("the TNC took the connection but does not answer (no free AGW client slot?)");
  }
  // Register on the first radio port the TNC lists.
  ask.kind = agw::kPortList;
  SendFrame(ask);
  got = AwaitFrame([](const agw::Frame& f) { return f.kind == agw::kPortList; }, first_answer,
                   stop_fd, answer);
  if (got == Awaited::kStopped) return false;
  if (got == Awaited::kGot) {
    const auto ports = agw::ParsePortList(answer.data);
    // An unreadable or empty list leaves port 0.
    if (ports && !ports->empty()) radio_port_ = ports->front().index;
  }
  agw::Frame registration = LinkFrame(agw::kRegister);
  registration.call_to.clear();
  SendFrame(registration);
  got = AwaitFrame([](const agw::Frame& f) { return f.kind == agw::kRegister; }, first_answer,
                   stop_fd, answer);
  if (got == Awaited::kStopped) return false;
  if (got == Awaited::kTimedOut || answer.data.empty() || answer.data[0] != kRegistered) {
    End("the TNC refused to register " + settings_.own + " on port " +
        std::to_string(radio_port_ + 1));
  }
  return true;
}

bool AgwLink::Connect(std::chrono::milliseconds timeout, int stop_fd) {
  agw::Frame connect = LinkFrame(settings_.via.empty() ? agw::kConnect : kConnectVia);
  if (!settings_.via.empty()) {
    // Two digipeaters give the byte 2 and then two fields of kCallFieldBytes, each call padded
    // with zero bytes.
    connect.data.push_back(static_cast<uint8_t>(settings_.via.size()));
    for (const std::string& digi : settings_.via) {
      std::string field = digi;
      field.resize(agw::kCallFieldBytes, '\0');
      connect.data.insert(connect.data.end(), field.begin(), field.end());
    }
  }
  SendFrame(connect);
  const std::string to = settings_.to;
  agw::Frame answer;
  const Awaited got = AwaitFrame(
      [&to](const agw::Frame& f) {
        // Both outcomes end the wait; a frame from another call does not.
        return (f.kind == agw::kConnect || f.kind == agw::kDisconnect) && SameCall(f.call_from, to);
      },
      std::chrono::steady_clock::now() + timeout, stop_fd, answer);
  if (got != Awaited::kGot) {
    // Calls off the attempt: the TNC would go on trying.
    SendFrame(LinkFrame(agw::kDisconnect));
    if (got == Awaited::kStopped) return false;
    End("no connection to " + to + " within " + SecondsText(timeout));
  }
  if (answer.kind == agw::kDisconnect) {
    End("the connection to " + to + " failed: " +
        std::string(agw::DataText(answer.data).substr(0, agw::DataText(answer.data).find('\r'))));
  }
  // From here Service() may ask for the outstanding count and Close() owes a disconnect.
  connected_ = true;
  return true;
}

bool AgwLink::Open(std::chrono::milliseconds timeout, int stop_fd) {
  const auto started = std::chrono::steady_clock::now();
  fd_ = ConnectTcp(settings_.host, settings_.port, timeout, stop_fd, Name());
  if (fd_ < 0 || !Greet(timeout, stop_fd)) return false;
  // The connection gets what the TCP connect and the greeting have left: of 30 s with 2 s used, 28
  // s. At least 1 ms keeps the wait from starting already expired.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeout - (std::chrono::steady_clock::now() - started));
  return Connect(std::max(left, std::chrono::milliseconds(1)), stop_fd);
}

void AgwLink::AskOutstanding() {
  agw::Frame ask = LinkFrame(agw::kOutstanding);
  SendFrame(ask);
  asking_ = true;
  // Kept for OnOutstanding(), which must tell frames sent before the question from later ones.
  frames_sent_at_ask_ = frames_sent_;
  asked_at_ = std::chrono::steady_clock::now();
}

void AgwLink::OnOutstanding(uint32_t count) {
  asking_ = false;
  // The answer counts the frames sent before the question; those sent since
  // are outstanding too.
  const size_t outstanding = count + (frames_sent_ - frames_sent_at_ask_);
  // Frames are taken to arrive in order, so the oldest are the confirmed ones. With 8 unconfirmed,
  // 6 sent by the time of the question, 2 since and an answer of 3, 5 are outstanding and the 3
  // oldest leave the queue.
  while (unconfirmed_.size() > outstanding) {
    confirmed_ += unconfirmed_.front();
    unconfirmed_.pop_front();
  }
}

size_t AgwLink::Write(std::string_view bytes) {
  if (!ended_.empty()) End(ended_);
  if (bytes.empty()) return 0;
  // A full window takes nothing: the caller gets 0 and must offer the bytes again. Asking here
  // after half the interval can open the window sooner than Service() would.
  if (unconfirmed_.size() >= settings_.window) {
    if (!asking_ && std::chrono::steady_clock::now() - asked_at_ >= kAskInterval / 2) {
      AskOutstanding();
    }
    return 0;
  }
  const size_t length = FrameLength(bytes);
  agw::Frame frame = LinkFrame(agw::kData);
  frame.pid = agw::kPidNoLayer3;
  frame.data.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length));
  SendFrame(frame);
  unconfirmed_.push_back(length);
  ++frames_sent_;
  return length;
}

// Write readiness is never asked for: SendFrame() does its own waiting, and the window, not the
// socket, holds data back.
pollfd AgwLink::PollFor(bool) const { return {fd_, POLLIN, 0}; }

void AgwLink::OnFrame(const agw::Frame& frame) {
  // Counts are let through whatever call they carry; other kinds must come from the far station.
  if (!SameCall(frame.call_from, settings_.to) && frame.kind != agw::kOutstanding) return;
  if (frame.kind == agw::kData) {
    incoming_.append(frame.data.begin(), frame.data.end());
  } else if (frame.kind == agw::kOutstanding) {
    if (const auto count = agw::DataU32(frame.data)) OnOutstanding(*count);
  } else if (frame.kind == agw::kDisconnect && ended_.empty()) {
    const agw::LinkText text = agw::ParseLinkText(frame.data);
    ended_ = text.kind == agw::LinkText::Kind::kRetriesExhausted
                 ? "the link to " + settings_.to + " failed: the TNC's retries ran out"
                 : settings_.to + " disconnected";
    connected_ = false;
  }
}

std::string AgwLink::Service(short revents) {
  if (!ended_.empty()) End(ended_);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadFrames()) {
    ended_ = "the TNC closed the connection";
  }
  while (!frames_.empty() && ended_.empty()) {
    OnFrame(frames_.front());
    frames_.pop_front();
  }
  std::string data = std::move(incoming_);
  incoming_.clear();
  // Data read ahead of a disconnect frame is returned first; the next call throws at the top.
  if (data.empty() && !ended_.empty()) End(ended_);
  // Covers the time when nothing is being written, so that the last frames still become confirmed.
  if (ended_.empty() && connected_ && !asking_ && !unconfirmed_.empty() &&
      std::chrono::steady_clock::now() - asked_at_ >= kAskInterval) {
    AskOutstanding();
  }
  return data;
}

void AgwLink::End(const std::string& how) {
  // Stored before the throw, so later calls to Write() and Service() end with the same reason.
  ended_ = how;
  throw LinkEnded(Name() + ": " + how);
}

// Lets outstanding frames arrive within `timeout`, disconnects, unregisters and closes. The wait
// for the disconnect's answer can add five seconds. An error on the way leads straight to closing
// the descriptor, and a second call returns at once.
void AgwLink::Close(std::chrono::milliseconds timeout) noexcept {
  if (fd_ < 0) return;
  try {
    const Deadline deadline(timeout);
    while (connected_ && ended_.empty() && !unconfirmed_.empty() && !deadline.Passed()) {
      pollfd poll = PollFor(false);
      const int ready = ::poll(&poll, 1, deadline.PollMs(static_cast<int>(kAskInterval.count())));
      // Takes in the TNC's answers, and asks again when the interval is over; data from the peer
      // is dropped.
      Service(ready > 0 ? poll.revents : 0);
    }
    if (connected_ && ended_.empty()) {
      // Only now: a disconnect throws away what the link has not delivered.
      SendFrame(LinkFrame(agw::kDisconnect));
      const std::string to = settings_.to;
      agw::Frame answer;
      // The result does not matter: after a timeout the call is unregistered all the same.
      AwaitFrame(
          [&to](const agw::Frame& f) {
            return f.kind == agw::kDisconnect && SameCall(f.call_from, to);
          },
          std::chrono::steady_clock::now() + kDisconnectAnswer, -1, answer);
    }
    agw::Frame unregister = LinkFrame(agw::kUnregister);
    unregister.call_to.clear();
    SendFrame(unregister);
  } catch (const std::exception&) {
    // The link is gone either way.
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn_app
