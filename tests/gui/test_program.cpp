// The program itself, started as a user would start it, without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mailslot.h"
#include "tests/support/child.h"
#include "tests/support/tempdir.h"

using testing_support::Child;
using testing_support::TempDir;
using testing_support::WaitFor;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process has its own handler for the signal (SigCgt of its status).
bool Catches(pid_t pid, int signal) {
  const std::string status = TempDir::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
  return (caught >> (signal - 1)) & 1;
}

const char* kSample = "[ChannelPh]\nChnlType=RS232\nChnlPort=ttyS0\n";

// Past its start-up, the folder its own: its mailslot takes messages (an empty one does nothing).
bool Listening(Child& program, const std::string& mailslot = "quillon") {
  return WaitFor([&] {
           return platform::SendMailslotMessage(mailslot, "") == 0 || !program.Running();
         }) &&
         program.Running();
}

TEST(Program, OneInstancePerFolder) {
  TempDir first, second;
  first.Write("quillon.ini", kSample);
  second.Write("quillon.ini", std::string(kSample) + "[System]\nMailslotName=second\n");
  Child running(QUILLON_BINARY, {}, first.Path());
  ASSERT_TRUE(Listening(running)) << running.Stderr();

  // Another folder is another module.
  Child beside(QUILLON_BINARY, {}, second.Path());
  EXPECT_TRUE(Listening(beside, "second")) << beside.Stderr();

  // The same folder is refused.
  Child refused(QUILLON_BINARY, {}, first.Path());
  EXPECT_EQ(refused.ExitCode(), 0);
  EXPECT_NE(refused.Stderr().find("Quillon is already running"), std::string::npos)
      << refused.Stderr();
  EXPECT_TRUE(running.Running());
  EXPECT_TRUE(beside.Running());
}

TEST(Program, AKilledInstanceDoesNotBlockTheNextStart) {
  TempDir dir;
  dir.Write("quillon.ini", kSample);
  {
    Child killed(QUILLON_BINARY, {}, dir.Path());
    ASSERT_TRUE(Listening(killed)) << killed.Stderr();
    ::kill(killed.Pid(), SIGKILL);
    EXPECT_EQ(killed.ExitCode(), -1);
  }
  EXPECT_TRUE(fs::exists(dir.File("quillon.lock")));
  Child next(QUILLON_BINARY, {}, dir.Path());
  EXPECT_TRUE(Listening(next)) << next.Stderr();
}

// The pty a link names, as a path ("" when the path is no link).
std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// Ptys of another user of the machine, opened one after the other until one of them is the pty
// that path names.
class StrangersPtys {
 public:
  explicit StrangersPtys(const std::string& wanted) {
    for (int i = 0; i < 64 && !Has(wanted); ++i) {
      const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) break;
      fds_.push_back(fd);
      names_.push_back(::ptsname(fd));
    }
  }
  ~StrangersPtys() {
    for (int fd : fds_) ::close(fd);
  }
  bool Has(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
};

// An instance that could not remove its port's link (SIGKILL, as a service manager's stop
// time-out or the OOM killer sends) leaves it naming a pty the kernel hands to whoever opens one
// next; an application that opened the port would talk to that stranger. The next start in the
// folder removes the link before anything else, also when it makes no port itself (a link type
// it does not take, here), or replaces it with its own.
TEST(Program, AStaleLinkOfAKilledInstanceNeverLeadsToAStranger) {
  const std::string port = "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n";
  struct {
    const char* what;
    const char* physical;
    bool ports;
  } cases[] = {
      {"its ports made again", kSample, true},
      {"no ports made", "[ChannelPh]\nChnlType=TCP\nChnlPort=1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string link = dir.File("COM1");
    dir.Write("quillon.ini", std::string(kSample) + port);
    std::string stale;
    {
      Child killed(QUILLON_BINARY, {}, dir.Path());
      ASSERT_TRUE(Listening(killed)) << killed.Stderr();
      ASSERT_TRUE(WaitFor([&] { return !LinkTarget(link).empty(); })) << killed.Stderr();
      stale = LinkTarget(link);
      ASSERT_EQ(stale.rfind("/dev/pts/", 0), 0u) << stale;
      ::kill(killed.Pid(), SIGKILL);
      EXPECT_EQ(killed.ExitCode(), -1);
    }
    const StrangersPtys stranger(stale);
    ASSERT_TRUE(stranger.Has(stale)) << "the freed pty went to another process first";
    EXPECT_EQ(LinkTarget(link), stale);  // what a client would open now

    dir.Write("quillon.ini", std::string(c.physical) + port);
    Child next(QUILLON_BINARY, {}, dir.Path());
    EXPECT_TRUE(WaitFor([&] { return LinkTarget(link) != stale || !next.Running(); }, 30s))
        << next.Stderr();
    EXPECT_TRUE(next.Running()) << next.Stderr();
    if (c.ports) {
      ASSERT_TRUE(WaitFor([&] { return !LinkTarget(link).empty(); })) << next.Stderr();
      EXPECT_EQ(LinkTarget(link).rfind("/dev/pts/", 0), 0u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
    EXPECT_NE(LinkTarget(link), stale);
  }
}

// A crash leaves no link behind either.
TEST(Program, ACrashRemovesThePortsLinks) {
  rlimit old{};
  ::getrlimit(RLIMIT_CORE, &old);
  rlimit none = old;
  none.rlim_cur = 0;  // no core file of the program in the test's folder
  ::setrlimit(RLIMIT_CORE, &none);
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    dir.Write("quillon.ini",
              std::string(kSample) + "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n");
    Child program(QUILLON_BINARY, {}, dir.Path());
    ASSERT_TRUE(Listening(program)) << program.Stderr();
    ASSERT_TRUE(WaitFor([&] { return fs::is_symlink(dir.File("COM1")); })) << program.Stderr();
    ::kill(program.Pid(), signal);
    EXPECT_EQ(program.ExitCode(), -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("COM1"))));
  }
  ::setrlimit(RLIMIT_CORE, &old);
}

