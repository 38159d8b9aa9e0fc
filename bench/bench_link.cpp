// The whole link, unpaced: data written to DLC channels goes through the engine on its thread and
// the serial port device over a pty to modem-sim, which echoes every data DLC; what comes back is
// read from the same channels. The figure is the delivered rate as a share of the engine's bound,
// one 1509-octet frame per DLC per 2 ms step (754,500 octets per second per DLC).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/tconfig.h"
#include "src/ttext.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"

namespace {

using testing_support::ModemSimProcess;
using testing_support::TempDir;

constexpr int kInfo = 1509;
constexpr double kBoundPerDlc = kInfo / 0.002;
const double kSeconds = Sized(4.0, 0.2);

TConfig Config(std::uint32_t type, const std::string& port) {
  TConfig c;
  SetText(c.Name, "Bench");
  c.ChnlType = type;
  SetText(c.ChnlPort, port);
  SetText(c.ChnlSpeed, "115200");
  SetText(c.ChnlFormat, "N81");
  SetText(c.ChnlFlow, "H");
  SetText(c.ATLNWriteTerminator, "\r");
  SetText(c.ATLNReadTerminator, "\r\n");
  c.Debug = 0;
  return c;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each DLC carries a counting pattern, so a lost or repeated octet shows as an error.
struct Stream {
  std::unique_ptr<TChannel> channel;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool intact = true;
};

void MuxEchoOverSerial(benchmark::State& state) {
  const int dlcs = static_cast<int>(state.range(0));
  TempDir dir;
  const std::string link = dir.File("modem");
  ModemSimProcess sim;
  if (!sim.Start(MODEM_SIM_BINARY, {"--link", link, "--data", "echo"}))
    return state.SkipWithError("modem-sim did not start");

  TCmuxSession session;
  session.Config = std::make_unique<TConfig>(Config(CHNL_RS232, link));
  TChannel phy(*session.Config);
  if (!phy.IsInited()) return state.SkipWithError("serial port did not open");
  const std::string cmux = "AT+CMUX=0,0,," + std::to_string(kInfo);
  phy.LnWrite(cmux.data(), static_cast<int>(cmux.size()));
  if (phy.WaitFor("OK\r\n", 5000) < 0) return state.SkipWithError("no multiplexer mode");
  phy.RxFlush();
  session.Interface.Channel = &phy;
  session.FrameSize = kInfo + 7;
  std::vector<Stream> streams(static_cast<std::size_t>(dlcs));
  for (int i = 0; i < dlcs; ++i) {
    streams[i].channel = std::make_unique<TChannel>(Config(CHNL_CMUX, "dlc"));
    session.Interface.VChannel[i].Channel = streams[i].channel.get();
  }
  std::thread engine(CmuxThread, &session);
  for (auto& s : streams) s.channel->Open();
  const bool open = WaitFor([&] {
    for (auto& s : streams) {
      std::uint32_t cts = 0;
      if (!s.channel->IsOpen() || s.channel->GetCts(&cts) || cts == 0) return false;
    }
    return true;
  });

  std::vector<std::uint8_t> out(64 * 1024), in(256 * 1024);
  std::uint64_t delivered = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (!open) break;
    // Half a second to fill the pipeline, then the measured stretch.
    auto start = std::chrono::steady_clock::now();
    bool measuring = false;
    std::uint64_t base = 0;
    while (!measuring || Seconds(start) < kSeconds) {
      if (!measuring && Seconds(start) > Sized(0.5, 0.1)) {
        measuring = true;
        start = std::chrono::steady_clock::now();
        base = 0;
        for (auto& s : streams) base += s.received;
      }
      for (auto& s : streams) {
        if (s.channel->TxCount() < 256 * 1024) {
          for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<std::uint8_t>((s.sent + k) % 251);
          s.sent += static_cast<std::uint64_t>(
              std::max(0, s.channel->Write(out.data(), static_cast<int>(out.size()), false)));
        }
        const int n = s.channel->Read(in.data(), static_cast<int>(in.size()), false);
        for (int k = 0; k < n; ++k)
          if (in[k] != static_cast<std::uint8_t>((s.received + k) % 251)) s.intact = false;
        s.received += static_cast<std::uint64_t>(std::max(n, 0));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seconds = Seconds(start);
    delivered = 0;
    for (auto& s : streams) delivered += s.received;
    delivered -= base;
    state.SetIterationTime(seconds);
  }
  session.StopRequest = true;
  engine.join();
  if (!open) return state.SkipWithError("the DLCs did not open");
  for (auto& s : streams)
    if (!s.intact) return state.SkipWithError("echoed data differs from what was sent");

  const double rate = double(delivered) / seconds;
  state.counters["delivered_MB_per_s"] = rate / 1e6;
  state.counters["ratio_to_bound"] = rate / (kBoundPerDlc * dlcs);
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
}
BENCHMARK(MuxEchoOverSerial)
    ->ArgName("dlcs")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
