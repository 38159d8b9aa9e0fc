// Host names looked up with a bound on the wait. The system's resolver may wait for a name
// server far longer than a caller on the window's thread can (tens of seconds per server that
// does not answer); the lookup runs on a helper thread of its own, and when the bound passes
// first the caller goes on without it while the helper ends in its own time.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>

namespace platform {

using AddressLookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                              addrinfo** result);

// The first IPv4 address of host (a name or a dotted address) and service (may be null), as
// getaddrinfo finds it with these flags for a stream socket: 0, or getaddrinfo's EAI_ code;
// EAI_AGAIN when the bound passed first. lookup stands in for getaddrinfo in tests.
int LookUpIPv4(const char* host, const char* service, int flags, std::chrono::milliseconds bound,
               sockaddr_in& address, AddressLookup lookup = ::getaddrinfo);

}  // namespace platform
