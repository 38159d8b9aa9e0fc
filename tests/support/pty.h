// The test cable: a pseudo-terminal pair. The device under test opens the slave path; the test
// plays the peer on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      char name[128];
      if (ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
    }
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_.empty(); }
  int Master() const { return master_; }
  const std::string& SlavePath() const { return slave_; }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Writes everything, waiting while the pty is full.
  bool Send(std::string_view data, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!data.empty()) {
      ssize_t n = write(master_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Whatever arrives within the deadline, until n bytes are there.
  std::string Receive(std::size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (got.size() < n && std::chrono::steady_clock::now() < end) ReadSome(got, n - got.size());
    return got;
  }

  // Reads until the text has arrived (or the deadline passed).
  std::string ReceiveUntil(std::string_view text,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
      ReadSome(got, 4096);
    return got;
  }

  void ReadSome(std::string& into, std::size_t most, int waitMs = 10) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return;
    char buf[65536];
    ssize_t r = read(master_, buf, most < sizeof buf ? most : sizeof buf);
    if (r > 0) into.append(buf, static_cast<std::size_t>(r));
  }

 private:
  int master_ = -1;
  std::string slave_;
};

}  // namespace testing_support
