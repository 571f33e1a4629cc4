#include "apps/station/station.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "apps/base/drive_lock.h"
#include "apps/base/errors.h"
#include "apps/base/output_file.h"
#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"
#include "apps/receive/line_splitter.h"
#include "apps/receive/receive_session.h"
#include "apps/receive/tnc_stream.h"
#include "apps/station/station_page.h"

namespace quarn_app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunkBytes = 4096;
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
constexpr auto kSerialRetry = std::chrono::seconds(2);
constexpr int kExitInterrupt = 130;
constexpr int kExitTerminate = 143;

struct BaudRate {
  int bits_per_second;
  speed_t speed;
};
constexpr BaudRate kBaudRates[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                   {9600, B9600},   {19200, B19200},  {38400, B38400},
                                   {57600, B57600}, {115200, B115200}};

// Messages from the loop and the page's thread, one whole line at a time.
class StationLog {
 public:
  explicit StationLog(std::ostream& err) : err_(err) {}
  void Line(const std::string& text) {
    const std::lock_guard lock(mutex_);
    err_ << "quarn: " << text << "\n" << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mutex_;
};

// One drive per peer call sign. A second connection of a peer whose drive is in
// use gets a drive of its own ("PEER.2", ...), so that it is never held up
// behind a connection that may be half dead; the peer's later connections use
// the first free one again. Each drive is locked as `quarn receive` locks it,
// so a receiver on the same drive is kept off it too.
class DriveRegistry {
 public:
  explicit DriveRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  struct Lease {
    std::filesystem::path drive;
    std::shared_ptr<DriveLock> lock;
  };

  std::optional<Lease> Acquire(const std::string& peer, std::string& why) {
    const std::string stem = FileSafeCallSign(peer);
    for (int n = 1; n < kDrivesPerPeerMax; ++n) {
      const std::string name = n == 1 ? stem : stem + "." + std::to_string(n);
      if (in_use_.contains(name)) continue;
      const std::filesystem::path drive = root_ / name;
      std::error_code error;
      std::filesystem::create_directories(drive, error);
      if (error) {
        why = drive.string() + ": cannot create directory: " + error.message();
        return std::nullopt;
      }
      std::shared_ptr<DriveLock> lock;
      try {
        lock = DriveLock::Take(
            drive, false, quiet_, [] { return false; }, -1);
      } catch (const InputError&) {
        continue;  // another process receives on it
      }
      if (!lock) continue;
      in_use_.insert(name);
      return Lease{drive, std::move(lock)};
    }
    why = "every drive of " + peer + " is in use";
    return std::nullopt;
  }

  void Release(const Lease& lease) { in_use_.erase(lease.drive.filename().string()); }

 private:
  static constexpr int kDrivesPerPeerMax = 100;

  std::filesystem::path root_;
  std::set<std::string> in_use_;
  std::ostringstream discarded_;
  Reporter quiet_{discarded_};  // a drive in use is no news: the next one is taken
};

class Station;

// One connection: a PC with QUARN resident on the peer's drive, from the
// start call to the end of the connection.
class Connection {
 public:
  Connection(Station& station, int id, std::string link, std::string peer, std::string peer_name,
             DriveRegistry::Lease lease, std::function<void(std::span<const uint8_t>)> write_back);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Deliver(const LinePiece& piece);
  void End(const std::string& why);
  LinkStatus Status() const;
  RgbImage Screen() const { return session_->Screen(); }
  int id() const { return id_; }

 private:
  void SavePicture(const FinishedPicture& picture);
  std::optional<std::filesystem::path> Save(const RgbImage& image, int width, int rows,
                                            PictureState state);
  void Publish(bool now);

