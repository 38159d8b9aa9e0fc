#include "platform/servicenotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {

// RELOADING=1 is taken only with the time it was sent, from systemd 253 on; older ones ignore
// the field.
std::uint64_t MonotonicUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

ServiceNotify::ServiceNotify() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  listening_ = socket != nullptr && socket[0] != '\0';
  std::uint64_t usec = 0;
  if (listening_ && ::sd_watchdog_enabled(0, &usec) > 0)
    watchdog_ms_ = static_cast<int>(usec / 1000u);
}

void ServiceNotify::Send(const std::string& message) const {
  if (listening_) ::sd_notify(0, message.c_str());
}

void ServiceNotify::Ready() {
  ready_ = true;
  Send("READY=1");
}

void ServiceNotify::Reloading() {
  ready_ = false;
  status_.clear();
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicUs()));
}

void ServiceNotify::Status(const std::string& text) {
  if (!ready_ || text == status_) return;
  status_ = text;
  // One line: a line end would start a field of its own.
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  Send("STATUS=" + line);
}

void ServiceNotify::Watchdog() const {
  Send("WATCHDOG=1");
}

void ServiceNotify::Stopping() const {
  Send("STOPPING=1");
}

}  // namespace platform
