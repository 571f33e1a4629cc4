// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/station_page.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <thread>

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"
#include "apps/base/text_encoding.h"
#include "apps/receive/receive_session.h"
#include "apps/station/station_page_files.h"
#include "apps/station/station_page_server.h"

namespace quarn_app {

namespace {

// Each browser's queue of updates; past it the oldest screen updates go.
constexpr size_t kClientQueueMax = 64;
// The longest an event stream stays silent. A write on a quiet stream is also how the server gets
// to notice that the browser has gone.
constexpr auto kKeepAlive = std::chrono::seconds(15);

using Json = nlohmann::json;

// The switch has no default case, so a compiler that checks enum switches can point out a new
// state without a word here.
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
  // One byte that breaks UTF-8 makes the whole text count as Latin-1, so the single byte E9
  // becomes the two-byte UTF-8 form of é.
  return IsUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::string Dump(const Json& json) {
  // Without an indent the JSON stays on one line, which the event streams need because a line
  // break would end their data field. The replace handler puts a replacement character where
  // invalid UTF-8 would otherwise throw, which matters for fields that skip Text(), such as a
  // picture's name.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `screen` is the version of the connection's screen the page holds.
Json StatusJson(const LinkStatus& s, uint64_t screen) {
  // Rates and times are rounded to tenths: 31.46 becomes 314.6, then 315, then 31.5.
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
  // Two 32-bit values at eight hex digits each, and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

}  // namespace

// Cuts the picture out from below the header lines, limited to what the screen holds. The result
// is an empty image when no row or column is left, so callers test its width before encoding. The
// pixels are three bytes each, row after row without padding.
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

// Shared by the server's handler threads and the threads that report through StationPage. mutex
// guards the clients, links, recent, warnings and stopping; listing_mutex guards only the cached
// list, so building a long list does not hold up the events. The other fields are set before the
// server thread starts.
struct StationPage::State {
  struct Client {
    std::string address;
    // The flag marks updates that may be dropped first when the queue is full.
    std::deque<std::pair<std::string, bool>> events;  // text, is a screen update
    // Only marks the stream. SendEvents() sees it and ends the response, and the release handler
    // in EventsRoute() then takes the client out of the list.
    bool closed = false;                              // made room for a newer stream of its address
  };
  // A connection as the page knows it; an ended one keeps its last screen.
  struct Link {
    LinkStatus status;
    uint64_t screen = 0;  // the screen's version, moved on by every change
    // Both images stay empty while the connection is open, since a live screen is drawn on
    // request. LinkChanged() fills them when the connection ends.
    std::vector<uint8_t> screen_png;
    std::vector<uint8_t> area_png;
  };

  explicit State(const PageLimits& page_limits) : limits(page_limits), server(page_limits) {}

  const PageLimits limits;
  std::optional<std::filesystem::path> pictures;
  std::optional<PictureIndex> index;
  // Called from handler threads without the mutex held; gives nothing for a connection that no
  // longer has a screen.
  std::function<std::optional<RgbImage>(int)> screen;
  PageServer server;
  std::thread thread;
  // Differs at each start, so a browser can tell a restarted station, whose connection ids may
  // repeat, from the one it knew.
  const std::string run = NewRunId();
  const std::string started =
      Rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Client>> clients;  // oldest first
  std::map<int, Link> links;                     // live connections, and the recent ones
  // Each id in here has an entry in links; LinkChanged() adds and removes the two together, and
  // readers index links by these ids without checking.
  std::deque<int> recent;                        // ended connections, newest first
  std::vector<std::string> warnings;
  bool stopping = false;

  // The gallery's list as JSON, made again only when the index changed.
  std::mutex listing_mutex;
  // The index list that listing was made from, kept to tell whether the index has moved on.
  PictureIndex::List listed;
  std::shared_ptr<const std::string> listing;

  // An event is its name, one data line and a blank line that ends it. This one reads constants
  // only; the warnings and link events read guarded state and need the mutex.
  std::string HelloEvent() const {
    return "event: hello\ndata: " + Dump({{"run", run}, {"started", started}}) + "\n\n";
  }
  std::string WarningsEvent() const {
    Json json = Json::array();
    for (const std::string& warning : warnings) json.push_back(Text(warning));
    return "event: warnings\ndata: " + Dump(json) + "\n\n";
  }
  static std::string LinkEvent(const Link& link) {
    return "event: link\ndata: " + Dump(StatusJson(link.status, link.screen)) + "\n\n";
  }

  // The caller holds the mutex. At 64 waiting events one is removed before the new one goes in, so
  // a browser that reads slowly costs bounded memory. A screen update goes first because each
  // carries the connection's full status, and a later one makes up for it.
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
    // All streams wait on the same condition variable, so each one has to wake and look at its own
    // queue.
    changed.notify_all();
  }

  std::shared_ptr<const std::string> Listing();
  std::vector<uint8_t> ScreenPng(int id, bool area_only);
  std::shared_ptr<Client> OpenStream(const std::string& address);
  bool SendEvents(Client& client, httplib::DataSink& sink);

  void Routes();
  void FileRoutes();
  void LinksRoute();
  void PictureRoutes();
  void ScreenRoutes();
  void EventsRoute();
};

std::shared_ptr<const std::string> StationPage::State::Listing() {
  const PictureIndex::List list = index ? index->Pictures() : nullptr;
  const std::lock_guard lock(listing_mutex);
  // Compares the list handles, not the pictures in them, so an unchanged index costs nothing
  // however long its list is. Without a picture directory the list is null and the result is "[]".
  if (!listing || list != listed) {
    // Written a picture at a time: no tree of the whole list in memory.
    std::string text = "[";
    if (list) {
      for (const SavedPictureInfo& picture : *list) {
        // More than the opening bracket means that a picture is already written.
        if (text.size() > 1) text += ',';
        text += Dump(PictureJson(picture));
      }
    }
    text += ']';
    listing = std::make_shared<const std::string>(std::move(text));
    listed = list;
  }
  return listing;
}

// The screen or its picture area as PNG: drawn now for a live connection,
// as kept for an ended one; empty when there is none.
std::vector<uint8_t> StationPage::State::ScreenPng(int id, bool area_only) {
  LinkStatus status;
  {
    // Held just long enough to look up the connection and copy its status. Drawing and encoding
    // run unlocked, so a large screen does not stall reports and event streams.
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
  // The screen is drawn after the status was copied, so the copy's width and rows set the area
  // even if more rows have arrived since.
  const RgbImage area = PictureArea(*image, status.width, status.rows);
  return area.width > 0 ? EncodeRgbPng(area) : std::vector<uint8_t>{};
}

// A new event stream, with what it needs to catch up; empty when the page
// holds as many as it serves. An address at its limit loses its oldest stream.
std::shared_ptr<StationPage::State::Client> StationPage::State::OpenStream(
    const std::string& address) {
  const std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<Client>> same;
  for (const auto& client : clients) {
    // Streams already told to end are not counted here or in the total below, although they stay
    // in the list until their response is released.
    if (client->address == address && !client->closed) same.push_back(client);
  }
  // With a limit of 2, a third stream from one address closes that address's first. The total is
  // not tested then, since one place is given up for the one taken. The limit must be at least 1,
  // because same.front() needs an entry.
  if (same.size() >= limits.event_streams_per_address) {
    same.front()->closed = true;
    changed.notify_all();
  } else if (static_cast<size_t>(std::count_if(clients.begin(), clients.end(), [](const auto& c) {
               return !c->closed;
             })) >= limits.event_streams) {
    return nullptr;
  }
  auto client = std::make_shared<Client>();
  client->address = address;
  clients.push_back(client);
  // The run first; the recent connections oldest first and then the live
  // ones, as they would have come.
  client->events.emplace_back(HelloEvent(), false);
  client->events.emplace_back(WarningsEvent(), false);
  // recent has its newest first, so it is walked backwards. The catch-up is queued under the same
  // lock that added the client, so no change can slip in between or arrive ahead of it.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    client->events.emplace_back(LinkEvent(links[*it]), false);
  }
  for (const auto& [id, link] : links) {
    if (link.status.open()) client->events.emplace_back(LinkEvent(link), true);
  }
  return client;
}

// What the stream has waiting, or a keep-alive when nothing came for a while;
// false once the stream is to end.
bool StationPage::State::SendEvents(Client& client, httplib::DataSink& sink) {
  std::unique_lock lock(mutex);
  // False means that the time ran out with nothing to send. The predicate is also tested before
  // waiting, so events queued between two calls go out at once.
  const bool woken = changed.wait_for(
      lock, kKeepAlive, [&] { return stopping || client.closed || !client.events.empty(); });
  if (stopping || client.closed) return false;
  if (!woken) {
    // Unlocked before writing here and below: a browser that reads slowly blocks its own stream,
    // not the station's reports.
    lock.unlock();
    return sink.write(": keep-alive\n\n", 14);
  }
  std::string text;
  while (!client.events.empty()) {
    text += client.events.front().first;
    client.events.pop_front();
  }
  lock.unlock();
  return sink.write(text.data(), text.size());
}

void StationPage::State::FileRoutes() {
  for (const PageFile& file : PageFiles()) {
    // The handler keeps a reference to the table's entry, so what PageFiles() returns must outlive
    // the server. With no-cache a browser may store the file but has to ask again before it uses
    // it.
    server.Get(file.path, [&file](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-cache");
      response.set_content(std::string(file.content), file.content_type);
    });
  }
}

void StationPage::State::LinksRoute() {
  server.Get("/api/links", [this](const httplib::Request&, httplib::Response& response) {
    Json json = {{"run", run},
                 {"started", started},
                 {"warnings", Json::array()},
                 {"links", Json::array()},
                 {"recent", Json::array()}};
    {
      const std::lock_guard lock(mutex);
      for (const std::string& warning : warnings) json["warnings"].push_back(Text(warning));
      // Live connections go from the highest id down, the ended ones from the newest on. One lock
      // covers both lists, so a connection that ends meanwhile cannot show up in both or in
      // neither.
      for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (it->second.status.open())
          json["links"].push_back(StatusJson(it->second.status, it->second.screen));
      }
      for (const int id : recent)
        json["recent"].push_back(StatusJson(links[id].status, links[id].screen));
    }
    response.set_content(Dump(json), "application/json");
  });
}

void StationPage::State::PictureRoutes() {
  server.Get("/api/pictures", [this](const httplib::Request&, httplib::Response& response) {
    // Shared, not copied: many browsers at once cost one list.
    std::shared_ptr<const std::string> text = Listing();
    // Read before the lambda takes the pointer: the order in which call arguments are evaluated is
    // not fixed, and text may already be moved from.
    const size_t size = text->size();
    response.set_content_provider(
        size, "application/json",
        [text = std::move(text)](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(text->data() + offset, length);
        });
  });
  server.Get(R"(/pictures/([^/]+))", [this](const httplib::Request& request,
                                            httplib::Response& response) {
    // Without a picture directory every name is answered with 404.
    std::optional<PictureFile> opened =
        pictures ? PictureFile::Open(*pictures, request.matches[1]) : std::nullopt;
    if (!opened) {
      response.status = 404;
      return;
    }
    // httplib stores the provider in a std::function, which needs a copyable callable. The shared
    // pointer lets the copies use one open file and closes it with the last of them.
    auto file = std::make_shared<PictureFile>(std::move(*opened));
    // A piece at a time: a download costs one piece of memory, whatever its size.
    response.set_content_provider(
        file->size(), "image/png", [file](size_t offset, size_t length, httplib::DataSink& sink) {
          const std::span<const uint8_t> piece = file->Read(offset, length);
          // An empty read ends the response early, as the announced length can no longer be met. A
          // short piece is fine: the provider is called again from the offset reached.
          return !piece.empty() &&
                 sink.write(reinterpret_cast<const char*>(piece.data()), piece.size());
        });
  });
}

void StationPage::State::ScreenRoutes() {
  // The run in the query keeps a browser from showing a restarted station's
  // connection under an old card; the version only defeats caches.
  for (const bool area_only : {false, true}) {
    server.Get(area_only ? R"(/area/(\d{1,9})\.png)" : R"(/screen/(\d{1,9})\.png)",
               [this, area_only](const httplib::Request& request, httplib::Response& response) {
                 // A request without a run is served as well; only a wrong one is refused.
                 if (request.has_param("run") && request.get_param_value("run") != run) {
                   response.status = 404;
                   return;
                 }
                 const std::vector<uint8_t> png =
                     ScreenPng(std::stoi(request.matches[1]), area_only);
                 // Covers an unknown id, an ended connection that left no screen, and a picture
                 // area without rows or columns yet.
                 if (png.empty()) {
                   response.status = 404;
                   return;
                 }
                 response.set_header("Cache-Control", "no-store");
                 response.set_content(std::string(png.begin(), png.end()), "image/png");
               });
  }
}

void StationPage::State::EventsRoute() {
  server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<Client> client = OpenStream(request.remote_addr);
    if (!client) {
      // Refused, and the connection with it: it has nothing else to ask.
      response.status = 503;
      response.set_header("Retry-After", "10");
      PageServer::CloseAfterResponse();
      return;
    }
    response.set_header("Cache-Control", "no-store");
    // Chunked because the stream has no known length. Both lambdas hold the client, so it lives
    // until the response is released, even after it is marked closed.
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) { return SendEvents(*client, sink); },
        [this, client](bool) {
          const std::lock_guard lock(mutex);
          std::erase(clients, client);
        });
  });
}

