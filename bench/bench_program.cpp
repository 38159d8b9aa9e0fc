// The whole program, headless, as a user runs it: build/bin/quillon against modem-sim, with
// applications on its virtual ports (bench/apps.h, the same ones bench_floor runs against the
// floor). Its figures:
//  - line efficiency: the echo rate delivered to the applications as a share of what the paced
//    line can carry at best (B/10 octets per second, N1 of every N1 + 6 or 7 of them data);
//  - unpaced echo, one port and four together: the delivered rate, which scripts/bench-table
//    sets against the floor's;
//  - the AT round trip through COM1 with SpeedEmulation=0 (unpaced module; set against the
//    floor's) and with SpeedEmulation=1 at 115200 (a module paced at 115200);
//  - idle cost: the program's CPU time per second of wall time and the wake-ups of all its
//    threads, with four ports held open and with none, and with four open and the window shown
//    on a virtual X display (Xvfb) with its plots;
//  - the longest stall of the window's event loop while an application keeps opening a port to
//    a module that answers nothing, or nothing but the multiplexer's start, timed from outside
//    through the mailslot;
//  - peak resident memory during the four-port runs of the line efficiency;
//  - recovery: an application holds COM1 while the module's link vanishes for 2 s and comes back
//    at the same path; the time from the module's return to the first answer on the port that
//    was never closed, the application asking every 20 ms.
// Every stream is checked octet by octet and by SHA-256, and must drain completely: a lost,
// changed or extra octet fails the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "bench/program.h"
#include "bench/smoke.h"
#include "platform/mailslot.h"

