// The whole program, headless, as a user runs it: build/bin/quillon against modem-sim, with
// applications on its virtual ports. Each figure is a ratio within one run:
//  - line efficiency: the echo rate delivered to the applications as a share of what the paced
//    line can carry at best (B/10 octets per second, N1 of every N1 + 6 or 7 of them data);
//  - unpaced throughput: the delivered rate as a share of the engine's bound, one 1509-octet
//    frame per DLC per 2 ms step (754,500 octets per second per DLC);
//  - the AT round trip through COM1, beside the same exchange made directly on a module's link;
//  - idle cost: the program's CPU time per second of wall time, with four ports held open and with
//    none, beside bare threads that only wake as often as the program must;
//  - peak resident memory during the four-port runs of the line efficiency.
// Every stream is checked octet by octet and by SHA-256: a lost or changed octet fails the run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "bench/program.h"
#include "bench/smoke.h"

namespace {

using namespace bench;

constexpr double kEngineBoundPerDlc = 1509 / 0.002;

using Streams = std::vector<std::unique_ptr<EchoStream>>;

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

std::vector<EchoStream*> Raw(const Streams& streams) {
  std::vector<EchoStream*> raw;
  for (const auto& s : streams) raw.push_back(s.get());
  return raw;
}

std::uint64_t Received(const Streams& streams) {
  std::uint64_t n = 0;
  for (const auto& s : streams) n += s->Received();
  return n;
}

// Keeps every stream busy for the given time, window octets on their way each.
void PumpFor(const Streams& streams, double seconds, std::size_t window) {
  const auto raw = Raw(streams);
  for (const double end = Now() + seconds; Now() < end;) {
    AwaitStreams(raw, 2);
    for (const auto& s : streams) s->Pump(window);
  }
}

// Stops writing and waits for the rest of the echo; true when every stream got all of it back.
bool Drain(const Streams& streams, double seconds) {
  const auto raw = Raw(streams);
  auto done = [&] {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& s) { return s->Received() >= s->Sent(); });
  };
  for (const double end = Now() + seconds; !done() && Now() < end;) {
    AwaitStreams(raw, 10);
    for (const auto& s : streams) s->Pump(0);
  }
  return std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->Complete(); });
}

// Echo streams on the first ports through the program; baud 0 leaves the module unpaced.
void Throughput(benchmark::State& state, long baud, int frame, int ports) {
  ProgramRig rig;
  std::string error;
  Streams streams;
  if (!rig.Start({baud, frame, "echo", {}}, &error) || !OpenStreams(rig, ports, streams, &error))
    return state.SkipWithError(error.c_str());
  // Half a second of the line on its way per port keeps the line busy without a long drain.
  const std::size_t window =
      baud > 0 ? std::max<std::size_t>(4096, static_cast<std::size_t>(baud / 10.0 / 2 / ports))
               : 256 * 1024;
  double seconds = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    PumpFor(streams, Sized(1.5, 0.2), window);  // the first echo needs the session to start
    const double t0 = Now();
    const std::uint64_t r0 = Received(streams);
    PumpFor(streams, Sized(baud == 0 ? 5.0 : 6.0, 0.3), window);
    seconds = Now() - t0;
    delivered = Received(streams) - r0;
    state.SetIterationTime(seconds);
  }
  // The peak, and how much of what is resident now is the program's own (not its libraries').
  const double peak = StatusMiB(rig.Pid(), "VmHWM");
  const double anon = StatusMiB(rig.Pid(), "RssAnon");
  const bool complete = Drain(streams, 120);
  const bool clean = rig.Stop();
  if (!complete) return state.SkipWithError("an echo came back incomplete or changed");
  if (!clean) return state.SkipWithError("the program did not end cleanly on SIGTERM");

  const double rate = delivered / seconds;
  if (baud > 0) {
    state.counters["line_efficiency"] = rate / IdealPayloadRate(baud, frame);
    state.counters["delivered_kB_per_s"] = rate / 1e3;
    state.counters["ideal_kB_per_s"] = IdealPayloadRate(baud, frame) / 1e3;
  } else {
    state.counters["ratio_to_bound"] = rate / (kEngineBoundPerDlc * ports);
    state.counters["delivered_kB_per_s"] = rate / 1e3;
    state.counters["bound_kB_per_s"] = kEngineBoundPerDlc * ports / 1e3;
  }
  if (ports == 4) {
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_anon_MiB"] = anon;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
}

// "AT\r" answered with "OK\r\n", n times, after pauses that spread the requests over the
// program's polling periods; the times in ms, or fewer when an answer did not come.
std::vector<double> AtExchanges(PortClient& port, int n) {
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    const double t0 = Now();
    if (!port.Send("AT\r")) break;
    const std::string got = port.ReceiveUntil("OK\r\n", std::chrono::seconds(5));
    if (got.find("OK\r\n") == std::string::npos) break;
    ms.push_back((Now() - t0) * 1e3);
  }
  return ms;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1) + 0.5)];
}

