// A real UART, simulated: the link of bench/echolink.h with a UART's transmit buffer under the
// serial port device (tests/support/simuart.h), draining at B/10 octets per second and reported
// through WaitTxEmpty, so that the engine's release rule holds frames back as on a real port.
// modem-sim paces its side at the same rate. The figure is the delivered payload rate as a share
// of what the line carries at most in frames of that size, B/10 x N1 / (N1 + 6 or 7).
#include "bench/echolink.h"
#include "tests/support/simuart.h"

namespace {

using namespace bench_link;

void MuxEchoOverUart(benchmark::State& state) {
  Options o;
  o.baud = state.range(0);
  o.frameSize = static_cast<int>(state.range(1));
  o.dlcs = static_cast<int>(state.range(2));
  o.onLink = [&](const std::string& port) {
    const int fd = testing_support::OpenDescriptorOf(port);
    if (fd >= 0) testing_support::SimUartAttach(fd, o.baud / 10.0);
    return fd >= 0;
  };
  // The link is gone before the simulated UART lets go of its port.
  const double rate = MeasureEchoRate(state, o, Sized(4.0, 0.2));
  testing_support::SimUartDetach();
  if (rate == 0) return;
  state.counters["delivered_kB_per_s"] = rate / 1e3;
  state.counters["line_efficiency"] = rate / IdealPayloadRate(o.baud, o.frameSize);
}
BENCHMARK(MuxEchoOverUart)
    ->ArgNames({"baud", "frame", "dlcs"})
    ->ArgsProduct({{921600}, {128, 1516}, {1, 4}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
