// SPDX-License-Identifier: GPL-3.0-or-later
#include "radio/tnc_pair.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace radio_testing {

namespace fs = std::filesystem;

namespace {

// Each port appears twice, in that TNC's ADEVICE line as its audio input and in the channel's
// arguments beside that TNC's FIFO, and the two uses must agree.
constexpr int kUdpPortA = 7401;
constexpr int kUdpPortB = 7402;
constexpr auto kStartWait = std::chrono::seconds(20);
// What Dire Wolf says once its AGW port listens.
constexpr char kReady[] = "AGW client application 0 on port";

// Runs a program found through PATH with no input and with stdout and stderr appended to `log`, so
// a restarted TNC adds to its earlier output; WaitReady counts on that. `environment` holds
// NAME=value entries that override inherited ones. The caller owns the returned process and reaps
// it with End.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log,
            const std::vector<std::string>& environment) {
  // The spawn call wants mutable char pointers, so they point into this copy, which must be
  // complete before they are taken and must not change afterwards.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const auto& x) {
      // The comparison includes the '=': "HOME=/x" drops an inherited "HOME=..." but keeps
      // "HOMEPAGE=...".
      return entry.starts_with(x.substr(0, x.find('=') + 1));
    });
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the opening of descriptor 1, or stderr would go to the parent's stdout instead
  // of the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args.front());
  return pid;
}

// Blocks until the child is gone, then sets the pid to -1. That makes a second End harmless, as
// when the destructor follows Kill, and keeps -1 from reaching kill(), where it means every
// process we may signal.
void End(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A file that cannot be opened reads as empty, so a log may be polled before it exists.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TncPair::TncPair(const fs::path& directory, int baud) : directory_(directory), baud_(baud) {
  fs::create_directories(directory_ / "home");
  // Dire Wolf cuts its audio device's name at 30 bytes: short ALSA aliases.
  std::ofstream asoundrc(directory_ / "home" / ".asoundrc");
  for (const char tnc : {'A', 'B'}) {
    asoundrc << "pcm.tx" << tnc << " {\n  type file\n  slave.pcm \"null\"\n  file \""
             << (directory_ / (std::string("tx") + tnc + ".fifo")).string()
             << "\"\n  format \"raw\"\n}\n";
  }
  // Flushes the aliases to disk before a TNC starts and looks them up.
  asoundrc.close();
  WriteConfig('A', "PE1XYZ", kUdpPortA, kAgwPortA);
  WriteConfig('B', "PA3ABC", kUdpPortB, kAgwPortB);
  for (const char tnc : {'A', 'B'})
    ::mkfifo((directory_ / (std::string("tx") + tnc + ".fifo")).c_str(), 0600);
  // Must equal the ARATE that WriteConfig gives the TNCs for the same baud.
  const std::string rate = baud_ == 9600 ? "48000" : "44100";
  // 1200 baud AFSK comes out of Dire Wolf at about "audio level 198": brought down to about 60.
  const std::string gain = baud_ == 9600 ? "1.0" : "0.3";
  channel_ = Spawn({"python3", (fs::path(QUARN_RADIO_DIR) / "radio_channel.py").string(), "--rate",
                    rate, "--gain", gain, "--fade", "A:B",
                    "A:" + (directory_ / "txA.fifo").string() + ":" + std::to_string(kUdpPortA),
                    "B:" + (directory_ / "txB.fifo").string() + ":" + std::to_string(kUdpPortB)},
                   directory_ / "C.log", {});
  // A is started without waiting, so that both TNCs come up side by side; its start is therefore
  // counted here by hand, and its wait comes after B's.
  pids_[0] = StartTnc('A');
  ++starts_[0];
  Start('B');
  WaitReady('A', 1);
}

TncPair::~TncPair() {
  End(pids_[0], SIGTERM);
  End(pids_[1], SIGTERM);
  End(channel_, SIGTERM);
}

void TncPair::WriteConfig(char tnc, const std::string& call, int udp_port,
                          uint16_t agw_port) const {
  std::ofstream conf(directory_ / (std::string(1, tnc) + ".conf"));
  conf << "ADEVICE udp:" << udp_port << " tx" << tnc << "\n"
       << "ARATE " << (baud_ == 9600 ? 48000 : 44100) << "\nACHANNELS 1\nCHANNEL 0\n"
       << "MYCALL " << call << "\n"
       << (baud_ == 9600 ? "MODEM 9600\nTXDELAY 10\nTXTAIL 2\n" : "MODEM 1200\n") << "AGWPORT "
       << agw_port << "\nKISSPORT 0\n";
}

pid_t TncPair::StartTnc(char tnc) {
  const std::string conf = (directory_ / (std::string(1, tnc) + ".conf")).string();
  // HOME leads ALSA to the .asoundrc written by the constructor, where the txA and txB devices are
  // defined.
  return Spawn({"direwolf", "-c", conf, "-t", "0", "-q", "d"},
               directory_ / (std::string(1, tnc) + ".log"),
               {"HOME=" + (directory_ / "home").string()});
}

// Only 'A' and 'B' index the arrays, as 0 and 1. End the running process first, since its pid is
// overwritten here.
void TncPair::Start(char tnc) {
  const int index = tnc - 'A';
  pids_[index] = StartTnc(tnc);
  WaitReady(tnc, ++starts_[index]);
}

void TncPair::Kill(char tnc) { End(pids_[tnc - 'A'], SIGKILL); }

// Returns at once; the fade itself comes later, and the channel's log tells when.
void TncPair::FadeA() { ::kill(channel_, SIGUSR1); }

void TncPair::RestoreA() { ::kill(channel_, SIGUSR2); }

std::string TncPair::Log(char tnc) const {
  return Read(directory_ / (std::string(1, tnc) + ".log"));
}

// The log keeps the ready lines of earlier runs, so one line proves nothing after a restart: the
// second start waits until two are seen.
void TncPair::WaitReady(char tnc, int starts) const {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = Log(tnc);
    int seen = 0;
    for (size_t at = log.find(kReady); at != std::string::npos; at = log.find(kReady, at + 1)) {
      ++seen;
    }
    if (seen >= starts) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(std::string("Dire Wolf ") + tnc + " did not come up:\n" + Log(tnc));
}

}  // namespace radio_testing
