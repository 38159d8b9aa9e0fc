#include <gtest/gtest.h>

#include "tools/modemsim/simpacer.h"

namespace {

// A mover that takes everything it may, every millisecond or in steps up to one chunk, for ten
// seconds of simulated time: it carries the rate, and never more than a bucketful at once.
TEST(SimPacer, CarriesTheRateWhateverTheStep) {
  for (long rate : {5L, 960L, 11520L, 92160L}) {
    for (std::uint32_t step : {1u, 7u, 10u}) {
      SCOPED_TRACE(std::to_string(rate) + " octets/s in steps of " + std::to_string(step) + " ms");
      std::uint32_t now = 0xFFFFF000u;  // across the wrap of the tick
      TSimPacer p(rate, now);
      long moved = 0;
      std::uint32_t elapsed = 0;
      for (; elapsed + step <= 10000; elapsed += step) {
        now += step;
        const long n = p.Available(now);
        EXPECT_LE(n, p.Capacity());
        p.Take(n);
        moved += n;
      }
      const long line = rate * long(elapsed) / 1000;
      EXPECT_LE(moved, line);
      EXPECT_GE(moved, line - p.Capacity());
    }
  }
}

TEST(SimPacer, WaitsAsLongAsTheLineNeeds) {
  TSimPacer p(1000, 0);  // one octet per millisecond
  EXPECT_EQ(p.Chunk(), 10);
  EXPECT_EQ(p.Capacity(), 22);
  EXPECT_EQ(p.WaitMs(5, 0), 5);
  EXPECT_EQ(p.WaitMs(500, 0), 10);  // never more than a chunk
  EXPECT_EQ(p.Available(3), 3);
  p.Take(3);
  EXPECT_EQ(p.WaitMs(1, 3), 1);
  EXPECT_EQ(p.Available(1000), 22);  // an idle line saves up one bucket only
  TSimPacer free(0, 0);
  EXPECT_FALSE(free.Limited());
  EXPECT_EQ(free.WaitMs(100000, 0), 0);
  EXPECT_GE(free.Available(0), 65536);
}

}  // namespace
