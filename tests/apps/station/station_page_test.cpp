// SPDX-License-Identifier: GPL-3.0-or-later
// The station's page against browsers that would hold it: event streams that
// never read, requests that trickle in, downloads of huge files; what it
// serves from the pictures directory, and its index of them.
#include "apps/station/station_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/base/picture_store.h"
#include "support/case_name.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace quarn_app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr const char* kBrowser = "127.0.0.1";

// A loopback connection to the page from `source` (any of 127.0.0.0/8).
int Connect(uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads until `want` bytes, the end of the connection or the timeout; `ended`
// tells whether the page closed it.
std::string Read(int fd, size_t want, bool* ended = nullptr,
                 std::chrono::milliseconds timeout = kTimeout) {
  std::string got;
  if (ended != nullptr) *ended = false;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < want && Clock::now() < deadline) {
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) {
      if (ended != nullptr) *ended = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(count));
  }
  return got;
}

// Reads until `text` has come, the end of the connection or `timeout`.
std::string ReadUntil(int fd, const std::string& text, milliseconds timeout = milliseconds(3000)) {
  std::string got;
  for (const auto deadline = Clock::now() + timeout;
       got.find(text) == std::string::npos && Clock::now() < deadline;) {
    bool ended = false;
    got += Read(fd, 1, &ended, milliseconds(100));
    if (ended) break;
  }
  return got;
}

struct Response {
  int status = 0;
  std::string body;
};

Response Get(uint16_t port, const std::string& target, const char* source = kBrowser) {
  const int fd = Connect(port, source);
  if (fd < 0) return {};
  Send(fd, "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
  const std::string response = Read(fd, std::string::npos);
  ::close(fd);
  const size_t space = response.find(' ');
  const size_t body = response.find("\r\n\r\n");
  return {space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1),
          body == std::string::npos ? "" : response.substr(body + 4)};
}

// The page on loopback, with nothing on its screens.
class Page {
 public:
  explicit Page(const PageLimits& limits, std::optional<fs::path> pictures = std::nullopt)
      : page_(
            std::move(pictures), [](int) { return std::optional<RgbImage>(); }, limits),
        port_(page_.Start("127.0.0.1", 0)) {}
  StationPage& operator*() { return page_; }
  uint16_t port() const { return port_; }

 private:
  StationPage page_;
  uint16_t port_;
};

// How many connections of `fds` the page closes (after what it had sent)
// within `timeout`, waiting no longer once `enough` have.
size_t ClosedByThePage(const std::vector<int>& fds, size_t enough,
                       milliseconds timeout = milliseconds(3000)) {
  std::vector<pollfd> open;
  for (const int fd : fds) open.push_back({fd, POLLIN, 0});
  size_t closed = 0;
  for (const auto deadline = Clock::now() + timeout; closed < enough && Clock::now() < deadline;) {
    if (::poll(open.data(), open.size(), 20) <= 0) continue;
    for (pollfd& each : open) {
      if (each.fd < 0 || each.revents == 0) continue;
      char buffer[65536];
      if (::recv(each.fd, buffer, sizeof buffer, 0) <= 0) {
        ++closed;
        each.fd = -1;
      }
    }
  }
  return closed;
}

struct StalledStreamsCase {
  const char* name;
  int streams;
  bool own_addresses;      // each from an address of its own, or all from one
  bool browser_streams;    // the browser still gets an event stream
  size_t closed_at_least;  // of the stalled streams, by the page
};

class StalledEventStreamsTest : public testing::TestWithParam<StalledStreamsCase> {};

