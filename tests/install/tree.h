// An installed tree of the programs (from `cmake --install` or an unpacked package), used as a
// user uses it: the tree's modem-sim as the module, the tree's quillon in a folder of its own, a
// real client on its virtual port COM1 and the tree's mailslot-send.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"

namespace install_test {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs a command to its end; its output (stdout and stderr) is kept in a folder of its own.
struct Command {
  Command(const std::string& program, std::vector<std::string> args) {
    const int out =
        ::open(dir.File("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child child(program, std::move(args), dir.Path(), out);
    ::close(out);
    code = child.ExitCode(std::chrono::minutes(10));
    output = dir.Read("output");
  }
  bool Ok() const { return code && *code == 0; }

  TempDir dir;
  std::optional<int> code;
  std::string output;
};

inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The programs of the tree's bin folder against a module, in a folder of their own.
class TreeRun {
 public:
  explicit TreeRun(std::string bin) : bin_(std::move(bin)) {
    ::setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);  // the mailslot goes into the folder
  }
  ~TreeRun() {
    if (program_) {
      program_->Terminate();
      program_->ExitCode(30s);
    }
    if (log_fd_ >= 0) ::close(log_fd_);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  TreeRun(const TreeRun&) = delete;
  TreeRun& operator=(const TreeRun&) = delete;

  std::string Link() const { return dir_.File("modem"); }

  void StartModule() {
    ASSERT_TRUE(sim_.Start(bin_ + "/modem-sim",
                           {"--link", Link(), "--data", "at", "--events", dir_.File("events")}))
        << sim_.Stderr();
  }

  // The module's link (or the given [ChannelPh] body) and the virtual port COM1; returns once
  // the port is there.
  void StartProgram(const std::string& physical = "") {
    dir_.Write("quillon.ini",
               "[System]\nDisableTrayIcon=1\n[ChannelPh]\n" +
                   (physical.empty() ? "ChnlType=RS232\nChnlPort=" + Link() + "\n" : physical) +
                   "ChnlSpeed=115200\nCmuxModemType=AUTODETECT\nCmuxDsrSensitivity=0\n"
                   "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\nChnlServerMode=1\n");
    log_fd_ =
        ::open(dir_.File("quillon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    program_ = std::make_unique<Child>(bin_ + "/quillon", std::vector<std::string>{}, dir_.Path(),
                                       log_fd_);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "St: Idle") >= 1 || !program_->Running(); }))
        << Log();
    ASSERT_TRUE(program_->Running()) << Log();
  }

  // What goes wrong as an application on COM1 types AT, and the tree's mailslot-send then orders
  // power saving from the session that port keeps open; empty when nothing does.
  std::string UseCom1AndMailslot() {
    PortClient port(dir_.File("COM1"));
    if (!port.Ok()) return "COM1 does not open";
    if (!port.Send("AT\r") || port.ReceiveUntil("OK\r\n", 20s).find("OK\r\n") == std::string::npos)
      return "no OK to AT on COM1";
    if (Count(Events(), "dlc 1 open") == 0) return "the module saw no DLC 1";
    Command send(bin_ + "/mailslot-send", {"quillon", "CFUN9"});
    if (!send.Ok()) return "mailslot-send: " + send.output;
    if (!WaitUntil([&] { return Count(Events(), "power saving mode 9") > 0; }))
      return "the module was not asked for power saving";
    return {};
  }

  std::string Log() const { return dir_.Read("quillon.log"); }
  std::string Events() const { return dir_.Read("events"); }

 private:
  std::string bin_;
  TempDir dir_;
  ModemSimProcess sim_;
  int log_fd_ = -1;
  std::unique_ptr<Child> program_;
};

}  // namespace install_test