namespace {

using namespace bench;

bool OpenStreams(ProgramRig& rig, int ports, Streams& streams, std::string* error) {
  for (int i = 0; i < ports; ++i) {
    streams.push_back(std::make_unique<EchoStream>(rig.Port(i), 0x5EED0000u + i));
    if (!streams.back()->Ok()) {
      *error = "cannot open " + rig.Port(i);
      return false;
    }
  }
  if (!rig.Await("St: Opened", ports)) {
    *error = "ports not opened:\n" + rig.Tail();
    return false;
  }
  return true;
}

// Echo streams on the first ports through the program; baud 0 leaves the module unpaced, and
// then nothing paces the virtual ports either.
void Throughput(benchmark::State& state, long baud, int frame, int ports) {
  ProgramRig rig;
  std::string error;
  Streams streams;
  ProgramSetup setup{baud, frame, "echo", {}};
  if (baud == 0) setup.speedEmulation = 0;
  if (!rig.Start(setup, &error) || !OpenStreams(rig, ports, streams, &error))
    return state.SkipWithError(error.c_str());
  // Half a second of the line on its way per port keeps the line busy without a long drain.
  const std::size_t window =
      baud > 0 ? std::max<std::size_t>(4096, static_cast<std::size_t>(baud / 10.0 / 2 / ports))
               : 256 * 1024;
  Arrivals arrivals;
  for (auto _ : state) {
    PumpFor(streams, Sized(1.5, 0.2), window);  // the first echo needs the session to start
    PumpFor(streams, Sized(baud == 0 ? 5.0 : 8.0, 0.3), window, &arrivals);
    state.SetIterationTime(std::max(arrivals.Seconds(), 1e-3));
  }
  // The peak, and how much of what is resident now is the program's own (not its libraries').
  const double peak = StatusMiB(rig.Pid(), "VmHWM");
  const double anon = StatusMiB(rig.Pid(), "RssAnon");
  const bool complete = Drain(streams, 120);
  const bool clean = rig.Stop();
  if (!complete) return state.SkipWithError("an echo came back incomplete, changed or too long");
  if (!clean) return state.SkipWithError("the program did not end cleanly on SIGTERM");
  if (arrivals.Rate() <= 0) return state.SkipWithError("nothing came back in the window");

  const double rate = arrivals.Rate();
  if (baud > 0) {
    state.counters["line_efficiency"] = rate / IdealPayloadRate(baud, frame);
    state.counters["delivered_kB_per_s"] = rate / 1e3;
    state.counters["ideal_kB_per_s"] = IdealPayloadRate(baud, frame) / 1e3;
  } else {
    state.counters["delivered_MB_per_s"] = rate / 1e6;
  }
  if (ports == 4) {
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_anon_MiB"] = anon;
  }
}

// "AT" through COM1 to a DLC of the module that answers it, beside the same exchange made
// directly on the module's own link. SpeedEmulation=0 with an unpaced module leaves only what
// the program adds; SpeedEmulation=1 paces the port, and the module, at 115200.
void AtRoundTrip(benchmark::State& state, int speedEmulation) {
  const long baud = speedEmulation ? 115200 : 0;
  const int n = Sized(300, 5);
  std::vector<double> direct, through;
  for (auto _ : state) {
    {
      TempDir dir;
      ModemSimProcess sim;
      std::vector<std::string> args{"--link", dir.File("modem"), "--data", "at"};
      if (baud > 0) args.insert(args.end(), {"--baud", std::to_string(baud)});
      if (!sim.Start(MODEM_SIM_BINARY, args)) return state.SkipWithError("modem-sim did not start");
      PortClient link(dir.File("modem"));
      direct = AtExchanges(link, n, "OK\r\n");
    }
    ProgramRig rig;
    std::string error;
    ProgramSetup setup{baud, 1516, "at", {}};
    setup.speedEmulation = speedEmulation;
    if (!rig.Start(setup, &error)) return state.SkipWithError(error.c_str());
    PortClient port(rig.Port(0));
    if (!port.Ok() || !port.SetSpeed(B115200) || !rig.Await("St: Opened", 1))
      return state.SkipWithError("COM1 not opened");
    AtExchanges(port, 1, "OK\r\n");  // the first one waits for the session to start
    through = AtExchanges(port, n, "OK\r\n");
    port.Close();
    if (!rig.Stop()) return state.SkipWithError("the program did not end cleanly on SIGTERM");
    state.SetIterationTime(1);
  }
  if (static_cast<int>(direct.size()) < n || static_cast<int>(through.size()) < n)
    return state.SkipWithError("an AT command went unanswered");
  state.counters["median_ms"] = Percentile(through, 0.5);
  state.counters["p99_ms"] = Percentile(through, 0.99);
  state.counters["module_median_ms"] = Percentile(direct, 0.5);
}

int LinesReceived(const std::string& events) {
  return Count(events, " rx ");
}

// Idle: CPU time and wake-ups (context switches of every thread) over a window with no
// traffic. With ports open the window opens once the line has been quiet for a second, so that
// it lies between two of the engine's keep-alives (every 30 s); the module's count of frames
// received in the window shows whether one fell into it all the same. With the module absent the
// ports stay held while the program waits for it: the window opens once the pause between its
// looks has grown to 30 s, and may hold one look. Shown, the program's window is on a virtual
// display.
enum class Idle { Headless, Shown, ModuleAbsent };
void IdleCost(benchmark::State& state, int ports, Idle how) {
  const bool absent = how == Idle::ModuleAbsent;
  std::unique_ptr<VirtualDisplay> display;
  if (how == Idle::Shown) {
    display = std::make_unique<VirtualDisplay>();
    if (display->Name().empty()) return state.SkipWithError("no virtual display (Xvfb)");
  }
  ProgramRig rig;
  std::string error;
  ProgramSetup setup{0, 1516, "echo", {}};
  setup.events = true;
  if (display) setup.display = display->Name();
  if (!rig.Start(setup, &error)) return state.SkipWithError(error.c_str());
  if (display && rig.Log().find("with its window on xcb") == std::string::npos)
    return state.SkipWithError(("the window is not on the display:\n" + rig.Tail()).c_str());
  std::vector<std::unique_ptr<PortClient>> apps;
  for (int i = 0; i < ports; ++i) apps.push_back(std::make_unique<PortClient>(rig.Port(i)));
  if (!rig.Await("St: Opened", ports)) return state.SkipWithError("ports not opened");
  if (absent) {
    rig.Sim().Stop(SIGKILL);
    ::unlink(rig.Link().c_str());
    if (!rig.Await("Module lost: waiting for it to return", 1))
      return state.SkipWithError("the module's loss was not seen");
    // The pauses of 1, 2, 4, 8 and 16 s pass.
    std::this_thread::sleep_for(std::chrono::duration<double>(Sized(32.0, 0.2)));
  }
  // The DLCs open, then the line falls silent.
  std::this_thread::sleep_for(std::chrono::duration<double>(Sized(1.0, 0.1)));
  for (const double end = Now() + 40; ports > 0 && !absent && Now() < end;) {
    const std::string before = rig.Events();
    std::this_thread::sleep_for(std::chrono::duration<double>(Sized(1.0, 0.1)));
    if (rig.Events() == before) break;
  }
  const double span = Sized(20.0, 0.2);
  double cpu = 0, wakeups = 0;
  int frames = 0;
  for (auto _ : state) {
    const int f0 = LinesReceived(rig.Events());
    const ProcessSample s0 = SampleProcess(rig.Pid());
    const double t0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const ProcessSample s1 = SampleProcess(rig.Pid());
    const double wall = Now() - t0;
    frames = LinesReceived(rig.Events()) - f0;
    cpu = (s1.cpu - s0.cpu) / wall;
    wakeups = static_cast<double>(s1.switches - s0.switches) / wall;
    state.SetIterationTime(wall);
  }
  apps.clear();
  if (!rig.Stop()) return state.SkipWithError("the program did not end cleanly on SIGTERM");
  state.counters["cpu_percent"] = cpu * 100;
  state.counters["wakeups_per_s"] = wakeups;
  if (ports > 0 && !absent) state.counters["frames_in_window"] = frames;
}

// The module's link vanishes under an application that holds COM1 and comes back 2 s later at
// the same path, as a module that reset or a USB adapter pulled and plugged in again. The
// application asks "AT" every 20 ms (what it writes while the module is away is dropped); the
// figure is the time from the module's return (its simulator ready) to the first answer.
void Recovery(benchmark::State& state) {
  ProgramRig rig;
  std::string error;
  ProgramSetup setup{0, 1516, "at", {}};
  if (!rig.Start(setup, &error)) return state.SkipWithError(error.c_str());
  PortClient app(rig.Port(0));
  if (!app.Ok() || !rig.Await("St: Opened", 1)) return state.SkipWithError("COM1 not opened");
  if (AtExchanges(app, 1, "OK\r\n").empty())
    return state.SkipWithError("the module did not answer");
  double lost = 0, back = 0;
  for (auto _ : state) {
    // The device goes with its node, as a USB adapter's does: a pty the link still named would
    // soon be someone else's.
    const double gone = Now();
    rig.Sim().Stop(SIGKILL);
    ::unlink(rig.Link().c_str());
    if (!rig.Await("Module lost: waiting for it to return", 1))
      return state.SkipWithError("the module's loss was not seen");
    lost = Now() - gone;
    std::this_thread::sleep_for(std::chrono::seconds(2) -
                                std::chrono::duration<double>(Now() - gone));
    ModemSimProcess module;
    if (!module.Start(MODEM_SIM_BINARY, {"--link", rig.Link(), "--data", "at"}))
      return state.SkipWithError("modem-sim did not start again");
    const double returned = Now();
    bool answered = false;
    for (const double end = returned + 60; !answered && Now() < end;) {
      if (!app.Send("AT\r")) break;
      answered = app.ReceiveUntil("OK\r\n", std::chrono::milliseconds(20)).find("OK\r\n") !=
                 std::string::npos;
    }
    back = Now() - returned;
    if (!answered)
      return state.SkipWithError(("no answer after the return:\n" + rig.Tail()).c_str());
    app.Close();
    if (!rig.Stop()) return state.SkipWithError("the program did not end cleanly on SIGTERM");
    state.SetIterationTime(back);
  }
  state.counters["recovery_s"] = back;
  state.counters["lost_s"] = lost;
}

// The program's output as it grows: each "Bad command: " line of the mailslot, with the time it
// was first seen here.
class MailslotLines {
 public:
  explicit MailslotLines(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~MailslotLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // Reads what came since the last call; the message numbers whose line is new.
  void Take(std::map<int, double>& seen) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text_.append(buf, n);
    const double now = Now();
    for (std::size_t end; (end = text_.find('\n')) != std::string::npos; text_.erase(0, end + 1)) {
      const std::size_t at = text_.find(kMark);
      if (at < end) seen.emplace(std::atoi(text_.c_str() + at + kMark.size()), now);
    }
  }

