// The program itself, started as a user would start it, without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

extern char** environ;

using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A child process in its own folder with the display variables removed and stderr kept in a
// file (or stdout and stderr both on output, when given); killed when the test is done with it,
// so no run leaves one behind. Its signals start as a user's shell leaves them, whatever the
// test runner did with its own.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args, const std::string& dir,
        int output = -1)
      : err_(dir + "/stderr.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("DISPLAY=", 0) == 0 || var.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          var.rfind("QT_QPA_PLATFORM=", 0) == 0)
        continue;
      env.push_back(var);
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (output >= 0) ::dup2(output, 1);
      ::dup2(output >= 0 ? output : fd, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Child() {
    if (Running()) ::kill(pid_, SIGKILL);
    Reap(true);
  }

  pid_t Pid() const { return pid_; }
  bool Running() { return Reap(false), !exited_; }
  // The exit status once the process has ended within the deadline.
  std::optional<int> ExitCode() {
    if (!WaitFor([&] { return !Running(); })) return std::nullopt;
    if (!WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }
  std::string Stderr() const { return TempDir::ReadFile(err_); }
  void Terminate() {
    if (Running()) ::kill(pid_, SIGTERM);
  }

 private:
  void Reap(bool block) {
    if (exited_ || pid_ <= 0) return;
    if (::waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) exited_ = true;
  }

  std::string err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Whether the process has its own handler for the signal (SigCgt of its status).
bool Catches(pid_t pid, int signal) {
  const std::string status = TempDir::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
  return (caught >> (signal - 1)) & 1;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

const char* kSample = "[ChannelPh]\nChnlType=RS232\nChnlPort=ttyS0\n";

TEST(Program, ASecondInstanceIsRefused) {
  TempDir first, second;
  // Stands for the running instance: the check goes by the executable's name only.
  fs::copy_file("/bin/sleep", first.File("quillon"));
  Child running(first.File("quillon"), {"600"}, first.Path());
  ASSERT_TRUE(WaitFor([&] { return ExeOf(running.Pid()) == first.File("quillon"); }));

  second.Write("quillon.ini", kSample);
  Child refused(QUILLON_BINARY, {}, second.Path());
  EXPECT_EQ(refused.ExitCode(), 0);
  EXPECT_NE(refused.Stderr().find("Quillon is already running"), std::string::npos)
      << refused.Stderr();
  EXPECT_TRUE(running.Running());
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

TEST(Program, SigtermAndSigintEndItInOrder) {
  for (int signal : {SIGTERM, SIGINT}) {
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
