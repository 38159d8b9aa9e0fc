// A program started as a user would start it: in its own folder, without a display, its signals
// as a user's shell leaves them. Killed when the test is done with it, so no run leaves one
// behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace testing_support {

class Child {
 public:
  // stderr goes to dir/stderr.txt; with output given, stdout goes there, and stderr too unless
  // errorsApart. The signals in ignored start out ignored, as nohup leaves SIGHUP. extra holds
  // variables NAME=VALUE to set besides the test's own (a display, a runtime folder).
  Child(const std::string& program, std::vector<std::string> args, const std::string& dir,
        int output = -1, std::vector<int> ignored = {}, bool errorsApart = false,
        std::vector<std::string> extra = {})
      : err_(dir + "/stderr.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("DISPLAY=", 0) == 0 || var.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          var.rfind("QT_QPA_PLATFORM=", 0) == 0)
        continue;
      bool replaced = false;
      for (const std::string& x : extra)
        replaced = replaced || var.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
      if (!replaced) env.push_back(var);
    }
    env.insert(env.end(), extra.begin(), extra.end());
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
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
      for (int sig : ignored) ::signal(sig, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (output >= 0) ::dup2(output, 1);
      ::dup2(output >= 0 && !errorsApart ? output : fd, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Child() {
    if (Running()) ::kill(pid_, SIGKILL);
    Reap(true);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() { return Reap(false), !exited_; }
  // The exit status once the process has ended within the deadline.
  std::optional<int> ExitCode(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (!WaitUntil([&] { return !Running(); }, deadline)) return std::nullopt;
    if (!WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }
  std::string Stderr() const { return TempDir::ReadFile(err_); }
  void Terminate(int signal = SIGTERM) {
    if (Running()) ::kill(pid_, signal);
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

}  // namespace testing_support