void AtRoundTrip(benchmark::State& state) {
  constexpr long kBaud = 115200;
  const int n = Sized(200, 5);
  std::vector<double> direct, through;
  for (auto _ : state) {
    {
      // The module alone, in command mode, on its own link.
      TempDir dir;
      ModemSimProcess sim;
      if (!sim.Start(MODEM_SIM_BINARY, {"--link", dir.File("modem"), "--baud",
                                        std::to_string(kBaud), "--data", "at"}))
        return state.SkipWithError("modem-sim did not start");
      PortClient link(dir.File("modem"));
      direct = AtExchanges(link, n);
    }
    ProgramRig rig;
    std::string error;
    if (!rig.Start({kBaud, 1516, "at", {}}, &error)) return state.SkipWithError(error.c_str());
    PortClient port(rig.Port(0));
    if (!port.Ok() || !rig.Await("St: Opened", 1)) return state.SkipWithError("COM1 not opened");
    AtExchanges(port, 1);  // the first one waits for the session to start
    through = AtExchanges(port, n);
    port.Close();
    if (!rig.Stop()) return state.SkipWithError("the program did not end cleanly on SIGTERM");
    state.SetIterationTime(1);
  }
  if (static_cast<int>(direct.size()) < n || static_cast<int>(through.size()) < n)
    return state.SkipWithError("an AT command went unanswered");
  const double median = Percentile(through, 0.5), p99 = Percentile(through, 0.99);
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = p99;
  state.counters["direct_median_ms"] = Percentile(direct, 0.5);
  state.counters["direct_p99_ms"] = Percentile(direct, 0.99);
  state.counters["median_ratio"] = median / Percentile(direct, 0.5);
  state.counters["p99_ratio"] = p99 / Percentile(direct, 0.99);
}

// This process's own CPU share while bare threads only sleep for the given periods, each a
// wake-up and nothing else: what the wake-ups the program cannot avoid cost on this machine.
double WakeupFloor(const std::vector<int>& periodsMs, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int ms : periodsMs)
    threads.emplace_back([&stop, ms] {
      const timespec pause{0, ms * 1000000L};
      while (!stop) ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    });
  // Sampled while the threads live: a thread's time leaves the count with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const ProcessSample s0 = SampleProcess(::getpid());
  const double t0 = Now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double share = (SampleProcess(::getpid()).cpu - s0.cpu) / (Now() - t0);
  stop = true;
  for (auto& t : threads) t.join();
  return share;
}

void IdleCost(benchmark::State& state, int ports) {
  ProgramRig rig;
  std::string error;
  if (!rig.Start({0, 1516, "echo", {}}, &error)) return state.SkipWithError(error.c_str());
  std::vector<std::unique_ptr<PortClient>> apps;
  for (int i = 0; i < ports; ++i) apps.push_back(std::make_unique<PortClient>(rig.Port(i)));
  if (!rig.Await("St: Opened", ports)) return state.SkipWithError("ports not opened");
  std::this_thread::sleep_for(std::chrono::duration<double>(Sized(1.0, 0.1)));  // the DLCs open
  const double span = Sized(20.0, 0.2);
  double cpu = 0, wakeups = 0;
  for (auto _ : state) {
    const ProcessSample s0 = SampleProcess(rig.Pid());
    const double t0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const ProcessSample s1 = SampleProcess(rig.Pid());
    const double wall = Now() - t0;
    cpu = (s1.cpu - s0.cpu) / wall;
    wakeups = (s1.switches - s0.switches) / wall;
    state.SetIterationTime(wall);
  }
  apps.clear();
  if (!rig.Stop()) return state.SkipWithError("the program did not end cleanly on SIGTERM");
  // The polling cycle and the turns of the four virtual ports' workers, which turn whether an
  // application holds the port or not; with a session also the engine's step and the turns of
  // the serial port's worker.
  const std::vector<int> periods =
      ports == 0 ? std::vector<int>{5, 8, 8, 8, 8} : std::vector{5, 2, 8, 8, 8, 8, 8};
  state.counters["cpu_percent"] = cpu * 100;
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["floor_percent"] = WakeupFloor(periods, Sized(5.0, 0.1)) * 100;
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
  Register("AtRoundTrip", AtRoundTrip);
  for (int ports : {0, 4})
    if (!smoke || ports == 4)
      Register("Idle/ports:" + std::to_string(ports),
               [=](benchmark::State& s) { IdleCost(s, ports); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
