// The whole program as a user runs it, for the benchmarks and the soak: build/bin/quillon headless
// in a folder of its own with a quillon.ini, modem-sim as the module on a pty, and applications
// that open the virtual ports COM1 to COM4, write a known stream and check what comes back.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/serialline.h"
#include "tests/support/child.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"
#include "tools/modemsim/sha256.h"

namespace bench {

using testing_support::Child;
using testing_support::ModemSimProcess;
using testing_support::PortClient;
using testing_support::TempDir;

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The information field of the largest frame of a size, and the line's payload rate with frames
// of that size back to back: B/10 octets per second, of which N1 in every N1 + 6 (or 7) are data.
inline int InfoLength(int frameSize) {
  return frameSize - 6 >= 128 ? frameSize - 7 : frameSize - 6;
}
inline double IdealPayloadRate(long baud, int frameSize) {
  return baud / 10.0 * InfoLength(frameSize) / frameSize;
}

// What the kernel counts for a process: CPU time of all its threads, their wake-ups (context
// switches), and its resident memory.
struct ProcessSample {
  double cpu = 0;  // seconds
  long switches = 0;
};

inline ProcessSample SampleProcess(pid_t pid) {
  ProcessSample s;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(base.c_str());
  if (!tasks) return s;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/" + e->d_name;
    // Nanoseconds on a CPU: finer than the clock ticks of /proc/PID/stat.
    std::ifstream sched(task + "/schedstat");
    double ns = 0;
    if (sched >> ns) s.cpu += ns / 1e9;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        s.switches += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(tasks);
  return s;
}

// A line of /proc/PID/status such as VmHWM or VmRSS, in MiB.
inline double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

struct ProgramSetup {
  long baud = 0;  // the module's pace; 0: as fast as the pty goes
  int frameSize = 1516;
  std::string data = "echo";
  std::vector<std::string> simOptions;
};

class ProgramRig {
 public:
  ~ProgramRig() { Stop(); }

  // The module, then the program, which is ready once all four panels show Idle.
  bool Start(const ProgramSetup& s, std::string* error) {
    std::vector<std::string> args{"--link", dir_.File("modem"), "--data", s.data};
    if (s.baud > 0) args.insert(args.end(), {"--baud", std::to_string(s.baud)});
    args.insert(args.end(), s.simOptions.begin(), s.simOptions.end());
    if (!sim_.Start(MODEM_SIM_BINARY, args)) return Fail(error, "modem-sim: " + sim_.Stderr());
    const std::string speed = std::to_string(s.baud > 0 ? s.baud : 115200);
    // A mailslot named after the folder: a program the user runs meanwhile keeps "quillon".
    const std::string mailslot = dir_.Path().substr(dir_.Path().rfind('/') + 1);
    std::string ini =
        "[System]\nDisableTrayIcon=1\nMailslotName=" + mailslot +
        "\n[ChannelPh]\nChnlType=RS232\nChnlPort=" + dir_.File("modem") + "\nChnlSpeed=" + speed +
        "\nCmuxModemType=AUTODETECT\nCmuxMaxFrameSize=" + std::to_string(s.frameSize) +
        "\nCmuxDsrSensitivity=0\n";
    for (int i = 0; i < 4; ++i)
      ini += "[Channel" + std::to_string(i) + "]\nChnlType=VSERIAL\nChnlPort=COM" +
             std::to_string(i + 1) + "\nChnlServerMode=1\n";
    dir_.Write("quillon.ini", ini);
    log_fd_ =
        ::open(dir_.File("quillon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    program_ =
        std::make_unique<Child>(QUILLON_BINARY, std::vector<std::string>{}, dir_.Path(), log_fd_);
    if (!Await("St: Idle", 4)) return Fail(error, "the program did not start:\n" + Tail());
    return true;
  }

  // Waits until the log shows the text as often as given, while the program runs.
  bool Await(const std::string& text, int times, std::chrono::seconds deadline = {}) {
    if (deadline.count() == 0) deadline = std::chrono::seconds(60);
    return testing_support::WaitFor([&] { return Count(Log(), text) >= times || !Running(); },
                                    deadline) &&
           Running() && Count(Log(), text) >= times;
  }

  // Ends the program as a user does; true when it ended cleanly.
  bool Stop() {
    if (!program_) return true;
    program_->Terminate();
    const auto code = program_->ExitCode(std::chrono::seconds(30));
    program_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    return code && *code == 0;
  }

  bool Running() { return program_ && program_->Running(); }
  pid_t Pid() const { return program_ ? program_->Pid() : -1; }
  std::string Port(int i) const { return dir_.File("COM" + std::to_string(i + 1)); }
  std::string Link() const { return dir_.File("modem"); }
  std::string Log() const { return dir_.Read("quillon.log"); }
  std::string Tail() const {
    const std::string log = Log();
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }
  ModemSimProcess& Sim() { return sim_; }

 private:
  static bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
  }

  TempDir dir_;
  ModemSimProcess sim_;
  int log_fd_ = -1;
  std::unique_ptr<Child> program_;
};

// The known stream of one opening of a port: octet i depends on the seed and i only, so that
// what comes back is checked without keeping what was sent.
inline void FillPattern(std::uint64_t seed, std::uint64_t at, std::uint8_t* out, std::size_t n) {
  for (std::size_t k = 0; k < n;) {
    const std::uint64_t block = (at + k) / 8;
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + block;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t b = (at + k) % 8; b < 8 && k < n; ++b, ++k)
      out[k] = static_cast<std::uint8_t>(z >> (8 * b));
  }
}

// An application on a virtual port that writes the known stream and reads its echo, octet by
// octet against the stream. Its speed is set far above any line's so that the port's pacing
// of the application never holds the data up.
class EchoStream {
 public:
  static constexpr unsigned kAppBaud = 40000000;

