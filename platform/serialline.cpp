// The termios2 half of the serial layer, kept apart from termios.h: the kernel's termios2 structure
// clashes with the C library's. The rest lives in serialtty.cpp.
#include "platform/serialline.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdlib>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace platform {

std::string SerialDevicePath(std::string_view port) {
  if (!port.empty() && port.front() == '/') return std::string(port);
  if (port.size() > 3 && port.substr(0, 3) == "COM") {
    int n = 0;
    bool digits = true;
    for (char c : port.substr(3)) {
      if (c < '0' || c > '9' || n > 100000) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (digits && n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "/dev/" + std::string(port);
}

int SetBaudRate(int fd, unsigned baud) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

int SetBaudRateText(int fd, const char* decimal) {
  const long baud = std::strtol(decimal ? decimal : "", nullptr, 10);
  if (baud <= 0 || baud > 0x7FFFFFFF) return EINVAL;
  return SetBaudRate(fd, static_cast<unsigned>(baud));
}

unsigned GetBaudRate(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

int ProbeSettable(int fd, SerialSettable& settable) {
  auto refused = [](int err) { return err == EINVAL || err == ENOTTY; };
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  settable.baud = ioctl(fd, TCSETS2, &tio) == 0;
  if (!settable.baud && !refused(errno)) return errno;
  int none = 0;
  settable.handshake = ioctl(fd, TIOCMBIS, &none) == 0;
  if (!settable.handshake && !refused(errno)) return errno;
  return 0;
}

}  // namespace platform
