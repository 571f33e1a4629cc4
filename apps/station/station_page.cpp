#include "apps/station/station_page.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"
#include "apps/base/text_encoding.h"
#include "apps/station/station_page_files.h"

namespace quarn_app {

namespace {

// Each browser's queue of updates; past it the oldest screen updates go.
constexpr size_t kClientQueueMax = 64;
// Kept for the page after their connection ended.
constexpr size_t kEndedLinksKept = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Page requests are served by this many threads; each open event stream holds one.
constexpr size_t kPageThreads = 24;
constexpr size_t kPictureNameMax = 255;
// A saved picture is small; anything much larger is not one.
constexpr size_t kPictureBytesMax = 16u << 20;

// Text as a JSON string: UTF-8 as it is, other bytes (from a link) as Latin-1.
std::string Json(std::string_view text) {
  return nlohmann::json(IsUtf8(text) ? std::string(text) : Latin1ToUtf8(text)).dump();
}

std::string StatusJson(const LinkStatus& s) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", s.lines_per_second);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", s.seconds);
  return "{\"id\":" + std::to_string(s.id) + ",\"link\":" + Json(s.link) +
         ",\"peer\":" + Json(s.peer) + ",\"lines\":" + std::to_string(s.lines) +
         ",\"rows\":" + std::to_string(s.rows) + ",\"width\":" + std::to_string(s.width) +
         ",\"pictures\":" + std::to_string(s.pictures) + ",\"lines_per_second\":" + rate +
         ",\"seconds\":" + seconds + ",\"event\":" + Json(s.event) +
         ",\"open\":" + (s.open ? "true" : "false") + "}";
}

std::string PictureJson(const SavedPictureInfo& p) {
  return "{\"name\":" + Json(p.name) + ",\"peer\":" + Json(p.peer) + ",\"time\":" + Json(p.time) +
         ",\"width\":" + std::to_string(p.width) + ",\"rows\":" + std::to_string(p.rows) +
         ",\"unfinished\":" + (p.unfinished ? "true" : "false") + "}";
}

