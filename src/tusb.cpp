#include "src/tusb.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/reason.h"
#include "src/tserial.h"
#include "src/ttext.h"

namespace {
constexpr const char* kCtor = "TUsb::TUsb";
}  // namespace

TUsb::TUsb(const char* portPath) {
  class_code_ = DEV_USB;
  SetText(block_->ThreadErrorOrigin, "tusb");

  // The path as configured, no name mapping; for this program alone.
  path_ = portPath ? portPath : "";
  fd_ = platform::OpenSerialPort(path_);
  if (fd_ < 0) {
    reason_ = platform::OpenFailureReason(path_, errno);
    SetError(kCtor, "Cannot open USB Port");
    return;
  }
  if (const int error = platform::ProbeSettable(fd_, settable_); error != 0) {
    reason_ = platform::SetupFailureReason(path_, "read the settings", error);
    SetError(kCtor, "Cannot get port properties");
    return;
  }
  // Linux neither states nor sets a tty's queue sizes, so there is nothing to size here, and the
  // time-outs (reads that return at once) are part of the settings: binary, no flow control in
  // either direction.
  auto settled = [this](platform::SettingResult r) {
    if (r == platform::SettingResult::ReadFailed) SetError(kCtor, "GetCommState LowLevelError");
    if (r == platform::SettingResult::WriteFailed) SetError(kCtor, "SetCommState LowLevelError");
    return r == platform::SettingResult::Done;
  };
  if (!settled(platform::SetRawMode(fd_)) || !settled(platform::SetFlowControl(fd_, 'N'))) return;
  // RTS went low with the flow control; DTR goes the same way where the driver has lines.
  if (settable_.handshake &&
      platform::DriveModemLines(fd_, false, true, false) != platform::LineResult::Done) {
    SetError(kCtor, "SetCommState LowLevelError");
    return;
  }
  // Unlike the serial port nothing is purged: what the module sent before is kept.

  if (!worker_.Start(
          "tusb", lock_, &block_->TxEvent, [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }
  if (!StartSettings(kCtor, nullptr)) return;
  inited_ = true;
}

TUsb::~TUsb() {
  worker_.Stop();
  std::lock_guard lock(lock_);
  platform::CloseSerialPort(fd_);
  fd_ = -1;
}

bool TUsb::Turn(const TWaitSet& ready) {
  // A hung-up tty reports POLLHUP (and POLLERR) for good: the device will not come back.
  const short events = ready.Ready(fd_);
  if (events & (POLLHUP | POLLERR | POLLNVAL)) DeviceGone(585, 0);
  if (!gone_) Receive();
  if (!gone_) Transmit(events);
  return !gone_;
}

// No POLLIN while the receive ring is full, or the worker would spin on bytes it cannot take;
// POLLOUT only while bytes wait for the driver.
void TUsb::Wants(TWaitSet& next) {
  short events = 0;
  if (block_->Rx().Free() > 0) events |= POLLIN;
  if (tx_written_ < tx_length_ || block_->Tx().Count() > 0) events |= POLLOUT;
  next.Want(fd_, events);
}

void TUsb::Receive() {
  TakeErrors(606);
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
    if (platform::DeviceGone(errno)) DeviceGone(606, errno);
    return;
  }
  TRing rx = block_->Rx();
  const int room = std::min(rx.ContiguousFree(), waiting);
  if (room <= 0) return;
  const ssize_t n = ::read(fd_, rx.HeadPtr(), static_cast<std::size_t>(room));
  if (n > 0) {
    rx.Produced(static_cast<std::int32_t>(n));
    block_->NotifyUser();
  } else if (n < 0 && platform::DeviceGone(errno)) {
    DeviceGone(606, errno);
  }
}

// The bytes leave the ring as soon as they are in the chunk, so a flush of the ring meanwhile
// drops only what the driver was not handed yet and never moves the tail past the head.
void TUsb::Transmit(short events) {
  if (tx_written_ == tx_length_) {
    tx_length_ = block_->Tx().Take(tx_chunk_.data(), kTxChunk);  // two pieces across the end
    tx_written_ = 0;
    if (tx_length_ == 0) return;
    block_->NotifyUser();  // room in the ring
  } else if (!(events & POLLOUT)) {
    return;  // the driver has had no room for the rest of the chunk yet
  }
  const ssize_t m = ::write(fd_, tx_chunk_.data() + tx_written_,
                            static_cast<std::size_t>(tx_length_ - tx_written_));
  if (m > 0) {
    tx_written_ += static_cast<int>(m);
  } else if (m < 0 && errno != EAGAIN && errno != EINTR) {
    if (platform::DeviceGone(errno)) {
      DeviceGone(737, errno);
    } else {
      TakeErrors(737);  // the rest of the chunk is tried again
    }
  }
}

void TUsb::TakeErrors(int place) {
  const std::uint32_t errors = error_counters_.Take(fd_);
  if (errors != 0) {
    block_->ThreadErrors |= errors;
    block_->ThreadErrorLine = place;
  }
}

// Reported once; the worker ends after this turn, so nothing spins on a dead descriptor.
void TUsb::DeviceGone(int place, int error) {
  gone_ = true;
  reason_ = platform::GoneReason(path_, error);
  block_->ThreadErrors |= CE_IOE;
  block_->ThreadErrorLine = place;
  block_->NotifyUser();
}

bool TUsb::IsOpen() {
  std::lock_guard lock(lock_);
  return inited_ && !gone_;
}

int TUsb::SetSpeed(const char* speed) {
  std::lock_guard lock(lock_);
  if (!settable_.baud) {
    SetError("TUsb::SetSpeed", "SP_BAUD not configurable");
    return -1;
  }
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    SetError("TUsb::SetSpeed", "Can not GetCommState -1");
    return -1;
  }
  if (const int error = platform::SetBaudRateText(fd_, speed); error != 0) {
    reason_ = platform::SetupFailureReason(path_, std::string("set the speed ") + speed, error);
    SetError("TUsb::SetSpeed", "Can not SetCommState -2");
    return -2;
  }
  SetLines(static_cast<std::uint8_t>(block_->Lines));  // refused where handshaking is not settable
  SetText(speed_text_, speed ? speed : "");
  return 0;
}

