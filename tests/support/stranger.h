// Another local user on the same machine: a child process that drops to the user nobody and does
// one thing there, then stays (keeping what it opened) until the test is done with it. Only root
// can become another user; tests skip otherwise.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

class Stranger {
 public:
  static constexpr uid_t kUid = 65534;  // nobody
  static constexpr gid_t kGid = 65534;  // nogroup

  static bool Possible() { return ::geteuid() == 0; }

  // task runs as the stranger; the text it returns is its answer.
  explicit Stranger(const std::function<std::string()>& task) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kGid) != 0 || ::setuid(kUid) != 0) ::_exit(125);
      const std::string answer = task();
      (void)!::write(pipe[1], answer.data(), answer.size());
      ::close(pipe[1]);
      for (;;) ::pause();
    }
    ::close(pipe[1]);
    answer_fd_ = pipe[0];
  }
  ~Stranger() {
    if (answer_fd_ >= 0) ::close(answer_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  // What the task returned; nothing when it has not finished within the deadline (it hangs).
  std::optional<std::string> Answer(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    if (answer_fd_ < 0) return std::nullopt;
    std::string text;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{answer_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(answer_fd_, buf, sizeof buf);
      if (n <= 0) break;  // the whole answer: the child closed its end
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int answer_fd_ = -1;
};

}  // namespace testing_support
