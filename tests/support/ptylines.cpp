#include "tests/support/ptylines.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>

namespace {

std::atomic<bool> active{false};
std::atomic<bool> can_wait{true};
std::atomic<int> lines{0};
std::atomic<int> waiting{0};
std::atomic<int> writes{0};

bool IsPtySlave(int fd) {
  struct stat st {};
  // Unix98 pty slaves have the majors 136 to 143.
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
         major(st.st_rdev) <= 143;
}

}  // namespace

namespace testing_support {

PtyLines::PtyLines(int bits, bool waits) {
  lines = bits;
  can_wait = waits;
  writes = 0;
  active = true;
}
PtyLines::~PtyLines() {
  active = false;
}
int PtyLines::Get() const {
  return lines;
}
void PtyLines::Set(int bits) {
  lines = bits;
}
int PtyLines::Waiting() const {
  return waiting;
}
int PtyLines::Writes() const {
  return writes;
}

}  // namespace testing_support

// Calls from the program bind to this definition; everything but the line requests on a pty
// slave goes on to the next ioctl (the C library's, or a sanitizer's in front of it).
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  using Ioctl = int (*)(int, unsigned long, ...);
  static const Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  const bool line_request = request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC ||
                            request == TIOCMSET || request == TIOCMIWAIT;
  if (!active || !line_request || !IsPtySlave(fd)) return next(fd, request, arg);
  if (request == TIOCMIWAIT) {
    if (!can_wait) return next(fd, request, arg);
    // Until one of the asked-for inputs changes; a signal ends the wait as it ends a driver's.
    const int mask = static_cast<int>(reinterpret_cast<std::uintptr_t>(arg));
    const int start = lines;
    ++waiting;
    int result = 0;
    while (((lines ^ start) & mask) == 0) {
      if (!active || poll(nullptr, 0, 1) < 0) {
        errno = active ? EINTR : EIO;
        result = -1;
        break;
      }
    }
    --waiting;
    return result;
  }
  int* bits = static_cast<int*>(arg);
  if (request != TIOCMGET) ++writes;
  switch (request) {
    case TIOCMGET:
      *bits = lines;
      break;
    case TIOCMBIS:
      lines |= *bits;
      break;
    case TIOCMBIC:
      lines &= ~*bits;
      break;
    default:
      lines = *bits;
      break;
  }
  return 0;
}