int TUsb::GetSpeed(char* buffer) {
  std::lock_guard lock(lock_);
  CopyText(buffer, sizeof speed_text_, speed_text_);
  return 0;
}

int TUsb::SetFormat(const char* format) {
  std::lock_guard lock(lock_);
  switch (platform::SetCharFormat(fd_, format ? format : "")) {
    case platform::SettingResult::ReadFailed:
      SetError("TUsb::SetFormat", "Can not GetCommState -3");
      return -1;
    case platform::SettingResult::WriteFailed:
      SetError("TUsb::SetFormat", "Can not SetCommState -4");
      return -2;
    case platform::SettingResult::Done:
      break;
  }
  SetLines(static_cast<std::uint8_t>(block_->Lines));
  return 0;
}

int TUsb::SetFlow(const char* flow) {
  std::lock_guard lock(lock_);
  const char asked = flow ? flow[0] : '\0';
  const char mode = asked == 'H' || asked == 'S' ? asked : 'N';  // no CTS-only mode here
  switch (platform::SetFlowControl(fd_, mode)) {
    case platform::SettingResult::ReadFailed:
      SetError("TUsb::SetFlow", "Can not GetCommState -5");
      return -1;
    case platform::SettingResult::WriteFailed:
      SetError("TUsb::SetFlow", "Can not SetCommState -6");
      return -2;
    case platform::SettingResult::Done:
      break;
  }
  return 0;
}

int TUsb::SetLines(std::uint8_t bits) {
  std::lock_guard lock(lock_);
  if (!settable_.handshake) return -1;
  block_->Lines |= bits & 3u;
  return static_cast<int>(platform::DriveModemLines(fd_, bits & LINE_RTS, bits & LINE_DTR, true));
}

int TUsb::ClearLines(std::uint8_t bits) {
  std::lock_guard lock(lock_);
  if (!settable_.handshake) return -1;
  block_->Lines &= ~(bits & 3u);
  return static_cast<int>(platform::DriveModemLines(fd_, bits & LINE_RTS, bits & LINE_DTR, false));
}

int TUsb::GetLines(std::uint32_t* lines) {
  return CopyLineBits(lines);
}

// Unlike the serial port's: 0 asks nothing, and a queue that is not empty (or cannot be read,
// the device being gone) by the last check gives -1, never a byte count.
int TUsb::WaitTxEmpty(int ms) {
  for (int t = ms; t > 0; t -= 100) {
    {
      std::lock_guard lock(lock_);
      TakeErrors(473);
      int queued = 0;
      if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued == 0) return 0;
    }
    platform::SleepMs(100);
  }
  return -1;
}
