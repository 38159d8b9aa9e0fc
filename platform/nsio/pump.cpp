#include "platform/nsio/pump.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace nsio {

using Clock = std::chrono::steady_clock;

void UniqueFd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Drop(Connection& c) {
  c.gone = true;
  if (c.fd.Get() >= 0) shutdown(c.fd.Get(), SHUT_RDWR);
}

void Flush(Connection& c) {
  ByteQueue& wire = c.session.Wire();
  while (!c.gone && wire.Size() > 0) {
    const ssize_t n = send(c.fd.Get(), wire.Data(), wire.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      wire.Consume(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.gone = true;
    }
  }
}

void Fill(Connection& c, std::size_t limit) {
  std::uint8_t buf[kReadChunk];
  const auto end = Clock::now() + kPumpTime;
  std::size_t taken = 0;
  while (!c.gone && c.session.Rx().Size() < limit && taken < kPumpBytes && Clock::now() < end) {
    const ssize_t n = recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      c.session.Receive(buf, static_cast<std::size_t>(n));
      if (c.session.Broken()) Drop(c);
      // The replies it asked for go at once: only a server that does not read them piles them up.
      Flush(c);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.gone = true;
    }
  }
}

void Pump(Connection& c, std::size_t limit) {
  Flush(c);
  Fill(c, limit);
  Flush(c);
}

}  // namespace nsio
