// The one wait of the tests: a condition looked at often at first, then every 20 ms, until it
// holds or a generous deadline passes. No test relies on timing.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::milliseconds pause(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testing_support
