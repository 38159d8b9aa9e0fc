// The nsio_* calls over non-blocking TCP sockets: a table of open ports, each with its own lock.
#include "platform/nsio/nsio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/nsio/pump.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutMs = 3000;
// A setting change waits for its answer in slices, letting go of the port in between.
constexpr int kAwaitSliceMs = 5;

using nsio::kRxWaitLimit;
using nsio::UniqueFd;

struct Port {
  Port(UniqueFd f, int timeout) : timeoutMs(timeout) { link.fd = std::move(f); }
  // Taken first, for a whole setting change, so that two of them never take each other's answer.
  std::mutex settings;
  // Guards everything below; held only for bounded work.
  std::mutex mutex;
  int timeoutMs;
  nsio::Connection link;
};

struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<Port>> ports;
  int next = 1;
};

Registry& Ports() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Port> Find(int id) {
  Registry& r = Ports();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(id);
  return it == r.ports.end() ? nullptr : it->second;
}

int Register(std::shared_ptr<Port> port) {
  Registry& r = Ports();
  std::lock_guard lock(r.mutex);
  int id;
  do {
    id = r.next;
    r.next = r.next == 0x7FFFFFFF ? 1 : r.next + 1;
  } while (r.ports.count(id) != 0);
  r.ports.emplace(id, std::move(port));
  return id;
}

template <class Done>
int Await(Port& p, std::unique_lock<std::mutex>* lock, Clock::time_point end, Done done) {
  for (;;) {
    nsio::Pump(p.link, kRxWaitLimit);
    if (done()) return NSIO_OK;
    if (p.link.gone) return NSIO_CLOSED;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return NSIO_TIMEOUT;
    short events = 0;
    if (p.link.session.Rx().Size() < kRxWaitLimit) events |= POLLIN;
    if (p.link.session.Wire().Size() > 0) events |= POLLOUT;
    pollfd pfd{p.link.fd.Get(), events, 0};
    if (lock) lock->unlock();
    poll(&pfd, 1, static_cast<int>(std::min<long long>(left, lock ? kAwaitSliceMs : 100)));
    if (lock) {
      lock->lock();
      if (p.link.fd.Get() < 0) return NSIO_BADPORT;  // closed meanwhile
    }
  }
}

Clock::time_point Deadline(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

int Connect(const char* address, int tcpPort, Clock::time_point end, UniqueFd& out) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(tcpPort));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(tcpPort));
    len = sizeof *v6;
  } else {
    return NSIO_BADPARAM;  // names are resolved by the caller, so no lookup can outlast the timeout
  }
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return NSIO_NOCONNECT;
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return NSIO_NOCONNECT;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return NSIO_NOCONNECT;
      pollfd pfd{fd.Get(), POLLOUT, 0};
      const int r = poll(&pfd, 1, static_cast<int>(left));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return NSIO_NOCONNECT;
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0)
      return NSIO_NOCONNECT;
  }
  // Commands and short AT lines should not wait for more bytes to fill a segment.
  const int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::move(fd);
  return NSIO_OK;
}

// Runs one call on an open port under its lock, after a pump; no exception leaves the library.
template <class F>
int WithPort(int id, F f) noexcept {
  try {
    std::shared_ptr<Port> port = Find(id);
    if (!port) return NSIO_BADPORT;
    std::lock_guard lock(port->mutex);
    if (port->link.fd.Get() < 0) return NSIO_BADPORT;  // closed while this call waited for the lock
    nsio::Pump(port->link);
    return f(*port);
  } catch (...) {
    return NSIO_CLOSED;
  }
}

// The same for a setting change, which waits for its answer: f gets the lock to let go of while
// it waits.
template <class F>
int WithPortWaiting(int id, F f) noexcept {
  try {
    std::shared_ptr<Port> port = Find(id);
    if (!port) return NSIO_BADPORT;
    std::lock_guard settings(port->settings);
    std::unique_lock lock(port->mutex);
    if (port->link.fd.Get() < 0) return NSIO_BADPORT;
    nsio::Pump(port->link);
    return f(*port, lock);
  } catch (...) {
    return NSIO_CLOSED;
  }
}

void Shut(Port& p) {
  std::lock_guard lock(p.mutex);
  nsio::Flush(p.link);
  p.link.fd.Reset();
}

int SetControl(int id, int on, std::uint8_t onValue, std::uint8_t offValue) {
  if (on != 0 && on != 1) return NSIO_BADPARAM;
  return WithPort(id, [&](Port& p) -> int {
    if (p.link.gone) return NSIO_CLOSED;
    p.link.session.RequestControl(on ? onValue : offValue);
    nsio::Flush(p.link);
    return p.link.gone ? NSIO_CLOSED : NSIO_OK;
  });
}

}  // namespace

