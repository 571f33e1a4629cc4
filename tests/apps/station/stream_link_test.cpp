// SPDX-License-Identifier: GPL-3.0-or-later
// A link that floods its connection with rows without end holds up no other:
// a new connection goes to the quietest loop, and on one loop the links take
// turns of bounded time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/case_name.h"
#include "support/loopback_client.h"
#include "support/station_process.h"
#include "support/temp_directory.h"

namespace {

using testing_support::Connect;

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(20);
constexpr int kTrials = 9;
const std::string kRow(64, 'A');  // 224 pixels

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One picture of 368 rows on a connection of its own, to its acknowledgement;
// the shortest of a few tries, which the load of the machine only lengthens.
double PictureSeconds(int port, const std::string& call) {
  std::string picture = "*** CONNECTED to " + call + "\rsop4\r";
  for (int i = 0; i < 368; ++i) picture += kRow + "\r";
  picture += "eop\r";
  const std::string ack = call + " de QJ Uw picture is getoond OM\r\n";
  double best = 1e9;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int fd = Connect(port);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(WriteAll(fd, picture));
    std::string got;
    while (got.size() < ack.size() && Clock::now() < start + kTimeout) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(got, ack);
    best = std::min(best, seconds);
    ::close(fd);
  }
  return best;
}

struct FloodCase {
  const char* name;
  const char* threads;
  // Beside the flood, against alone. Sharing its one loop, the normal link
  // gets half of it, which doubles its rows' time (2.2 × in all, 5 × at load
  // 27 on 15 processors); the bound there only shows it is not starved, as it
  // was when a turn took a whole read (12 × and more).
  double slower_at_most;
};

class StreamLinkFloodTest : public testing::TestWithParam<FloodCase> {};

TEST_P(StreamLinkFloodTest, AFloodingLinkHoldsUpNoOtherForLong) {
  testing_support::TempDirectory work;
  testing_support::StationProcess station(
      work.path(), {"--listen", "127.0.0.1:0,tnc", "--threads", GetParam().threads});
  const int port = station.TcpPort();
  ASSERT_GT(port, 0) << station.err();
  const double alone = PictureSeconds(port, "PE1ONE");

  // "sop4", then rows without end, as fast as this machine writes them.
  const int flood = Connect(port);
  ASSERT_TRUE(WriteAll(flood, "*** CONNECTED to PE1FLD\rsop4\r"));
  std::atomic<bool> flooding = true;
  std::thread writer([&] {
    std::string rows;
    for (int i = 0; i < 256; ++i) rows += kRow + "\r";
    while (flooding && WriteAll(flood, rows)) {
    }
  });
  ASSERT_TRUE(station.WaitFor("more rows than the screen shows")) << station.err();
  const double beside = PictureSeconds(port, "PE1TWO");
  flooding = false;
  ::shutdown(flood, SHUT_RDWR);
  writer.join();
  EXPECT_LT(beside, GetParam().slower_at_most * alone)
      << "alone " << alone << " s, beside the flood " << beside << " s";
  // What the flood left unread is not waited for.
  EXPECT_EQ(station.Stop(SIGTERM), 143);
  ::close(flood);
}

INSTANTIATE_TEST_SUITE_P(Loops, StreamLinkFloodTest,
                         testing::Values(FloodCase{"OnAnotherLoop", "2", 2.0},
                                         FloodCase{"OnTheSameLoop", "1", 8.0}),
                         testing_support::ByCaseName());

}  // namespace
