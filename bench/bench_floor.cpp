// The floor that the program's figures are set against (scripts/bench-table divides by it): a
// relay that does no work between two pseudo-terminals, with an echo behind it. Pty A is the
// application's end, pty B the module's; one thread copies A to B and B to A as bytes come, in
// reads of 64 KiB, and another echoes everything that reaches B's far end. The applications are
// the ones that run through the program (bench/apps.h), so the two differ only in what sits
// between the application and the echo:
//  - the AT round trip: "AT" and Enter until its echo is back, median and 99th percentile;
//  - the echo rate: a known stream written and read back, octets per second each way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "bench/apps.h"
#include "bench/smoke.h"

namespace {

using namespace bench;

// A descriptor that closes with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

int OpenMaster(std::string* slave) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name))
    return fd;
  *slave = name;
  return fd;
}

// A slave end in raw mode: the line discipline passes every octet as it is.
int OpenRawSlave(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Bytes from one descriptor to another, at most 64 KiB at a time: what could not be written
// yet waits, and nothing more is read for this direction until it has gone.
struct Copy {
  int from, to;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::size_t at = 0, len = 0;

  void Flush() {
    while (at < len) {
      const ssize_t n = ::write(to, buf.data() + at, len - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    at = len = 0;
  }
  void Read() {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) return;
    at = 0;
    len = static_cast<std::size_t>(n);
    Flush();
  }
};

// Runs the copies in one thread that sleeps in poll until one of them can move, until stop is
// signalled.
void RunCopies(std::vector<Copy> copies, int stop) {
  std::vector<pollfd> fds(copies.size() + 1);
  while (true) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const bool waiting = copies[i].len > 0;
      fds[i] = {waiting ? copies[i].to : copies[i].from,
                static_cast<short>(waiting ? POLLOUT : POLLIN), 0};
    }
    fds.back() = {stop, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds.back().revents) return;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (!fds[i].revents) continue;
      if (copies[i].len > 0)
        copies[i].Flush();
      else
        copies[i].Read();
    }
  }
}

class Relay {
 public:
  Relay()
      : a_(OpenMaster(&a_slave_)),
        b_(OpenMaster(&b_slave_)),
        // The relay holds A's slave open too, so that A's master never hangs up between two
        // openings of the application; it never reads it.
        a_hold_(a_slave_.empty() ? -1 : OpenRawSlave(a_slave_)),
        b_module_(b_slave_.empty() ? -1 : OpenRawSlave(b_slave_)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!Ok()) return;
    relay_ = std::thread(
        RunCopies, std::vector<Copy>{{a_.Get(), b_module_.Get()}, {b_module_.Get(), a_.Get()}},
        stop_.Get());
    echo_ = std::thread(RunCopies, std::vector<Copy>{{b_.Get(), b_.Get()}}, stop_.Get());
  }
  ~Relay() {
    const std::uint64_t one = 1;
    if (stop_.Get() >= 0) (void)!::write(stop_.Get(), &one, sizeof one);
    if (relay_.joinable()) relay_.join();
    if (echo_.joinable()) echo_.join();
  }

  bool Ok() const {
    return a_.Get() >= 0 && b_.Get() >= 0 && a_hold_.Get() >= 0 && b_module_.Get() >= 0 &&
           stop_.Get() >= 0;
  }
  // Where the application opens its port.
  const std::string& Port() const { return a_slave_; }

 private:
  std::string a_slave_, b_slave_;
  Fd a_, b_, a_hold_, b_module_, stop_;
  std::thread relay_, echo_;
};

void FloorRoundTrip(benchmark::State& state) {
  Relay relay;
  if (!relay.Ok()) return state.SkipWithError("no ptys for the relay");
  PortClient port(relay.Port());
  const int n = Sized(300, 5);
  std::vector<double> ms;
  for (auto _ : state) {
    AtExchanges(port, 1, "AT\r");
    ms = AtExchanges(port, n, "AT\r");
    state.SetIterationTime(1);
  }
  if (static_cast<int>(ms.size()) < n) return state.SkipWithError("an echo did not come back");
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(FloorRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One stream with as much on its way as through the program's unpaced ports.
void FloorEcho(benchmark::State& state) {
  Relay relay;
  if (!relay.Ok()) return state.SkipWithError("no ptys for the relay");
  Streams streams;
  streams.push_back(std::make_unique<EchoStream>(relay.Port(), 0x5EED0000u));
  if (!streams.back()->Ok()) return state.SkipWithError("cannot open the relay's port");
  const std::size_t window = 256 * 1024;
  Arrivals arrivals;
  for (auto _ : state) {
    PumpFor(streams, Sized(1.0, 0.1), window);
    PumpFor(streams, Sized(5.0, 0.3), window, &arrivals);
    state.SetIterationTime(std::max(arrivals.Seconds(), 1e-3));
  }
  if (!Drain(streams, 60)) return state.SkipWithError("the echo came back incomplete or changed");
  if (arrivals.Rate() <= 0) return state.SkipWithError("nothing came back in the window");
  state.counters["delivered_MB_per_s"] = arrivals.Rate() / 1e6;
}
BENCHMARK(FloorEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
