// A pty carries no modem lines: TIOCMGET, TIOCMBIS, TIOCMBIC and TIOCMSET fail on it. While a
// PtyLines lives, those calls on any pty slave read and change one line word instead, as on a
// port with a cable. Only in test programs that link ptylines.cpp, which stands in for ioctl().
#pragma once

namespace testing_support {

class PtyLines {
 public:
  explicit PtyLines(int bits = 0);  // TIOCM_* bits the lines start with
  ~PtyLines();
  PtyLines(const PtyLines&) = delete;
  PtyLines& operator=(const PtyLines&) = delete;

  int Get() const;
};

}  // namespace testing_support