 private:
  static inline const std::string kMark = "Bad command: stall";
  int fd_;
  std::string text_;
};

// The longest stall of the window's event loop while an application keeps opening a port to a
// module that does not take part: one that answers nothing at all (a pty nobody answers), so the
// first command waits in vain, or one that answers every command but the one that starts its
// multiplexer, so every attempt runs the whole dialogue and the wait for the multiplexer. The
// application keeps COM1 open and opens it anew every few seconds, and meanwhile a message goes to
// the mailslot every 20 ms. The window logs each as a "Bad command: " line; the time from a
// message's send (its first try, when the mailslot's queue was full) to its line is how long the
// window did not answer. At the end the application goes, and the lines still due are awaited.
void WindowStall(benchmark::State& state, bool answersNothing) {
  ProgramRig rig;
  std::string error;
  ProgramSetup setup;
  setup.silent = answersNothing;
  if (!answersNothing) setup.simOptions = {"--silent", "AT+CMUX="};
  if (!rig.Start(setup, &error)) return state.SkipWithError(error.c_str());
  MailslotLines output(rig.LogPath());
  if (!output.Ok()) return state.SkipWithError("no output to follow");
  // The mailslot comes last at start-up: the window answers it once a first message is shown.
  const bool ready = testing_support::WaitUntil([&] {
    return platform::SendMailslotMessage(rig.Mailslot(), "ready") == 0 &&
           rig.Await("Bad command: ready", 1, std::chrono::seconds(1));
  });
  if (!ready)
    return state.SkipWithError(("the mailslot takes no messages:\n" + rig.Tail()).c_str());
  std::map<int, double> sent, seen;
  std::vector<int> due;  // not yet taken by the mailslot
  int failure = 0;       // the first errno of a message the mailslot refused
  auto sendDue = [&] {
    while (!due.empty()) {
      const int err =
          platform::SendMailslotMessage(rig.Mailslot(), "stall" + std::to_string(due[0]));
      if (err == EAGAIN) return;
      if (err != 0 && failure == 0) failure = err;
      due.erase(due.begin());
    }
  };
  const double span = Sized(20.0, 1.0), reopen = 5.0;
  int openings = 0;
  for (auto _ : state) {
    std::unique_ptr<PortClient> app;
    double opened = 0, next = Now();
    for (const double end = Now() + span; Now() < end;) {
      if (!app || Now() - opened >= reopen) {
        app.reset();
        app = std::make_unique<PortClient>(rig.Port(0));
        opened = Now();
        ++openings;
      }
      if (Now() >= next) {
        const int id = static_cast<int>(sent.size());
        sent[id] = Now();
        due.push_back(id);
        next += 0.020;
      }
      sendDue();
      output.Take(seen);
      rig.DrainSilentModule();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app.reset();
    for (const double end = Now() + 60;
         seen.size() < sent.size() && Now() < end && rig.Running();) {
      sendDue();
      output.Take(seen);
      rig.DrainSilentModule();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(span);
  }
  const bool clean = rig.Stop();
  if (failure != 0)
    return state.SkipWithError(
        ("the mailslot refused a message: " + std::string(std::strerror(failure))).c_str());
  if (!clean) return state.SkipWithError("the program did not end cleanly on SIGTERM");
  // A line that never came counts as a stall until now.
  const double now = Now();
  std::vector<double> gaps;
  for (const auto& [id, at] : sent) {
    const auto line = seen.find(id);
    gaps.push_back(((line == seen.end() ? now : line->second) - at) * 1e3);
  }
  state.counters["stall_ms"] = *std::max_element(gaps.begin(), gaps.end());
  state.counters["median_ms"] = Percentile(gaps, 0.5);
  state.counters["messages"] = static_cast<double>(sent.size());
  state.counters["unanswered"] = static_cast<double>(sent.size() - seen.size());
  state.counters["openings"] = openings;
}

template <typename F>
void Register(const std::string& name, F f) {
  benchmark::RegisterBenchmark(name.c_str(), f)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A smoke run takes one cell of each kind that shows the others still work.
  const bool smoke = SmokeRun();
  for (long baud : {115200L, 921600L})
    for (int frame : {70, 128, 1516})
      for (int ports : {1, 4}) {
        if (smoke && !(baud == 921600 && frame == 128 && ports == 4)) continue;
        Register("LineEfficiency/baud:" + std::to_string(baud) + "/frame:" + std::to_string(frame) +
                     "/ports:" + std::to_string(ports),
                 [=](benchmark::State& s) { Throughput(s, baud, frame, ports); });
      }
  for (int ports : {1, 4})
    if (!smoke)
      Register("Unpaced/frame:1516/ports:" + std::to_string(ports),
               [=](benchmark::State& s) { Throughput(s, 0, 1516, ports); });
  Register("AtRoundTrip/emulation:0", [](benchmark::State& s) { AtRoundTrip(s, 0); });
  if (!smoke)
    Register("AtRoundTrip/emulation:1/baud:115200", [](benchmark::State& s) { AtRoundTrip(s, 1); });
  for (int ports : {0, 4})
    if (!smoke || ports == 4)
      Register("Idle/ports:" + std::to_string(ports),
               [=](benchmark::State& s) { IdleCost(s, ports, Idle::Headless); });
  Register("IdleShown/ports:4", [](benchmark::State& s) { IdleCost(s, 4, Idle::Shown); });
  if (!smoke)
    Register("Idle/ports:4/module:absent",
             [](benchmark::State& s) { IdleCost(s, 4, Idle::ModuleAbsent); });
  Register("Recovery/gone_s:2", [](benchmark::State& s) { Recovery(s); });
  Register("WindowStall/module:answers_nothing", [](benchmark::State& s) { WindowStall(s, true); });
  if (!smoke)
    Register("WindowStall/module:ignores_cmux", [](benchmark::State& s) { WindowStall(s, false); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
