// A pty carries no modem lines: TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET and TIOCMIWAIT fail on it.
// While a PtyLines lives, those calls on any pty slave read, change and wait for one line word
// instead, as on a port with a cable whose driver can wait for the inputs (or, made with
// waits = false, one that cannot: TIOCMIWAIT then fails as on a pty). Only in test programs that
// link ptylines.cpp, which stands in for ioctl().
#pragma once

namespace testing_support {

class PtyLines {
 public:
  explicit PtyLines(int bits = 0, bool waits = true);  // TIOCM_* bits the lines start with
  ~PtyLines();
  PtyLines(const PtyLines&) = delete;
  PtyLines& operator=(const PtyLines&) = delete;

  int Get() const;
  // The other end of the cable changes the inputs: what TIOCMIWAIT waits for.
  void Set(int bits);
  // Calls of TIOCMIWAIT that are waiting now.
  int Waiting() const;
  // Changes of the outputs asked for (TIOCMBIS, TIOCMBIC, TIOCMSET) since it was made.
  int Writes() const;
};

}  // namespace testing_support
