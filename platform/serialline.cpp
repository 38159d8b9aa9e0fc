// Kept apart from termios.h: the kernel's termios2 structure clashes with the C library's.
#include "platform/serialline.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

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

unsigned GetBaudRate(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

}  // namespace platform