  Station& station_;
  int id_;
  std::string link_;
  std::string peer_;
  std::string peer_name_;
  DriveRegistry::Lease lease_;
  std::unique_ptr<ReceiveSession> session_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_publish_{};
  uint64_t lines_ = 0;
  int width_ = 0;
  int rows_in_picture_ = 0;
  bool picture_ended_ = true;  // rows counted so far belong to an ended picture
  std::string last_event_ = "connected";
  bool ended_ = false;
};

// The bytes of one stream (a TCP connection, a serial line, standard input),
// cut into connections: the whole stream, or the TNC's connection periods.
class StreamHandler {
 public:
  StreamHandler(Station& station, std::string link, const LinkSetting& setting,
                std::function<void(std::span<const uint8_t>)> write_back);
  ~StreamHandler() { End("link closed"); }
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  void Feed(std::span<const uint8_t> chunk);
  void End(const std::string& why);

 private:
  void Begin(const std::string& peer, const std::string& peer_name);
  void EndConnection(const std::string& why);
  void OnLine(const LinePiece& piece);

  Station& station_;
  std::string link_;
  bool tnc_;
  std::function<void(std::span<const uint8_t>)> write_back_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<LineSplitter> splitter_;
  std::unique_ptr<TncStream> tnc_stream_;
  bool ended_ = false;
};

class Station {
 public:
  Station(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err)
      : options_(options),
        stdin_fd_(stdin_fd),
        stdout_fd_(stdout_fd),
        log_(err),
        drives_(options.state_directory / "drives"),
        signals_(io_, SIGINT, SIGTERM, SIGHUP) {
    if (options.pictures) {
      pictures_ = std::make_unique<PictureStore>(*options.pictures, "quarn " QUARN_VERSION);
    }
  }

  int Run();

  asio::io_context& io() { return io_; }
  StationLog& log() { return log_; }
  DriveRegistry& drives() { return drives_; }
  const StationOptions& options() const { return options_; }
  StationPage* page() { return page_.get(); }
  PictureStore* pictures() { return pictures_.get(); }
  int NextConnectionId() { return ++last_connection_id_; }
  void Register(Connection* connection) { connections_[connection->id()] = connection; }
  void Unregister(Connection* connection) { connections_.erase(connection->id()); }
  bool stopping() const { return stopping_; }
  void LinkEnded() {
    if (--open_links_ == 0) Stop(0);
  }
  void Stop(int exit_code);

  std::optional<RgbImage> Screen(int connection_id) {
    const auto it = connections_.find(connection_id);
    if (it == connections_.end()) return std::nullopt;
    return it->second->Screen();
  }

  std::string PeerName(const std::string& peer) const {
    if (options_.peer_name_given) return options_.stations.peer_name;
    const auto it = options_.names.find(peer);
    return it != options_.names.end() ? it->second : peer;
  }

 private:
  void StartTcp(const LinkSetting& setting);
  void StartSerial(const LinkSetting& setting);
  void StartStandardInput(const LinkSetting& setting);