extern "C" {

int nsio_init(void) {
  return NSIO_OK;
}

int nsio_end(void) {
  std::map<int, std::shared_ptr<Port>> all;
  {
    Registry& r = Ports();
    std::lock_guard lock(r.mutex);
    all.swap(r.ports);
  }
  for (auto& [id, port] : all) Shut(*port);
  return NSIO_OK;
}

int nsio_open(const char* address, int tcpPort, int timeoutMs) {
  if (address == nullptr || tcpPort < 1 || tcpPort > 65535) return NSIO_BADPARAM;
  try {
    const int timeout = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
    const auto end = Deadline(timeout);
    UniqueFd fd;
    if (const int r = Connect(address, tcpPort, end, fd); r != NSIO_OK) return r;
    auto port = std::make_shared<Port>(std::move(fd), timeout);
    nsio::ComPortSession& session = port->link.session;
    session.Start();
    Await(*port, nullptr, end, [&] { return session.ComPortAgreed() || session.ComPortRefused(); });
    if (!session.ComPortAgreed()) return NSIO_NEGOTIATE;
    // A server may agree before it finds that it cannot open its serial port, and then hang
    // up: the port counts as open once the server has answered a question about it.
    session.RequestBaudRate();
    if (Await(*port, nullptr, end,
              [&] { return session.AnswerTo(nsio::kSetBaudRate).count > 0; }) != NSIO_OK)
      return NSIO_NEGOTIATE;
    return Register(std::move(port));
  } catch (...) {
    return NSIO_NOCONNECT;
  }
}

int nsio_close(int id) {
  std::shared_ptr<Port> port;
  {
    Registry& r = Ports();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(id);
    if (it == r.ports.end()) return NSIO_BADPORT;
    port = std::move(it->second);
    r.ports.erase(it);
  }
  Shut(*port);
  return NSIO_OK;
}

int nsio_ioctl(int id, int baudCode, int mode) {
  const auto want = nsio::DecodeLineSettings(baudCode, mode);
  if (!want) return NSIO_BADPARAM;
  return WithPortWaiting(id, [&](Port& p, std::unique_lock<std::mutex>& lock) -> int {
    if (p.link.gone) return NSIO_CLOSED;
    using nsio::kSetBaudRate, nsio::kSetDataSize, nsio::kSetParity, nsio::kSetStopSize;
    const std::uint8_t commands[] = {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize};
    const std::uint32_t values[] = {want->baud, want->dataSize, want->parity, want->stopSize};
    std::uint32_t before[4];
    for (int i = 0; i < 4; ++i) before[i] = p.link.session.AnswerTo(commands[i]).count;
    p.link.session.RequestLineSettings(baudCode, mode);
    const int r = Await(p, &lock, Deadline(p.timeoutMs), [&] {
      for (int i = 0; i < 4; ++i)
        if (p.link.session.AnswerTo(commands[i]).count == before[i]) return false;
      return true;
    });
    if (r != NSIO_OK) return r;
    for (int i = 0; i < 4; ++i)
      if (p.link.session.AnswerTo(commands[i]).value != values[i]) return NSIO_REFUSED;
    return NSIO_OK;
  });
}

int nsio_flowctrl(int id, int mode) {
  const auto want = nsio::DecodeFlow(mode);
  if (!want) return NSIO_BADPARAM;
  return WithPortWaiting(id, [&](Port& p, std::unique_lock<std::mutex>& lock) -> int {
    if (p.link.gone) return NSIO_CLOSED;
    const std::uint32_t before = p.link.session.FlowAnswer().count;
    p.link.session.RequestFlow(mode);
    const int r = Await(p, &lock, Deadline(p.timeoutMs),
                        [&] { return p.link.session.FlowAnswer().count != before; });
    if (r != NSIO_OK) return r;
    return p.link.session.FlowAnswer().value == *want ? NSIO_OK : NSIO_REFUSED;
  });
}

int nsio_DTR(int id, int on) {
  return SetControl(id, on, 8, 9);
}

int nsio_RTS(int id, int on) {
  return SetControl(id, on, 11, 12);
}

int nsio_lstatus(int id) {
  return WithPort(
      id, [](Port& p) -> int { return p.link.gone ? NSIO_CLOSED : p.link.session.ModemLines(); });
}

int nsio_read(int id, char* buffer, int size) {
  if (size < 0 || (buffer == nullptr && size > 0)) return NSIO_BADPARAM;
  return WithPort(id, [&](Port& p) -> int {
    const std::size_t n = p.link.session.Rx().Take(buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    return p.link.gone ? NSIO_CLOSED : 0;
  });
}

int nsio_write(int id, const char* buffer, int count) {
  if (count < 0 || (buffer == nullptr && count > 0)) return NSIO_BADPARAM;
  return WithPort(id, [&](Port& p) -> int {
    if (p.link.gone) return NSIO_CLOSED;
    if (p.link.session.Suspended()) return 0;
    const std::size_t n = p.link.session.Encode(buffer, static_cast<std::size_t>(count));
    nsio::Flush(p.link);
    return static_cast<int>(n);
  });
}

int nsio_waitfd(int id, int* fd, short* events) {
  if (fd == nullptr || events == nullptr) return NSIO_BADPARAM;
  try {
    std::shared_ptr<Port> port = Find(id);
    if (!port) return NSIO_BADPORT;
    std::lock_guard lock(port->mutex);
    if (port->link.fd.Get() < 0) return NSIO_BADPORT;
    Port& p = *port;
    // What the last call left behind: received data beyond what it could hand over, or an end.
    if (p.link.gone || p.link.session.Rx().Size() > 0) return 0;
    *fd = p.link.fd.Get();
    *events = POLLIN;
    if (p.link.session.Wire().Size() > 0) *events |= POLLOUT;
    return 1;
  } catch (...) {
    return NSIO_CLOSED;
  }
}

}  // extern "C"
