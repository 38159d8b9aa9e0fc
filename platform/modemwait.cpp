#include "platform/modemwait.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <mutex>

#include "platform/thread.h"

namespace platform {

namespace {

// A real-time signal nothing else in the program uses; its handler does nothing.
int StopSignal() {
  return SIGRTMIN + 3;
}

void Nothing(int) {}

void CatchStopSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = Nothing;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the driver's wait returns EINTR instead of going on
    sigaction(StopSignal(), &sa, nullptr);
  });
}

}  // namespace

bool ModemStatusWait::Start(int fd, std::function<void()> changed) {
  CatchStopSignal();
  fd_ = fd;
  changed_ = std::move(changed);
  stop_ = false;
  waits_ = true;
  ended_.Reset();
  if (!StartThread(thread_, "serial-lines", [this] { Run(); })) {
    waits_ = false;
    return false;
  }
  return true;
}

// TIOCMIWAIT sleeps in the driver until a line changes: neither a flag nor closing the
// descriptor elsewhere ends it, only a signal does. So the signal goes to this thread alone, and
// again every few milliseconds until it has ended, since one that comes just before the call
// starts is lost.
void ModemStatusWait::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  do {
    pthread_kill(thread_.native_handle(), StopSignal());
  } while (ended_.Wait(5) == AutoResetEvent::WaitResult::Timeout);
  thread_.join();
}

void ModemStatusWait::Run() {
  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, StopSignal());
  pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
  while (!stop_) {
    const unsigned long inputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG;
    const int r = ::ioctl(fd_, TIOCMIWAIT, inputs);
    if (stop_) break;
    if (r == 0) {
      changed_();
    } else if (errno != EINTR) {
      waits_ = false;
      changed_();
      break;
    }
  }
  ended_.Set();
}

}  // namespace platform