  StationOptions options_;
  int stdin_fd_;
  int stdout_fd_;
  asio::io_context io_;
  StationLog log_;
  DriveRegistry drives_;
  asio::signal_set signals_;
  std::unique_ptr<StationPage> page_;
  std::unique_ptr<PictureStore> pictures_;
  std::vector<std::function<void()>> stoppers_;    // each link's way to end
  std::vector<std::function<void()>> finalizers_;  // run once the loop has ended
  std::map<int, Connection*> connections_;
  int last_connection_id_ = 0;
  int open_links_ = 0;
  bool stopping_ = false;
  int exit_code_ = 0;
};

Connection::Connection(Station& station, int id, std::string link, std::string peer,
                       std::string peer_name, DriveRegistry::Lease lease,
                       std::function<void(std::span<const uint8_t>)> write_back)
    : station_(station),
      id_(id),
      link_(std::move(link)),
      peer_(std::move(peer)),
      peer_name_(peer_name),
      lease_(lease) {
  ReceiveOptions options;
  options.drive = lease_.drive;
  options.scan_lines = station.options().scan_lines;
  options.stations = {station.options().stations.own_station, peer_, std::move(peer_name)};
  try {
    session_ = std::make_unique<ReceiveSession>(options);
  } catch (...) {
    station_.drives().Release(lease_);
    throw;
  }
  session_->OnSend(
      [write_back = std::move(write_back)](std::span<const uint8_t> text) { write_back(text); });
  session_->OnPicture([this](const FinishedPicture& picture) { SavePicture(picture); });
  station_.Register(this);
  station_.log().Line(link_ + ": connection " + std::to_string(id_) + " from " + peer_ +
                      " on drive " + lease_.drive.string());
  session_->StartTransfer();
  Publish(true);
}

Connection::~Connection() {
  End("link closed");
  station_.Unregister(this);
  station_.drives().Release(lease_);
}

void Connection::Deliver(const LinePiece& piece) {
  if (ended_) return;
  const uint64_t pictures_before = session_->pictures();
  const uint64_t rows_before = session_->rows();
  session_->DeliverLine(piece.bytes);
  ++lines_;
  // The announced width, for the page; QUARN itself is told by the same line.
  static constexpr std::string_view kKeywords[] = {"sop1", "sop2", "sop3", "sop4"};
  const std::string_view text(reinterpret_cast<const char*>(piece.bytes.data()),
                              piece.bytes.size());
  for (size_t k = 0; k < std::size(kKeywords); ++k) {
    if (text == kKeywords[k]) {
      width_ = static_cast<int>(56 * (k + 1));
      picture_ended_ = true;  // the next row begins a new count
      last_event_ = "picture started";
      Publish(true);
      return;
    }
  }
  if (session_->rows() != rows_before) {
    if (picture_ended_) rows_in_picture_ = 0;
    picture_ended_ = false;
    ++rows_in_picture_;
    if (last_event_ != "receiving") last_event_ = "receiving";
  }
  if (session_->pictures() != pictures_before) {
    picture_ended_ = true;
    Publish(true);
    return;
  }
  Publish(false);
}

std::optional<std::filesystem::path> Connection::Save(const RgbImage& image, int width, int rows,
                                                      PictureState state) {
  if (!station_.pictures()) return std::nullopt;
  const qj::StationFields& fields = station_.options().stations;
  const PictureRecord record{
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
      peer_,
      peer_name_,
      fields.own_station,
      width,
      rows,
      state};
  try {
    const std::filesystem::path saved = station_.pictures()->Save(image, record);
    if (StationPage* page = station_.page()) page->PictureSaved(saved.filename().string());
    return saved;
  } catch (const std::exception& e) {
    // The picture stays on the screen; the connection goes on.
    station_.log().Line("warning: " + link_ + ": " + peer_ + ": picture not saved: " + e.what());
    return std::nullopt;
  }
}

void Connection::SavePicture(const FinishedPicture& picture) {
  width_ = picture.width;
  last_event_ = "picture ended";
  if (picture.rows == 0) return;
  const PictureState state =
      picture.received_rows != picture.rows ? PictureState::kContinued : PictureState::kComplete;
  const auto saved = Save(picture.image, picture.width, picture.image.height, state);
  std::string text = link_ + ": " + peer_ + ": picture " + std::to_string(picture.number) + " (" +
                     std::to_string(picture.width) + " x " + std::to_string(picture.rows) + ")";
  if (saved) {
    last_event_ = "picture ended, saved to " + saved->string();
    text += " saved to " + saved->string();
  }
  if (picture.received_rows != picture.rows) {
    text += ", " + std::to_string(picture.received_rows) + " rows received in this connection";
  }
  station_.log().Line(text);
}

LinkStatus Connection::Status() const {
  LinkStatus status;
  status.id = id_;
  status.link = link_;
  status.peer = peer_;
  status.lines = lines_;
  status.rows = rows_in_picture_;
  status.width = width_;
  status.pictures = session_->pictures();
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  status.lines_per_second = seconds > 0 ? static_cast<double>(lines_) / seconds : 0;
  status.seconds = seconds;
  status.event = last_event_;
  status.open = !ended_;
  return status;
}

void Connection::Publish(bool now) {
  StationPage* page = station_.page();
  if (page == nullptr) return;
  const Clock::time_point t = Clock::now();
  if (!now && t - last_publish_ < kStatusInterval) return;
  last_publish_ = t;
  page->LinkChanged(Status());
}

void Connection::End(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  last_event_ = why;
  station_.log().Line(link_ + ": connection " + std::to_string(id_) + " from " + peer_ +
                      " ended (" + why + "): " + std::to_string(lines_) + " lines, " +
                      std::to_string(session_->pictures()) + " pictures");
  if (!picture_ended_ && rows_in_picture_ > 0 && session_->width() > 0) {
    const int width = session_->width();
    const int row_bytes = width / 4;
    const int rows =
        static_cast<int>((session_->SpoolBytes() + static_cast<uintmax_t>(row_bytes) - 1) /
                         static_cast<uintmax_t>(row_bytes));
    const int shown = std::min(rows, session_->visible_rows());
    std::string text = "warning: " + link_ + ": " + peer_ +
                       ": the connection ended inside a picture: it is unfinished (" +
                       std::to_string(width) + " x " + std::to_string(rows) +
                       ") and stays in the spool file for the peer's next connection";
    if (shown > 0) {
      const RgbImage image{width, shown,
                           session_->adapter().RenderRgb(0, kPictureTopScanLine, width, shown)};
      if (const auto saved = Save(image, width, shown, PictureState::kUnfinished)) {
        text += "; what there is saved to " + saved->string();
      }
    }
    station_.log().Line(text);
  }
  Publish(true);
}

StreamHandler::StreamHandler(Station& station, std::string link, const LinkSetting& setting,
                             std::function<void(std::span<const uint8_t>)> write_back)
    : station_(station),
      link_(std::move(link)),
      tnc_(setting.tnc),
      write_back_(std::move(write_back)) {
  if (tnc_) {
    tnc_stream_ = std::make_unique<TncStream>(TncStream::Sinks{
        [this](const std::string& call) {
          const qj::StationFields& fields = station_.options().stations;
          if (IsValidCallSign(call)) {
            Begin(call, station_.PeerName(call));
          } else {
            station_.log().Line("warning: " + link_ + ": the TNC reported call sign \"" + call +
                                "\", which is no call sign; using " + fields.peer_station);
            Begin(fields.peer_station, station_.PeerName(fields.peer_station));
          }
        },
        [this] { EndConnection("disconnected"); },
        [this](const LinePiece& piece) { OnLine(piece); },
        nullptr,
    });
  } else {
    splitter_ = std::make_unique<LineSplitter>([this](const LinePiece& piece) { OnLine(piece); });
  }
}

void StreamHandler::Begin(const std::string& peer, const std::string& peer_name) {
  EndConnection("a new connection began");
  std::string why;
  const auto lease = station_.drives().Acquire(peer, why);
  if (!lease) {
    station_.log().Line("warning: " + link_ + ": no drive for " + peer + ": " + why);
    return;
  }
  try {
    connection_ = std::make_unique<Connection>(station_, station_.NextConnectionId(), link_, peer,
                                               peer_name, *lease, write_back_);
  } catch (const std::exception& e) {
    station_.log().Line("warning: " + link_ + ": cannot start QUARN for " + peer + ": " + e.what());
  }
}

void StreamHandler::EndConnection(const std::string& why) {
  if (!connection_) return;
  connection_->End(why);
  connection_.reset();
}

void StreamHandler::OnLine(const LinePiece& piece) {
  if (connection_) connection_->Deliver(piece);
}

void StreamHandler::Feed(std::span<const uint8_t> chunk) {
  if (ended_ || chunk.empty()) return;
  if (tnc_stream_) {
    tnc_stream_->Feed(chunk);
    return;
  }
  if (!connection_) {
    const qj::StationFields& fields = station_.options().stations;
    Begin(fields.peer_station, station_.PeerName(fields.peer_station));
  }
  splitter_->Feed(chunk);
}

void StreamHandler::End(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  if (tnc_stream_) {
    // The stream's end closes an open connection; its last line still counts.
    tnc_stream_->Finish();
  } else if (splitter_) {
    splitter_->Finish();
  }
  EndConnection(why);
}

// The read and write sides of one stream of bytes, on an Asio object that
// reads and writes (a TCP socket, a terminal line, a pipe).
template <typename Stream>
class StreamLink : public std::enable_shared_from_this<StreamLink<Stream>> {
 public:
  // Acknowledgements go back on the stream itself unless `write_back` says otherwise.
  StreamLink(Station& station, Stream stream, std::string name, const LinkSetting& setting,
             std::function<void(const std::string& why)> on_closed,
             std::function<void(std::span<const uint8_t>)> write_back = nullptr)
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
    handler_ = std::make_unique<StreamHandler>(station_, name_, setting_, std::move(write_back));
    Read();
  }

