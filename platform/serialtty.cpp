// The termios half of the serial layer; speeds and the settable probe live in serialline.cpp.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/serialline.h"

namespace platform {

int OpenSerialPort(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  ::ioctl(fd, TIOCEXCL);  // fails only on a file that is no tty, which the settings then refuse
  return fd;
}

void CloseSerialPort(int fd) {
  if (fd < 0) return;
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

SettingResult SetRawMode(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return SettingResult::ReadFailed;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return SettingResult::WriteFailed;
  return SettingResult::Done;
}

SettingResult SetCharFormat(int fd, std::string_view format) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return SettingResult::ReadFailed;
  const char parity = format.size() > 0 ? format[0] : 'N';
  const int bits = format.size() > 1 ? format[1] - '0' : 0;
  const char stop = format.size() > 2 ? format[2] : '1';
  if (bits < 5 || bits > 8) return SettingResult::WriteFailed;
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR | CSIZE | CSTOPB);
  tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  switch (parity) {
    case 'E':
      tio.c_cflag |= PARENB;
      break;
    case 'O':
      tio.c_cflag |= PARENB | PARODD;
      break;
    case 'M':
      tio.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    default:
      break;
  }
  static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= sizes[bits - 5];
  if (stop == '2') tio.c_cflag |= CSTOPB;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return SettingResult::WriteFailed;
  return SettingResult::Done;
}

SettingResult SetFlowControl(int fd, char mode) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return SettingResult::ReadFailed;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (mode == 'H' || mode == 'C') {
    tio.c_cflag |= CRTSCTS;
  } else if (mode == 'S') {
    tio.c_iflag |= IXON | IXOFF;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return SettingResult::WriteFailed;
  // Without handshake RTS is held low. With it the driver lowers and raises RTS as its queue
  // fills and drains, but CRTSCTS does not raise an RTS that was lowered before: raise it here.
  // A driver without modem lines refuses both, which changes nothing.
  int rts = TIOCM_RTS;
  ::ioctl(fd, mode == 'H' ? TIOCMBIS : TIOCMBIC, &rts);
  return SettingResult::Done;
}

LineResult DriveModemLines(int fd, bool rts, bool dtr, bool on) {
  const unsigned long request = on ? TIOCMBIS : TIOCMBIC;
  int rts_bit = TIOCM_RTS, dtr_bit = TIOCM_DTR;
  if (rts && ::ioctl(fd, request, &rts_bit) != 0) return LineResult::RtsFailed;
  if (dtr && ::ioctl(fd, request, &dtr_bit) != 0) return LineResult::DtrFailed;
  return LineResult::Done;
}

std::uint32_t ErrorCounters::Take(int fd) {
  serial_icounter_struct ic{};
  if (::ioctl(fd, TIOCGICOUNT, &ic) != 0) return 0;
  const std::uint32_t now[5] = {
      static_cast<std::uint32_t>(ic.buf_overrun), static_cast<std::uint32_t>(ic.overrun),
      static_cast<std::uint32_t>(ic.parity), static_cast<std::uint32_t>(ic.frame),
      static_cast<std::uint32_t>(ic.brk)};
  std::uint32_t errors = 0;
  for (int i = 0; i < 5; ++i) {
    if (known_ && now[i] != last_[i]) errors |= 1u << i;
    last_[i] = now[i];
  }
  known_ = true;
  return errors;
}

}  // namespace platform
