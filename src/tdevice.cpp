#include "src/tdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/thread.h"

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

void TWaitSet::Want(int fd, short events) {
  if (fd < 0) return;
  for (pollfd& p : fds_)
    if (p.fd == fd) {
      p.events = static_cast<short>(p.events | events);
      return;
    }
  fds_.push_back({fd, events, 0});
}

void TWaitSet::WakeAfter(int ms) {
  WakeAfter(std::chrono::milliseconds(ms < 0 ? 0 : ms));
}

void TWaitSet::WakeAfter(std::chrono::microseconds us) {
  const auto at = std::chrono::steady_clock::now() + std::max(us, std::chrono::microseconds(0));
  if (!has_deadline_ || at < deadline_) deadline_ = at;
  has_deadline_ = true;
}

short TWaitSet::Ready(int fd) const {
  for (const pollfd& p : ready_)
    if (p.fd == fd) return p.revents;
  return 0;
}

void TWaitSet::Clear() {
  fds_.clear();
  has_deadline_ = false;
}

const timespec* TWaitSet::Timeout(timespec& left) const {
  if (!has_deadline_) return nullptr;
  const auto ns =
      std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                deadline_ - std::chrono::steady_clock::now()));
  left.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  left.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  return &left;
}

bool TWorkerThread::Start(const char* name, std::recursive_mutex& lock,
                          platform::AutoResetEvent* wake, Turn turn, Wants wants) {
  lock_ = &lock;
  wake_ = wake;
  turn_ = std::move(turn);
  wants_ = std::move(wants);
  stop_ = false;
  return platform::StartThread(thread_, name, [this] { Run(); });
}

void TWorkerThread::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  poke_.Set();
  thread_.join();
}

void TWorkerThread::Run() {
  TWaitSet set;
  std::vector<pollfd> fds;
  while (!stop_) {
    {
      std::lock_guard lock(*lock_);
      ++turns_;
      if (!turn_(set)) break;
      set.Clear();
      wants_(set);
    }
    fds.assign({{poke_.Fd(), POLLIN, 0}, {wake_ ? wake_->Fd() : -1, POLLIN, 0}});
    fds.insert(fds.end(), set.fds_.begin(), set.fds_.end());
    timespec left{};
    const int n = ::ppoll(fds.data(), fds.size(), set.Timeout(left), nullptr);
    // A poll that fails for want of memory must not spin; an interruption just turns again.
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reset before the turn: a Set that comes after it wakes the next wait, and the turn sees
    // whatever was done before it.
    if (fds[0].revents & POLLIN) poke_.Reset();
    if (fds[1].revents & POLLIN) wake_->Reset();
    set.ready_.assign(fds.begin() + 2, fds.end());
    set.timed_out_ = n == 0;
  }
}

const char* LibraryFailureText(platform::LibraryStep step, const char* cannotOpen) {
  switch (step) {
    case platform::LibraryStep::Ready:
      return "";
    case platform::LibraryStep::CannotOpen:
      return cannotOpen;
    case platform::LibraryStep::CannotLoad:
      return "Can not load DllFileName";
    case platform::LibraryStep::MissingEntryPoint:
      break;
  }
  return "Can not import function from dll";
}
