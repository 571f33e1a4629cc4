// SPDX-License-Identifier: GPL-3.0-or-later
// quarn station as an operator runs it: links on loopback TCP and a
// pseudo-terminal, several peers at once, the TNC's messages, signals, the
// page's refusal of anything outside its files and pictures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/loopback_client.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

using testing_support::Connect;
using testing_support::ReadUntil;
using testing_support::Send;

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tool_testing::ReadFile;

// The limit for one wait, not for a test: WaitFor and Wait each start their own deadline from it.
// Both poll, so a passing test does not spend this time.
constexpr auto kTimeout = std::chrono::seconds(20);

// One whole picture as a peer sends it: the start mark, the same row twice, the end mark, each
// ended by a carriage return. A row of 16 characters comes out 56 pixels wide, so such a picture
// is reported as 56 by 2.
std::string Transfer(const std::string& row) { return "sop1\r" + row + "\r" + row + "\reop\r"; }

// A station running as a child process, with its output going to files in the test's directory.
// Tests follow it through its log: the constructor returns as soon as the process is spawned, so a
// test must wait for a log line before it relies on a port or a connection. The directory must
// outlive the object, which is why each test declares it first.
class Station {
 public:
  Station(const fs::path& directory, std::vector<std::string> extra, int stdin_fd = -1)
      : directory_(directory) {
    const fs::path err_path = directory / "stderr.txt";
    const fs::path out_path = directory / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made on descriptor 0 does not carry the close-on-exec flag of the original, so the
    // child keeps its input while the caller can open the file with O_CLOEXEC and close it once
    // the constructor returns.
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // Truncation matters because WaitFor searches the file from its start: a line left by an
    // earlier run would count as this one's.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order they were added, so both output files are opened before the
    // directory changes. From here on relative arguments such as "state", "pictures" and
    // "config.toml" resolve under the test's directory.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<std::string> args = {tool_testing::ToolPath().string(), "station", "--state",
                                     "state"};
    // The default is added only when the test names no directory of its own, so the option is not
    // given twice.
    if (std::find(extra.begin(), extra.end(), "--pictures") == extra.end()) {
      args.insert(args.end(), {"--pictures", "pictures"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of args, so args must not be changed or destroyed before
    // posix_spawn has used them. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than setting errno. A pid_ of -1 marks a process
    // that did not start, and the destructor then has nothing to kill.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Station() {
    // Once Wait has reaped the child, its number may belong to another process, so it must not be
    // signalled again. This branch therefore runs for a test that left early or whose Wait timed
    // out.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so a blocking wait is enough here, and it leaves no
      // zombie behind.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Read afresh on each call: the text is a snapshot of a file the station may still be writing.
  std::string err() const { return ReadFile(directory_ / "stderr.txt"); }
  std::string out() const { return ReadFile(directory_ / "stdout.txt"); }

  // Waits until standard error holds `needle`; returns the word after it.
  std::string WaitFor(const std::string& needle, int nth = 0) const {
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = err();
      size_t at = text.find(needle);
      // nth counts from 0, so 1 means the second occurrence. With too few occurrences the position
      // becomes npos and the loop polls again.
      for (int i = 0; i < nth && at != std::string::npos; ++i) at = text.find(needle, at + 1);
      if (at != std::string::npos) {
        const size_t begin = at + needle.size();
        const size_t end = text.find_first_of(" \n", begin);
        return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // A non-fatal failure: the test is marked failed but runs on with an empty word, which the
    // port methods below turn into 0.
    ADD_FAILURE() << "no \"" << needle << "\" in:\n" << err();
    return "";
  }

  // Tests listen on port 0, for which the kernel picks a free port, so the real number is known
  // only from the log. nth chooses among several listening links, in the order they were logged.
  int TcpPort(int nth = 0) const {
    const std::string port = WaitFor("listening on tcp 127.0.0.1:", nth);
    return port.empty() ? 0 : std::stoi(port);
  }
  // stoi stops at the first character that is no digit, so anything that follows the number within
  // the word, such as a slash, does no harm.
  int HttpPort() const {
    const std::string port = WaitFor("page at http://127.0.0.1:");
    return port.empty() ? 0 : std::stoi(port);
  }

  // Returns what Wait returns: a station ended by SIGTERM gives 143 (128 + 15), one ended by
  // SIGINT gives 130 (128 + 2).
  int Stop(int signal) {
    ::kill(pid_, signal);
    return Wait();
  }
  // Polls without blocking, so a station that hangs fails the test instead of stopping the whole
  // run. After a timeout exited_ stays false and the destructor kills the process. Call it once
  // per station: after the child is reaped, a second call finds nothing to wait for and runs out
  // its time.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Uses the shell's convention, so an exit with code 143 and a death by SIGTERM look the
        // same to the tests.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

 private:
  fs::path directory_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A plain HTTP/1.0 GET on loopback: the status code and the body.
std::pair<int, std::string> Get(int port, const std::string& target) {
  const int fd = Connect(port);
  // Status 0 is no HTTP status, so a failed connection differs from every answer a test expects.
  if (fd < 0) return {0, ""};
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  [[maybe_unused]] const ssize_t sent = ::write(fd, request.data(), request.size());
  // The limit is 4 MiB (1 << 22), well above the size of the pages and pictures asked for here.
  std::string response = ReadUntil(fd, 1 << 22);
  ::close(fd);
  // The code follows the first space of the status line: in "HTTP/1.0 200 OK" atoi starts at "200"
  // and stops at the next space. A response without a space gives 0.
  const size_t space = response.find(' ');
  const int status = space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
  // The first empty line ends the headers, and the 4 skips its two line ends. Binary bodies such
  // as PNG files come through whole, since std::string holds zero bytes.
  const size_t body = response.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : response.substr(body + 4)};
}

// Names only, without their directory. Opening with an error code makes a directory that does not
// exist an empty list rather than an exception.
std::vector<std::string> Pictures(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests refer to names by index.
  std::sort(names.begin(), names.end());
  return names;
}

// The two transfers are interleaved, so both pictures are open at once, and any state shared
// between the connections would mix their rows or their acknowledgements.
TEST(StationTest, TwoTncConnectionsAtOnceEachGetTheirOwnPeerDriveAndAcknowledgement) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0,tnc", "--own", "PA3ABC", "--name",
                                "PE1XYZ=Jan", "--http", "127.0.0.1:0"});
  const int port = station.TcpPort();
  ASSERT_GT(port, 0);
  const int a = Connect(port);
  const int b = Connect(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The TNC talks before and between connections; none of it reaches QUARN.
  Send(a, "cmd:\r*** CONNECTED to PE1XYZ via PI1UTR\r");
  Send(b, "*** CONNECTED to ON4AAA-2\r");
  Send(a, "sop1\rAAAAAAAAAAAAAAAA\r");
  Send(b, "sop1\rBBBBBBBBBBBBBBBB\r");
  Send(a, "AAAAAAAAAAAAAAAA\reop\r");
  Send(b, "eop\r");
  // The name at the end comes from --name, which is given for PE1XYZ alone; the other peer gets
  // "OM". The suffix in ON4AAA-2 stays part of the call sign.
  const std::string ack_a = "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n";
  const std::string ack_b = "ON4AAA-2 de PA3ABC Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(a, ack_a.size()), ack_a);
  EXPECT_EQ(ReadUntil(b, ack_b.size()), ack_b);
  Send(a, "*** DISCONNECTED\r");
  ::close(a);
  ::close(b);
  // Two ways of ending are covered: one peer's TNC reports the disconnection, the other's socket
  // is simply closed. WaitFor searches the whole log, so it does not matter which of them ends
  // first.
  station.WaitFor("ON4AAA-2 ended");
  station.WaitFor("PE1XYZ ended");
  // Stopped before the directories are inspected, so that nothing can still be written while the
  // checks run.
  EXPECT_EQ(station.Stop(SIGTERM), 143) << station.err();

  // Their pictures ended: nothing is left on their drives to keep.
  EXPECT_FALSE(fs::exists(work.path() / "state" / "drives" / "PE1XYZ"));
  EXPECT_FALSE(fs::exists(work.path() / "state" / "drives" / "ON4AAA-2"));
  // Sorted, so ON4AAA-2 comes before PE1XYZ whichever picture was saved first.
  const std::vector<std::string> pictures = Pictures(work.path() / "pictures");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_TRUE(pictures[0].starts_with("ON4AAA-2-")) << pictures[0];
  EXPECT_TRUE(pictures[1].starts_with("PE1XYZ-")) << pictures[1];
  EXPECT_EQ(station.out(), "") << "a TCP connection's acknowledgements go back on it alone";
}

TEST(StationTest, ACallSignThatIsNoCallSignGetsTheLinksPeer) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--tnc", "--peer", "PD0DEF"});
  const int fd = Connect(station.TcpPort());
  ASSERT_GE(fd, 0);
  // Used as a directory name under state/drives, "../../etc" would lead to etc in the work
  // directory, which is where the check below looks.
  Send(fd, "*** CONNECTED to ../../etc\rsop1\rABCDEFGHIJKLMNOP\reop\r");
  const std::string ack = "PD0DEF de QJ Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(fd, ack.size()), ack);
  ::close(fd);
  station.WaitFor("PD0DEF ended");
  EXPECT_NE(station.err().find("no call sign"), std::string::npos) << station.err();
  EXPECT_EQ(station.Stop(SIGINT), 130);
  EXPECT_FALSE(fs::exists(work.path() / "etc"));
  // The newline in the needle pins the end of the path: the drive is named after the link's peer
  // and carries no suffix.
  EXPECT_NE(station.err().find("on drive state/drives/PD0DEF\n"), std::string::npos)
      << station.err();
}

TEST(StationTest, TheSameTwoPeersAtOnceNeverShareASpoolFile) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--peer", "PE1XYZ"});
  const int port = station.TcpPort();
  const int a = Connect(port);
  Send(a, "sop1\rAAAAAAAAAAAAAAAA\r");
  // The second client connects only after the first is in the log, so connection 1 is surely a and
  // connection 2 is b.
  station.WaitFor("connection 1 from PE1XYZ");
  const int b = Connect(port);
  Send(b, "sop1\rBBBBBBBBBBBBBBBB\r");
  // The word after the needle is the drive's path. With the same peer on both connections, only a
  // difference between these two paths shows that they store apart.
  const std::string second_drive = station.WaitFor("connection 2 from PE1XYZ on drive ");
  EXPECT_NE(second_drive, station.WaitFor("connection 1 from PE1XYZ on drive "));
  Send(a, "eop\r");
  Send(b, "eop\r");
  // One byte of the acknowledgement shows that the station has seen the end of the picture, so
  // closing now does not leave it unfinished.
  ReadUntil(a, 1);
  ReadUntil(b, 1);
  ::close(a);
  ::close(b);
  station.WaitFor("connection 2 from PE1XYZ ended");
  station.WaitFor("connection 1 from PE1XYZ ended");
  EXPECT_EQ(station.Stop(SIGTERM), 143);
  // Each picture holds its own single row.
  for (const std::string& name : Pictures(work.path() / "pictures")) {
    EXPECT_NE(station.err().find(name), std::string::npos);
  }
  EXPECT_EQ(Pictures(work.path() / "pictures").size(), 2u);
  // Rows of both connections in one spool file would show up as a picture of two rows.
  EXPECT_NE(station.err().find("56 × 1"), std::string::npos) << station.err();
  EXPECT_EQ(station.err().find("56 × 2"), std::string::npos) << station.err();
}

