#include "tools/modemsim/simpacer.h"

#include <algorithm>

// The mover waits for chunks of about 10 ms of the line. The bucket holds twice that and a
// little more, so that a wake-up rounded up to the next millisecond, or a late one, loses no
// tokens; bursts stay within 20 ms of the line.
TSimPacer::TSimPacer(long octetsPerSecond, std::uint32_t nowMs)
    : rate_(octetsPerSecond),
      capacity_(octetsPerSecond / 50 + 2),
      chunk_(std::max(1L, octetsPerSecond / 100)),
      milli_tokens_(0),
      last_ms_(nowMs) {}

void TSimPacer::Refill(std::uint32_t nowMs) {
  const std::uint32_t elapsed = nowMs - last_ms_;
  last_ms_ = nowMs;
  milli_tokens_ = std::min<std::int64_t>(milli_tokens_ + std::int64_t(elapsed) * rate_,
                                         std::int64_t(capacity_) * 1000);
}

long TSimPacer::Available(std::uint32_t nowMs) {
  if (rate_ == 0) return 1L << 30;
  Refill(nowMs);
  return static_cast<long>(milli_tokens_ / 1000);
}

void TSimPacer::Take(long n) {
  if (rate_ > 0) milli_tokens_ -= std::int64_t(n) * 1000;
}

int TSimPacer::WaitMs(long want, std::uint32_t nowMs) {
  if (rate_ == 0) return 0;
  Refill(nowMs);
  const std::int64_t need = std::int64_t(std::clamp(want, 1L, chunk_)) * 1000 - milli_tokens_;
  if (need <= 0) return 0;
  return static_cast<int>((need + rate_ - 1) / rate_);
}

int TSimPacer::ChunkMs() const {
  if (rate_ == 0) return 0;
  return static_cast<int>(std::max<std::int64_t>(1, std::int64_t(chunk_) * 1000 / rate_));
}
