// SPDX-License-Identifier: GPL-3.0-or-later
// Many peers at once through one software TNC into `quarn station --agw`: a
// fake TNC in this process carries the AX.25 connections as fast as the
// machine goes; each peer sends a whole picture in 256-byte 'D' frames (at
// most 8 unacknowledged, asked by 'Y') and must get its own correct
// acknowledgement and a saved picture identical to what `quarn receive`
// makes of the same transcript. Measures the whole station process.
// Usage: quarn_agw_bench QUARN [PEERS] [ROWS]   (defaults 16 and 160)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/base/png_io.h"
#include "bench_process.h"
#include "support/agw_client.h"
#include "support/fake_tnc.h"

// Builds a reference picture with a single receive, then runs the station against a fake TNC with
// one thread per peer and compares what it saved with the reference. The order matters: the
// station must have registered before peers call it, and all peers are joined and the station has
// exited before the pictures are read. Each peer's outcome travels in its own PeerResult, filled
// partly by its thread and partly by main.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quarn_bench::Slurp;
using quarn_bench::Spawn;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The limit for each single wait, not for the whole run.
constexpr milliseconds kWait{120000};
const std::string kOwn = "PA3ABC";

// The sample picture's transcript cut to `rows` rows (the sample has 160).
std::string Transcript(const fs::path& sample, int rows) {
  std::ifstream in(sample, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::string out;
  size_t at = 0;
  // The bound is inclusive because the first line is the header: 160 rows copy 161 lines. A sample
  // that runs out sooner ends the loop early.
  for (int line = 0; line <= rows; ++line) {
    const size_t end = all.find("\r\n", at);
    if (end == std::string::npos) break;
    out += all.substr(at, end + 2 - at);
    at = end + 2;
  }
  // The cut leaves the sample's own ending behind, so one is added here.
  return out + "eop\r\n";
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell's convention: a process killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The defaults describe a failure, so a peer that gives up early needs no further marking.
struct PeerResult {
  std::string call;
  double seconds = 0;
  bool acknowledged = false;
  bool identical = false;
};

void RunPeer(uint16_t tnc_port, const std::string& transcript, PeerResult& r) {
  testing_support::AgwClient peer("127.0.0.1", tnc_port);
  if (!peer.Connect(0, r.call, kOwn, kWait)) return;
  // Started after the connection stands, so the time covers only the sending and the wait for the
  // acknowledgement.
  const Clock::time_point start = Clock::now();
  if (!peer.SendData(0, r.call, kOwn, transcript, 256, 8, kWait)) return;
  const auto ack = peer.WaitForData(0, kOwn, "\r\n", kWait);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The whole line is compared, the peer's own call included, so an acknowledgement meant for
  // another peer counts as wrong.
  r.acknowledged = ack == r.call + " de " + kOwn + " Uw picture is getoond OM\r\n";
  peer.Disconnect(0, r.call, kOwn, kWait);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarn_agw_bench QUARN [PEERS] [ROWS]\n");
    return 2;
  }
  const std::string quarn = argv[1];
  const int peers = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rows = argc > 3 ? std::atoi(argv[3]) : 160;
  std::string pattern = (fs::temp_directory_path() / "quarn-agw-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const std::string transcript =
      Transcript(fs::path(QUARN_SOURCE_DIR) / "examples" / "sample.txt", rows);
  { std::ofstream(work / "transcript.txt", std::ios::binary) << transcript; }

  // The reference: one quarn receive of the same transcript.
  const pid_t single = Spawn(
      {quarn, "receive", "--own", kOwn, "--drive", (work / "single").string(), "--pictures",
       (work / "single-pictures").string(), "--view", "off", (work / "transcript.txt").string()},
      work / "single.txt");
  if (Wait(single) != 0) {
    std::fprintf(stderr, "quarn receive failed:\n%s", Slurp(work / "single.txt").c_str());
    return 1;
  }
  const quarn_app::RgbImage reference =
      quarn_app::ReadRgbPng(*fs::directory_iterator(work / "single-pictures"));

  testing_support::FakeTnc tnc;
  const pid_t station =
      Spawn({quarn, "station", "--agw", tnc.address(), "--own", kOwn, "--state",
             (work / "state").string(), "--pictures", (work / "pictures").string()},
            work / "station.txt");
  if (!tnc.WaitFor([&] { return tnc.registered(0, kOwn); }, kWait)) {
    std::fprintf(stderr, "the station did not register:\n%s", Slurp(work / "station.txt").c_str());
    return 1;
  }

  // Sized once and never resized while the threads run: they hold references to its elements, and
  // each writes only its own, so no lock is needed.
  std::vector<PeerResult> results(static_cast<size_t>(peers));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < peers; ++i) {
    char call[16];
    // Adding 10 gives the first 90 peers two digits: peer 0 is PB10AGW and peer 15 is PB25AGW.
    std::snprintf(call, sizeof call, "PB%dAGW", i + 10);
    results[static_cast<size_t>(i)].call = call;
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back(
        [&, i] { RunPeer(tnc.port(), transcript, results[static_cast<size_t>(i)]); });
  }
  for (std::thread& t : threads) t.join();
  const double all = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(station, SIGTERM);
  // Once the station has exited it writes no more pictures. Its exit code is printed but does not
  // count among the failures.
  const int station_exit = Wait(station);

  int failures = 0;
  double slowest = 0;
  std::printf(
      "| Peer | Bytes | Seconds to ack | Acknowledgement | Picture |\n|---|---|---|---|---|\n");
  for (PeerResult& r : results) {
    for (const auto& entry : fs::directory_iterator(work / "pictures")) {
      // The dash ends the call, so a longer call that begins the same way does not match.
      if (!entry.path().filename().string().starts_with(r.call + "-")) continue;
      const quarn_app::RgbImage image = quarn_app::ReadRgbPng(entry.path());
      r.identical = image.width == reference.width && image.height == reference.height &&
                    image.pixels == reference.pixels;
    }
    slowest = std::max(slowest, r.seconds);
    // A peer passes only with both its acknowledgement and its picture right; no saved picture at
    // all leaves identical false.
    failures += (r.acknowledged && r.identical) ? 0 : 1;
    std::printf("| %s | %zu | %.2f | %s | %s |\n", r.call.c_str(), transcript.size(), r.seconds,
                r.acknowledged ? "correct" : "WRONG", r.identical ? "identical" : "DIFFERS");
  }
  std::printf(
      "\n%d peers of %d rows (224 px) through one AGW link: all done in %.2f s, slowest peer "
      "%.2f s; %d wrong; station exit %d\n",
      peers, rows, all, slowest, failures, station_exit);
  // After a failure the directory stays, with the station's log and the pictures to look into.
  if (failures == 0) fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
