// An auto-reset event: Set wakes the waiter (or the next one to wait) and then clears itself.
// It is an eventfd, so that a thread can also wait for it in poll() beside its own descriptors.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace platform {

class AutoResetEvent {
 public:
  enum class WaitResult { Signalled, Timeout };

  AutoResetEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~AutoResetEvent() {
    if (fd_ >= 0) ::close(fd_);
  }
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Set() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // True when it was set.
  bool Reset() {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }
  // ms < 0 waits without a time-out.
  WaitResult Wait(int ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    pollfd p{fd_, POLLIN, 0};
    for (int left = ms;;) {
      const int n = ::poll(&p, 1, left);
      if (n > 0 && Reset()) return WaitResult::Signalled;
      if (n == 0) return WaitResult::Timeout;
      // Interrupted, or another waiter took it first: wait out the rest.
      if (ms >= 0) {
        left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return WaitResult::Timeout;
      }
    }
  }
  // For poll(): readable while set. Whoever polls it calls Reset() once it has woken.
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