void StationPage::State::Routes() {
  FileRoutes();
  LinksRoute();
  PictureRoutes();
  ScreenRoutes();
  EventsRoute();
}

StationPage::StationPage(std::optional<std::filesystem::path> pictures,
                         std::function<std::optional<RgbImage>(int id)> screen,
                         const PageLimits& limits)
    : state_(std::make_unique<State>(limits)) {
  // The directory, the index and the screen function are set before Start() makes the server
  // thread, which is why handlers read them without a lock. Routes are registered here for the
  // same reason: none is added while requests are served.
  state_->pictures = std::move(pictures);
  if (state_->pictures) state_->index.emplace(*state_->pictures);
  state_->screen = std::move(screen);
  state_->Routes();
}

StationPage::~StationPage() { Stop(); }

uint16_t StationPage::Start(const std::string& host, uint16_t port) {
  const bool bound =
      port == 0 ? (port = static_cast<uint16_t>(state_->server.bind_to_any_port(host))) != 0
                : state_->server.bind_to_port(host, port);
  if (!bound) throw Failure("--http " + host + ":" + std::to_string(port) + ": cannot listen");
  state_->server.WidenBacklog();
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  // The bound port, which the caller needs when it asked for 0.
  return port;
}

void StationPage::Stop() {
  {
    const std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a stream between testing its condition and going to sleep cannot
    // miss the notification and sit out the keep-alive time.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // The streams are told to end first, then the connections are closed and the server stopped. The
  // join comes last, since the thread returns only when the server does. It is skipped if Start()
  // never ran or Stop() was called before, so the destructor may call it again.
  state_->server.CloseConnections();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

const std::string& StationPage::run() const { return state_->run; }

void StationPage::LinkChanged(const LinkStatus& status, const RgbImage* last_screen) {
  // Encoded before the lock: browsers wait on it.
  std::vector<uint8_t> screen_png, area_png;
  // Images are made only for a report that ends the connection, as a live screen is drawn when
  // asked for.
  if (last_screen != nullptr && !status.open()) {
    screen_png = EncodeRgbPng(*last_screen);
    const RgbImage area = PictureArea(*last_screen, status.width, status.rows);
    if (area.width > 0) area_png = EncodeRgbPng(area);
  }
  const std::lock_guard lock(state_->mutex);
  State::Link& link = state_->links[status.id];
  // Compares the stored status with the new one, so it must come before the assignment. Only the
  // change from open to ended keeps the images and adds to recent; a repeated end report does not
  // enter the id twice.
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
  // The report of an end is not marked as a screen update, so a full queue gives up live updates
  // before it.
  state_->Broadcast(State::LinkEvent(link), status.open());
}

void StationPage::SetWarnings(std::vector<std::string> warnings) {
  const std::lock_guard lock(state_->mutex);
  // The same warnings again send nothing, so the caller may report them as often as it likes.
  if (warnings == state_->warnings) return;
  state_->warnings = std::move(warnings);
  state_->Broadcast(state_->WarningsEvent(), false);
}

void StationPage::PictureSaved(const std::string& file_name) {
  if (!state_->index) return;
  // Added to the index before the event goes out, so a browser that fetches the list on hearing of
  // the picture does not get the old one. No event is sent when the index returns no entry for the
  // file.
  const auto info = state_->index->Add(file_name);
  if (!info) return;
  const std::lock_guard lock(state_->mutex);
  state_->Broadcast("event: picture\ndata: " + Dump(PictureJson(*info)) + "\n\n", false);
}

}  // namespace quarn_app
