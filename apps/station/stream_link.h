// SPDX-License-Identifier: GPL-3.0-or-later
// The read and write sides of one stream of bytes, on an Asio object that
// reads and writes (a TCP socket, a terminal line, a pipe); what it reads goes
// to its stream handler, what QUARN sends back is queued and written in order.
#pragma once

#include <array>
#include <asio.hpp>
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

  void Start() {
    std::weak_ptr<StreamLink> weak = this->shared_from_this();
    auto write_back = write_back_ ? write_back_ : [weak](std::span<const uint8_t> text) {
      if (auto self = weak.lock()) self->Queue(text);
    };
    auto refuse = [weak, &io = station_.io()](const std::string& why) {
      // Ended on the next turn, not under the handler's own call.
      asio::post(io, [weak, why] {
        if (auto self = weak.lock()) self->Close(why);
      });
    };
    handler_ = std::make_unique<StreamHandler>(station_, name_, setting_, std::move(write_back),
                                               std::move(refuse));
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
      if (count > 0 && self->handler_) self->handler_->Feed({self->buffer_.data(), count});
      if (error) {
        self->Close(error == asio::error::eof ? self->end_of_stream_
                                              : "hang-up: " + error.message());
        return;
      }
      self->Read();
    });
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
  std::deque<std::vector<uint8_t>> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
};

using TcpStreamLink = StreamLink<asio::ip::tcp::socket>;
using FdStreamLink = StreamLink<asio::posix::stream_descriptor>;

}  // namespace quarn_app
