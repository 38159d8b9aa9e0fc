// The tty driver as a device sees it. A test program linked with -Wl,--wrap=write,--wrap=ioctl
// (quillon_driver_watch in CMake) sends every write and ioctl of the kit through here; the calls
// on the watched device node are recorded, and the test may make that driver answer as another
// driver would: refuse speed settings, or have the modem lines a pty lacks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

class DriverWatch {
 public:
  // Watches the device node at path (a pty slave) until destroyed; one watch at a time.
  explicit DriverWatch(const std::string& path);
  ~DriverWatch();
  DriverWatch(const DriverWatch&) = delete;
  DriverWatch& operator=(const DriverWatch&) = delete;

  struct Write {
    std::size_t asked;
    long done;  // the result of the call: bytes taken, or -1
  };
  struct LineCall {
    bool raise;
    int bits;  // TIOCM_RTS, TIOCM_DTR
  };
  std::vector<Write> Writes() const;
  std::vector<LineCall> LineCalls() const;
  int OutputQueueChecks() const;  // TIOCOUTQ calls
  void Clear();

  void RefuseSpeed(bool on);     // the termios2 speed setting answers EINVAL
  void HaveModemLines(bool on);  // TIOCMBIS and TIOCMBIC succeed (and are recorded)
};

}  // namespace testing_support