  void SetOnClosed(std::function<void(const std::string&)> on_closed) {
    on_closed_ = std::move(on_closed);
  }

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
        self->Close(error == asio::error::eof ? "link closed" : "hang-up: " + error.message());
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
      lost_texts_ = true;
    }
  }

  void WriteNext() {
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(outgoing_.front()),
                      [self](std::error_code error, size_t) {
                        self->outgoing_.pop_front();
                        if (error) {
                          self->writing_ = false;
                          if (!self->closed_) {
                            self->station_.log().Line("warning: " + self->name_ +
                                                      ": cannot send: " + error.message());
                            self->Close("the peer stopped listening");
                          }
                          return;
                        }
                        if (self->outgoing_.empty()) {
                          self->writing_ = false;
                        } else {
                          self->WriteNext();
                        }
                      });
  }

  Station& station_;
  Stream stream_;
  std::string name_;
  LinkSetting setting_;
  std::function<void(const std::string&)> on_closed_;
  std::function<void(std::span<const uint8_t>)> write_back_;
  std::unique_ptr<StreamHandler> handler_;
  std::array<uint8_t, kReadChunkBytes> buffer_{};
  std::deque<std::vector<uint8_t>> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
  bool lost_texts_ = false;
};

using TcpStreamLink = StreamLink<asio::ip::tcp::socket>;
using FdStreamLink = StreamLink<asio::posix::stream_descriptor>;

