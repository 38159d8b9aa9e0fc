#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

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

// A worker whose turns the test counts, waiting on the read end of a pipe and on a wake event.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0); }
  void TearDown() override {
    w_.Stop();
    close(pipe_[0]);
    close(pipe_[1]);
  }
  void Start(int deadlineMs = -1) {
    deadline_ms_ = deadlineMs;
    ASSERT_TRUE(w_.Start(
        "test", lock_, &wake_,
        [this](const TWaitSet& ready) {
          if (ready.Ready(pipe_[0]) & POLLIN) {
            char c;
            while (read(pipe_[0], &c, 1) == 1) ++bytes_;
          }
          timed_out_ += ready.TimedOut() ? 1 : 0;
          ++turns_;
          return turns_ < end_after_;
        },
        [this](TWaitSet& next) {
          next.Want(pipe_[0], POLLIN);
          if (deadline_ms_ >= 0 && timed_out_ == 0) next.WakeAfter(deadline_ms_);
        }));
    ASSERT_TRUE(WaitUntil(1));  // the first turn comes at once
  }
  bool WaitUntil(int turns) {
    return testing_support::WaitUntil([&] { return turns_ >= turns; });
  }
  // Nothing wakes the worker: however long the test looks, no turn comes. A loaded machine can
  // only make a turn later, so this cannot fail by chance.
  bool StaysAt(int turns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return turns_ == turns;
  }

  std::recursive_mutex lock_;
  platform::AutoResetEvent wake_;
  int pipe_[2] = {-1, -1};
  int deadline_ms_ = -1;
  std::atomic<int> turns_{0}, bytes_{0}, timed_out_{0}, end_after_{1 << 30};
  TWorkerThread w_;
};

TEST_F(Worker, TurnsOnlyWhenADescriptorOrAnEventIsReady) {
  Start();
  EXPECT_TRUE(StaysAt(1));
  ASSERT_EQ(write(pipe_[1], "ab", 2), 2);
  ASSERT_TRUE(WaitUntil(2));
  EXPECT_EQ(bytes_, 2);
  EXPECT_TRUE(StaysAt(2));  // everything was read: the descriptor is quiet again

  wake_.Set();
  ASSERT_TRUE(WaitUntil(3));
  EXPECT_TRUE(StaysAt(3));  // the event was reset when it ended the wait
  w_.Wake();
  ASSERT_TRUE(WaitUntil(4));
  EXPECT_TRUE(StaysAt(4));
  EXPECT_EQ(timed_out_, 0);
  EXPECT_EQ(w_.Turns(), 4u);
}

TEST_F(Worker, ADeadlineEndsTheWaitOnceAndThenItSleepsAgain) {
  Start(20);
  ASSERT_TRUE(WaitUntil(2));
  EXPECT_EQ(timed_out_, 1);
  EXPECT_TRUE(StaysAt(2));
}

TEST_F(Worker, WaitsOutsideTheLockAndEndsWhenATurnSaysSo) {
  end_after_ = 3;
  Start();
  // Between turns the lock is free (the first turn's wants may still hold it a moment).
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    if (!lock_.try_lock()) return false;
    lock_.unlock();
    return true;
  }));
  w_.Wake();
  ASSERT_TRUE(WaitUntil(2));
  w_.Wake();
  ASSERT_TRUE(WaitUntil(3));
  w_.Wake();
  EXPECT_TRUE(StaysAt(3));  // the thread has ended
  w_.Stop();
  EXPECT_FALSE(w_.Running());
}

TEST_F(Worker, StopIsPromptWhileItWaitsForNothingAndWaitsForATurnInProgress) {
  Start();
  auto stopped = std::async(std::launch::async, [&] { w_.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopped.wait();
  EXPECT_FALSE(w_.Running());

  std::atomic<bool> in_turn{false}, turn_finished{false};
  TWorkerThread slow;
  ASSERT_TRUE(slow.Start(
      "slow", lock_, nullptr,
      [&](const TWaitSet&) {
        in_turn = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        turn_finished = true;
        return true;
      },
      [](TWaitSet&) {}));
  while (!in_turn) std::this_thread::yield();
  slow.Stop();
  EXPECT_TRUE(turn_finished);
  EXPECT_FALSE(slow.Running());
}

}  // namespace
