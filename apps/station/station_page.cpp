// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <random>
#include <set>
#include <thread>

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"
#include "apps/base/text_encoding.h"
#include "apps/receive/receive_session.h"
#include "apps/station/station_page_files.h"

namespace quarn_app {

namespace {

// Each browser's queue of updates; past it the oldest screen updates go.
constexpr size_t kClientQueueMax = 64;
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Page requests are served by this many threads; each open event stream holds one.
constexpr size_t kPageThreads = 24;
constexpr size_t kPictureNameMax = 255;
// A saved picture is small; anything much larger is not one.
constexpr size_t kPictureBytesMax = 16u << 20;

using Json = nlohmann::json;

const char* PictureName(LinkStatus::Picture picture) {
  switch (picture) {
    case LinkStatus::Picture::kReceiving:
      return "receiving";
    case LinkStatus::Picture::kSaved:
      return "saved";
    case LinkStatus::Picture::kEnded:
      return "ended";
    case LinkStatus::Picture::kUnfinished:
      return "unfinished";
    case LinkStatus::Picture::kNone:
      break;
  }
  return "none";
}

const char* EndName(LinkStatus::End end) {
  switch (end) {
    case LinkStatus::End::kClosed:
      return "closed";
    case LinkStatus::End::kDropped:
      return "dropped";
    case LinkStatus::End::kOpen:
      break;
  }
  return "";
}

// Text as a JSON string: UTF-8 as it is, other bytes (from a link) as Latin-1.
std::string Text(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `screen` is the version of the connection's screen the page holds.
Json StatusJson(const LinkStatus& s, uint64_t screen) {
  return {{"id", s.id},
          {"link", Text(s.link)},
          {"remote", Text(s.remote)},
          {"peer", Text(s.peer)},
          {"peer_name", Text(s.peer_name)},
          {"peer_from_link", s.peer_from_link},
          {"lines", s.lines},
          {"width", s.width},
          {"rows", s.rows},
          {"kept_rows", s.kept_rows},
          {"pictures", s.pictures},
          {"lines_per_second", std::round(s.lines_per_second * 10) / 10},
          {"picture_seconds", std::round(s.picture_seconds * 10) / 10},
          {"row_seconds", std::round(s.row_seconds * 10) / 10},
          {"picture", PictureName(s.picture)},
          {"event", Text(s.event)},
          {"open", s.open()},
          {"end", EndName(s.end)},
          {"screen", screen}};
}

Json PictureJson(const SavedPictureInfo& p) {
  return {{"name", p.name},   {"peer", Text(p.peer)}, {"time", p.time},
          {"width", p.width}, {"rows", p.rows},       {"state", PictureStateName(p.state)}};
}

std::string NewRunId() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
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
    picture.state = record->state;
    picture.sort_key = record->time.time_since_epoch().count();
    return picture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RgbImage PictureArea(const RgbImage& screen, int width, int rows) {
  const int shown_rows = std::min(rows, screen.height - kPictureTopScanLine);
  const int shown_width = std::min(width, screen.width);
  if (shown_rows <= 0 || shown_width <= 0) return {};
  RgbImage area{shown_width, shown_rows, {}};
  area.pixels.reserve(static_cast<size_t>(shown_width) * static_cast<size_t>(shown_rows) * 3);
  for (int y = 0; y < shown_rows; ++y) {
    const auto begin = screen.pixels.begin() +
                       static_cast<ptrdiff_t>((kPictureTopScanLine + y) * screen.width * 3);
    area.pixels.insert(area.pixels.end(), begin, begin + shown_width * 3);
  }
  return area;
}

struct StationPage::State {
  struct Client {
    std::deque<std::pair<std::string, bool>> events;  // text, is a screen update
    bool closed = false;
  };
  // A connection as the page knows it; an ended one keeps its last screen.
  struct Link {
    LinkStatus status;
    uint64_t screen = 0;  // the screen's version, moved on by every change
    std::vector<uint8_t> screen_png;
    std::vector<uint8_t> area_png;
  };

  std::optional<std::filesystem::path> pictures;
  std::function<std::optional<RgbImage>(int)> screen;
  httplib::Server server;
  std::thread thread;
  const std::string run = NewRunId();
  const std::string started =
      Rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Client>> clients;
  std::map<int, Link> links;  // live connections, and the recent ones
  std::deque<int> recent;     // ended connections, newest first
  std::vector<std::string> warnings;
  bool stopping = false;

  std::string HelloEvent() const {
    return "event: hello\ndata: " + Dump({{"run", run}, {"started", started}}) + "\n\n";
  }
  static std::string LinkEvent(const Link& link) {
    return "event: link\ndata: " + Dump(StatusJson(link.status, link.screen)) + "\n\n";
  }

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

  // The screen or its picture area as PNG: drawn now for a live connection,
  // as kept for an ended one; empty when there is none.
  std::vector<uint8_t> ScreenPng(int id, bool area_only) {
    LinkStatus status;
    {
      const std::lock_guard lock(mutex);
      const auto it = links.find(id);
      if (it == links.end()) return {};
      if (!it->second.status.open()) return area_only ? it->second.area_png : it->second.screen_png;
      status = it->second.status;
    }
    const std::optional<RgbImage> image = screen(id);
    if (!image) {
      // Ended meanwhile: what it handed over.
      const std::lock_guard lock(mutex);
      const auto it = links.find(id);
      if (it == links.end()) return {};
      return area_only ? it->second.area_png : it->second.screen_png;
    }
    if (!area_only) return EncodeRgbPng(*image);
    const RgbImage area = PictureArea(*image, status.width, status.rows);
    return area.width > 0 ? EncodeRgbPng(area) : std::vector<uint8_t>{};
  }

  void Routes();
  void ScreenRoutes();
};

void StationPage::State::ScreenRoutes() {
  // The run in the query keeps a browser from showing a restarted station's
  // connection under an old card; the version only defeats caches.
  for (const bool area_only : {false, true}) {
    server.Get(area_only ? R"(/area/(\d{1,9})\.png)" : R"(/screen/(\d{1,9})\.png)",
               [this, area_only](const httplib::Request& request, httplib::Response& response) {
                 if (request.has_param("run") && request.get_param_value("run") != run) {
                   response.status = 404;
                   return;
                 }
                 const std::vector<uint8_t> png =
                     ScreenPng(std::stoi(request.matches[1]), area_only);
                 if (png.empty()) {
                   response.status = 404;
                   return;
                 }
                 response.set_header("Cache-Control", "no-store");
                 response.set_content(std::string(png.begin(), png.end()), "image/png");
               });
  }
}

void StationPage::State::Routes() {
  for (const PageFile& file : PageFiles()) {
    server.Get(file.path, [&file](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-cache");
      response.set_content(std::string(file.content), file.content_type);
    });
  }
  server.Get("/api/links", [this](const httplib::Request&, httplib::Response& response) {
    Json json = {
        {"run", run}, {"started", started}, {"links", Json::array()}, {"recent", Json::array()}};
    {
      const std::lock_guard lock(mutex);
      json["warnings"] = warnings;
      for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (it->second.status.open())
          json["links"].push_back(StatusJson(it->second.status, it->second.screen));
      }
      for (const int id : recent)
        json["recent"].push_back(StatusJson(links[id].status, links[id].screen));
    }
    response.set_content(Dump(json), "application/json");
  });
  server.Get("/api/pictures", [this](const httplib::Request&, httplib::Response& response) {
    Json json = Json::array();
    for (const SavedPictureInfo& picture : ListPictures()) json.push_back(PictureJson(picture));
    response.set_content(Dump(json), "application/json");
  });
  ScreenRoutes();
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
      // The run first; the recent connections oldest first and then the live
      // ones, as they would have come.
      client->events.emplace_back(HelloEvent(), false);
      for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        client->events.emplace_back(LinkEvent(links[*it]), false);
      }
      for (const auto& [id, link] : links) {
        if (link.status.open()) client->events.emplace_back(LinkEvent(link), true);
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

const std::string& StationPage::run() const { return state_->run; }

void StationPage::LinkChanged(const LinkStatus& status, const RgbImage* last_screen) {
  // Encoded before the lock: browsers wait on it.
  std::vector<uint8_t> screen_png, area_png;
  if (last_screen != nullptr && !status.open()) {
    screen_png = EncodeRgbPng(*last_screen);
    const RgbImage area = PictureArea(*last_screen, status.width, status.rows);
    if (area.width > 0) area_png = EncodeRgbPng(area);
  }
  const std::lock_guard lock(state_->mutex);
  State::Link& link = state_->links[status.id];
  const bool ended = link.status.open() && !status.open();
  link.status = status;
  ++link.screen;
  if (ended) {
    link.screen_png = std::move(screen_png);
    link.area_png = std::move(area_png);
    state_->recent.push_front(status.id);
    // The oldest leave the page, and the browsers drop them the same way.
    while (state_->recent.size() > kRecentKept) {
      state_->links.erase(state_->recent.back());
      state_->recent.pop_back();
    }
  }
  state_->Broadcast(State::LinkEvent(link), status.open());
}

void StationPage::SetWarnings(std::vector<std::string> warnings) {
  const std::lock_guard lock(state_->mutex);
  state_->warnings = std::move(warnings);
}

void StationPage::PictureSaved(const std::string& file_name) {
  if (!state_->pictures) return;
  const auto info = ReadSavedPictureInfo(*state_->pictures, file_name);
  if (!info) return;
  const std::lock_guard lock(state_->mutex);
  state_->Broadcast("event: picture\ndata: " + Dump(PictureJson(*info)) + "\n\n", false);
}

}  // namespace quarn_app