std::string Endpoint(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

asio::ip::tcp::endpoint Resolve(asio::io_context& io, const LinkSetting& setting,
                                const char* option) {
  std::error_code error;
  asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(
      setting.host, std::to_string(setting.port),
      asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service, error);
  if (error || results.empty()) {
    throw InputError(std::string(option) + ": " + setting.text + ": cannot resolve " +
                     setting.host + (error ? ": " + error.message() : ""));
  }
  return results.begin()->endpoint();
}

// Raw 8N1 at the given speed; the modem lines count, so a hang-up ends the read.
void ConfigureSerial(int fd, const LinkSetting& setting) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) {
    throw Failure(setting.device + ": not a terminal: " + std::strerror(errno));
  }
  ::cfmakeraw(&mode);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CLOCAL);
  mode.c_cflag |= CS8 | CREAD | HUPCL;
  speed_t speed = B9600;
  for (const BaudRate& rate : kBaudRates) {
    if (rate.bits_per_second == setting.baud) speed = rate.speed;
  }
  ::cfsetispeed(&mode, speed);
  ::cfsetospeed(&mode, speed);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    throw Failure(setting.device + ": cannot set the line: " + std::strerror(errno));
  }
}

int Station::Run() {
  signals_.async_wait([this](std::error_code error, int signal) {
    if (error) return;
    log_.Line(std::string("stopping: ") + ::strsignal(signal));
    Stop(signal == SIGINT ? kExitInterrupt : signal == SIGTERM ? kExitTerminate : 0);
  });
  if (options_.http) {
    page_ = std::make_unique<StationPage>(options_.pictures, [this](int id) {
      // Rendered on the loop, which owns the machines; the page's thread waits.
      auto promise = std::make_shared<std::promise<std::optional<RgbImage>>>();
      auto future = promise->get_future();
      asio::post(io_, [this, id, promise] {
        try {
          promise->set_value(Screen(id));
        } catch (...) {
          promise->set_value(std::nullopt);
        }
      });
      if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        return std::optional<RgbImage>();
      }
      return future.get();
    });
    const uint16_t port = page_->Start(options_.http->host, options_.http->port);
    const std::string host = options_.http->host.find(':') != std::string::npos
                                 ? "[" + options_.http->host + "]"
                                 : options_.http->host;
    log_.Line("page at http://" + host + ":" + std::to_string(port) + "/");
  }
  for (const LinkSetting& setting : options_.links) {
    try {
      switch (setting.kind) {
        case LinkSetting::Kind::kTcp:
          StartTcp(setting);
          break;
        case LinkSetting::Kind::kSerial:
          StartSerial(setting);
          break;
        case LinkSetting::Kind::kStandardInput:
          StartStandardInput(setting);
          break;
      }
    } catch (const std::exception& e) {
      // One link that cannot start leaves the others serving.
      log_.Line(std::string("warning: link ") + setting.text + " failed: " + e.what());
    }
  }
  if (open_links_ == 0 && stoppers_.empty()) {
    log_.Line("no link could start");
    if (page_) page_->Stop();
    return kExitFailure;
  }
  io_.run();
  for (auto& finalize : finalizers_) finalize();
  if (page_) page_->Stop();
  return exit_code_;
}