TEST(StationTest, AReceiverIsKeptOffADriveInUse) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--peer", "PE1XYZ"});
  const int fd = Connect(station.TcpPort());
  Send(fd, "sop1\rAAAAAAAAAAAAAAAA\r");
  // The receiver must not start before the station has taken the drive, or the receiver could get
  // it first.
  station.WaitFor("connection 1 from PE1XYZ");
  const tool_testing::ToolRun run = tool_testing::RunTool(
      {{"receive", "--drive", (work.path() / "state" / "drives" / "PE1XYZ").string()},
       "sop1\rBBBBBBBBBBBBBBBB\reop\r",
       work.path(),
       {}});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  // The refused receiver sends no acknowledgement, so a peer would not be told that its picture
  // arrived.
  EXPECT_EQ(run.out, "");
  Send(fd, "eop\r");
  const std::string ack = "PE1XYZ de QJ Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(fd, ack.size()), ack);
  ::close(fd);
  station.WaitFor("ended");
  EXPECT_EQ(station.Stop(SIGTERM), 143);
  // Still one row: the refused receiver's row did not get into the picture the station was
  // storing.
  EXPECT_NE(station.err().find("56 × 1"), std::string::npos) << station.err();
}

TEST(StationTest, TheConfigurationGivesLinksNamesAndTheOwnCallSign) {
  testing_support::TempDirectory work;
  // No link, name or call sign is given on the command line in this test, so the expected
  // acknowledgement can come only from this file.
  tool_testing::WriteFile(work.path() / "config.toml",
                          "own = \"PA3ABC\"\n[station]\nlinks = [\"tcp:127.0.0.1:0,tnc\"]\n"
                          "[names]\nPE1XYZ = \"Jan\"\n");
  Station station(work.path(), {"--config", "config.toml"});
  const int fd = Connect(station.TcpPort());
  ASSERT_GE(fd, 0);
  Send(fd, "*** CONNECTED to PE1XYZ\rsop1\rABCDEFGHIJKLMNOP\reop\r");
  const std::string ack = "PE1XYZ de PA3ABC Uw picture is getoond Jan\r\n";
  EXPECT_EQ(ReadUntil(fd, ack.size()), ack);
  ::close(fd);
  station.WaitFor("ended");
  EXPECT_EQ(station.Stop(SIGTERM), 143) << station.err();
}

