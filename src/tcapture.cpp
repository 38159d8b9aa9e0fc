#include "src/tcapture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "src/cmuxframe.h"

namespace {

constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;
// What a reader that stopped reading (a pipe) is given to take the rest once the capture ends.
constexpr auto kEndGrace = std::chrono::seconds(2);

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Classic pcap, microsecond time stamps, little-endian.
std::array<std::uint8_t, kFileHeader> FileHeader() {
  std::array<std::uint8_t, kFileHeader> h{};
  PutLe32(&h[0], 0xA1B2C3D4);
  h[4] = 2;  // version 2.4
  h[6] = 4;
  PutLe32(&h[16], TCapture::kSnapLength);
  PutLe32(&h[20], TCapture::kLinkType);
  return h;
}

}  // namespace

TCapture::TCapture(std::string fileName, std::function<void(std::string_view)> warn)
    : file_name_(std::move(fileName)), warn_(std::move(warn)) {
  writer_ = std::thread([this] { Run(); });
}

TCapture::~TCapture() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (fd_ >= 0) close(fd_);
  if (lost_ == 0) return;
  SayLossOnce();
  if (warn_)
    warn_("Capture file " + file_name_ + ": " + std::to_string(lost_.load()) + " of " +
          std::to_string(records_.load()) + " records lost");
}

void TCapture::Frame(const std::uint8_t* frame, Direction direction) {
  const TFrameView v = CmuxViewFrame(frame);
  const std::size_t octets = static_cast<std::size_t>(v.HeaderLength + v.InfoLength + 1);
  const std::uint32_t length = static_cast<std::uint32_t>(2 + octets + 1);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint8_t header[kRecordHeader + 2];
  PutLe32(&header[0], static_cast<std::uint32_t>(now.tv_sec));
  PutLe32(&header[4], static_cast<std::uint32_t>(now.tv_nsec / 1000));
  PutLe32(&header[8], length);
  PutLe32(&header[12], length);
  header[16] = 0;  // no PPP chunks described
  header[17] = direction;

  records_.fetch_add(1);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() + kRecordHeader + length <= kQueueLimit) {
      wake = queue_.empty();
      queue_.insert(queue_.end(), header, header + sizeof header);
      queue_.insert(queue_.end(), frame, frame + octets);
      queue_.push_back(kFlag);
      ++queued_records_;
    } else {
      lost_.fetch_add(1);
    }
  }
  // Only an empty queue has a writer that may be asleep.
  if (wake) wake_.notify_one();
  if (lost_.load(std::memory_order_relaxed) != 0) SayLossOnce();
}

void TCapture::SayLossOnce() {
  if (said_.exchange(true)) return;
  const int error = error_.load();
  const std::string why = error != 0 ? std::strerror(error) : "the file is written too slowly";
  if (warn_)
    warn_("Capture file " + file_name_ + ": records are being lost (" + why +
          "); the link goes on unaffected");
}

void TCapture::Lose(std::uint64_t records, int error) {
  if (records == 0) return;
  error_.store(error);
  lost_.fetch_add(records);
}

void TCapture::Run() {
  // The header at once: a session without frames still leaves a file that readers open.
  if (OpenFile()) WriteHeader();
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
    if (fd_ >= 0 && (header_written_ || WriteHeader()))
      WriteBatch(batch, records);
    else
      Lose(records, error_.load());
    batch.clear();
  }
}

bool TCapture::OpenFile() {
  // Not blocking in open: a FIFO that nobody reads makes the open fail instead of hanging.
  fd_ = open(file_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NONBLOCK,
             0666);
  if (fd_ < 0) {
    error_.store(errno);
    return false;
  }
  return true;
}

bool TCapture::WriteHeader() {
  const auto header = FileHeader();
  std::size_t written = 0;
  if (!WriteAll(header.data(), header.size(), &written)) {
    error_.store(errno);
    if (written > 0 && ftruncate(fd_, 0) != 0) {
      // Not a regular file: what went out cannot be taken back.
    }
    return false;
  }
  header_written_ = true;
  file_size_ = header.size();
  return true;
}

void TCapture::WriteBatch(const std::vector<std::uint8_t>& batch, std::uint64_t records) {
  std::size_t written = 0;
  if (WriteAll(batch.data(), batch.size(), &written)) {
    file_size_ += batch.size();
    return;
  }
  const int error = errno;
  // Keep the file readable: whole records stay, a torn one goes.
  std::size_t whole = 0;
  std::uint64_t kept = 0;
  while (whole + kRecordHeader <= written) {
    const std::size_t next = whole + kRecordHeader + GetLe32(&batch[whole + 8]);
    if (next > written) break;
    whole = next;
    ++kept;
  }
  if (whole < written && ftruncate(fd_, static_cast<off_t>(file_size_ + whole)) != 0) {
    // Not a regular file: what went out cannot be taken back.
  }
  file_size_ += whole;
  Lose(records - kept, error);
}

bool TCapture::WriteAll(const std::uint8_t* data, std::size_t n, std::size_t* written) {
  bool stopping = false;
  std::chrono::steady_clock::time_point give_up{};
  while (*written < n) {
    const ssize_t w = write(fd_, data + *written, n - *written);
    if (w > 0) {
      *written += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    // A pipe or a device that takes nothing now: wait for it, as for a slow disk, while the
    // capture runs; once it ends, only a little longer.
    if (!stopping) {
      std::lock_guard lock(mutex_);
      stopping = stop_;
      if (stopping) give_up = std::chrono::steady_clock::now() + kEndGrace;
    } else if (std::chrono::steady_clock::now() > give_up) {
      errno = EAGAIN;
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}