// Streams that never read hold a thread each; within their bounds the page
// answers a browser however many there are.
TEST_P(StalledEventStreamsTest, LeaveThePageReachable) {
  const StalledStreamsCase& c = GetParam();
  Page page(PageLimits{});
  std::vector<int> stalled;
  for (int i = 0; i < c.streams; ++i) {
    const std::string source = "127.0.1." + std::to_string(c.own_addresses ? i + 1 : 1);
    const int fd = Connect(page.port(), source.c_str());
    ASSERT_GE(fd, 0);
    const int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Send(fd, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    stalled.push_back(fd);
  }
  // Each has been answered (a stream or a refusal) before the browser comes.
  for (const int fd : stalled) ReadUntil(fd, "\r\n\r\n");
  const auto start = Clock::now();
  EXPECT_EQ(Get(page.port(), "/").status, 200);
  EXPECT_EQ(Get(page.port(), "/api/links").status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  const int browser = Connect(page.port(), kBrowser);
  Send(browser, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string answer = ReadUntil(browser, c.browser_streams ? "event: hello" : "\r\n\r\n");
  if (c.browser_streams) {
    EXPECT_NE(answer.find("event: hello"), std::string::npos) << answer;
  } else {
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  }
  EXPECT_GE(ClosedByThePage(stalled, c.closed_at_least), static_cast<size_t>(c.closed_at_least));
  for (const int fd : stalled) ::close(fd);
  ::close(browser);
}

INSTANTIATE_TEST_SUITE_P(Streams, StalledEventStreamsTest,
                         testing::Values(
                             // One address keeps its newest four.
                             StalledStreamsCase{"TwentyFiveFromOneAddress", 25, false, true, 21},
                             // The page's 32 streams in all, and a 503 for those beyond.
                             StalledStreamsCase{"FortyFromAddressesOfTheirOwn", 40, true, false,
                                                8}),
                         testing_support::ByCaseName());

// A stalled stream whose socket is full is dropped once a write times out,
// and its place goes to a browser that reads.
TEST(StalledEventStreamsTest, AStreamThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  PageLimits limits;
  limits.write = milliseconds(300);
  limits.event_streams = 1;
  Page page(limits);
  const int stalled = Connect(page.port(), "127.0.1.1");
  const int small = 1024;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Send(stalled, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Read(stalled, 10);
  const auto stream = [&] {
    const int fd = Connect(page.port(), kBrowser);
    Send(fd, "GET /events HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string answer = Read(fd, 200, nullptr, milliseconds(2000));
    ::close(fd);
    return answer;
  };
  EXPECT_EQ(stream().rfind("HTTP/1.1 503", 0), 0u) << "the page's one stream is taken";
  // Far more than the sockets hold: the page's writes to it stop.
  LinkStatus status;
  status.id = 1;
  status.event = std::string(60'000, 'x');
  std::string answer;
  for (const auto deadline = Clock::now() + kTimeout; Clock::now() < deadline;) {
    for (int i = 0; i < 100; ++i) (*page).LinkChanged(status);
    answer = stream();
    if (answer.find("event: hello") != std::string::npos) break;
  }
  EXPECT_NE(answer.find("event: hello"), std::string::npos) << answer;
  ::close(stalled);
}

// What keeps the station from keeping pictures is told to every browser: at
// once to those watching, and to each that comes.
TEST(PageWarningsTest, ReachEveryBrowserAndLeaveWhenMended) {
  Page page(PageLimits{});
  const int watching = Connect(page.port(), kBrowser);
  Send(watching, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(ReadUntil(watching, "event: warnings\ndata: []").find("data: []"), std::string::npos);
  const std::string warning = "pictures: cannot be written (Permission denied)";
  (*page).SetWarnings({warning});
  EXPECT_NE(ReadUntil(watching, warning).find("event: warnings\ndata: [\"" + warning + "\"]"),
            std::string::npos);
  EXPECT_NE(Get(page.port(), "/api/links").body.find("\"warnings\":[\"" + warning + "\"]"),
            std::string::npos);
  (*page).SetWarnings({});
  EXPECT_NE(ReadUntil(watching, "data: []").find("data: []"), std::string::npos);
  EXPECT_NE(Get(page.port(), "/api/links").body.find("\"warnings\":[]"), std::string::npos);
  ::close(watching);
}

struct SlowDripCase {
  const char* name;
  int addresses;  // each of the connections from one of them; 0: the browser's
  int connections;
};

class SlowDripTest : public testing::TestWithParam<SlowDripCase> {};

// Connections that send their request a byte at a time hold a thread each
// until their deadline; they neither starve a browser nor outlive it.
TEST_P(SlowDripTest, LeaveThePageReachable) {
  const SlowDripCase& c = GetParam();
  PageLimits limits;
  limits.request = milliseconds(3000);
  Page page(limits);
  std::vector<int> drips;
  for (int i = 0; i < c.connections; ++i) {
    const std::string source = "127.0.1." + std::to_string(i % std::max(c.addresses, 1) + 1);
    const int fd = Connect(page.port(), c.addresses == 0 ? kBrowser : source.c_str());
    ASSERT_GE(fd, 0);
    drips.push_back(fd);
  }
  const std::string request =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(40, 'a');
  std::atomic<bool> done = false;
  std::thread dripping([&] {
    for (size_t at = 0; !done && at < request.size(); ++at) {
      for (const int fd : drips) Send(fd, request.substr(at, 1));
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(Get(page.port(), "/").status, 200);
  EXPECT_EQ(Get(page.port(), "/page.js").status, 200);
  // Well within the deadline that would free their threads.
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  // None got its request in before its deadline, and none is left open.
  EXPECT_EQ(ClosedByThePage(drips, drips.size(), milliseconds(6000)), drips.size());
  done = true;
  dripping.join();
  for (const int fd : drips) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SlowDripTest,
    testing::Values(SlowDripCase{"FortyFromAnotherAddress", 1, 40},
                    SlowDripCase{"FortyFromTheBrowsersAddress", 0, 40},
                    // More than the page's threads, none over its address's limit.
                    SlowDripCase{"EightyFromAddressesOfTheirOwn", 80, 80}),
    testing_support::ByCaseName());

// A saved picture of `rows` rows, as the station saves it.
fs::path SavePicture(const fs::path& directory, const std::string& peer, int rows,
                     PictureTime time = PictureTime(std::chrono::seconds(1'800'000'000))) {
  RgbImage image{8, rows, std::vector<uint8_t>(static_cast<size_t>(8 * rows * 3), 0x55)};
  PictureRecord record;
  record.time = time;
  record.peer = peer;
  record.width = 8;
  record.rows = rows;
  return PictureStore(directory, "quarn test").Save(image, record);
}

TEST(IsPictureStoreNameTest, TakesTheStoresNamesOnly) {
  for (const char* name :
       {"PE1ABC-20261220T101500Z-0001.png", "picture-20261220T101500Z-0012-unfinished.png",
        "PE1_A-B-20261220T101500Z-12345.png"}) {
    EXPECT_TRUE(IsPictureStoreName(name)) << name;
  }
  for (const char* name :
       {"", "holiday.png", "notes.txt", ".PE1ABC-20261220T101500Z-0001.png",
        "PE1ABC-20261220T101500Z-0001.png.txt", "PE1ABC-20261220T101500Z-001.png",
        "PE1ABC-2026122T101500Z-0001.png", "-20261220T101500Z-0001.png",
        "PE1ABC-20261220X101500Z-0001.png", "PE1.ABC-20261220T101500Z-0001.png",
        "../PE1ABC-20261220T101500Z-0001.png", "PE1ABC-20261220T101500Z-0001-unfinished.PNG"}) {
    EXPECT_FALSE(IsPictureStoreName(name)) << name;
  }
}

struct RefusedFileCase {
  const char* name;
  std::function<void(const fs::path& pictures, const std::string& stored)> make;
  std::string target;
};

class PicturesServedTest : public testing::TestWithParam<RefusedFileCase> {};

const std::string kStored = "PE1ABC-20261220T101500Z-0002.png";

TEST_P(PicturesServedTest, OnlyPNGFilesUnderTheStoresNamesAreServed) {
  testing_support::TempDirectory work;
  const fs::path pictures = work.path() / "pictures";
  fs::create_directories(pictures);
  const fs::path saved = SavePicture(pictures, "PE1ABC", 4);
  GetParam().make(pictures, kStored);
  Page page(PageLimits{}, pictures);
  const Response picture = Get(page.port(), "/pictures/" + saved.filename().string());
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, tool_testing::ReadFile(saved));
  const Response refused = Get(page.port(), "/pictures/" + GetParam().target);
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(refused.body.empty()) << refused.body;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PicturesServedTest,
    testing::Values(RefusedFileCase{"TextUnderAStoreName",
                                    [](const fs::path& p, const std::string& s) {
                                      tool_testing::WriteFile(p / s, "not for the page");
                                    },
                                    kStored},
                    RefusedFileCase{"APictureUnderAnotherName",
                                    [](const fs::path& p, const std::string&) {
                                      fs::copy_file(SavePicture(p, "PE1XYZ", 2), p / "holiday.png");
                                    },
                                    "holiday.png"},
                    RefusedFileCase{"AnythingElseSafelyNamed",
                                    [](const fs::path& p, const std::string&) {
                                      tool_testing::WriteFile(p / "notes.txt", "not for the page");
                                    },
                                    "notes.txt"},
                    RefusedFileCase{"ALinkToAPicture",
                                    [](const fs::path& p, const std::string& s) {
                                      fs::create_symlink(SavePicture(p.parent_path(), "PE1XYZ", 2),
                                                         p / s);
                                    },
                                    kStored},
                    RefusedFileCase{"AFifo",
                                    [](const fs::path& p, const std::string& s) {
                                      ASSERT_EQ(::mkfifo((p / s).c_str(), 0600), 0);
                                    },
                                    kStored},
                    RefusedFileCase{"ADirectory",
                                    [](const fs::path& p, const std::string& s) {
                                      fs::create_directory(p / s);
                                    },
                                    kStored}),
    testing_support::ByCaseName());

long PeakResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A file far larger than any picture (sparse, so that it costs no disk) is
// served a piece at a time: the download costs the page no memory to speak of.
TEST(PicturesServedTest, AHugeFileIsServedInPiecesWithinBoundedMemory) {
  testing_support::TempDirectory work;
  const fs::path saved = SavePicture(work.path(), "PE1ABC", 4);
  constexpr uint64_t kHugeBytes = 96u << 20;
  fs::resize_file(saved, kHugeBytes);

  std::optional<PictureFile> file = PictureFile::Open(work.path(), saved.filename().string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), kHugeBytes);
  EXPECT_EQ(file->Read(0, kHugeBytes).size(), PictureFile::kPieceBytes);
  EXPECT_EQ(file->Read(kHugeBytes - 10, 100).size(), 10u);

  Page page(PageLimits{}, work.path());
  const long before = PeakResidentKilobytes();
  const int fd = Connect(page.port(), kBrowser);
  Send(fd, "GET /pictures/" + saved.filename().string() + " HTTP/1.0\r\n\r\n");
  // Read and dropped: nothing of it is kept here either.
  uint64_t received = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received += static_cast<uint64_t>(count);
  }
  ::close(fd);
  EXPECT_GT(received, kHugeBytes);  // and its header
  EXPECT_LT(PeakResidentKilobytes() - before, 24 * 1024);
}

// Changes the directory's modification time, as a new second would.
void Age(const fs::path& directory) {
  const timespec past[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 10, 0}};
  ::utimensat(AT_FDCWD, directory.c_str(), past, 0);
}

std::vector<std::string> Names(const PictureIndex::List& list) {
  std::vector<std::string> names;
  for (const SavedPictureInfo& picture : *list) names.push_back(picture.name);
  return names;
}

TEST(PictureIndexTest, FollowsTheStationsSavesAndTheDirectory) {
  testing_support::TempDirectory work;
  const fs::path pictures = work.path() / "pictures";
  fs::create_directories(pictures);
  tool_testing::WriteFile(pictures / "notes.txt", "no picture");
  tool_testing::WriteFile(pictures / kStored, "no picture either");
  PictureIndex index(pictures);
  EXPECT_TRUE(index.Pictures()->empty());

  const PictureTime early(std::chrono::seconds(1'800'000'000));
  const std::string own = SavePicture(pictures, "PE1ABC", 3, early).filename().string();
  const std::optional<SavedPictureInfo> added = index.Add(own);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->peer, "PE1ABC");
  EXPECT_EQ(added->rows, 3);
  Age(pictures);
  EXPECT_EQ(Names(index.Pictures()), std::vector<std::string>{own});
  const PictureIndex::List unchanged = index.Pictures();
  EXPECT_EQ(index.Pictures(), unchanged) << "the same list while nothing changed";

  // Copied in by hand: seen by the directory's time alone. Newest first.
  const std::string copied =
      SavePicture(work.path(), "PE1XYZ", 2, early + std::chrono::hours(1)).filename().string();
  fs::copy_file(work.path() / copied, pictures / copied);
  EXPECT_EQ(Names(index.Pictures()), (std::vector<std::string>{copied, own}));

  fs::remove(pictures / own);
  EXPECT_EQ(Names(index.Pictures()), std::vector<std::string>{copied});
  Age(pictures);
  fs::remove(pictures / copied);
  Age(pictures);
  EXPECT_TRUE(index.Pictures()->empty());
}

TEST(PictureIndexTest, TheGalleryListIsTheIndex) {
  testing_support::TempDirectory work;
  const std::string saved = SavePicture(work.path(), "PE1ABC", 3).filename().string();
  Page page(PageLimits{}, work.path());
  const Response list = Get(page.port(), "/api/pictures");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"" + saved + "\""), std::string::npos) << list.body;
  fs::remove(work.path() / saved);
  EXPECT_EQ(Get(page.port(), "/api/pictures").body, "[]");
}

}  // namespace
}  // namespace quarn_app
