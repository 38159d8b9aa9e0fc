// Kept free of termios.h: it needs the kernel's termios2 request numbers.
#include "tests/support/driverwatch.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace {

// Shared by the wrapped write and ioctl and by the DriverWatch methods; every access holds mutex.
struct State {
  std::mutex mutex;
  dev_t node = 0;  // 0: nothing watched
  std::vector<testing_support::DriverWatch::Write> writes;
  std::vector<testing_support::DriverWatch::LineCall> lines;
  int outq_checks = 0;
  bool refuse_speed = false;
  bool modem_lines = false;
};

State& Shared() {
  static State s;
  return s;
}

// Matches by device number, so any descriptor opened on the watched node counts, whatever path
// opened it; pipes, sockets and regular files never match. With node 0, fstat is skipped.
bool Watched(int fd, State& s) {
  struct stat st {};
  return s.node != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == s.node;
}

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_ioctl(int fd, unsigned long request, ...);

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  const ssize_t r = __real_write(fd, buf, n);
  // Saved because fstat and the recording below may change errno; restored so the caller sees what
  // the real write left.
  const int err = errno;
  State& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    if (Watched(fd, s)) s.writes.push_back({n, static_cast<long>(r)});
  }
  errno = err;
  return r;
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  State& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    if (Watched(fd, s)) {
      if (request == TIOCOUTQ) ++s.outq_checks;
      // Refused before the real call, so the device's settings stay as they were.
      if (request == TCSETS2 && s.refuse_speed) {
        errno = EINVAL;
        return -1;
      }
      // The real driver never sees these calls; calls with zero bits also succeed but leave no
      // record.
      if ((request == TIOCMBIS || request == TIOCMBIC) && s.modem_lines) {
        const int bits = *static_cast<int*>(arg);
        if (bits != 0) s.lines.push_back({request == TIOCMBIS, bits});
        return 0;
      }
    }
  }
  return __real_ioctl(fd, request, arg);
}
}

namespace testing_support {

// Resets the recordings and both switches; when stat fails, the node stays 0 and nothing is
// watched.
DriverWatch::DriverWatch(const std::string& path) {
  struct stat st {};
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.writes.clear();
  s.lines.clear();
  s.outq_checks = 0;
  s.refuse_speed = s.modem_lines = false;
  s.node = 0;
  if (::stat(path.c_str(), &st) == 0) s.node = st.st_rdev;
}

// The recordings stay until the next watch clears them.
DriverWatch::~DriverWatch() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.node = 0;
}

// Returns a copy taken under the lock, so recording can go on while the test reads it.
std::vector<DriverWatch::Write> DriverWatch::Writes() const {
  std::lock_guard lock(Shared().mutex);
  return Shared().writes;
}

std::vector<DriverWatch::LineCall> DriverWatch::LineCalls() const {
  std::lock_guard lock(Shared().mutex);
  return Shared().lines;
}

int DriverWatch::OutputQueueChecks() const {
  std::lock_guard lock(Shared().mutex);
  return Shared().outq_checks;
}

// Keeps the watched node and both switches.
void DriverWatch::Clear() {
  std::lock_guard lock(Shared().mutex);
  Shared().writes.clear();
  Shared().lines.clear();
  Shared().outq_checks = 0;
}

void DriverWatch::RefuseSpeed(bool on) {
  std::lock_guard lock(Shared().mutex);
  Shared().refuse_speed = on;
}

void DriverWatch::HaveModemLines(bool on) {
  std::lock_guard lock(Shared().mutex);
  Shared().modem_lines = on;
}

}  // namespace testing_support