TEST(StationTest, AConnectionThatEndsInsideAPictureKeepsWhatThereIs) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--peer", "PE1XYZ"});
  const int fd = Connect(station.TcpPort());
  // Two rows and no end mark. They take 28 bytes on the drive, 14 for each row of 56 pixels, which
  // is the size checked at the end.
  Send(fd, "sop1\rABCDEFGHIJKLMNOP\rABCDEFGHIJKLMNOP\r");
  station.WaitFor("connection 1 from PE1XYZ");
  // The log line shows that the connection exists, not that its rows have been read; the pause
  // gives them time to arrive before the close.
  std::this_thread::sleep_for(milliseconds(100));
  ::close(fd);
  station.WaitFor("unfinished");
  EXPECT_EQ(station.Stop(SIGTERM), 143);
  const std::vector<std::string> pictures = Pictures(work.path() / "pictures");
  ASSERT_EQ(pictures.size(), 1u) << station.err();
  EXPECT_TRUE(pictures[0].ends_with("-unfinished.png")) << pictures[0];
  // The rows stay on the peer's drive for its next connection.
  EXPECT_EQ(fs::file_size(work.path() / "state" / "drives" / "PE1XYZ" / "QJ" / "QUARN.TMP"), 28u);
}

TEST(StationTest, APseudoTerminalLinkHangsUpAndComesBack) {
  testing_support::TempDirectory work;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // ttyname returns a buffer that a later call may overwrite, so the path is copied into a string.
  const std::string device = ::ttyname(slave);
  Station station(work.path(), {"--serial", device + ":1200,tnc"});
  ::close(slave);
  station.WaitFor("listening on serial");
  // Leaves the station a little time after its log line before bytes arrive on the terminal.
  std::this_thread::sleep_for(milliseconds(200));
  Send(master, "*** CONNECTED to PE1XYZ\rsop1\rABCDEFGHIJKLMNOP\reop\r");
  const std::string ack = "PE1XYZ de QJ Uw picture is getoond OM\r\n";
  EXPECT_EQ(ReadUntil(master, ack.size()), ack);
  // The terminal itself stays open, so the connection ends by the TNC's message, and the log gives
  // that as the reason.
  Send(master, "*** DISCONNECTED\r");
  station.WaitFor("PE1XYZ ended (disconnected)");
  // 143 also shows that the station was still running after the disconnection: had it ended by
  // itself, Stop would return its own exit code.
  EXPECT_EQ(station.Stop(SIGTERM), 143) << station.err();
  ::close(master);
}

