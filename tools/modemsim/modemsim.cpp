#include "tools/modemsim/modemsim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "tools/modemsim/simpacer.h"

TModemSim::TModemSim(const TSimOptions& options)
    : options_(options), core_(options_, events_, platform::TickCount()) {}

TModemSim::~TModemSim() {
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

bool TModemSim::Open(std::string& error) {
  if (!options_.Events.empty() && !events_.Open(options_.Events, error)) return false;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  if (!pty_.Open(options_.Link, error)) return false;
  events_.Addf("ready %s -> %s", options_.Link.c_str(), pty_.SlavePath().c_str());
  return true;
}

void TModemSim::Stop() {
  stop_.store(true);
  const char byte = 1;
  if (wake_[1] >= 0) {
    // Nothing to do when the pipe is full: the loop wakes up anyway.
    [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
  }
}

namespace {

constexpr std::size_t kOutLimit = 1 << 20;

}  // namespace

int TModemSim::Run() {
  const int master = pty_.Master();
  // A serial line carries ten bit times per octet (start, eight data, stop).
  const long rate = options_.Baud / 10;
  TSimPacer in(rate, platform::TickCount()), out(rate, platform::TickCount());
  // Without pacing a read takes what the pty holds; paced, no more than the line delivered.
  std::vector<std::uint8_t> buf(65536);
  bool write_blocked = false;

  while (!stop_.load()) {
    std::uint32_t now = platform::TickCount();
    // Idle: wake up now and then anyway, but never spin.
    int timeout = 500;
    auto sooner = [&](int ms) {
      if (ms >= 0) timeout = std::min(timeout, ms);
    };
    sooner(core_.Tick(now));

    std::string_view pending = core_.Pending(out.Limited());
    if (!pending.empty() && !write_blocked) {
      const long may = std::min<long>(static_cast<long>(pending.size()), out.Available(now));
      if (may > 0) {
        const ssize_t w = write(master, pending.data(), static_cast<std::size_t>(may));
        if (w > 0) {
          out.Take(w);
          core_.Consumed(static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          events_.Addf("pty write failed: %s", std::strerror(errno));
          return 1;
        }
        write_blocked = w < may;
      }
      pending = core_.Pending(out.Limited());
    }
    if (!pending.empty() && !write_blocked)
      sooner(out.WaitMs(static_cast<long>(pending.size()), now));

    // A client that writes without reading its answers is not read further until it does,
    // as a line with flow control would hold it, instead of the answers piling up here.
    const long can_read = pending.size() < kOutLimit ? in.Available(now) : 0;
    if (can_read <= 0 && pending.size() < kOutLimit) sooner(in.WaitMs(in.Chunk(), now));

    pollfd fds[2] = {{master, 0, 0}, {wake_[0], POLLIN, 0}};
    if (can_read > 0) fds[0].events |= POLLIN;
    if (!pending.empty() && write_blocked) fds[0].events |= POLLOUT;
    const int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return 1;
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLOUT) write_blocked = false;
    if (fds[0].revents & POLLIN) {
      now = platform::TickCount();
      const long want = std::min<long>(static_cast<long>(buf.size()), in.Available(now));
      const ssize_t n = read(master, buf.data(), static_cast<std::size_t>(want));
      if (n > 0) {
        in.Take(n);
        core_.Input(buf.data(), static_cast<std::size_t>(n), now);
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Not expected while the slave is held open; do not spin on it.
      platform::SleepMs(10);
    }
  }
  return 0;
}
