// The pump of one RFC 2217 connection: what moves between its non-blocking socket and its session
// (platform/nsio/comport.h), in bounded steps, so that no call of the library stays busy for as
// long as a server sends and nothing it is sent piles up without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include "platform/nsio/comport.h"

namespace nsio {

// Received data waiting for nsio_read beyond which the socket is left alone, so a slow reader
// holds the server back through TCP instead of growing memory.
inline constexpr std::size_t kRxLimit = 256 * 1024;
// While waiting for an answer the data in front of it must be read anyway, up to this much.
inline constexpr std::size_t kRxWaitLimit = 4 * 1024 * 1024;
// What one pump takes from the socket at most, in bytes and in time: a server that streams
// Telnet commands carrying no data would otherwise keep a call, and the port's lock, for as long
// as it sends. This is also the longest a setting change keeps the port from its worker.
inline constexpr std::size_t kPumpBytes = 256 * 1024;
inline constexpr auto kPumpTime = std::chrono::milliseconds(20);
// What one read from the socket takes at most.
inline constexpr std::size_t kReadChunk = 16384;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

struct Connection {
  UniqueFd fd;
  bool gone = false;  // closed by the server, or broken
  ComPortSession session;
};

// The connection ends as if the server had closed it; the server sees it end too.
void Drop(Connection& c);
// Sends what waits for the wire, as far as the socket takes it now.
void Flush(Connection& c);
// Takes what arrived, while received data stays below limit and within one pump's bounds; a
// server that broke the protocol is dropped.
void Fill(Connection& c, std::size_t limit);
// Sends what waits, takes what arrived and sends the replies that caused.
void Pump(Connection& c, std::size_t limit = kRxLimit);

}  // namespace nsio