void Station::Stop(int exit_code) {
  if (stopping_) return;
  stopping_ = true;
  exit_code_ = exit_code;
  std::error_code ignored;
  signals_.cancel(ignored);
  // Each link ends its connections, which write their outputs, before the loop ends.
  for (auto& stop : stoppers_) stop();
  stoppers_.clear();
  asio::post(io_, [this] { io_.stop(); });
}

void Station::StartTcp(const LinkSetting& setting) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io_);
  const asio::ip::tcp::endpoint endpoint = Resolve(io_, setting, "--listen");
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
  std::error_code error;
  acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) throw Failure("cannot listen on " + Endpoint(endpoint) + ": " + error.message());
  const std::string where = Endpoint(acceptor->local_endpoint());
  log_.Line("listening on tcp " + where);

  auto live = std::make_shared<std::set<std::shared_ptr<TcpStreamLink>>>();
  auto accept = std::make_shared<std::function<void()>>();
  *accept = [this, acceptor, live, accept, where, setting] {
    acceptor->async_accept([this, acceptor, live, accept, where, setting](
                               std::error_code accept_error, asio::ip::tcp::socket socket) {
      if (accept_error || stopping_) return;
      std::error_code ignored;
      const std::string from = Endpoint(socket.remote_endpoint(ignored));
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto link = std::make_shared<TcpStreamLink>(
          *this, std::move(socket), "tcp " + where + " from " + from, setting, nullptr);
      live->insert(link);
      std::weak_ptr<TcpStreamLink> weak = link;
      link->SetOnClosed([this, live, weak](const std::string&) {
        // Forgotten on the next turn of the loop, not under its own closing call.
        asio::post(io_, [live, weak] {
          if (auto closed = weak.lock()) live->erase(closed);
        });
      });
      link->Start();
      (*accept)();
    });
  };
  (*accept)();
  stoppers_.push_back([acceptor, live, accept] {
    std::error_code ignored;
    acceptor->close(ignored);
    for (const auto& link : *live) link->Close("the station stopped");
    live->clear();
    *accept = nullptr;
  });
}