TEST(StationTest, StandardInputIsALinkAndTheStationEndsWithIt) {
  testing_support::TempDirectory work;
  tool_testing::WriteFile(work.path() / "in.txt", Transfer("ABCDEFGHIJKLMNOP"));
  const int in = ::open((work.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  Station station(work.path(), {"-", "--peer", "PE1XYZ"}, in);
  ::close(in);
  // No signal is sent: the end of the file ends the only link, and with it the station, with code
  // 0. A station that waited for more input would give -1 here.
  EXPECT_EQ(station.Wait(), 0) << station.err();
  // On standard input there is no socket to answer on, so the acknowledgement goes to standard
  // output, and nothing else may be written there.
  EXPECT_EQ(station.out(), "PE1XYZ de QJ Uw picture is getoond OM\r\n");
  EXPECT_EQ(Pictures(work.path() / "pictures").size(), 1u);
}

TEST(StationTest, StandardInputThatIsADirectoryIsBadInputAndEndsTheStation) {
  testing_support::TempDirectory work;
  // Linux lets a directory be opened for reading but fails each read with EISDIR, so the error
  // appears only once the station uses its input.
  const int in = ::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Station station(work.path(), {"-", "--peer", "PE1XYZ"}, in);
  ::close(in);
  EXPECT_EQ(station.Wait(), 2) << station.err();
  EXPECT_NE(station.err().find("standard input: is a directory"), std::string::npos)
      << station.err();
}

// A TNC's call sign reaches the log with its control bytes escaped.
TEST(StationTest, ControlBytesOfACallSignAreEscapedInTheLog) {
  testing_support::TempDirectory work;
  // The call sign holds an escape sequence that clears a terminal's screen (ESC [2J) and a bell.
  // Printed raw, they would act on the operator's terminal.
  tool_testing::WriteFile(work.path() / "in.txt",
                          "*** CONNECTED to PE\x1b[2J\a\r" + Transfer("ABCDEFGHIJKLMNOP"));
  const int in = ::open((work.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  Station station(work.path(), {"-", "--tnc", "--peer", "PE1XYZ"}, in);
  ::close(in);
  EXPECT_EQ(station.Wait(), 0) << station.err();
  // The doubled backslashes stand for single ones: the log must hold the visible text \x1b and
  // \x07, while the printable "[2J" between them stays as it is.
  EXPECT_NE(station.err().find("PE\\x1b[2J\\x07"), std::string::npos) << station.err();
  EXPECT_EQ(station.err().find('\x1b'), std::string::npos) << station.err();
  EXPECT_EQ(station.err().find('\a'), std::string::npos);
}

TEST(StationTest, ALinkThatCannotListenIsReportedAndTheOthersServe) {
  testing_support::TempDirectory work;
  Station first(work.path(), {"--listen", "127.0.0.1:0"});
  const int taken = first.TcpPort();
  // A directory of its own, so that the port is the only thing the two stations compete for.
  testing_support::TempDirectory other;
  Station second(other.path(),
                 {"--listen", "127.0.0.1:" + std::to_string(taken), "--listen", "127.0.0.1:0"});
  second.WaitFor("failed: cannot listen");
  // The first "listening on" line in this log belongs to the second link, since the first one
  // failed.
  const int fd = Connect(second.TcpPort());
  ASSERT_GE(fd, 0);
  Send(fd, Transfer("ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(ReadUntil(fd, 10).empty());
  ::close(fd);
  EXPECT_EQ(second.Stop(SIGTERM), 143);
  EXPECT_EQ(first.Stop(SIGTERM), 143);
}

TEST(StationTest, ThePageServesItsFilesAndPicturesAndNothingElse) {
  testing_support::TempDirectory work;
  // The marker text tells a leak from an ordinary error page: the loop below looks for it in each
  // answer, whatever the status.
  tool_testing::WriteFile(work.path() / "secret.png", "not for the page");
  fs::create_directories(work.path() / "pictures");
  // Made before the station starts, under a name that looks like a picture, so only the kind of
  // file can keep it off the page.
  fs::create_symlink(work.path() / "secret.png", work.path() / "pictures" / "link.png");
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"});
  const int http = station.HttpPort();
  const int fd = Connect(station.TcpPort());
  Send(fd, Transfer("ABCDEFGHIJKLMNOP"));
  ReadUntil(fd, 10);
  ::close(fd);
  station.WaitFor("ended");

  EXPECT_EQ(Get(http, "/").first, 200);
  EXPECT_EQ(Get(http, "/page.js").first, 200);
  std::string saved;
  for (const std::string& name : Pictures(work.path() / "pictures")) {
    // With no peer given, the station names the picture after "PEER"; the symlink in the same
    // directory is passed over.
    if (name.starts_with("PEER-")) saved = name;
  }
  ASSERT_FALSE(saved.empty());
  const auto [status, list] = Get(http, "/api/pictures");
  EXPECT_EQ(status, 200);
  EXPECT_NE(list.find("\"" + saved + "\""), std::string::npos) << list;
  EXPECT_EQ(list.find("link.png"), std::string::npos) << "a symlink is no picture: " << list;
  EXPECT_EQ(Get(http, "/pictures/" + saved).first, 200);
  // These try the symlink, plain and percent-encoded ways up a directory (%2e is a dot, %2f a
  // slash), a hidden name, a connection that does not exist, and the station's own log, which lies
  // in its working directory.
  for (const char* target :
       {"/pictures/link.png", "/pictures/../secret.png", "/pictures/..%2fsecret.png",
        "/pictures/%2e%2e%2fsecret.png", "/pictures/.hidden.png", "/../secret.png",
        "/%2e%2e/secret.png", "/screen/99.png", "/stderr.txt"}) {
    const auto [code, body] = Get(http, target);
    EXPECT_TRUE(code == 404 || code == 400) << target << " gave " << code;
    EXPECT_EQ(body.find("not for the page"), std::string::npos) << target;
  }
  EXPECT_EQ(station.Stop(SIGTERM), 143);
}

// A PNG's width and height from its header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  // 24 bytes is the shortest text that holds both numbers: 8 of signature, 4 of chunk length, 4 of
  // chunk type, then 4 each for width and height. The comparison starts at 1 because the first
  // signature byte is not a letter.
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    // The numbers are big-endian. A width of 640 is stored as 00 00 02 80, which gives 2 * 256 +
    // 128. The cast matters for that last byte: where char is signed, 0x80 would be widened as a
    // negative number and set all the upper bits.
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(png[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

TEST(StationTest, AnEndedConnectionKeepsWhatItReceivedOnThePageOfItsRun) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"});
  const int http = station.HttpPort();
  const int fd = Connect(station.TcpPort());
  Send(fd, Transfer("ABCDEFGHIJKLMNOP"));
  ReadUntil(fd, 10);
  ::close(fd);
  station.WaitFor("ended");

  // The page hears of the end just after the log does.
  nlohmann::json links;
  // Kept outside the loop so that the checks after it can print the last answer.
  std::string body;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    const auto [status, text] = Get(http, "/api/links");
    ASSERT_EQ(status, 200);
    body = text;
    links = nlohmann::json::parse(body);
    // If the deadline passes first, the loop just ends, and the size check on "recent" reports the
    // failure.
    if (!links.at("recent").empty()) break;
  }
  // Connection numbers start again in each run, so the page's addresses carry this identifier to
  // tell one run's connection 1 from another's.
  const std::string run = links.at("run");
  EXPECT_EQ(run.size(), 16u);
  EXPECT_TRUE(links.at("warnings").empty()) << body;
  EXPECT_TRUE(links.at("links").empty()) << body;
  ASSERT_EQ(links.at("recent").size(), 1u) << body;
  const nlohmann::json& ended = links.at("recent")[0];
  EXPECT_EQ(ended.at("id"), 1);
  EXPECT_EQ(ended.at("open"), false);
  EXPECT_EQ(ended.at("end"), "closed");
  EXPECT_EQ(ended.at("picture"), "saved");
  EXPECT_EQ(ended.at("peer_from_link"), false);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the port after
  // it differs from run to run.
  EXPECT_EQ(ended.at("link").get<std::string>().rfind("tcp 127.0.0.1:", 0), 0u) << body;
  EXPECT_EQ(ended.at("remote").get<std::string>().rfind("127.0.0.1:", 0), 0u) << body;
  EXPECT_EQ(ended.at("width"), 56);
  EXPECT_EQ(ended.at("rows"), 2);

  // Never fetched while it was live, the screen is there after the end: the
  // picture area alone, and the whole screen.
  const auto area = Get(http, "/area/1.png?run=" + run);
  EXPECT_EQ(area.first, 200);
  EXPECT_EQ(PngSize(area.second), (std::pair<uint32_t, uint32_t>{56, 2}));
  const auto screen = Get(http, "/screen/1.png?run=" + run);
  EXPECT_EQ(screen.first, 200);
  EXPECT_EQ(PngSize(screen.second), (std::pair<uint32_t, uint32_t>{640, 480}));
  // Another run's connection 1 is not this one.
  EXPECT_EQ(Get(http, "/area/1.png?run=0123456789abcdef").first, 404);
  EXPECT_EQ(station.Stop(SIGTERM), 143);
}

TEST(StationTest, ABrowserThatNeverReadsHoldsUpNoLink) {
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"});
  const int http = station.HttpPort();
  // An event stream whose reader has stalled: its socket buffers fill, then its queue.
  const int stalled = Connect(http);
  // A small receive buffer makes the unread stream fill up after little data. The test never reads
  // from this socket.
  const int small = 1024;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Send(stalled, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const int port = station.TcpPort();
  std::string rows;
  // 300 rows of 17 bytes are 5100 bytes per picture, and three such pictures give the station
  // plenty to report to the stalled reader.
  for (int i = 0; i < 300; ++i) rows += "ABCDEFGHIJKLMNOP\r";
  for (int picture = 0; picture < 3; ++picture) {
    const int fd = Connect(port);
    Send(fd, "sop1\r" + rows + "eop\r");
    const std::string ack = "PEER de QJ Uw picture is getoond OM\r\n";
    // The acknowledgement is what proves the point: it arrives while the event stream is still
    // stuck.
    EXPECT_EQ(ReadUntil(fd, ack.size()), ack);
    ::close(fd);
  }
  // The stalled client is closed only afterwards, so the station must also be able to stop with
  // that connection open.
  EXPECT_EQ(station.Stop(SIGTERM), 143) << station.err();
  ::close(stalled);
}

// What the station keeps when it cannot write: it says so at once and for
// every picture it loses, as receive does.
struct UnwritableCase {
  // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
  const char* name;
  const char* file;  // a file put where the station wants a directory, under the work directory
  bool full;         // every write of the station fails (a file size limit of 0)
  std::vector<std::string> said;  // in this order
  // The number of acknowledgement lines that make up the whole of standard output; 0 means that it
  // must be empty.
  size_t acknowledgements;
};

class StationUnwritableTest : public testing::TestWithParam<UnwritableCase> {};

// Sends two pictures through standard input and checks that the messages come in order. The exit
// code must be 0 in each case: losing pictures is reported but does not make the run fail.
TEST_P(StationUnwritableTest, SaysSoAtOnceAndForEveryPictureItLoses) {
  const UnwritableCase& c = GetParam();
  testing_support::TempDirectory work;
  // An empty name means that no obstacle is placed. Otherwise the parents are made as real
  // directories, so that only the last part of the path is in the station's way.
  if (c.file[0] != '\0') {
    fs::create_directories((work.path() / c.file).parent_path());
    tool_testing::WriteFile(work.path() / c.file, "not a directory");
  }
  std::vector<std::string> args = {"station",  "--state", "state",  "--pictures",
                                   "pictures", "--peer",  "PE1XYZ", "-"};
  fs::path program = tool_testing::ToolPath();
  // The shell sets the limit and then replaces itself with the tool, which inherits both the limit
  // and the ignored signal. After -c and the script, the first argument becomes $0, the program to
  // run, and the rest become "$@", the station's arguments.
  if (c.full) {
    // The limit's signal ignored, so that a write fails with EFBIG as on a full drive.
    args.insert(args.begin(),
                {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", program.string()});
    program = "/bin/sh";
  }
  const std::string picture = Transfer("AAAAAAAAAAAAAAAA");
  const tool_testing::ToolRun run =
      tool_testing::RunTool({args, picture + picture, work.path(), {}}, program);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Each search starts after the previous match, so a message listed twice must occur twice. After
  // a miss the position stays put, and the remaining messages are still checked.
  size_t at = 0;
  for (const std::string& said : c.said) {
    const size_t found = run.err.find(said, at);
    EXPECT_NE(found, std::string::npos) << "no \"" << said << "\" after " << at << " in:\n"
                                        << run.err;
    if (found != std::string::npos) at = found + said.size();
  }
  const std::string ack = "PE1XYZ de QJ Uw picture is getoond OM\r\n";
  std::string acks;
  for (size_t i = 0; i < c.acknowledgements; ++i) acks += ack;
  EXPECT_EQ(run.out, acks);
}

// Each picture from Transfer has two rows, hence "2 of 2 row lines". In the first case the
// complaint about rows is listed once for each picture; in the second the connection itself is
// refused, so nothing is acknowledged.
INSTANTIATE_TEST_SUITE_P(
    Directories, StationUnwritableTest,
    testing::Values(
        UnwritableCase{
            "FullDrive",
            "",
            true,
            {"warning: the state directory state/drives cannot be written (File too "
             "large): no rows can be stored, and pictures are lost",
             "warning: the pictures directory pictures cannot be written (File too "
             "large): no picture can be saved",
             "connection 1 from PE1XYZ", "rows are not being stored: the drive refused the write",
             "picture 1: 2 of 2 row lines not stored (the drive refused the write)",
             "rows are not being stored: the drive refused the write",
             "picture 2: 2 of 2 row lines not stored (the drive refused the write)"},
            // QUARN still answers the peer; the operator is told what was lost.
            2},
        UnwritableCase{"AFileWhereThePeersDriveShouldBe",
                       "state/drives/PE1XYZ",
                       false,
                       {"warning: standard input: refused the connection of PE1XYZ: "
                        "state/drives/PE1XYZ: cannot create directory"},
                       0}),
    testing_support::ByCaseName());

// As root only a file system that refuses every new file makes a directory
// unwritable: sysfs does.
TEST(StationTest, APicturesDirectoryThatCannotBeWrittenIsOnThePageFromTheStart) {
  const fs::path unwritable = "/sys/kernel";
  if (!fs::is_directory(unwritable)) GTEST_SKIP() << "no " << unwritable;
  testing_support::TempDirectory work;
  Station station(work.path(), {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--pictures",
                                unwritable.string()});
  // Also the wait for start-up: the log is read below without another wait, so the warning has to
  // be written before the line that gives the page's address.
  const int http = station.HttpPort();
  const std::string warning = "the pictures directory " + unwritable.string() +
                              " cannot be written (Permission denied): no picture can be saved";
  EXPECT_NE(station.err().find("warning: " + warning), std::string::npos) << station.err();
  const auto [status, body] = Get(http, "/api/links");
  ASSERT_EQ(status, 200);
  // Compared with a list of exactly one entry, so the state directory, which can be written here,
  // must not add a warning.
  EXPECT_EQ(nlohmann::json::parse(body).at("warnings"), nlohmann::json::array({warning})) << body;
  EXPECT_EQ(station.Stop(SIGTERM), 143) << station.err();
}

struct BadOptionCase {
  const char* name;
  std::vector<std::string> args;
  // A fragment that standard error must contain, enough to show which option was refused and not
  // merely that the run failed.
  const char* message;
};

class StationBadOptionTest : public testing::TestWithParam<BadOptionCase> {};

// The missing state directory shows that the options are checked before anything is created on
// disk, so a mistyped command leaves no trace.
TEST_P(StationBadOptionTest, RefusesBeforeAnythingStarts) {
  testing_support::TempDirectory work;
  std::vector<std::string> args = {"station", "--state", "state"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const tool_testing::ToolRun run = tool_testing::RunTool({args, "", work.path(), {}});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(work.path() / "state"));
}

// Apart from NoLink, each case has a single thing wrong: those about names and call signs also
// pass "-", so that a missing link is not what gets refused. 70000 is above the highest port,
// 65535, and for the unknown speed the message must mention 1200, a speed that is accepted.
INSTANTIATE_TEST_SUITE_P(
    Options, StationBadOptionTest,
    testing::Values(BadOptionCase{"NoLink", {}, "no link"},
                    BadOptionCase{"PortTooLarge", {"--listen", "127.0.0.1:70000"}, "--listen"},
                    BadOptionCase{"PortNotANumber", {"--listen", "localhost:http"}, "--listen"},
                    BadOptionCase{"EmptyHost", {"--listen", ":6300"}, "no host"},
                    BadOptionCase{"UnknownBaud", {"--serial", "/dev/ttyS0:1000"}, "1200"},
                    BadOptionCase{"NotStandardInput", {"x"}, "neither - nor -,tnc"},
                    BadOptionCase{"BadName", {"-", "--name", "Jan"}, "CALL=NAME"},
                    BadOptionCase{"BadNameCall", {"-", "--name", "a b=Jan"}, "no call sign"},
                    BadOptionCase{"LongOwn", {"-", "--own", "ABCDEFGHIJ"}, "--own"}),
    testing_support::ByCaseName());

}  // namespace
