// Debian's ser2net on loopback as the network serial server, speaking RFC 2217 in front of a
// serial device (normally the slave of a pty pair). It gets its own configuration file in a
// scratch folder and a reserved port, and is stopped at the end.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/modemsim.h"
#include "tests/support/netpeer.h"
#include "tests/support/tempdir.h"

namespace testing_support {

// Path of ser2net as the build found it (scripts/deps installs it).
inline const char* Ser2NetBinary() {
#ifdef SER2NET_BINARY
  return SER2NET_BINARY;
#else
  return "/usr/sbin/ser2net";
#endif
}

// Whether something listens on 127.0.0.1:port. Read from the kernel's table rather than probed
// with a connection, which ser2net would answer by opening the device.
inline bool ListensOnLoopback(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

class Ser2Net {
 public:
  // accepter: the protocol stack in front of TCP, "telnet(rfc2217)" for a COM port server.
  // port: the TCP port to listen on (a server coming back where an earlier one was); 0 for the
  // one reserved for it.
  explicit Ser2Net(const std::string& device, const std::string& accepter = "telnet(rfc2217)",
                   int port = 0) {
    Start(device, accepter, port);
  }
  ~Ser2Net() { Stop(); }
  Ser2Net(const Ser2Net&) = delete;
  Ser2Net& operator=(const Ser2Net&) = delete;

  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  void Stop() {
    if (process_) process_->Stop(SIGTERM);
    ok_ = false;
  }
  // What ser2net printed, for failure messages.
  std::string Output() { return process_ ? process_->Stdout() + process_->Stderr() : ""; }

 private:
  void Start(const std::string& device, const std::string& accepter, int port) {
    // ser2net binds with SO_REUSEADDR: it takes the reserved port, and nobody else can.
    port_ = port > 0 ? port : reserved_.Port();
    // local: a pty has no modem lines to wait for.
    const std::string listen = accepter + ",tcp,127.0.0.1," + std::to_string(port_);
    dir_.Write("ser2net.yaml", "%YAML 1.1\n---\nconnection: &quillon\n  accepter: " + listen +
                                   "\n  connector: serialdev," + device + ",115200n81,local\n");
    process_ = std::make_unique<ModemSimProcess>();
    // -d: stay in the foreground and log to standard output; -u: no UUCP lock files.
    if (!process_->Start(Ser2NetBinary(), {"-d", "-u", "-c", dir_.File("ser2net.yaml")}, false))
      return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && process_->Running()) {
      if (ListensOnLoopback(port_)) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_->Stop(SIGTERM);
  }

  TempDir dir_;
  ReservedPort reserved_;
  std::unique_ptr<ModemSimProcess> process_;
  int port_ = -1;
  bool ok_ = false;
};

}  // namespace testing_support
