#include "platform/display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace platform {
namespace {

// Connects a stream socket to the address; true when something accepts it. Local addresses
// answer at once, so no time-out is needed.
bool Accepts(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, address, length) == 0;
  ::close(fd);
  return ok;
}

bool UnixAccepts(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  if (path.empty() || path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + !abstract);
  return Accepts(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

std::optional<int> DisplayNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c == '.') break;
    if (c < '0' || c > '9' || n > 6000) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;  // at most 60009: its TCP port fits
}

}  // namespace

bool XServerReachable(std::string_view display, const std::string& socketDir) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = display.substr(0, colon);
  const std::optional<int> number = DisplayNumber(display.substr(colon + 1));
  if (!number) return false;
  if (host.empty() || host == "unix") {
    const std::string path = socketDir + "/X" + std::to_string(*number);
    return UnixAccepts(path, false) || UnixAccepts(path, true);
  }
  if (host == "localhost" || host == "127.0.0.1") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + *number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Accepts(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  return true;
}

bool WaylandReachable(std::string_view display, const std::string& runtimeDir) {
  if (display.empty()) return false;
  const std::string path =
      display.front() == '/' ? std::string(display) : runtimeDir + "/" + std::string(display);
  return UnixAccepts(path, false);
}

}  // namespace platform
