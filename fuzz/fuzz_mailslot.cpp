// The mailslot's message reader on whatever a client sends: one datagram in, its text up to the
// first NUL out, never more than was sent, and nothing left behind for the next read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mailslot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  if (::send(pair[1], data, size, 0) == static_cast<ssize_t>(size)) {
    std::string text = "stale";
    const int n = platform::ReadMailslotMessage(pair[0], text);
    // An empty input may come as a null pointer, which memchr and memcmp must not see.
    const void* nul = size ? std::memchr(data, 0, size) : nullptr;
    const std::size_t expected = nul ? static_cast<const std::uint8_t*>(nul) - data : size;
    if (n != static_cast<int>(expected) || text.size() != expected ||
        (expected && std::memcmp(text.data(), data, expected) != 0))
      std::abort();
    if (platform::ReadMailslotMessage(pair[0], text) != 0 || !text.empty()) std::abort();
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
