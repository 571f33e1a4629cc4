// SPDX-License-Identifier: GPL-3.0-or-later
// The TCP listener under more connections than it may hold: those beyond are
// refused at once, never left open unanswered, and once they have gone the
// next picture is served as ever.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/loopback_client.h"
#include "support/station_process.h"
#include "support/temp_directory.h"

namespace {

using testing_support::Connect;
using testing_support::ReadUntil;

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(20);

// How many of `fds` the station has closed, waiting until at least `want` have.
int CountEnded(const std::vector<int>& fds, int want) {
  std::vector<bool> ended(fds.size(), false);
  int count = 0;
  const auto deadline = Clock::now() + kTimeout;
  while (count < want && Clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      char byte;
      if (ended[i] || polled[i].revents == 0 || ::read(fds[i], &byte, 1) > 0) continue;
      ended[i] = true;
      ++count;
    }
  }
  return count;
}

struct LimitCase {
  const char* name;
  std::vector<std::string> args;
  const char* warning;  // said when the first connection is refused
  int idle;             // idle connections opened at once
  int held_at_most;     // of those, the ones the station may keep open
  bool exactly;         // it keeps that many open, not fewer
  bool exhausts_descriptors;
};

class TcpLinkLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(TcpLinkLimitTest, ConnectionsBeyondTheLimitAreRefusedAndThenAPictureIsServed) {
  const LimitCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, the sanitizers' own checks fail too: UBSan then
  // reports each virtual call it cannot verify. The plain build runs it.
  if (c.exhausts_descriptors) GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  testing_support::TempDirectory work;
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--peer", "PE1XYZ"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  testing_support::StationProcess station(work.path(), args,
                                          {"/usr/bin/prlimit", "--nofile=96:96", "--"});
  const int port = station.TcpPort();
  ASSERT_GT(port, 0) << station.err();
  std::vector<int> idle;
  for (int i = 0; i < c.idle; ++i) idle.push_back(Connect(port));
  ASSERT_TRUE(station.WaitFor(c.warning)) << station.err();
  // Every connection is either held open or refused, and then sees its end at once.
  const int ended = CountEnded(idle, c.idle - c.held_at_most);
  EXPECT_GE(ended, c.idle - c.held_at_most) << station.err();
  if (c.exactly) {
    EXPECT_EQ(ended, c.idle - c.held_at_most) << station.err();
  }
  for (const int fd : idle) ::close(fd);

  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  const std::string picture = "sop1\rAAAAAAAAAAAAAAAA\reop\r";
  const std::string ack = "PE1XYZ de QJ Uw picture is getoond OM\r\n";
  std::string got;
  // The station may still be closing the idle ones (slowly, on a loaded
  // machine): a refused try is made again until the deadline.
  const auto deadline = Clock::now() + kTimeout;
  for (int attempt = 0; got != ack && Clock::now() < deadline; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int next = attempt == 0 ? fd : Connect(port);
    // A try the station refused may fail at once.
    if (::send(next, picture.data(), picture.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(picture.size())) {
      got = ReadUntil(next, ack.size());
    }
    ::close(next);
  }
  EXPECT_EQ(got, ack) << station.err();
  EXPECT_EQ(station.Stop(SIGTERM), 143) << station.err();
}

INSTANTIATE_TEST_SUITE_P(Limits, TcpLinkLimitTest,
                         testing::Values(
                             // More than the descriptors allow: each waiting one is taken with the
                             // spare descriptor and closed.
                             LimitCase{"OutOfDescriptors",
                                       {"--max-connections", "100000"},
                                       "cannot accept: Too many open files",
                                       150,
                                       96,
                                       false,
                                       true},
                             LimitCase{"OverMaxConnections",
                                       {"--max-connections", "5"},
                                       "already 5 connections, the most --max-connections allows",
                                       20,
                                       5,
                                       true,
                                       false}),
                         testing_support::ByCaseName());

}  // namespace
