// SPDX-License-Identifier: GPL-3.0-or-later
// The drives of a station's peers, as the peers meet them: a peer's
// connections beyond its drives are refused saying why, and a drive lasts only
// while it keeps an unfinished picture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.h"
#include "support/station_process.h"
#include "support/temp_directory.h"

namespace {

using testing_support::Connect;
using testing_support::ReadUntil;
using testing_support::Send;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Plays peers over loopback sockets against a running station, to see how many drives one peer may
// hold and when a drive goes. One test holds many connections of a single peer open, the other
// sends many peers one after another through a single connection. Acknowledgements are read from
// the socket and reasons from the station's log. The second test also polls the state directory,
// because a drive's removal comes after the log line that ends its connection.
constexpr auto kTimeout = std::chrono::seconds(20);

// Sorted because a directory is listed in no fixed order. A directory that cannot be opened gives
// an empty list rather than an exception.
std::vector<std::string> Entries(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The drive goes just after the connection's last line is logged.
bool DrivesBecome(const fs::path& directory, const std::vector<std::string>& want) {
  const auto deadline = Clock::now() + kTimeout;
  // The comparison is exact, so `want` must be sorted too, and an empty `want` also matches a
  // directory that does not exist.
  while (Entries(directory) != want) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(DriveRegistryTest, APeersConnectionBeyondItsDrivesIsRefusedSayingWhy) {
  testing_support::TempDirectory work;
  // --peer gives every connection the same peer, so they all compete for the drives of PE1XYZ.
  // Port 0 lets the system pick a free port, which TcpPort() then tells.
  testing_support::StationProcess station(work.path(),
                                          {"--listen", "127.0.0.1:0", "--peer", "PE1XYZ"});
  const int port = station.TcpPort();
  ASSERT_GT(port, 0) << station.err();
  std::vector<int> held;
  // No "eop" is sent and the sockets stay open, so each of the 99 connections keeps its drive in
  // use.
  for (int i = 0; i < 99; ++i) {
    held.push_back(Connect(port));
    Send(held.back(), "sop1\rAAAAAAAAAAAAAAAA\r");
  }
  // Waiting here makes sure that the next connection is the hundredth, and so the one to be
  // refused.
  ASSERT_TRUE(station.WaitFor("connection 99 from PE1XYZ")) << station.err();
  const int refused = Connect(port);
  // A complete picture, which would be acknowledged if it were taken; that makes the empty read
  // below telling.
  Send(refused, "sop1\rBBBBBBBBBBBBBBBB\reop\r");
  bool ended = false;
  EXPECT_EQ(ReadUntil(refused, 1, &ended), "") << "no acknowledgement for what was not kept";
  EXPECT_TRUE(ended) << "the refused connection is closed, not left open";
  ::close(refused);
  EXPECT_TRUE(
      station.WaitFor("refused the connection of PE1XYZ: every drive of PE1XYZ is in use "
                      "(a peer has at most 99 connections at once)"))
      << station.err();
  // The ones it holds are served as ever.
  Send(held.front(), "eop\r");
  const std::string ack = "PE1XYZ de QJ Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(held.front(), ack.size()), ack);
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(station.WaitFor("from PE1XYZ ended", 99)) << station.err();
  EXPECT_EQ(station.Stop(SIGTERM), 143);
}

TEST(DriveRegistryTest, OnlyDrivesThatKeepAnUnfinishedPictureOutliveTheirConnection) {
  testing_support::TempDirectory work;
  testing_support::StationProcess station(work.path(), {"--listen", "127.0.0.1:0,tnc"});
  const int fd = Connect(station.TcpPort());
  ASSERT_GE(fd, 0) << station.err();
  // Well over the 99 drives one peer may have. Each of these calls, PD1000 to PD1299, connects and
  // leaves without sending a picture.
  constexpr int kSpoofed = 300;
  std::string spoofed;
  for (int i = 0; i < kSpoofed; ++i) {
    spoofed += "*** CONNECTED to PD" + std::to_string(1000 + i) + "\r*** DISCONNECTED\r";
  }
  Send(fd, spoofed);
  Send(fd, "*** CONNECTED to PE1DONE\rsop1\rAAAAAAAAAAAAAAAA\reop\r*** DISCONNECTED\r");
  Send(fd, "*** CONNECTED to PE1KEEP\rsop1\rAAAAAAAAAAAAAAAA\r*** DISCONNECTED\r");
  const std::string done = "PE1DONE de QJ Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(fd, done.size()), done);
  EXPECT_TRUE(station.WaitFor("PE1KEEP ended")) << station.err();
  // 300 calls without a picture plus PE1DONE and PE1KEEP make 302. PE1KEEP was sent last, so
  // waiting for its end first makes the count complete.
  EXPECT_EQ(station.Count(" ended ("), static_cast<size_t>(kSpoofed + 2)) << station.err();
  EXPECT_TRUE(DrivesBecome(work.path() / "state" / "drives", {"PE1KEEP"}))
      << testing::PrintToString(Entries(work.path() / "state" / "drives"));
  // The unfinished picture's drive is found again by its peer's next connection.
  Send(fd, "*** CONNECTED to PE1KEEP\rsop1\rAAAAAAAAAAAAAAAA\reop\r*** DISCONNECTED\r");
  const std::string ack = "PE1KEEP de QJ Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(fd, ack.size()), ack) << station.err();
  // The first such line is from the earlier connection, so the second occurrence is awaited.
  EXPECT_TRUE(station.WaitFor("PE1KEEP ended", 2)) << station.err();
  // One line of picture data came before the disconnect and one after it; the height of 2 takes in
  // both.
  EXPECT_TRUE(station.WaitFor("56 × 2 saved to"));
  EXPECT_TRUE(DrivesBecome(work.path() / "state" / "drives", {}));
  ::close(fd);
  EXPECT_EQ(station.Stop(SIGTERM), 143);
}

}  // namespace
