// The multiplexer engine's own costs: an idle step (what the worker pays every 2 ms when nothing
// moves), parsing received frames, and building data frames from a DLC's ring.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/tconfig.h"
#include "src/ttext.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TConfig LinkConfig() {
  TConfig c;
  SetText(c.Name, "Bench");
  c.ChnlType = CHNL_CMUX;
  SetText(c.ChnlPort, "link");
  c.CmuxModemType = DISK_DECODE;  // every DLC open, no handshake needed
  c.CmuxDsrSensitivity = 0;
  return c;
}

struct Rig {
  TConfig cfg = LinkConfig();
  TChannel link{cfg};
  TChannel dlc[4] = {TChannel(cfg), TChannel(cfg), TChannel(cfg), TChannel(cfg)};
  TCmuxInterface itf;
  std::unique_ptr<TCmuxProtocol> engine;
  Rig() {
    itf.Channel = &link;
    for (int i = 0; i < 4; ++i) {
      itf.VChannel[i].Channel = &dlc[i];
      dlc[i].Open();
    }
    engine = std::make_unique<TCmuxProtocol>(&cfg, &itf);
    for (int d = 1; d <= 4; ++d) {
      engine->CmuxData.DLCIData[d].HisLines = V24_RTR | V24_RTC | V24_DV;
      engine->CmuxData.DLCIData[d].MyLines = engine->CmuxData.DLCIData[d].MyLinesSent = 0x0C;
    }
    engine->SetMaxFrameSize(1516);
    engine->Process(2);
    link.TxFlush();
  }
};

void BM_IdleStep(benchmark::State& state) {
  Rig rig;
  long before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(rig.engine->Process(2));
  state.counters["allocs/step"] =
      benchmark::Counter(double(allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleStep);

void BM_ParseDataFrames(benchmark::State& state) {
  Rig rig;
  std::vector<std::uint8_t> info(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<std::uint8_t> stream;
  while (stream.size() < 60000) {
    auto f = CmuxBuildFrame(1, FT_UIH, info.data(), static_cast<int>(info.size()), false);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  char sink[65536];
  for (auto _ : state) {
    rig.link.RxPut(stream.data(), static_cast<int>(stream.size()));
    rig.engine->ProcessChannelRx();
    while (rig.dlc[0].Read(sink, sizeof sink, false) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<long>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseDataFrames)->Arg(122)->Arg(1509);

void BM_BuildDataFrames(benchmark::State& state) {
  Rig rig;
  std::vector<char> data(1509 * 4, 'y');
  for (auto _ : state) {
    for (auto& d : rig.dlc) d.Write(data.data(), 1509, false);
    rig.engine->Process(2);
    rig.link.TxFlush();
  }
  state.SetBytesProcessed(static_cast<long>(state.iterations() * 1509 * 4));
}
BENCHMARK(BM_BuildDataFrames);

}  // namespace

BENCHMARK_MAIN();
