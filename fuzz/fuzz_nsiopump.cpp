// The IP serial library's pump between the socket and the session, with a server on the other
// end of a socket pair that sends arbitrary bytes in pieces of arbitrary size, and reads what it is
// sent or not. However the bytes come, the pump delivers the same data and line states as the
// session fed all of them at once; it never queues more for the wire than its bound; a server that
// breaks the protocol is dropped; and one that closes is seen gone.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/nsio/pump.h"

namespace {

std::string Take(nsio::ByteQueue& q) {
  std::string out(q.Data(), q.Size());
  q.Consume(q.Size());
  return out;
}

void Drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void Check(const nsio::Connection& c) {
  if (c.session.Broken() && !c.gone) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool reads = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::uint8_t* stream = data + 1;
  const std::size_t n = size - 1;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  nsio::Connection c;
  c.fd = nsio::UniqueFd(pair[0]);
  const nsio::UniqueFd server(pair[1]);
  c.session.Start();
  // The same bytes, all at once, straight into a session of its own.
  nsio::ComPortSession whole;
  whole.Start();

  std::string delivered;
  std::size_t sent = 0;
  while (sent < n && !c.gone) {
    const ssize_t w =
        send(server.Get(), stream + sent, std::min(piece, n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      whole.Receive(stream + sent, static_cast<std::size_t>(w));
      Take(whole.Wire());
      sent += static_cast<std::size_t>(w);
    }
    nsio::Pump(c);
    Check(c);
    if (c.session.Wire().Size() > nsio::kWireLimit) __builtin_trap();
    delivered += Take(c.session.Rx());
    if (reads) Drain(server.Get());
    if (w <= 0 && !reads) break;  // a server that reads nothing fills the socket
  }
  // The server goes: what it sent is taken, then the end is seen.
  shutdown(server.Get(), SHUT_WR);
  for (int i = 0; i < 1000 && !c.gone; ++i) {
    nsio::Pump(c);
    Check(c);
    delivered += Take(c.session.Rx());
    Drain(server.Get());
  }
  if (!c.gone) __builtin_trap();
  if (delivered.size() > sent) __builtin_trap();
  if (!c.session.Broken() && !whole.Broken()) {
    if (delivered != Take(whole.Rx())) __builtin_trap();
    if (c.session.ModemLines() != whole.ModemLines()) __builtin_trap();
  }
  return 0;
}
