// The program itself, started as a user would start it, without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
// file; killed when the test is done with it, so no run leaves one behind.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args, const std::string& dir)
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
      ::dup2(fd, 2);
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

}  // namespace
