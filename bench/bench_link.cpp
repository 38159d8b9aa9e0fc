// The whole link through the engine and the serial port device over a pty against modem-sim,
// which echoes every data DLC (bench/echolink.h). Its figures:
// - unpaced, frames of 1516: the delivered rate, which scripts/bench-table sets against the
//   floor's (bench_floor), the same as the whole program's;
// - paced (modem-sim --baud): the delivered payload rate as a share of what the line carries at
//   most in frames of that size, B/10 x N1 / (N1 + 6 or 7);
// - idle: the CPU time of the session (engine and serial worker) per wall second, four DLCs open
//   and no traffic.
#include <sys/resource.h>

#include "bench/echolink.h"

namespace {

using namespace bench_link;

const double kSeconds = Sized(4.0, 0.2);

void MuxEchoOverSerial(benchmark::State& state) {
  Options o;
  o.dlcs = static_cast<int>(state.range(0));
  o.frameSize = 1516;
  const double rate = MeasureEchoRate(state, o, kSeconds);
  if (rate == 0) return;
  state.counters["delivered_MB_per_s"] = rate / 1e6;
}
BENCHMARK(MuxEchoOverSerial)
    ->ArgName("dlcs")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void MuxEchoPaced(benchmark::State& state) {
  Options o;
  o.baud = state.range(0);
  o.frameSize = static_cast<int>(state.range(1));
  o.dlcs = static_cast<int>(state.range(2));
  const double rate = MeasureEchoRate(state, o, kSeconds);
  if (rate == 0) return;
  state.counters["delivered_kB_per_s"] = rate / 1e3;
  state.counters["line_efficiency"] = rate / IdealPayloadRate(o.baud, o.frameSize);
}
BENCHMARK(MuxEchoPaced)
    ->ArgNames({"baud", "frame", "dlcs"})
    ->ArgsProduct({{115200, 921600}, {70, 128, 1516}, {1, 4}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void MuxIdle(benchmark::State& state) {
  Options o;
  o.dlcs = 4;
  EchoLink link(o);
  if (!link.Ok()) return state.SkipWithError(link.Error().c_str());
  const double seconds = Sized(5.0, 0.2);
  double share = 0;
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = Seconds(start);
    share = (CpuSeconds() - cpu) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["idle_cpu_share"] = share;
}
BENCHMARK(MuxIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
