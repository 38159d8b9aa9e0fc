// Virtual ports: what the library's watcher costs while nobody uses a port or an application
// only holds one open, and how fast bytes run through a virtual serial channel without pacing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/smoke.h"
#include "platform/library.h"
#include "platform/vspc/ftvspc.h"
#include "src/tchannel.h"
#include "src/tconfig.h"
#include "src/ttext.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"

namespace {

using testing_support::PortClient;
using testing_support::ScopedCwd;
using testing_support::TempDir;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Context switches of every thread of the process: each wake-up of a sleeping thread is one.
long Switches() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(tasks);
  return total;
}

// Four ports, as the program makes; with held = true an application keeps the first one open.
void Watcher(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  TempDir dir;
  platform::Library lib;
  FtVspcEntryPoints api;
  if (!lib.Load(VSPC_LIBRARY) || !lib.Resolve("FtVspcApiInitA", api.FtVspcApiInitA) ||
      !lib.Resolve("FtVspcCreatePortA", api.FtVspcCreatePortA) ||
      !lib.Resolve("FtVspcApiClose", api.FtVspcApiClose) || !api.FtVspcApiInitA(nullptr))
    return state.SkipWithError("library did not start");
  for (int i = 0; i < 4; ++i)
    api.FtVspcCreatePortA(dir.File("COM" + std::to_string(10 + i)).c_str());
  std::unique_ptr<PortClient> app;
  if (held) app = std::make_unique<PortClient>(dir.File("COM10"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu = 0, wakeups = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    const long s0 = Switches();
    const double span = Sized(3.0, 0.2);
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    cpu = (CpuSeconds() - c0) / span;
    wakeups = double(Switches() - s0 - 1) / span;  // less this thread's own sleep
  }
  app.reset();
  api.FtVspcApiClose();
  state.counters["cpu_percent"] = cpu * 100;
  state.counters["wakeups_per_s"] = wakeups;
}
BENCHMARK(Watcher)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// 8 MiB from the channel to an application, with speed emulation off.
void ChannelToApplication(benchmark::State& state) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  TConfig c;
  SetText(c.Name, "Bench");
  c.ChnlType = CHNL_VSERIAL;
  c.ChnlServerMode = 1;
  c.SpeedEmulation = 0;
  SetText(c.ChnlPort, "COM10");
  auto chan = std::make_unique<TChannel>(c);
  if (!chan->IsInited()) return state.SkipWithError("channel did not start");
  PortClient app("COM10");
  while (!chan->IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t size = 8u << 20;
  const std::string data(1 << 16, 'x');
  for (auto _ : state) {
    std::size_t written = 0;
    while (app.Buffered() < size) {
      if (written < size) written += std::max(0, chan->Write(data.data(), int(data.size()), false));
      app.ReadSome(1);
    }
    app.Drain(0);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
  chan->SetCloseApi(true);
}
BENCHMARK(ChannelToApplication)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
