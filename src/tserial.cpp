#include "src/tserial.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/serialline.h"
#include "src/ttext.h"

namespace {
constexpr int kPeriodMs = 8;
constexpr const char* kCtor = "TSerial::TSerial";

bool Gone(int err) {
  return platform::DeviceGone(err);
}
}  // namespace

TSerial::TSerial(const char* portName, int bufferSize) {
  class_code_ = DEV_SERIAL;
  rx_queue_size_ = tx_queue_size_ = bufferSize > 0 ? bufferSize : 0x8000;

  // Exclusive access, as a Windows port without sharing.
  fd_ = platform::OpenSerialPort(platform::SerialDevicePath(portName ? portName : ""));
  if (fd_ < 0) {
    Fail("Cannot open Communication Port - dwError[0x%08X]", errno);
    return;
  }
  switch (platform::SetRawMode(fd_)) {
    case platform::SettingResult::ReadFailed:
      Fail("Cannot get port properties - dwError[0x%08X]", errno);
      return;
    case platform::SettingResult::WriteFailed:
      Fail("SetCommState LowLevelError - dwError[0x%08X]", errno);
      return;
    case platform::SettingResult::Done:
      break;
  }
  int dtr = TIOCM_DTR;
  ::ioctl(fd_, TIOCMBIS, &dtr);
  // A port without modem-status lines (a pty) behaves like a cable whose inputs are tied on, so
  // that watches of CTS, DSR and DCD do not take it for a dead peer.
  int status = 0;
  if (::ioctl(fd_, TIOCMGET, &status) != 0) block_->Lines |= LINE_CTS | LINE_DSR | LINE_DCD;
  ::tcflush(fd_, TCIOFLUSH);

  TakeErrors(0);  // the first reading of the error counts is only a base line
  SetText(block_->ThreadErrorOrigin, "tserial");
  last_tick_ = platform::TickCount();
  if (!worker_.Start(lock_, kPeriodMs, [this] { Turn(); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }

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
void TSerial::PortGone(int place) {
  if (gone_) return;
  gone_ = true;
  block_->ThreadErrors |= CE_IOE;
  block_->ThreadErrorLine = place;
}

void TSerial::Turn() {
  TBufferBlock& b = *block_;
  if (!gone_) {
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) == 0) {
      auto put = [&](bool on, std::uint32_t bit) { b.Lines = on ? (b.Lines | bit) : (b.Lines & ~bit); };
      put(status & TIOCM_CTS, LINE_CTS);
      put(status & TIOCM_DSR, LINE_DSR);
      put(status & TIOCM_RI, LINE_RI);
      put(status & TIOCM_CD, LINE_DCD);
    }

    TakeErrors(631);
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
      if (Gone(errno)) PortGone(631);
    } else if (waiting > 0) {
      TRing rx = b.Rx();
      int room = rx.ContiguousFree();
      if (room > waiting) room = waiting;
      if (room > 0) {
        ssize_t n = ::read(fd_, rx.HeadPtr(), static_cast<std::size_t>(room));
        if (n > 0) {
          rx.Produced(static_cast<std::int32_t>(n));
          rx_bytes_ += static_cast<std::uint32_t>(n);
          b.RxEvent.Set();
        } else if (n < 0 && Gone(errno)) {
          PortGone(613);
        }
      }
    }
  }

  if (!gone_) {
    TRing tx = b.Tx();
    int n = tx.ContiguousData();
    if (n > tx_queue_size_) n = tx_queue_size_;
    if (n > 0) {
      ssize_t m = ::write(fd_, tx.TailPtr(), static_cast<std::size_t>(n));
      if (m > 0) {
        tx.Consumed(static_cast<std::int32_t>(m));
        tx_bytes_ += static_cast<std::uint32_t>(m);
      } else if (m < 0 && Gone(errno)) {
        PortGone(613);
      }
    }
  }

  std::uint32_t now = platform::TickCount();
  window_ms_ += now - last_tick_;
  last_tick_ = now;
  if (window_ms_ > 125) {
    rx_rates_[window_] = rx_bytes_ * 1000u / window_ms_;
    tx_rates_[window_] = tx_bytes_ * 1000u / window_ms_;
    rx_bytes_ = tx_bytes_ = 0;
    window_ = (window_ + 1) % 8;
    window_ms_ = 0;
    std::uint32_t rx_sum = 0, tx_sum = 0;
    for (int i = 0; i < 8; ++i) {
      rx_sum += rx_rates_[i];
      tx_sum += tx_rates_[i];
    }
    b.RxBitrate = static_cast<std::int32_t>(rx_sum >> 3);
    b.TxBitrate = static_cast<std::int32_t>(tx_sum >> 3);
  }
}

int TSerial::SetSpeed(const char* speed) {
  std::lock_guard lock(lock_);
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    SetError("TSerial::SetSpeed", "Can not GetCommState -4");
    return -1;
  }
  if (platform::SetBaudRateText(fd_, speed) != 0) {
    SetError("TSerial::SetSpeed", "Can not SetCommState -5");
    return -2;
  }
  SetLines(static_cast<std::uint8_t>(block_->Lines));  // a new setting may have dropped them
  SetText(speed_text_, speed);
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

int TSerial::GetLines(std::uint32_t* lines) { return CopyLineBits(lines); }

int TSerial::WaitTxEmpty(int ms) {
  for (int t = ms; t >= 0; t -= 100) {
    int queued = 0;
    {
      std::lock_guard lock(lock_);
      TakeErrors(481);
      if (gone_ || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;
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
