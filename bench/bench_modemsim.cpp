// modem-sim as a line: how close the paced rate comes to N/10 octets per second, how fast an
// unpaced echo runs through the pty, and what the simulator costs while idle.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/smoke.h"
#include "src/cmuxframe.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"
#include "tools/modemsim/modemsim.h"

namespace {

using testing_support::PortClient;
using testing_support::TempDir;

// One simulator in this process on its own thread, ended with the object.
class SimThread {
 public:
  explicit SimThread(std::vector<std::string> args) {
    args.insert(args.begin(), {"modem-sim", "--link", dir_.File("m")});
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::string error;
    ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options_, error);
    sim_ = std::make_unique<TModemSim>(options_);
    ok_ = error.empty() && sim_->Open(error);
    if (ok_) runner_ = std::thread([this] { sim_->Run(); });
  }
  ~SimThread() {
    sim_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  bool Ok() const { return ok_; }
  std::string Link() const { return dir_.File("m"); }

 private:
  TempDir dir_;
  TSimOptions options_;
  std::unique_ptr<TModemSim> sim_;
  std::thread runner_;
  bool ok_ = false;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Command mode echoes each octet: in and out both cross the paced line. Three seconds of it.
void PacedLine(benchmark::State& state) {
  const long baud = state.range(0);
  const long rate = baud / 10;
  SimThread sim({"--baud", std::to_string(baud)});
  if (!sim.Ok()) return state.SkipWithError("simulator did not start");
  PortClient port(sim.Link());
  const std::string text(static_cast<std::size_t>(rate * Sized(30, 1) / 10), 'a');
  double seconds = 0;
  for (auto _ : state) {
    port.Drain(0);
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (port.Buffered() < text.size() && Seconds(start) < 60) {
      if (sent < text.size()) {
        const ssize_t n = write(port.Fd(), text.data() + sent, text.size() - sent);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      port.ReadSome(2);
    }
    seconds = Seconds(start);
    state.SetIterationTime(seconds);
  }
  const double delivered = double(text.size()) / seconds;
  state.counters["line_octets_per_s"] = double(rate);
  state.counters["delivered_octets_per_s"] = delivered;
  state.counters["delivered_to_line"] = delivered / double(rate);
}
BENCHMARK(PacedLine)->Arg(9600)->Arg(115200)->Arg(921600)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Unpaced: UIH frames of 1509 octets to an echoing DLC and back through the pty.
void MuxEcho(benchmark::State& state) {
  SimThread sim({});
  if (!sim.Ok()) return state.SkipWithError("simulator did not start");
  PortClient port(sim.Link());
  port.Send("AT+CMUX=0,0,,1509\r");
  port.ReceiveUntil("OK\r\n");
  port.Send(CmuxBuildFrame(0, FT_SABM | kPF, nullptr, 0, true));
  port.Send(CmuxBuildFrame(1, FT_SABM | kPF, nullptr, 0, true));
  port.ReceiveUntil(std::string("\x8D\x9A\xF9", 3));
  const std::vector<std::uint8_t> info(1509, 'd');
  const std::vector<std::uint8_t> frame = CmuxBuildFrame(1, FT_UIH, info.data(), 1509, true);
  const std::size_t frames = Sized(2000, 50);
  for (auto _ : state) {
    std::size_t sent = 0;
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    while (got < frames * frame.size() && Seconds(start) < 60) {
      if (sent < frames) {
        // Keep a few frames in flight without flooding the pty.
        if (sent * frame.size() < got + 8 * frame.size() && port.Send(frame)) ++sent;
      }
      port.ReadSome(0);
      got = port.Buffered();
    }
    port.Drain(0);
    state.SetIterationTime(Seconds(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * info.size()));
}
BENCHMARK(MuxEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Process CPU time while the simulator waits for input, as a share of one core.
void Idle(benchmark::State& state) {
  SimThread sim({});
  if (!sim.Ok()) return state.SkipWithError("simulator did not start");
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  const std::chrono::duration<double> idle(Sized(3.0, 0.1));
  double share = 0;
  for (auto _ : state) {
    const double before = cpu();
    std::this_thread::sleep_for(idle);
    share = (cpu() - before) / idle.count();
  }
  state.counters["cpu_percent"] = share * 100;
}
BENCHMARK(Idle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
