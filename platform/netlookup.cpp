#include "platform/netlookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// Shared by the caller and the helper, which may outlive the call.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = EAI_AGAIN;
  sockaddr_in address{};
};

int Run(const std::string& host, const std::string& service, bool hasService, int flags,
        AddressLookup lookup, sockaddr_in& address) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = lookup(host.c_str(), hasService ? service.c_str() : nullptr, &hints, &found);
  if (rc != 0) return rc;
  if (!found) return EAI_NONAME;
  address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  return 0;
}

}  // namespace

int LookUpIPv4(const char* host, const char* service, int flags, std::chrono::milliseconds bound,
               sockaddr_in& address, AddressLookup lookup) {
  auto shared = std::make_shared<Lookup>();
  try {
    std::thread([shared, h = std::string(host ? host : ""), s = std::string(service ? service : ""),
                 hasService = service != nullptr, flags, lookup] {
      sockaddr_in found{};
      const int status = Run(h, s, hasService, flags, lookup, found);
      std::lock_guard lock(shared->mutex);
      shared->status = status;
      shared->address = found;
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return EAI_SYSTEM;  // no thread to spare
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, bound, [&] { return shared->done; })) return EAI_AGAIN;
  if (shared->status == 0) address = shared->address;
  return shared->status;
}

}  // namespace platform