void Station::StartSerial(const LinkSetting& setting) {
  struct SerialState {
    std::shared_ptr<FdStreamLink> link;
    asio::steady_timer retry;
    bool reported_failure = false;
    bool stopped = false;
    explicit SerialState(asio::io_context& io) : retry(io) {}
  };
  auto state = std::make_shared<SerialState>(io_);
  auto open = std::make_shared<std::function<void()>>();
  *open = [this, setting, state, open] {
    if (state->stopped) return;
    const int fd = ::open(setting.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    try {
      if (fd < 0) throw Failure(setting.device + ": cannot open: " + std::strerror(errno));
      ConfigureSerial(fd, setting);
    } catch (const std::exception& e) {
      if (fd >= 0) ::close(fd);
      if (!state->reported_failure) {
        log_.Line(std::string("warning: link serial ") + setting.text + " failed: " + e.what() +
                  "; retrying");
        state->reported_failure = true;
      }
      state->retry.expires_after(kSerialRetry);
      state->retry.async_wait([open](std::error_code error) {
        if (!error && *open) (*open)();
      });
      return;
    }
    if (state->reported_failure) log_.Line("link serial " + setting.text + " is back");
    state->reported_failure = false;
    asio::posix::stream_descriptor stream(io_, fd);
    state->link =
        std::make_shared<FdStreamLink>(*this, std::move(stream), "serial " + setting.device,
                                       setting, [this, state, open](const std::string&) {
                                         // A hang-up ends the connection; the line is opened again
                                         // for the next.
                                         if (state->stopped || stopping_) return;
                                         state->retry.expires_after(kSerialRetry);
                                         state->retry.async_wait([open](std::error_code error) {
                                           if (!error && *open) (*open)();
                                         });
                                       });
    state->link->Start();
  };
  log_.Line("listening on serial " + setting.device + " at " + std::to_string(setting.baud) +
            " baud");
  (*open)();
  stoppers_.push_back([state, open] {
    state->stopped = true;
    state->retry.cancel();
    if (state->link) state->link->Close("the station stopped");
    state->link.reset();
    *open = nullptr;
  });
}

void Station::StartStandardInput(const LinkSetting& setting) {
  const int fd = ::dup(stdin_fd_);
  if (fd < 0) throw Failure(std::string("standard input: ") + std::strerror(errno));
  ++open_links_;
  struct stat info;
  const bool pollable = ::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw InputError("standard input: is a directory");
  }
  // Acknowledgements go to standard output as they are handed over.
  const int out = stdout_fd_;
  auto write_back = [this, out](std::span<const uint8_t> text) {
    while (!text.empty()) {
      const ssize_t written = ::write(out, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        log_.Line(std::string("warning: standard output: cannot write: ") + std::strerror(errno));
        return;
      }
      text = text.subspan(static_cast<size_t>(written));
    }
  };
  if (!pollable) {
    // A regular file cannot be waited on: read it in chunks, one per turn of the loop.
    auto handler = std::make_shared<StreamHandler>(*this, "standard input", setting, write_back);
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, fd, handler, step] {
      std::array<uint8_t, kReadChunkBytes> buffer;
      const ssize_t count = ::read(fd, buffer.data(), buffer.size());
      if (count > 0 && !stopping_) {
        handler->Feed({buffer.data(), static_cast<size_t>(count)});
        asio::post(io_, *step);
        return;
      }
      handler->End(count == 0 ? "end of input" : "the station stopped");
      ::close(fd);
      *step = nullptr;
      LinkEnded();
    };
    asio::post(io_, *step);
    stoppers_.push_back([handler] { handler->End("the station stopped"); });
    finalizers_.push_back([step] { *step = nullptr; });
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  asio::posix::stream_descriptor stream(io_, fd);
  // Acknowledgements go out on standard output, not back into standard input.
  auto link = std::make_shared<FdStreamLink>(
      *this, std::move(stream), "standard input", setting,
      [this](const std::string&) { asio::post(io_, [this] { LinkEnded(); }); }, write_back);
  link->Start();
  stoppers_.push_back([link] { link->Close("the station stopped"); });
}

}  // namespace

int RunStation(const StationOptions& options, int stdin_fd, int stdout_fd, std::ostream& err) {
  if (options.links.empty()) {
    throw InputError("no link: give --listen HOST:PORT, --serial DEVICE or - for standard input");
  }
  std::error_code error;
  std::filesystem::create_directories(options.state_directory / "drives", error);
  if (error) {
    throw InputError("--state: " + options.state_directory.string() +
                     ": cannot create directory: " + error.message());
  }
  if (options.pictures) {
    std::filesystem::create_directories(*options.pictures, error);
    if (error) {
      throw InputError("--pictures: " + options.pictures->string() +
                       ": cannot create directory: " + error.message());
    }
  }
  Station station(options, stdin_fd, stdout_fd, err);
  return station.Run();
}

}  // namespace quarn_app
