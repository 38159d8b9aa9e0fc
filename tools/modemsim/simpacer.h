// A token bucket: at most a given number of octets per second in one direction, as a serial
// line of that speed would carry them.
#pragma once

#include <cstdint>

class TSimPacer {
 public:
  // octetsPerSecond 0: no limit.
  explicit TSimPacer(long octetsPerSecond, std::uint32_t nowMs);

  bool Limited() const { return rate_ > 0; }
  // Octets that may move now.
  long Available(std::uint32_t nowMs);
  void Take(long n);
  // Milliseconds until want octets (at most one chunk) may move.
  int WaitMs(long want, std::uint32_t nowMs);
  long Capacity() const { return capacity_; }
  long Chunk() const { return chunk_; }
  // Milliseconds one chunk takes at this rate (at least 1); 0 without a limit.
  int ChunkMs() const;

 private:
  void Refill(std::uint32_t nowMs);

  long rate_;
  long capacity_;
  long chunk_;
  // Tokens in thousandths of an octet, so that whole milliseconds add exact amounts.
  std::int64_t milli_tokens_;
  std::uint32_t last_ms_;
};