  EchoStream(const std::string& path, std::uint64_t seed) : port_(path), seed_(seed) {
    ok_ = port_.Ok() && platform::SetBaudRate(port_.Fd(), kAppBaud) == 0;
  }

  bool Ok() const { return ok_; }
  int Fd() const { return port_.Fd(); }
  void Close() { port_.Close(); }

  // Writes while fewer than window octets are on their way (0: no writing), then reads what
  // is there.
  void Pump(std::size_t window, std::size_t readLimit = SIZE_MAX) {
    std::uint8_t buf[16384];
    while (window > 0 && sent_ - received_ < window) {
      const std::size_t n = std::min(sizeof buf, window - (sent_ - received_));
      FillPattern(seed_, sent_, buf, n);
      const ssize_t w = ::write(port_.Fd(), buf, n);
      if (w <= 0) break;
      sent_sha_.Update(buf, static_cast<std::size_t>(w));
      sent_ += static_cast<std::uint64_t>(w);
    }
    std::uint8_t want[sizeof buf];
    while (readLimit > 0) {
      const ssize_t r = ::read(port_.Fd(), buf, std::min(sizeof buf, readLimit));
      if (r <= 0) break;
      const auto n = static_cast<std::size_t>(r);
      FillPattern(seed_, received_, want, n);
      if (received_ + n > sent_ || std::memcmp(buf, want, n) != 0) intact_ = false;
      received_sha_.Update(buf, n);
      if (port_received_) port_received_->Update(buf, n);
      if (port_expected_) port_expected_->Update(want, n);
      received_ += n;
      readLimit -= n;
    }
  }

  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Received() const { return received_; }
  // Every octet that came back is the next one of the stream.
  bool Intact() const { return intact_; }
  // Everything sent came back, unchanged and in order.
  bool Complete() const {
    return intact_ && received_ == sent_ && received_sha_.Hex() == sent_sha_.Hex();
  }
  std::string ReceivedSha() const { return received_sha_.Hex(); }
  // Also hashes what comes back, and what should have, into hashes that outlive this opening.
  void HashInto(TSha256* received, TSha256* expected) {
    port_received_ = received;
    port_expected_ = expected;
  }

 private:
  PortClient port_;
  std::uint64_t seed_;
  bool ok_ = false;
  std::uint64_t sent_ = 0, received_ = 0;
  bool intact_ = true;
  TSha256 sent_sha_, received_sha_;
  TSha256* port_received_ = nullptr;
  TSha256* port_expected_ = nullptr;
};

// Waits up to ms for any of the streams to have something to read. Room to write is not waited
// for: a writer held by its window goes on once its echo comes, and a full pty is tried again
// after the short wait.
inline void AwaitStreams(const std::vector<EchoStream*>& streams, int ms) {
  std::vector<pollfd> fds;
  for (EchoStream* s : streams)
    if (s && s->Fd() >= 0) fds.push_back({s->Fd(), POLLIN, 0});
  ::poll(fds.data(), fds.size(), ms);
}

}  // namespace bench
