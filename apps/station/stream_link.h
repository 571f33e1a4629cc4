// SPDX-License-Identifier: GPL-3.0-or-later
// The read and write sides of one stream of bytes, on an Asio object that
// reads and writes (a TCP socket, a terminal line, a pipe); what it reads goes
// to its stream handler, what QUARN sends back is queued and written in order.
// Everything but its construction runs on the loop of the stream's executor.
// A turn of that loop feeds at most kLinesPerTurn lines, and none after
// kTurnTime, so a link that floods its loop takes turns with the others there
// (a line costs more the taller its picture grows beyond the screen).
#pragma once

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apps/station/station.h"
#include "apps/station/stream_handler.h"

namespace quarn_app {

inline constexpr size_t kReadChunkBytes = 4096;
inline constexpr int kLinesPerTurn = 64;
inline constexpr auto kTurnTime = std::chrono::milliseconds(1);

template <typename Stream>
class StreamLink : public std::enable_shared_from_this<StreamLink<Stream>> {
 public:
  using OnClosed = std::function<void(const std::string& why)>;

  // Acknowledgements go back on the stream itself unless `write_back` says otherwise.
  StreamLink(Station& station, Stream stream, std::string name, const LinkSetting& setting,
             OnClosed on_closed, WriteBack write_back = nullptr)
      : station_(station),
        stream_(std::move(stream)),
        name_(std::move(name)),
        setting_(setting),
        on_closed_(std::move(on_closed)),
        write_back_(std::move(write_back)) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  void Start() {
    if (closed_) return;
    std::weak_ptr<StreamLink> weak = this->shared_from_this();
    auto write_back = write_back_ ? write_back_ : [weak](std::span<const uint8_t> text) {
      if (auto self = weak.lock()) self->Queue(text);
    };
    auto refuse = [weak, executor = executor()](const std::string& why) {
      // Ended on the next turn, not under the handler's own call.
      asio::post(executor, [weak, why] {
        if (auto self = weak.lock()) self->Close(why);
      });
    };
    handler_ = std::make_unique<StreamHandler>(station_, name_, setting_, executor(),
                                               std::move(write_back), std::move(refuse));
    Read();
  }

  void SetOnClosed(OnClosed on_closed) { on_closed_ = std::move(on_closed); }
  // What the end of the stream is called ("link closed" unless told).
  void SetEndOfStream(std::string why) { end_of_stream_ = std::move(why); }

  void Close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    // The session ends first: its outputs never depend on the peer listening.
    if (handler_) handler_->End(why);
    handler_.reset();
    std::error_code ignored;
    stream_.close(ignored);
    if (on_closed_) on_closed_(why);
  }

 private:
  void Read() {
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(buffer_), [self](std::error_code error, size_t count) {
      if (self->closed_) return;
      self->read_error_ = error;
      self->read_bytes_ = count;
      self->fed_bytes_ = 0;
      self->FeedTurn();
    });
  }

  // Feeds a turn's lines of what was read; the rest waits for the loop's next
  // turn, the next read for the end of this chunk.
  void FeedTurn() {
    const auto deadline = std::chrono::steady_clock::now() + kTurnTime;
    for (int lines = 0; fed_bytes_ < read_bytes_ && lines < kLinesPerTurn && !closed_; ++lines) {
      size_t end = fed_bytes_;
      while (end < read_bytes_ && buffer_[end] != '\r' && buffer_[end] != '\n') ++end;
      end = std::min(end + 1, read_bytes_);
      if (handler_) handler_->Feed({buffer_.data() + fed_bytes_, end - fed_bytes_});
      fed_bytes_ = end;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (closed_) return;
    if (fed_bytes_ < read_bytes_) {
      asio::post(executor(), [self = this->shared_from_this()] {
        if (!self->closed_) self->FeedTurn();
      });
      return;
    }
    if (read_error_) {
      Close(read_error_ == asio::error::eof ? end_of_stream_ : "hang-up: " + read_error_.message());
      return;
    }
    Read();
  }

  // Called inside QUARN's call: it only queues, and never throws.
  void Queue(std::span<const uint8_t> text) noexcept {
    if (closed_) return;
    try {
      outgoing_.emplace_back(text.begin(), text.end());
      if (!writing_) WriteNext();
    } catch (...) {
      try {
        station_.log().Line("warning: " + name_ +
                            ": an acknowledgement could not be queued; the peer does not get it");
      } catch (...) {
        // Nothing is left to tell it with; QUARN's call goes on.
      }
    }
  }

  void WriteNext() {
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(outgoing_.front()),
                      [self](std::error_code error, size_t) { self->Written(error); });
  }

  void Written(std::error_code error) {
    outgoing_.pop_front();
    if (error) {
      writing_ = false;
      if (!closed_) {
        station_.log().Line("warning: " + name_ + ": cannot send: " + error.message());
        Close("the peer stopped listening");
      }
      return;
    }
    if (outgoing_.empty()) {
      writing_ = false;
    } else {
      WriteNext();
    }
  }

  Station& station_;
  Stream stream_;
  std::string name_;
  LinkSetting setting_;
  OnClosed on_closed_;
  std::string end_of_stream_ = "link closed";
  WriteBack write_back_;
  std::unique_ptr<StreamHandler> handler_;
  std::array<uint8_t, kReadChunkBytes> buffer_{};
  size_t read_bytes_ = 0;  // in the buffer from the last read
  size_t fed_bytes_ = 0;   // of those, handed to the handler
  std::error_code read_error_;
  std::deque<std::vector<uint8_t>> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
};

using TcpStreamLink = StreamLink<asio::ip::tcp::socket>;
using FdStreamLink = StreamLink<asio::posix::stream_descriptor>;

}  // namespace quarn_app
