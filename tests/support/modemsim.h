// The module simulator as a separate process, and a client that opens its port the way a
// program opens a serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

// Path of the built simulator, given by the build.
#ifdef MODEM_SIM_BINARY
inline const char* ModemSimBinary() {
  return MODEM_SIM_BINARY;
}
#endif

class ModemSimProcess {
 public:
  ModemSimProcess() = default;
  ~ModemSimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
      if (fd >= 0) close(fd);
  }
  ModemSimProcess(const ModemSimProcess&) = delete;
  ModemSimProcess& operator=(const ModemSimProcess&) = delete;

  // Starts the program; with waitReady, until it printed its "ready" line.
  bool Start(const std::string& binary, const std::vector<std::string>& args, bool waitReady = true,
             std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // A process object started again forgets the previous run's output, "ready" line included.
    for (int& fd : {std::ref(out_), std::ref(err_)}) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    stdout_.clear();
    stderr_.clear();
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    if (r != 0) {
      pid_ = -1;
      return false;
    }
    if (!waitReady) return true;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (stdout_.find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Running()) return false;
      Collect(10);
    }
    return stdout_.rfind("ready ", 0) == 0;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }

  // Sends the signal and waits for the end; the exit code, or -1 when it did not exit.
  int Stop(int signal = SIGTERM, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (pid_ > 0) kill(pid_, signal);
    return Wait(deadline);
  }
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (Running() && std::chrono::steady_clock::now() < end) Collect(10);
    if (Running()) return -1;
    Collect(0);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // After the end: whether the signal ended it.
  bool EndedBySignal(int signal) const {
    return WIFSIGNALED(status_) && WTERMSIG(status_) == signal;
  }

  const std::string& Stdout() {
    Collect(0);
    return stdout_;
  }
  const std::string& Stderr() {
    Collect(0);
    return stderr_;
  }

 private:
  void Collect(int waitMs) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    poll(p, 2, waitMs);
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, std::size_t(n));
    while (err_ >= 0 && (n = read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, std::size_t(n));
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
};

// The program's side of the cable: the port opened raw and non-blocking.
class PortClient {
 public:
  explicit PortClient(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~PortClient() {
    if (fd_ >= 0) close(fd_);
  }
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The baud rate the program sees the application choose.
  bool SetSpeed(speed_t speed) {
    termios t{};
    return fd_ >= 0 && tcgetattr(fd_, &t) == 0 && cfsetspeed(&t, speed) == 0 &&
           tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  // Closes the port before the client goes, as an application does.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!data.empty()) {
      const ssize_t n = write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool Send(const std::vector<std::uint8_t>& data) {
    return Send(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  // Reads until the text has arrived (or the deadline passed); returns all that came.
  std::string ReceiveUntil(std::string_view text,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (buffer_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
      ReadSome(10);
    const std::size_t at = buffer_.find(text);
    const std::size_t cut = at == std::string::npos ? buffer_.size() : at + text.size();
    std::string got = buffer_.substr(0, cut);
    buffer_.erase(0, cut);
    return got;
  }
  std::string ReceiveUntil(const std::vector<std::uint8_t>& octets,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return ReceiveUntil(
        std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()), deadline);
  }
  // Whatever is there now, after a short wait.
  std::string Drain(int waitMs = 50) {
    ReadSome(waitMs);
    std::string got;
    got.swap(buffer_);
    return got;
  }
  void ReadSome(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return;
    char buf[65536];
    const ssize_t r = read(fd_, buf, sizeof buf);
    if (r > 0) buffer_.append(buf, static_cast<std::size_t>(r));
  }
  std::size_t Buffered() const { return buffer_.size(); }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace testing_support
