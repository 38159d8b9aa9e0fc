// Bits of the Linux serial-port interface that termios.h does not cover.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Where a configured port name lives: an absolute path as given, COMn as /dev/ttyS(n-1), any
// other name under /dev.
std::string SerialDevicePath(std::string_view port);

// Sets both speeds to any rate, not only the standard table (termios2 with BOTHER).
// 0 on success, else errno.
int SetBaudRate(int fd, unsigned baud);
// The output speed in bits per second, or 0 when it cannot be read.
unsigned GetBaudRate(int fd);

}  // namespace platform
