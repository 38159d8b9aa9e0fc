// The Linux serial-port layer the serial and USB serial devices share: opening a port for this
// program alone, termios settings, modem lines, the driver's error counters, and the questions
// that termios.h does not cover (any baud rate, what the driver lets us set).
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Where a configured port name lives: an absolute path as given, COMn as /dev/ttyS(n-1), any
// other name under /dev.
std::string SerialDevicePath(std::string_view port);

// Opens the device read/write and non-blocking for this program alone: TIOCEXCL stops other
// opens (but not root's), and the flock stops other serial tools that honour it, root included.
// The descriptor, or -1 with errno set.
int OpenSerialPort(const std::string& path);
// Lets others have the port again and closes it.
void CloseSerialPort(int fd);

// Whether a failed call's errno means the device is gone (unplugged, hung up, closed under us).
inline bool DeviceGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EBADF;
}

// Sets both speeds to any rate, not only the standard table (termios2 with BOTHER).
// 0 on success, else errno.
int SetBaudRate(int fd, unsigned baud);
// The same for a rate given as decimal text; a text that is no rate gives EINVAL.
int SetBaudRateText(int fd, const char* decimal);
// The output speed in bits per second, or 0 when it cannot be read.
unsigned GetBaudRate(int fd);

// What the driver lets us set, learned by asking it for changes that change nothing: writing its
// present settings back (the speed), and raising no modem line (handshaking). A driver that
// refuses (EINVAL, ENOTTY) does not offer that setting; a pty, for one, has no modem lines.
struct SerialSettable {
  bool baud = false;
  bool handshake = false;
};
// 0, or the errno of a device that is no tty or does not answer.
int ProbeSettable(int fd, SerialSettable& settable);

// The termios steps; a failure says whether reading or writing the settings failed.
enum class SettingResult { Done, ReadFailed, WriteFailed };
// Binary mode, reads that return at once with what the driver holds, no echo or translation.
SettingResult SetRawMode(int fd);
// "N81" and the like: parity N, E, O or M (anything else none; there is no space parity), data
// bits 5 to 8 (others fail as a write), stop bits 2 or else 1.
SettingResult SetCharFormat(int fd, std::string_view format);
// 'H' and 'C' RTS/CTS (Linux has no CTS-only mode), 'S' XON/XOFF with 0x11/0x13, anything else
// none. Without handshake RTS is held low.
SettingResult SetFlowControl(int fd, char mode);

// Raises (on) or lowers RTS and DTR, RTS first; says which one failed, numbered as the serial
// devices' line setters report it.
enum class LineResult { Done = 0, RtsFailed = -2, DtrFailed = -3 };
LineResult DriveModemLines(int fd, bool rts, bool dtr, bool on);

// The driver's error counters (TIOCGICOUNT) turned into the communication error bits: 1 buffer
// overrun, 2 overrun, 4 parity, 8 framing, 16 break, each set when its counter moved since the
// previous reading. The first reading is only a base line; a driver without counters (a pty)
// gives 0.
class ErrorCounters {
 public:
  std::uint32_t Take(int fd);

 private:
  bool known_ = false;
  std::uint32_t last_[5] = {};
};

}  // namespace platform
