#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "src/tdevice.h"
#include "tests/support/kitlog.h"

namespace {

TEST(TRing, EmptyAndFull) {
  TDevice d;
  TRing tx = d.Buffer()->Tx();
  EXPECT_EQ(tx.Count(), 0);
  EXPECT_EQ(tx.Free(), 1048575);
  std::vector<std::uint8_t> big(1048576, 0xAB);
  EXPECT_EQ(tx.Put(big.data(), 1048576), 1048575);  // one byte always stays free
  EXPECT_EQ(tx.Free(), 0);
  EXPECT_EQ(tx.Put(big.data(), 1), 0);
  EXPECT_EQ(tx.Take(big.data(), 1048576), 1048575);
  EXPECT_EQ(tx.Count(), 0);
}

TEST(TRing, CopiesAcrossTheEndInTwoPieces) {
  TDevice d;
  TBufferBlock& b = *d.Buffer();
  b.RxHead = b.RxTail = b.RxLogged = kRingSize - 10;
  TRing rx = b.Rx();
  std::vector<std::uint8_t> in(30);
  std::iota(in.begin(), in.end(), 1);
  EXPECT_EQ(rx.Put(in.data(), 30), 30);
  EXPECT_EQ(b.RxHead, 20);
  EXPECT_EQ(b.RxRing[kRingSize - 1], 10);
  EXPECT_EQ(b.RxRing[0], 11);
  EXPECT_EQ(rx.ContiguousData(), 10);
  std::vector<std::uint8_t> out(30);
  EXPECT_EQ(rx.Take(out.data(), 100), 30);
  EXPECT_EQ(out, in);
  EXPECT_EQ(b.RxTail, 20);
}

TEST(TDevice, DefaultsOfTheBase) {
  TDevice d;
  std::int32_t tx = 7, rx = 9;
  std::uint32_t lines = 5;
  EXPECT_FALSE(d.Inited());
  EXPECT_EQ(d.ClassCode(), DEV_NONE);
  EXPECT_EQ(d.GetBitrate(&tx, &rx), -1);
  EXPECT_EQ(tx, 7);
  EXPECT_EQ(rx, 9);
  EXPECT_EQ(d.GetLines(&lines), -1);
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(d.Open(), -1);
  EXPECT_TRUE(d.IsOpen());
  EXPECT_TRUE(d.IsRefused());
  EXPECT_FALSE(d.IsOpenRequested());
  EXPECT_EQ(d.SetRefused(), 0);
  EXPECT_EQ(d.WaitTxEmpty(0), -1);
  EXPECT_EQ(d.Buffer()->Lock, &d.Lock());
}

TEST(TWorkerThread, StopWaitsForTheTurnInProgress) {
  std::recursive_mutex lock;
  std::atomic<bool> in_turn{false}, turn_finished{false};
  TWorkerThread w;
  ASSERT_TRUE(w.Start(lock, 1, [&] {
    in_turn = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    turn_finished = true;
  }));
  while (!in_turn) std::this_thread::yield();
  w.Stop();
  EXPECT_TRUE(turn_finished);
  EXPECT_FALSE(w.Running());
}

TEST(TWorkerThread, WaitsOutsideTheLockAndEndsWhenATurnSaysSo) {
  std::recursive_mutex lock;
  std::atomic<int> waits{0}, turns{0};
  std::atomic<bool> lock_free_while_waiting{true};
  TWorkerThread w;
  ASSERT_TRUE(w.Start(
      lock,
      [&] {
        std::thread other([&] {
          if (!lock.try_lock()) {
            lock_free_while_waiting = false;
            return;
          }
          lock.unlock();
        });
        other.join();
        ++waits;
      },
      [&] { return ++turns < 3; }));
  while (turns < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a turn too many
  EXPECT_EQ(turns, 3);
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(lock_free_while_waiting);
  w.Stop();  // the thread has already ended
  EXPECT_FALSE(w.Running());
}

// With a wake event the pause ends when the event is set, and only then: a worker that is never
// woken waits out its pause. Stop wakes it too, so that it ends without waiting the pause out.
TEST(TWorkerThread, AWakeEventEndsThePauseEarly) {
  std::recursive_mutex lock;
  platform::AutoResetEvent wake;
  std::atomic<int> turns{0};
  auto waitFor = [&](int n) { return testing_support::WaitUntil([&] { return turns >= n; }); };
  auto turn = [&] { ++turns; };
  TWorkerThread w;
  ASSERT_TRUE(w.Start(lock, 60000, turn, &wake));
  ASSERT_TRUE(waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(turns, 1);
  wake.Set();
  EXPECT_TRUE(waitFor(2));
  wake.Set();
  EXPECT_TRUE(waitFor(3));
  auto stopped = std::async(std::launch::async, [&] { w.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopped.wait();
  EXPECT_FALSE(w.Running());
}

}  // namespace