TEST(Program, HeadlessStartWithoutFileSaysWhyAndKeepsTheWindow) {
  TempDir dir;
  Child program(QUILLON_BINARY, {}, dir.Path());
  ASSERT_TRUE(WaitFor([&] {
    return program.Stderr().find("taken as cancelled") != std::string::npos || !program.Running();
  })) << program.Stderr();
  EXPECT_TRUE(program.Running()) << program.Stderr();
  EXPECT_NE(program.Stderr().find(dir.File("quillon.ini") + " does not exist"), std::string::npos)
      << program.Stderr();
  EXPECT_FALSE(fs::exists(dir.File("quillon.ini")));
  program.Terminate();
  EXPECT_TRUE(program.ExitCode().has_value());
}

TEST(Program, ShutdownSignalsEndItInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    dir.Write("quillon.ini", kSample);
    Child program(QUILLON_BINARY, {}, dir.Path());
    ASSERT_TRUE(WaitFor([&] { return Catches(program.Pid(), signal) || !program.Running(); }))
        << program.Stderr();
    ::kill(program.Pid(), signal);
    // Ended by its own shutdown, not by the signal.
    EXPECT_EQ(program.ExitCode(), 0) << program.Stderr();
  }
}

TEST(Program, UnderNohupAHangupPassesUnnoticed) {
  TempDir dir;
  dir.Write("quillon.ini", kSample);
  Child program(QUILLON_BINARY, {}, dir.Path(), -1, {SIGHUP});
  ASSERT_TRUE(WaitFor([&] { return Catches(program.Pid(), SIGTERM) || !program.Running(); }))
      << program.Stderr();
  EXPECT_FALSE(Catches(program.Pid(), SIGHUP));
  ::kill(program.Pid(), SIGHUP);  // discarded on the spot, as the signal is ignored
  EXPECT_TRUE(program.Running());
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0) << program.Stderr();
}

TEST(Program, KeepsRunningWhenItsOutputHasNoReader) {
  // Started with its output on a pipe whose reader has gone; without quillon.ini the start
  // writes why on stderr, and that write must not end the program.
  TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  Child program(QUILLON_BINARY, {}, dir.Path(), p[1]);
  ::close(p[1]);
  ASSERT_TRUE(WaitFor([&] { return Catches(program.Pid(), SIGTERM) || !program.Running(); }));
  // The signal's shutdown runs only after the start-up that writes to the pipe.
  ::kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.ExitCode(), 0);
}

TEST(Program, QtOptionsOnItsCommandLineAreNotActedOn) {
  // The program has no command-line options, and Qt's own (-platform, -style) do not apply
  // either: with them it starts exactly as without.
  TempDir dir;
  Child program(QUILLON_BINARY, {"-platform", "nosuchplatform", "-style", "nosuchstyle"},
                dir.Path());
  ASSERT_TRUE(WaitFor([&] {
    return program.Stderr().find("taken as cancelled") != std::string::npos || !program.Running();
  })) << program.Stderr();
  EXPECT_TRUE(program.Running()) << program.Stderr();
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0);
}

}  // namespace
