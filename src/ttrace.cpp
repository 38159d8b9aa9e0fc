#include "src/ttrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "src/cmuxframe.h"

namespace {

// Before each queued frame: the direction, then the hour, minute and second it crossed the link.
constexpr std::size_t kStamp = 4;

}  // namespace

TTrace::TTrace(std::string fileName, int detail, std::uint64_t maxBytes, Warn warn)
    : TRecordQueue(fileName, "Frame trace " + fileName, std::move(warn)),
      detail_(detail),
      max_bytes_(std::max(maxBytes, kMiB)) {
  Start();
}

TTrace::~TTrace() {
  Stop();
  if (fd_ >= 0) close(fd_);
}

void TTrace::Frame(const std::uint8_t* frame, bool received) {
  const TFrameView v = CmuxViewFrame(frame);
  const std::size_t octets = static_cast<std::size_t>(v.HeaderLength + v.InfoLength + 1);
  const platform::TimeOfDay t = platform::LocalTimeOfDay();
  const std::uint8_t stamp[kStamp] = {received, static_cast<std::uint8_t>(t.hour),
                                      static_cast<std::uint8_t>(t.minute),
                                      static_cast<std::uint8_t>(t.second)};
  Put({stamp, {frame, octets}});
}

// Each session's trace starts empty.
void TTrace::Begin() {
  Open();
}

void TTrace::Open() {
  // Not blocking in open: a FIFO that nobody reads makes the open fail instead of hanging.
  fd_ = open(FileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NONBLOCK,
             0666);
  if (fd_ < 0) {
    SetError(errno);
    return;
  }
  struct stat st {};
  regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool TTrace::Write(const std::string& text) {
  if (regular_ && size_ > 0 && size_ + text.size() > max_bytes_) {
    close(fd_);
    const std::string kept = FileName() + ".1";
    if (std::rename(FileName().c_str(), kept.c_str()) != 0) SetError(errno);
    // Whether or not it could be moved aside, the file starts anew: it never grows past its limit.
    Open();
  }
  if (fd_ < 0) return false;
  std::size_t written = 0;
  if (WriteAll(fd_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &written)) {
    size_ += text.size();
    return true;
  }
  SetError(errno);
  // Whole records only: a torn one goes again.
  if (regular_ && written > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    size_ += written;
  }
  return false;
}

void TTrace::WriteBatch(const std::vector<std::uint8_t>& batch, std::uint64_t) {
  std::uint64_t lost = 0;
  for (std::size_t at = 0; at + kStamp < batch.size();) {
    const std::uint8_t* frame = &batch[at + kStamp];
    const TFrameView v = CmuxViewFrame(frame);
    const platform::TimeOfDay t = {batch[at + 1], batch[at + 2], batch[at + 3]};
    if (!Write(CmuxTraceRecord(frame, batch[at] != 0, detail_, t))) ++lost;
    at += kStamp + static_cast<std::size_t>(v.HeaderLength + v.InfoLength + 1);
  }
  Lose(lost, Error());
}
