#include "src/trecordqueue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// What a reader that stopped reading (a pipe) is given to take the rest once the queue stops.
constexpr auto kEndGrace = std::chrono::seconds(2);

}  // namespace

TRecordQueue::TRecordQueue(std::string fileName, std::string what, Warn warn)
    : file_name_(std::move(fileName)), what_(std::move(what)), warn_(std::move(warn)) {}

TRecordQueue::~TRecordQueue() = default;

void TRecordQueue::Start() {
  writer_ = std::thread([this] { Run(); });
}

void TRecordQueue::Stop() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (lost_ == 0) return;
  SayLossOnce();
  if (warn_)
    warn_(what_ + ": " + std::to_string(lost_.load()) + " of " + std::to_string(records_.load()) +
          " records lost");
}

void TRecordQueue::Put(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  records_.fetch_add(1);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() + size <= kQueueLimit) {
      wake = queue_.empty();
      for (const auto& piece : pieces) queue_.insert(queue_.end(), piece.begin(), piece.end());
      ++queued_records_;
    } else {
      lost_.fetch_add(1);
    }
  }
  // Only an empty queue has a writer that may be asleep.
  if (wake) wake_.notify_one();
  if (lost_.load(std::memory_order_relaxed) != 0) SayLossOnce();
}

void TRecordQueue::SayLossOnce() {
  if (said_.exchange(true)) return;
  const int error = error_.load();
  const std::string why = error != 0 ? std::strerror(error) : "the file is written too slowly";
  if (warn_) warn_(what_ + ": records are being lost (" + why + "); the link goes on unaffected");
}

void TRecordQueue::Lose(std::uint64_t records, int error) {
  if (records == 0) return;
  error_.store(error);
  lost_.fetch_add(records);
}

void TRecordQueue::Run() {
  Begin();
  std::vector<std::uint8_t> batch;
  batch.reserve(kQueueLimit);
  for (;;) {
    std::uint64_t records;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped, and everything is written
      batch.swap(queue_);
      records = queued_records_;
      queued_records_ = 0;
    }
    WriteBatch(batch, records);
    batch.clear();
  }
}

bool TRecordQueue::WriteAll(int fd, const std::uint8_t* data, std::size_t n, std::size_t* written) {
  bool stopping = false;
  std::chrono::steady_clock::time_point give_up{};
  while (*written < n) {
    const ssize_t w = write(fd, data + *written, n - *written);
    if (w > 0) {
      *written += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    // A pipe or a device that takes nothing now: wait for it, as for a slow disk, while the
    // queue runs; once it stops, only a little longer.
    if (!stopping) {
      std::lock_guard lock(mutex_);
      stopping = stop_;
      if (stopping) give_up = std::chrono::steady_clock::now() + kEndGrace;
    } else if (std::chrono::steady_clock::now() > give_up) {
      errno = EAGAIN;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}
