#include "platform/thread.h"

#include <mutex>

namespace platform {

namespace {
std::mutex refused_mutex;
std::string refused;
}  // namespace

bool ThreadStartRefused(const char* name) {
  std::lock_guard lock(refused_mutex);
  return !refused.empty() && refused == name;
}

void RefuseThreadStarts(const std::string& name) {
  std::lock_guard lock(refused_mutex);
  refused = name;
}

}  // namespace platform
