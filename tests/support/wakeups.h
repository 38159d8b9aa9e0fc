// How often the other threads of this test program wake: each voluntary context switch that the
// kernel counts for a thread is one wait that ended. A thread that sleeps until it has work
// counts none while nothing happens, however loaded the machine is.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace testing_support {

// Voluntary switches per thread of this process, the calling thread left out.
inline std::map<int, std::uint64_t> ThreadSwitches() {
  std::map<int, std::uint64_t> counts;
  const int self = static_cast<int>(syscall(SYS_gettid));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return counts;
  while (dirent* e = readdir(dir)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0 || tid == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        counts[tid] = std::stoull(line.substr(line.find(':') + 1));
  }
  closedir(dir);
  return counts;
}

// Counts only the threads started after it was made: the ones under test, not those of the test
// program or a sanitizer's runtime.
class ThreadWatch {
 public:
  ThreadWatch() : before_(ThreadSwitches()) {}

  // The wake-ups of the watched threads during window.
  std::uint64_t WakeUpsDuring(std::chrono::milliseconds window) const {
    const auto start = Watched();
    std::this_thread::sleep_for(window);
    std::uint64_t woken = 0;
    for (const auto& [tid, count] : Watched()) {
      const auto was = start.find(tid);
      woken += count - (was == start.end() ? 0 : was->second);
    }
    return woken;
  }

  // Waits, with a generous deadline, for a whole second in which the watched threads do not
  // wake: what they did before (settling, measuring traffic that has stopped) may take a moment
  // to end.
  bool BecomesIdle(std::chrono::seconds deadline = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end)
      if (WakeUpsDuring(std::chrono::seconds(1)) == 0) return true;
    return false;
  }

  // How many watched threads there are now.
  std::size_t Threads() const { return Watched().size(); }

 private:
  std::map<int, std::uint64_t> Watched() const {
    auto now = ThreadSwitches();
    for (const auto& [tid, count] : before_) now.erase(tid);
    return now;
  }

  std::map<int, std::uint64_t> before_;
};

}  // namespace testing_support
