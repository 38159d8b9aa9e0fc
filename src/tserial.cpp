#include "src/tserial.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/reason.h"
#include "platform/serialline.h"
#include "src/ttext.h"

namespace {
constexpr const char* kCtor = "TSerial::TSerial";
constexpr std::uint32_t kWindowMs = 125;

bool Gone(int err) {
  return platform::DeviceGone(err);
}
}  // namespace

TSerial::TSerial(const char* portName, int bufferSize) {
  class_code_ = DEV_SERIAL;
  rx_queue_size_ = tx_queue_size_ = bufferSize > 0 ? bufferSize : 0x8000;

  // Exclusive access, as a Windows port without sharing.
  path_ = platform::SerialDevicePath(portName ? portName : "");
  fd_ = platform::OpenSerialPort(path_);
  if (fd_ < 0) {
    const int error = errno;
    reason_ = platform::OpenFailureReason(path_, error);
    Fail("Cannot open Communication Port - dwError[0x%08X]", error);
    return;
  }
  switch (platform::SetRawMode(fd_)) {
    case platform::SettingResult::ReadFailed: {
      const int error = errno;
      reason_ = platform::SetupFailureReason(path_, "read the settings", error);
      Fail("Cannot get port properties - dwError[0x%08X]", error);
      return;
    }
    case platform::SettingResult::WriteFailed: {
      const int error = errno;
      reason_ = platform::SetupFailureReason(path_, "change the settings", error);
      Fail("SetCommState LowLevelError - dwError[0x%08X]", error);
      return;
    }
    case platform::SettingResult::Done:
      break;
  }
  int dtr = TIOCM_DTR;
  ::ioctl(fd_, TIOCMBIS, &dtr);
  // A port without modem-status lines (a pty) behaves like a cable whose inputs are tied on, so
  // that watches of CTS, DSR and DCD do not take it for a dead peer; there is nothing to wait for.
  int status = 0;
  has_lines_ = ::ioctl(fd_, TIOCMGET, &status) == 0;
  queues_output_ = has_lines_;
  if (!has_lines_) block_->Lines |= LINE_CTS | LINE_DSR | LINE_DCD;
  ::tcflush(fd_, TCIOFLUSH);

  TakeErrors(0);  // the first reading of the error counts is only a base line
  SetText(block_->ThreadErrorOrigin, "tserial");
  if (!worker_.Start(
          "tserial", lock_, &block_->TxEvent, [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }
  // Without a thread of its own the worker samples the lines, as for a driver that cannot wait.
  if (has_lines_) line_wait_.Start(fd_, [this] { worker_.Wake(); });

  if (SetSpeed("115200") < 0) {
    Fail("Can not set speed - dwError[0x%08X]", errno);
    return;
  }
  if (SetFormat("N81") < 0) {
    Fail("Can not set format - dwError[0x%08X]", errno);
    return;
  }
  if (SetFlow("H") < 0) {
    Fail("Can not set flow - dwError[0x%08X]", errno);
    return;
  }
  inited_ = true;
}

TSerial::~TSerial() {
  line_wait_.Stop();
  worker_.Stop();
  std::lock_guard lock(lock_);
  platform::CloseSerialPort(fd_);
  fd_ = -1;
}

bool TSerial::Fail(const char* message, int code) {
  char text[96];
  std::snprintf(text, sizeof text, message, static_cast<unsigned>(code));
  SetError(kCtor, text);
  return false;
}

// Folds the driver's error counters into ThreadErrors; place tells where they were taken.
void TSerial::TakeErrors(int place) {
  if (gone_) return;
  const std::uint32_t errors = error_counters_.Take(fd_);
  if (errors != 0) {
    block_->ThreadErrors |= errors;
    block_->ThreadErrorLine = place;
  }
}

// The port went away under us: report it once and stop touching it, so the worker neither spins
// nor raises the error again every turn.
void TSerial::PortGone(int place, int error) {
  if (gone_) return;
  gone_ = true;
  reason_ = platform::GoneReason(path_, error);
  block_->ThreadErrors |= CE_IOE;
  block_->ThreadErrorLine = place;
  // Nothing drives the input lines of a port that is gone.
  block_->Lines &= ~static_cast<std::uint32_t>(LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
  block_->NotifyUser();
}

bool TSerial::IsOpen() {
  std::lock_guard lock(lock_);
  return inited_ && !gone_;
}

bool TSerial::Turn(const TWaitSet& ready) {
  const short events = ready.Ready(fd_);
  if (!gone_ && (events & POLLNVAL)) PortGone(631, EBADF);
  if (!gone_) ModemStatus();
  if (!gone_) Receive(events);
  if (!gone_) Transmit();
  if (!gone_) OutputQueue(ready.TimedOut());
  Throughput();
  return true;
}

void TSerial::ModemStatus() {
  if (!has_lines_) return;
  int status = 0;
  if (::ioctl(fd_, TIOCMGET, &status) != 0) return;
  std::uint32_t& lines = block_->Lines;
  const std::uint32_t before = lines;
  auto put = [&](bool on, std::uint32_t bit) { lines = on ? (lines | bit) : (lines & ~bit); };
  put(status & TIOCM_CTS, LINE_CTS);
  put(status & TIOCM_DSR, LINE_DSR);
  put(status & TIOCM_RI, LINE_RI);
  put(status & TIOCM_CD, LINE_DCD);
  // The driver's wait counts changes from when it is entered: one that comes while the waiting
  // thread goes back into it goes unseen. So a change is followed by one more look a little
  // later, whatever turns come in between.
  const std::uint32_t now = platform::TickCount();
  if (lines != before) {
    block_->NotifyUser();
    drain_stalls_ = 0;  // CTS may let the queue move again: look at it as usual
    line_recheck_ = true;
    line_recheck_at_ = now + kLineSampleMs;
  } else if (line_recheck_ && static_cast<std::int32_t>(now - line_recheck_at_) >= 0) {
    line_recheck_ = false;
  }
}

// FIONREAD counts only what the line discipline has taken in, at most 4 KiB, and one read()
// returns no more; the driver may hold more behind it. So read until it has nothing more or the
// turn's limit is reached: the contiguous space of the ring and the receive queue size.
void TSerial::Receive(short events) {
  TakeErrors(631);
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
    if (Gone(errno)) PortGone(631, errno);
    return;
  }
  if (waiting <= 0) {
    // Hung up with nothing left to read: the port will not come back, and would wake every wait.
    if (events & (POLLHUP | POLLERR)) PortGone(613, 0);
    return;
  }
  TRing rx = block_->Rx();
  const int room = std::min(rx.ContiguousFree(), rx_queue_size_);
  int moved = 0;
  while (moved < room) {
    const ssize_t n = ::read(fd_, rx.HeadPtr(), static_cast<std::size_t>(room - moved));
    if (n <= 0) {
      if (n < 0 && Gone(errno)) PortGone(613, errno);
      break;
    }
    rx.Produced(static_cast<std::int32_t>(n));
    moved += static_cast<int>(n);
  }
  if (moved > 0) {
    rx_bytes_ += static_cast<std::uint32_t>(moved);
    block_->NotifyUser();
  }
}

// Writes until the driver takes no more or the turn's limit is reached: the contiguous data of
// the ring and the transmit queue size.
void TSerial::Transmit() {
  TRing tx = block_->Tx();
  const int count = std::min(tx.ContiguousData(), tx_queue_size_);
  int moved = 0;
  while (moved < count) {
    const ssize_t m = ::write(fd_, tx.TailPtr(), static_cast<std::size_t>(count - moved));
    if (m <= 0) {
      if (m < 0 && Gone(errno)) PortGone(613, errno);
      break;
    }
    tx.Consumed(static_cast<std::int32_t>(m));
    moved += static_cast<int>(m);
  }
  tx_left_ = tx.Count() > 0;
  if (moved > 0) {
    tx_bytes_ += static_cast<std::uint32_t>(moved);
    block_->NotifyUser();  // room in the ring
  }
}

// What the driver still has to send. The user side hears when it has come down to
// kReleaseOctets, if it was above that.
void TSerial::OutputQueue(bool timedOut) {
  int queued = 0;
  if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  if (queued > 0) queues_output_ = true;
  if (queued < out_queued_ || queued == 0)
    drain_stalls_ = 0;
  else if (timedOut && !tx_left_)
    drain_stalls_ = std::min(drain_stalls_ + 1, 16);
  out_queued_ = queued;
  if (queued > kReleaseOctets) {
    drain_awaited_ = true;
  } else if (drain_awaited_) {
    drain_awaited_ = false;
    block_->NotifyUser();
  }
}

// Bytes per second in each direction, averaged over the last 8 windows of a little more than
// 125 ms.
void TSerial::Throughput() {
  const std::uint32_t now = platform::TickCount();
  if (idle_) {
    if (rx_bytes_ == 0 && tx_bytes_ == 0) return;
    idle_ = false;  // the bytes of this turn open a window
    window_start_ = now;
    return;
  }
  const std::uint32_t window_ms = now - window_start_;
  if (window_ms <= kWindowMs) return;
  rx_rates_[window_] = rx_bytes_ * 1000u / window_ms;
  tx_rates_[window_] = tx_bytes_ * 1000u / window_ms;
  rx_bytes_ = tx_bytes_ = 0;
  window_ = (window_ + 1) % 8;
  window_start_ = now;
  std::uint32_t rx_sum = 0, tx_sum = 0;
  for (int i = 0; i < 8; ++i) {
    rx_sum += rx_rates_[i];
    tx_sum += tx_rates_[i];
  }
  block_->RxBitrate = static_cast<std::int32_t>(rx_sum >> 3);
  block_->TxBitrate = static_cast<std::int32_t>(tx_sum >> 3);
  idle_ = rx_sum == 0 && tx_sum == 0;
}

std::chrono::microseconds TSerial::SendTime(int octets) const {
  // At 10 bits an octet, the fewest a UART sends: an early look costs a turn, a late one leaves
  // the line idle. At 921600 bit/s a frame of 128 octets takes 1.45 ms, so the look is timed to
  // the microsecond.
  const std::uint64_t us = (static_cast<std::uint64_t>(octets) * 10000000u + baud_ - 1) / baud_;
  return std::chrono::microseconds(std::min<std::uint64_t>(us, 1000000));
}

void TSerial::Wants(TWaitSet& next) {
  if (!gone_) {
    short events = 0;
    if (block_->Rx().Free() > 0) events |= POLLIN;
    // Bytes the driver did not take: a driver with an output queue says when it will have room
    // by how much it holds; one without (a pty) by poll().
    if (tx_left_ && out_queued_ == 0) events |= POLLOUT;
    next.Want(fd_, events);
    const int drained = tx_left_ ? out_queued_ / 2 : kReleaseOctets;
    if (out_queued_ > drained && !HeldByCts()) {
      // A queue that did not move is looked at less and less often, up to once a second.
      const auto due = SendTime(out_queued_ - drained) * (1LL << std::min(drain_stalls_, 10));
      next.WakeAfter(std::min<std::chrono::microseconds>(due, std::chrono::seconds(1)));
    }
    if (has_lines_ && !line_wait_.Waits()) next.WakeAfter(kLineSampleMs);
    if (line_recheck_) {
      const auto left = static_cast<std::int32_t>(line_recheck_at_ - platform::TickCount());
      next.WakeAfter(left < 0 ? 0 : left);
    }
  }
  if (!idle_) {
    const std::uint32_t passed = platform::TickCount() - window_start_;
    next.WakeAfter(passed > kWindowMs ? 0 : static_cast<int>(kWindowMs - passed) + 1);
  }
}

int TSerial::SetSpeed(const char* speed) {
  std::lock_guard lock(lock_);
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    reason_ = platform::SetupFailureReason(path_, "read the settings", errno);
    SetError("TSerial::SetSpeed", "Can not GetCommState -4");
    return -1;
  }
  if (const int error = platform::SetBaudRateText(fd_, speed); error != 0) {
    reason_ = platform::SetupFailureReason(path_, std::string("set the speed ") + speed, error);
    SetError("TSerial::SetSpeed", "Can not SetCommState -5");
    return -2;
  }
  SetLines(static_cast<std::uint8_t>(block_->Lines));  // a new setting may have dropped them
  SetText(speed_text_, speed);
  const unsigned baud = platform::GetBaudRate(fd_);
  if (baud > 0) baud_ = baud;
  return 0;
}

int TSerial::GetSpeed(char* buffer) {
  std::lock_guard lock(lock_);
  CopyText(buffer, sizeof speed_text_, speed_text_);
  return 0;
}

int TSerial::SetFormat(const char* format) {
  std::lock_guard lock(lock_);
  switch (platform::SetCharFormat(fd_, format ? format : "")) {
    case platform::SettingResult::ReadFailed:
      SetError("TSerial::SetFormat", "Can not GetCommState -8");
      return -1;
    case platform::SettingResult::WriteFailed:
      SetError("TSerial::SetFormat", "Can not SetCommState -9");
      return -2;
    case platform::SettingResult::Done:
      break;
  }
  SetLines(static_cast<std::uint8_t>(block_->Lines));
  return 0;
}

bool TSerial::HeldByCts() const {
  return drain_stalls_ > 0 && rtscts_ && has_lines_ && line_wait_.Waits() &&
         !(block_->Lines & LINE_CTS);
}

int TSerial::SetFlow(const char* flow) {
  std::lock_guard lock(lock_);
  switch (platform::SetFlowControl(fd_, flow ? flow[0] : '\0')) {
    case platform::SettingResult::ReadFailed:
      SetError("TSerial::SetFlow", "Can not GetCommState -12");
      return -1;
    case platform::SettingResult::WriteFailed:
      SetError("TSerial::SetFlow", "Can not SetCommState -13");
      return -2;
    case platform::SettingResult::Done:
      break;
  }
  rtscts_ = flow && (flow[0] == 'H' || flow[0] == 'C');
  return 0;
}

int TSerial::SetLines(std::uint8_t bits) {
  std::lock_guard lock(lock_);
  block_->Lines |= bits & 3u;
  return static_cast<int>(platform::DriveModemLines(fd_, bits & LINE_RTS, bits & LINE_DTR, true));
}

int TSerial::ClearLines(std::uint8_t bits) {
  std::lock_guard lock(lock_);
  block_->Lines &= ~(bits & 3u);
  return static_cast<int>(platform::DriveModemLines(fd_, bits & LINE_RTS, bits & LINE_DTR, false));
}

int TSerial::GetLines(std::uint32_t* lines) {
  return CopyLineBits(lines);
}

// What a driver with an output queue has yet to send counts what the ring holds for it as well:
// bytes handed down are in its queue as far as the caller can tell, whether or not the worker has
// written them yet. Behind a pty, whose queue is always empty, the ring goes out as fast as the
// worker writes, and waiting for it would only cost a hand-over per frame.
int TSerial::WaitTxEmpty(int ms) {
  for (int t = ms; t >= 0; t -= 100) {
    int queued = 0;
    {
      std::lock_guard lock(lock_);
      TakeErrors(481);
      // A queue that cannot be read is not an empty one.
      if (gone_) return -1;
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        if (Gone(errno)) PortGone(481, errno);
        return -1;
      }
      if (queued > 0) queues_output_ = true;
      if (queues_output_) queued += block_->Tx().Count();
    }
    if (queued == 0) return 0;
    if (t == 0) return queued;
    platform::SleepMs(100);
  }
  return -1;
}

int TSerial::GetBitrate(std::int32_t* tx, std::int32_t* rx) {
  std::lock_guard lock(lock_);
  *tx = block_->TxBitrate;
  *rx = block_->RxBitrate;
  return 0;
}
