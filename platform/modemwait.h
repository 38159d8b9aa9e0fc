// Waiting for a serial port's modem-status inputs (CTS, DSR, DCD, RI) to change, where the driver
// can say so (TIOCMIWAIT). That call sleeps in the driver with no descriptor to poll, so it gets
// a thread of its own, which calls back after each change.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/event.h"

namespace platform {

class ModemStatusWait {
 public:
  ModemStatusWait() = default;
  ~ModemStatusWait() { Stop(); }
  ModemStatusWait(const ModemStatusWait&) = delete;
  ModemStatusWait& operator=(const ModemStatusWait&) = delete;

  // changed runs on the waiting thread after each change, and once more when the driver turns
  // out not to wait (a pty, some USB adapters, a port that went away): then Waits() is false and
  // the caller samples the lines instead. False when no thread could be had.
  bool Start(int fd, std::function<void()> changed);
  void Stop();
  bool Waits() const { return waits_.load(); }

 private:
  void Run();

  int fd_ = -1;
  std::function<void()> changed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> waits_{false};
  AutoResetEvent ended_;
  std::thread thread_;
};

}  // namespace platform
