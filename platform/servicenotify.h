// Telling systemd how the service is (a unit of Type=notify): ready, reloading, a status line,
// and the watchdog's keep-alive. libsystemd's sd_notify does the talking; without NOTIFY_SOCKET
// (not run by systemd, or not as Type=notify) every call does nothing.
#pragma once

#include <string>

namespace platform {

class ServiceNotify {
 public:
  ServiceNotify();

  // Whether systemd listens; nothing else changes with it.
  bool Listening() const { return listening_; }
  // The watchdog's interval in milliseconds (WatchdogSec=), 0 when there is none.
  int WatchdogMs() const { return watchdog_ms_; }

  void Ready();
  // Around a reconfiguration: Ready() again when it is done.
  void Reloading();
  // Sent only when it changes, and only while ready: a start or a reconfiguration that is not
  // done yet has nothing to say.
  void Status(const std::string& text);
  void Watchdog() const;
  void Stopping() const;

 private:
  void Send(const std::string& message) const;

  bool listening_ = false;
  bool ready_ = false;
  int watchdog_ms_ = 0;
  std::string status_;
};

}  // namespace platform
