#include "tools/modemsim/modemsim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "tools/modemsim/simpacer.h"

TModemSim::TModemSim(const TSimOptions& options) : options_(options) {}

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
  // The module starts once its events can be written: a banner at start is one of them.
  core_ = std::make_unique<TSimCore>(options_, events_, platform::TickCount());
  core_->SetLineSpeed([this] { return pty_.HostSpeed(); });
  if (!options_.Capture.empty()) {
    capture_ = std::make_unique<TCapture>(options_.Capture, [](std::string_view text) {
      std::fprintf(stderr, "modem-sim: %.*s\n", static_cast<int>(text.size()), text.data());
    });
    core_->SetCapture(capture_.get());
  }
  events_.Addf("ready %s -> %s", options_.Link.c_str(), pty_.SlavePath().c_str());
  return true;
}

void TModemSim::Report() {
  const std::vector<std::string> lines = core_->TakeReports();
  if (lines.empty()) return;
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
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
  if (!core_) return 1;  // not opened
  TSimCore& core = *core_;
  const int master = pty_.Master();
  // A serial line carries ten bit times per octet (start, eight data, stop).
  const long rate = options_.Baud / 10;
  TSimPacer in(rate, platform::TickCount()), out(rate, platform::TickCount());
  // Without pacing a read takes what the pty holds; paced, no more than the line delivered.
  // One octet more for the packet header.
  std::vector<std::uint8_t> buf(65536 + 1);
  bool write_blocked = false;

  while (!stop_.load()) {
    std::uint32_t now = platform::TickCount();
    // Idle: wake up now and then anyway, but never spin.
    int timeout = 500;
    auto sooner = [&](int ms) {
      if (ms >= 0) timeout = std::min(timeout, ms);
    };
    sooner(core.Tick(now));

    std::string_view pending = core.Pending(out.Limited());
    if (!pending.empty() && !write_blocked) {
      const long may = std::min<long>(static_cast<long>(pending.size()), out.Available(now));
      if (may > 0) {
        const ssize_t w = write(master, pending.data(), static_cast<std::size_t>(may));
        if (w > 0) {
          out.Take(w);
          core.Consumed(static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          events_.Addf("pty write failed: %s", std::strerror(errno));
          return 1;
        }
        write_blocked = w < may;
      }
      pending = core.Pending(out.Limited());
    }
    if (!pending.empty() && !write_blocked)
      sooner(out.WaitMs(static_cast<long>(pending.size()), now));

    // A client that writes without reading its answers is not read further until it does,
    // as a line with flow control would hold it, instead of the answers piling up here. Nor
    // is one whose command is still being answered.
    const bool may_read = pending.size() < kOutLimit && !core.Busy();
    const long can_read = may_read ? in.Available(now) : 0;
    if (can_read <= 0 && may_read) sooner(in.WaitMs(in.Chunk(), now));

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
      const long want = std::min<long>(static_cast<long>(buf.size()) - 1, in.Available(now));
      bool flushed = false;
      const long n = pty_.Read(buf.data(), static_cast<std::size_t>(want) + 1, flushed);
      if (flushed) core.HostFlushed();
      if (n > 0) {
        in.Take(n);
        core.Input(buf.data(), static_cast<std::size_t>(n), now);
        Report();
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Not expected while the slave is held open; do not spin on it.
      platform::SleepMs(10);
    }
  }
  return 0;
}
