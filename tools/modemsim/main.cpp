// modem-sim: a cellular module on a pseudo-terminal, for tests, benchmarks and `make run`.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/modemsim/modemsim.h"
#include "tools/modemsim/simoptions.h"

namespace {

TModemSim* running = nullptr;

void OnSignal(int) {
  if (running) running->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  TSimOptions options;
  std::string error;
  if (ParseSimOptions(argc, argv, options, error) != 0) {
    std::fprintf(stderr, "modem-sim: %s\nTry 'modem-sim --help'.\n", error.c_str());
    return kSimExitUsage;
  }
  if (options.Help) {
    std::fputs(SimUsage(), stdout);
    return 0;
  }
  if (options.ShowVersion) {
    std::printf("modem-sim %s\n", QUILLON_VERSION);
    return 0;
  }

  TModemSim sim(options);
  if (!sim.Open(error)) {
    std::fprintf(stderr, "modem-sim: %s\n", error.c_str());
    return 1;
  }
  running = &sim;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A client that vanishes must not end the simulator through a write to a dead pipe.
  signal(SIGPIPE, SIG_IGN);

  std::printf("ready %s\n", options.Link.c_str());
  std::fflush(stdout);
  const int result = sim.Run();
  running = nullptr;
  for (const std::string& line : sim.SinkReport()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return result;
}
