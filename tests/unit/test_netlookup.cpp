// Host look-ups with a bound: names and addresses resolve as getaddrinfo resolves them, and a
// resolver that does not answer (a name server that drops what it is sent, which cannot be had
// here) keeps the caller no longer than the bound; it finishes on its own afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/netlookup.h"
#include "tests/support/kitlog.h"

using namespace std::chrono_literals;
using testing_support::WaitUntil;

namespace {

// A resolver that answers only once the test lets it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> finished{0};
};
Gate gate;

int HeldLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  {
    std::unique_lock lock(gate.mutex);
    gate.cv.wait(lock, [] { return gate.open; });
  }
  const int rc = ::getaddrinfo(host, service, hints, result);
  ++gate.finished;
  return rc;
}

TEST(NetLookup, ResolvesNamesAndAddresses) {
  struct {
    const char* host;
    const char* service;
    int flags;
    int status;
    const char* address;
    int port;
  } cases[] = {
      {"localhost", nullptr, 0, 0, "127.0.0.1", 0},
      {"127.0.0.1", "4001", 0, 0, "127.0.0.1", 4001},
      {"127.0.0.1", "4001", AI_PASSIVE, 0, "127.0.0.1", 4001},
      {"no-such-host.invalid", nullptr, 0, EAI_NONAME, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    sockaddr_in a{};
    const int rc = platform::LookUpIPv4(c.host, c.service, c.flags, 10s, a);
    if (c.status == EAI_NONAME && rc == EAI_AGAIN) GTEST_SKIP() << "no name server answers here";
    EXPECT_EQ(rc, c.status);
    if (!c.address) continue;
    char text[16] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, c.address);
    EXPECT_EQ(ntohs(a.sin_port), c.port);
  }
}

TEST(NetLookup, AResolverThatDoesNotAnswerIsLeftAtTheBound) {
  sockaddr_in a{};
  std::atomic<bool> returned{false};
  int rc = 0;
  std::thread caller([&] {
    rc = platform::LookUpIPv4("localhost", nullptr, 0, 200ms, a, HeldLookup);
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.cv.notify_all();
  caller.join();
  EXPECT_EQ(rc, EAI_AGAIN);
  // The resolver ends in its own time, with nobody waiting for it.
  EXPECT_TRUE(WaitUntil([] { return gate.finished.load() == 1; }));
}

}  // namespace
