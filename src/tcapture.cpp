#include "src/tcapture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "src/cmuxframe.h"

namespace {

constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;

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

TCapture::TCapture(std::string fileName, Warn warn)
    : TRecordQueue(fileName, "Capture file " + fileName, std::move(warn)) {
  Start();
}

TCapture::~TCapture() {
  Stop();
  if (fd_ >= 0) close(fd_);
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
  static const std::uint8_t closing = kFlag;
  Put({header, {frame, octets}, {&closing, 1}});
}

// The header at once: a session without frames still leaves a file that readers open.
void TCapture::Begin() {
  if (OpenFile()) WriteHeader();
}

bool TCapture::OpenFile() {
  // Not blocking in open: a FIFO that nobody reads makes the open fail instead of hanging.
  fd_ = open(FileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NONBLOCK,
             0666);
  if (fd_ < 0) {
    SetError(errno);
    return false;
  }
  return true;
}

bool TCapture::WriteHeader() {
  const auto header = FileHeader();
  std::size_t written = 0;
  if (!WriteAll(fd_, header.data(), header.size(), &written)) {
    SetError(errno);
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
  if (fd_ < 0 || (!header_written_ && !WriteHeader())) {
    Lose(records, Error());
    return;
  }
  std::size_t written = 0;
  if (WriteAll(fd_, batch.data(), batch.size(), &written)) {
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