// Opens a name of the directory without following a link, as a regular file only.
int OpenPictureFile(const std::filesystem::path& directory, const std::string& name) {
  if (!IsServablePictureName(name)) return -1;
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool IsServablePictureName(const std::string& name) {
  if (name.empty() || name.size() > kPictureNameMax || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::optional<SavedPictureInfo> ReadSavedPictureInfo(const std::filesystem::path& directory,
                                                     const std::string& name) {
  if (!name.ends_with(".png")) return std::nullopt;
  const int fd = OpenPictureFile(directory, name);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0 || bytes.size() > kPictureBytesMax) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  ::close(fd);
  try {
    const PngInfo png = ReadPngInfo(bytes, name);
    const std::optional<PictureRecord> record = RecordFromChunks(png.text);
    if (!record) return std::nullopt;  // not a picture the tool saved
    SavedPictureInfo picture;
    picture.name = name;
    picture.peer = record->peer;
    picture.time = Rfc3339(record->time);
    picture.width = record->width;
    picture.rows = record->rows;
    picture.unfinished = record->state == PictureState::kUnfinished;
    picture.sort_key = record->time.time_since_epoch().count();
    return picture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct StationPage::State {
  struct Client {
    std::deque<std::pair<std::string, bool>> events;  // text, is a screen update
    bool closed = false;
  };

  std::optional<std::filesystem::path> pictures;
  std::function<std::optional<RgbImage>(int)> screen;
  httplib::Server server;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Client>> clients;
  std::map<int, LinkStatus> links;
  std::map<int, std::vector<uint8_t>> last_screens;  // what ended connections showed
  bool stopping = false;

  void Broadcast(const std::string& event, bool screen_update) {
    for (const auto& client : clients) {
      if (client->events.size() >= kClientQueueMax) {
        const auto oldest_screen = std::find_if(client->events.begin(), client->events.end(),
                                                [](const auto& e) { return e.second; });
        if (oldest_screen != client->events.end()) {
          client->events.erase(oldest_screen);
        } else {
          client->events.pop_front();
        }
      }
      client->events.emplace_back(event, screen_update);
    }
    changed.notify_all();
  }

  std::vector<SavedPictureInfo> ListPictures() const {
    std::vector<SavedPictureInfo> list;
    if (!pictures) return list;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*pictures, error)) {
      if (auto info = ReadSavedPictureInfo(*pictures, entry.path().filename().string())) {
        list.push_back(std::move(*info));
      }
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.sort_key != b.sort_key ? a.sort_key > b.sort_key : a.name > b.name;
    });
    return list;
  }

  void Routes();
};

void StationPage::State::Routes() {
  for (const PageFile& file : PageFiles()) {
    server.Get(file.path, [&file](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-cache");
      response.set_content(std::string(file.content), file.content_type);
    });
  }
  server.Get("/api/links", [this](const httplib::Request&, httplib::Response& response) {
    std::string json = "[";
    {
      const std::lock_guard lock(mutex);
      for (const auto& [id, status] : links) {
        if (json.size() > 1) json += ",";
        json += StatusJson(status);
      }
    }
    response.set_content(json + "]", "application/json");
  });
  server.Get("/api/pictures", [this](const httplib::Request&, httplib::Response& response) {
    std::string json = "[";
    for (const SavedPictureInfo& picture : ListPictures()) {
      if (json.size() > 1) json += ",";
      json += PictureJson(picture);
    }
    response.set_content(json + "]", "application/json");
  });
  server.Get(R"(/screen/(\d{1,9})\.png)",
             [this](const httplib::Request& request, httplib::Response& response) {
               const int id = std::stoi(request.matches[1]);
               std::optional<RgbImage> image = screen(id);
               std::vector<uint8_t> png;
               if (image) {
                 png = EncodeRgbPng(*image);
                 const std::lock_guard lock(mutex);
                 last_screens[id] = png;
               } else {
                 const std::lock_guard lock(mutex);
                 const auto it = last_screens.find(id);
                 if (it == last_screens.end()) {
                   response.status = 404;
                   return;
                 }
                 png = it->second;
               }
               response.set_header("Cache-Control", "no-store");
               response.set_content(std::string(png.begin(), png.end()), "image/png");
             });
  server.Get(R"(/pictures/([^/]+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               const std::string name = request.matches[1];
               const int fd = pictures ? OpenPictureFile(*pictures, name) : -1;
               if (fd < 0) {
                 response.status = 404;
                 return;
               }
               std::string bytes;
               char buffer[65536];
               for (;;) {
                 const ssize_t count = ::read(fd, buffer, sizeof buffer);
                 if (count <= 0) break;
                 bytes.append(buffer, static_cast<size_t>(count));
               }
               ::close(fd);
               response.set_content(bytes, "image/png");
             });
  server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
    auto client = std::make_shared<Client>();
    {
      const std::lock_guard lock(mutex);
      clients.insert(client);
      for (const auto& [id, status] : links) {
        client->events.emplace_back("event: link\ndata: " + StatusJson(status) + "\n\n", true);
      }
    }
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex);
          if (!changed.wait_for(lock, kKeepAlive,
                                [&] { return stopping || !client->events.empty(); })) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          if (stopping) return false;
          std::string text;
          while (!client->events.empty()) {
            text += client->events.front().first;
            client->events.pop_front();
          }
          lock.unlock();
          return sink.write(text.data(), text.size());
        },
        [this, client](bool) {
          const std::lock_guard lock(mutex);
          clients.erase(client);
        });
  });
}

StationPage::StationPage(std::optional<std::filesystem::path> pictures,
                         std::function<std::optional<RgbImage>(int id)> screen)
    : state_(std::make_unique<State>()) {
  state_->pictures = std::move(pictures);
  state_->screen = std::move(screen);
  state_->server.new_task_queue = [] { return new httplib::ThreadPool(kPageThreads); };
  state_->server.set_write_timeout(5, 0);
  state_->Routes();
}

StationPage::~StationPage() { Stop(); }

uint16_t StationPage::Start(const std::string& host, uint16_t port) {
  const bool bound =
      port == 0 ? (port = static_cast<uint16_t>(state_->server.bind_to_any_port(host))) != 0
                : state_->server.bind_to_port(host, port);
  if (!bound) throw Failure("--http " + host + ":" + std::to_string(port) + ": cannot listen");
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  return port;
}

void StationPage::Stop() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void StationPage::LinkChanged(const LinkStatus& status) {
  const std::lock_guard lock(state_->mutex);
  state_->links[status.id] = status;
  // Ended connections stay on the page for a while, the oldest leaving first.
  size_t ended = 0;
  for (const auto& [id, s] : state_->links) ended += s.open ? 0 : 1;
  for (auto it = state_->links.begin(); ended > kEndedLinksKept && it != state_->links.end();) {
    if (!it->second.open) {
      state_->last_screens.erase(it->first);
      it = state_->links.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
  state_->Broadcast("event: link\ndata: " + StatusJson(status) + "\n\n", true);
}

void StationPage::PictureSaved(const std::string& file_name) {
  if (!state_->pictures) return;
  const auto info = ReadSavedPictureInfo(*state_->pictures, file_name);
  if (!info) return;
  const std::lock_guard lock(state_->mutex);
  state_->Broadcast("event: picture\ndata: " + PictureJson(*info) + "\n\n", false);
}

}  // namespace quarn_app
