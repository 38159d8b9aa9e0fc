#include "src/tdevice.h"

#include <cstdio>
#include <cstring>

std::int32_t TRing::Put(const void* src, std::int32_t n) {
  if (n > Free()) n = Free();
  if (n <= 0) return 0;
  const auto* p = static_cast<const std::uint8_t*>(src);
  std::int32_t first = n < kRingSize - head_ ? n : kRingSize - head_;
  std::memcpy(data_ + head_, p, static_cast<std::size_t>(first));
  if (n > first) std::memcpy(data_, p + first, static_cast<std::size_t>(n - first));
  Produced(n);
  return n;
}

void TRing::CopyAt(std::int32_t pos, void* dst, std::int32_t n) const {
  if (n <= 0) return;
  auto* p = static_cast<std::uint8_t*>(dst);
  pos &= kRingMask;
  std::int32_t first = n < kRingSize - pos ? n : kRingSize - pos;
  std::memcpy(p, data_ + pos, static_cast<std::size_t>(first));
  if (n > first) std::memcpy(p + first, data_, static_cast<std::size_t>(n - first));
}

bool TRing::HoldsAt(std::int32_t offset, std::string_view text) const {
  if (offset < 0 || offset + static_cast<std::int64_t>(text.size()) > Count()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (At(tail_ + offset + static_cast<std::int32_t>(i)) != static_cast<std::uint8_t>(text[i]))
      return false;
  return true;
}

std::int32_t TRing::Take(void* dst, std::int32_t n) {
  if (n > Count()) n = Count();
  if (n <= 0) return 0;
  CopyAt(tail_, dst, n);
  Consumed(n);
  return n;
}

TDevice::TDevice() : block_(new TBufferBlock) {
  block_->Lock = &lock_;
}

TDevice::~TDevice() {
  std::lock_guard lock(lock_);
  inited_ = false;
}

void TDevice::SetError(const char* operation, const char* message) {
  std::snprintf(error_text_, sizeof error_text_, "%s - %s", operation, message);
}

bool TDevice::StartSettings(const char* operation, const char* flow) {
  if (SetSpeed("115200") < 0) {
    SetError(operation, "Can not set speed");
    return false;
  }
  if (SetFormat("N81") < 0) {
    SetError(operation, "Can not set format");
    return false;
  }
  if (flow && SetFlow(flow) < 0) {
    SetError(operation, "Can not set flow");
    return false;
  }
  return true;
}

int TDevice::RaiseLineBits(std::uint32_t bits) {
  std::lock_guard lock(lock_);
  block_->Lines |= bits;
  return 0;
}

int TDevice::LowerLineBits(std::uint32_t bits) {
  std::lock_guard lock(lock_);
  block_->Lines &= ~bits;
  return 0;
}

int TDevice::CopyLineBits(std::uint32_t* lines) {
  std::lock_guard lock(lock_);
  *lines = block_->Lines;
  return 0;
}

bool TWorkerThread::Start(std::recursive_mutex& lock, int pauseMs, std::function<void()> turn) {
  lock_ = &lock;
  pause_ms_ = pauseMs;
  turn_ = [turn = std::move(turn)] {
    turn();
    return true;
  };
  return Launch();
}

bool TWorkerThread::Start(std::recursive_mutex& lock, int pauseMs, std::function<void()> turn,
                          platform::AutoResetEvent* wake) {
  wake_ = wake;
  return Start(lock, pauseMs, std::move(turn));
}

bool TWorkerThread::Start(std::recursive_mutex& lock, std::function<void()> wait,
                          std::function<bool()> turn) {
  lock_ = &lock;
  wait_ = std::move(wait);
  turn_ = std::move(turn);
  return Launch();
}

bool TWorkerThread::Launch() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TWorkerThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (wake_) wake_->Set();
  thread_.join();
}

void TWorkerThread::Run() {
  std::unique_lock stop_lock(stop_mutex_);
  while (!stop_) {
    stop_lock.unlock();
    if (wait_) wait_();
    bool more = true;
    {
      std::lock_guard lock(*lock_);
      more = turn_();
    }
    stop_lock.lock();
    if (!more) break;
    if (pause_ms_ > 0 && wake_) {
      stop_lock.unlock();
      wake_->Wait(pause_ms_);
      stop_lock.lock();
    } else if (pause_ms_ > 0) {
      stop_cv_.wait_for(stop_lock, std::chrono::milliseconds(pause_ms_), [this] { return stop_; });
    }
  }
}
