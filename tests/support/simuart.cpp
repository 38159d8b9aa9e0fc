#include "tests/support/simuart.h"

#include <dirent.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct Uart {
  std::atomic<int> fd{-1};
  std::mutex mutex;
  double rate = 0;
  long buffer = 0;
  double queued = 0;
  Clock::time_point last;

  // Under the mutex: what the line sent since the last look leaves the buffer.
  void Drain() {
    const Clock::time_point now = Clock::now();
    queued = std::max(0.0, queued - rate * std::chrono::duration<double>(now - last).count());
    last = now;
  }
  long Queued() {
    Drain();
    return static_cast<long>(queued + 0.999);
  }
};

Uart& TheUart() {
  static Uart uart;
  return uart;
}

ssize_t RealWrite(int fd, const void* data, std::size_t n) {
  return syscall(SYS_write, fd, data, n);
}

}  // namespace

namespace testing_support {

void SimUartAttach(int fd, double octetsPerSecond, long buffer) {
  Uart& u = TheUart();
  std::lock_guard lock(u.mutex);
  u.rate = octetsPerSecond;
  u.buffer = buffer;
  u.queued = 0;
  u.last = Clock::now();
  u.fd = fd;
}

void SimUartDetach() {
  TheUart().fd = -1;
}

long SimUartQueued() {
  Uart& u = TheUart();
  std::lock_guard lock(u.mutex);
  return u.Queued();
}

void SimUartDrain() {
  Uart& u = TheUart();
  std::lock_guard lock(u.mutex);
  u.queued = 0;
}

int OpenDescriptorOf(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return -1;
  const std::string target = real;
  free(real);
  int found = -1;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      char link[PATH_MAX];
      const std::string entry = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (target == link) found = atoi(e->d_name);
    }
    closedir(dir);
  }
  return found;
}

}  // namespace testing_support

// The program's own calls of write and ioctl land here rather than in the C library.
extern "C" ssize_t write(int fd, const void* data, std::size_t n) {
  Uart& u = TheUart();
  if (fd < 0 || fd != u.fd.load()) return RealWrite(fd, data, n);
  std::lock_guard lock(u.mutex);
  const long room = u.buffer - u.Queued();
  if (room <= 0) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t w = RealWrite(fd, data, std::min<std::size_t>(n, static_cast<std::size_t>(room)));
  if (w > 0) u.queued += static_cast<double>(w);
  return w;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  Uart& u = TheUart();
  if (request == TIOCOUTQ && fd >= 0 && fd == u.fd.load()) {
    std::lock_guard lock(u.mutex);
    *static_cast<int*>(arg) = static_cast<int>(u.Queued());
    return 0;
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
