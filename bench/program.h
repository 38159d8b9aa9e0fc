// The whole program as a user runs it, for the benchmarks and the soak: build/bin/quillon headless
// (or with its window on a virtual display) in a folder of its own with a quillon.ini, modem-sim
// as the module on a pty (or a pty nobody answers), and applications that open the virtual ports
// COM1 to COM4 (bench/apps.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/apps.h"
#include "src/cmuxframe.h"
#include "tests/support/child.h"
#include "tests/support/modemsim.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"

namespace bench {

using testing_support::Child;
using testing_support::ModemSimProcess;
using testing_support::PtyPair;
using testing_support::TempDir;

inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The information field of the largest frame of a size, and the line's payload rate with frames
// of that size back to back: B/10 octets per second, of which N1 in every N1 + 6 (or 7) are data.
inline int InfoLength(int frameSize) {
  return CmuxInfoLength(frameSize);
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

// An X server of its own with no screen behind it (Xvfb), for a program whose window is to be
// shown; it ends with the object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 3);  // -displayfd writes the display's number there once it is up
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N"; empty when the server did not start (no Xvfb here).
  const std::string& Name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct ProgramSetup {
  long baud = 0;  // the module's pace; 0: as fast as the pty goes
  int frameSize = 1516;
  std::string data = "echo";
  std::vector<std::string> simOptions;
  int speedEmulation = -1;   // SpeedEmulation of the virtual ports; -1: the default
  bool events = false;       // modem-sim writes its events (Events())
  bool silent = false;       // no modem-sim: a pty whose other end reads and answers nothing
  std::string display = {};  // an X display where the window is shown; empty: none (off screen)
};

class ProgramRig {
 public:
  ~ProgramRig() { Stop(); }

  // The module, then the program, which is ready once all four panels show Idle.
  bool Start(const ProgramSetup& s, std::string* error) {
    std::vector<std::string> args{"--link", dir_.File("modem"), "--data", s.data};
    if (s.baud > 0) args.insert(args.end(), {"--baud", std::to_string(s.baud)});
    if (s.events) args.insert(args.end(), {"--events", dir_.File("events")});
    args.insert(args.end(), s.simOptions.begin(), s.simOptions.end());
    if (s.silent) {
      silent_ = std::make_unique<PtyPair>();
      if (!silent_->Ok() || ::symlink(silent_->SlavePath().c_str(), Link().c_str()) != 0)
        return Fail(error, "no pty for the silent module");
    } else if (!sim_.Start(MODEM_SIM_BINARY, args)) {
      return Fail(error, "modem-sim: " + sim_.Stderr());
    }
    const std::string speed = std::to_string(s.baud > 0 ? s.baud : 115200);
    // A mailslot named after the folder: a program the user runs meanwhile keeps "quillon".
    mailslot_ = dir_.Path().substr(dir_.Path().rfind('/') + 1);
    std::string ini =
        "[System]\nDisableTrayIcon=1\nMailslotName=" + mailslot_ +
        "\n[ChannelPh]\nChnlType=RS232\nChnlPort=" + dir_.File("modem") + "\nChnlSpeed=" + speed +
        "\nCmuxModemType=AUTODETECT\nCmuxMaxFrameSize=" + std::to_string(s.frameSize) +
        "\nCmuxDsrSensitivity=0\n";
    for (int i = 0; i < 4; ++i) {
      ini += "[Channel" + std::to_string(i) + "]\nChnlType=VSERIAL\nChnlPort=COM" +
             std::to_string(i + 1) + "\nChnlServerMode=1\n";
      if (s.speedEmulation >= 0) ini += "SpeedEmulation=" + std::to_string(s.speedEmulation) + "\n";
    }
    dir_.Write("quillon.ini", ini);
    log_fd_ =
        ::open(dir_.File("quillon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> env;
    if (!s.display.empty()) env.push_back("DISPLAY=" + s.display);
    program_ = std::make_unique<Child>(QUILLON_BINARY, std::vector<std::string>{}, dir_.Path(),
                                       log_fd_, std::vector<int>{}, false, env);
    if (!Await("St: Idle", 4)) return Fail(error, "the program did not start:\n" + Tail());
    return true;
  }

  // Waits until the log shows the text as often as given, while the program runs.
  bool Await(const std::string& text, int times, std::chrono::seconds deadline = {}) {
    if (deadline.count() == 0) deadline = std::chrono::seconds(60);
    return testing_support::WaitUntil([&] { return Count(Log(), text) >= times || !Running(); },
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
  std::string LogPath() const { return dir_.File("quillon.log"); }
  const std::string& Mailslot() const { return mailslot_; }
  std::string Events() const { return dir_.Read("events"); }
  // Takes what the program wrote to the silent module off its pty, so that it never fills.
  void DrainSilentModule() {
    std::string got;
    while (silent_) {
      silent_->ReadSome(got, 65536, 0);
      if (got.empty()) break;
      got.clear();
    }
  }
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
  std::unique_ptr<PtyPair> silent_;
  std::string mailslot_;
  int log_fd_ = -1;
  std::unique_ptr<Child> program_;
};

}  // namespace bench
