#include "src/tvserial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>

#include "platform/clock.h"
#include "src/ttext.h"

namespace {

constexpr const char* kCtor = "TVSerial::TVSerial";
constexpr int kPauseMs = 8;
constexpr std::uint32_t kDeviceLines = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;

std::atomic<std::int32_t> port_states[kVSerialPortStates];

}  // namespace

std::atomic<std::int32_t>* VSerialPortState(int portNumber) {
  if (portNumber < 0 || portNumber >= kVSerialPortStates) return nullptr;
  return &port_states[portNumber];
}

TVSerial::TVSerial(const char* dllFileName, const char* portName, int speedEmulation) {
  class_code_ = DEV_VSERIAL;

  const platform::LibraryStep step = platform::LoadConfigured(
      library_, dllFileName ? dllFileName : "", [this](const platform::Library& library) {
        bool all = true;
#define TVSERIAL_RESOLVE(name) all = library.Resolve(#name, api_.name) && all;
        FTVSPC_ENTRY_POINTS(TVSERIAL_RESOLVE)
#undef TVSERIAL_RESOLVE
        return all;
      });
  if (step != platform::LibraryStep::Ready) {
    Fail(LibraryFailureText(step));
    return;
  }
  decltype(&::FtVspcGetWaitHandle) wait_handle = nullptr;  // ours has it, the vendor's not
  library_.Resolve("FtVspcGetWaitHandle", wait_handle);

  record_.reset(new (std::nothrow) TVSerialRecord());
  if (!record_) {
    Fail("HeapAlloc LowLevelError");
    return;
  }
  // The record is complete before the attach: from then on the library may call back at once,
  // for instance when an application already holds the port.
  TVSerialRecord& r = *record_;
  r.GetInQueueBytes = api_.FtVspcGetInQueueBytes;
  r.Read = api_.FtVspcRead;
  r.Write = api_.FtVspcWrite;
  r.GetLastError = api_.FtVspcGetLastError;
  r.GetErrorMessage = api_.FtVspcGetErrorMessageA;
  r.Buffer = block_.get();
  r.Pause = kPauseMs;
  r.WaitFd = -1;
  r.Worker = &worker_;
  r.Open = false;
  r.BaudRate = 115200;
  r.TxChunk = 1024;
  r.SpeedEmulation = speedEmulation;

  SetText(port_name_, portName ? portName : "");
  port_number_ = FtVspcPortNumber(port_name_);
  std::atomic<std::int32_t>* state = VSerialPortState(port_number_);
  if (state) state->store(-1);

  if (!api_.FtVspcApiInitA(&ApiEvent)) {
    const int code = api_.FtVspcGetLastError();
    if (code != 0 && code != FTVSPC_ERROR_ALREADY_INITIALISED) {
      FailWithCode("FtVspcApiInit", code);
      api_.FtVspcApiClose();
      return;
    }
  }
  if (!api_.FtVspcCreatePortA(port_name_)) {
    const int code = api_.FtVspcGetLastError();
    if (code != FTVSPC_ERROR_PORT_EXISTS) {
      FailWithCode("FtVspcCreatePort", code);
      return;
    }
  }
  FTVSPC_HANDLE handle = api_.FtVspcAttachA(port_name_, &PortEvent, record_.get());
  if (handle == nullptr) {
    FailWithCode("FtVspcAttach", api_.FtVspcGetLastError());
    api_.FtVspcRemovePortA(port_name_);
    return;
  }
  {
    std::lock_guard lock(lock_);
    handle_ = r.Handle = handle;
    if (wait_handle) r.WaitFd = wait_handle(handle);
  }
  if (!api_.FtVspcSetBitrateEmulation(handle_, speedEmulation ? 1 : 0)) {
    api_.FtVspcApiClose();  // the attachment went with it
    handle_ = nullptr;
    Fail("FtVspcSetBitrateEmulation fails");
    return;
  }
  if (!worker_.Start(
          "tvserial", lock_, &block_->TxEvent,
          [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    Fail("CreateThread LowLevelError");
    return;
  }

  // The library reports the port on its own thread; give up on one that never does.
  for (int waited = 0; state && state->load() == -1; waited += 100) {
    if (waited >= kReportWaitMs) {
      Fail("Port not reported by the library");
      return;
    }
    platform::SleepMs(100);
  }
  inited_ = true;
}

TVSerial::~TVSerial() {
  worker_.Stop();
  // Detached before the record goes: until FtVspcDetach returns, a port event may still come.
  if (handle_ != nullptr && !api_.FtVspcDetach(handle_)) {
    const int code = api_.FtVspcGetLastError();
    char text[512];
    const int n = std::snprintf(text, sizeof text, "FtVspcDetach fails - ErrorCode: %d - ", code);
    api_.FtVspcGetErrorMessageA(code, text + n, static_cast<unsigned>(sizeof text - n));
    SetError("TVSerial::~TVSerial", text);
  }
  handle_ = nullptr;
  if (close_api_) api_.FtVspcApiClose();
  record_.reset();
  library_.Close();
}

void TVSerial::Fail(const char* message) {
  SetError(kCtor, message);
}

void TVSerial::FailWithCode(const char* call, int code) {
  char text[1024];
  const int n = std::snprintf(text, sizeof text, "%s fails - ErrorCode: %d - ", call, code);
  api_.FtVspcGetErrorMessageA(code, text + n, static_cast<unsigned>(sizeof text - n));
  SetError(kCtor, text);
}

void TVSerial::ApiEvent(int event, void* data) {
  if (data == nullptr) return;
  std::atomic<std::int32_t>* state = VSerialPortState(*static_cast<int*>(data));
  if (state == nullptr) return;
  if (event == FTVSPC_API_PORT_PRESENT) state->store(1);
  if (event == FTVSPC_API_PORT_REMOVED) state->store(0);
}

int TVSerial::PortEvent(int event, int value, void* context) {
  auto& r = *static_cast<TVSerialRecord*>(context);
  TBufferBlock& b = *r.Buffer;
  std::lock_guard lock(*b.Lock);
  auto line = [&](std::uint32_t bit, bool on) {
    b.Lines = on ? (b.Lines | bit) : (b.Lines & ~bit);
  };
  switch (event) {
    case FTVSPC_PORT_OPENED:
      // A new application gets nothing that was meant for the previous one. What the previous
      // one wrote is still on its way to the module, ahead of what the new one writes.
      r.Open = true;
      b.Lines = (b.Lines & ~kDeviceLines) | LINE_RTS | LINE_DTR;
      b.TxHead = b.TxTail = 0;
      ++b.Visits;
      b.RxEarlier = b.Rx().Count();
      break;
    case FTVSPC_PORT_CLOSED:
      // What the application wrote before its close goes on, as from a serial port; what waits
      // beyond that is the next application's.
      TakeFromApplication(r, b, static_cast<unsigned>(std::max(value, 0)));
      r.Open = false;
      break;
    case FTVSPC_PORT_DTR:
      line(LINE_DTR, value != 0);
      break;
    case FTVSPC_PORT_RTS:
      line(LINE_RTS, value != 0);
      break;
    case FTVSPC_PORT_BAUDRATE: {
      // The bytes the baud rate carries in one pause, at 10 bits a character.
      const std::int64_t chunk = static_cast<std::int64_t>(value) * r.Pause / 1000 / 10;
      r.BaudRate = value;
      r.TxChunk = chunk <= 0 ? 5
                  : chunk > std::numeric_limits<std::int32_t>::max()
                      ? std::numeric_limits<std::int32_t>::max()
                      : static_cast<std::int32_t>(chunk);
      break;
    }
    case FTVSPC_PORT_HANDSHAKE:
      r.Handshake = value >> 3;
      break;
    case FTVSPC_PORT_FLOWREPLACE:
      r.FlowReplace = value >> 6;
      break;
    default:
      break;
  }
  if (event == FTVSPC_PORT_HANDSHAKE || event == FTVSPC_PORT_FLOWREPLACE) {
    if (r.Handshake == 0 && r.FlowReplace == 0)
      r.FlowMode = 'N';
    else if (r.Handshake == 1 && r.FlowReplace == 2)
      r.FlowMode = 'H';
  }
  // Each event changes what the user side sees or what the worker may do.
  b.NotifyUser();
  r.Worker->Wake();
  return 0;
}

// One turn, under the device lock.
bool TVSerial::Turn(const TWaitSet& ready) {
  TVSerialRecord& r = *record_;
  TBufferBlock& b = *block_;
  hung_up_ = (ready.Ready(r.WaitFd) & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  refused_ = false;
  if (!r.Open) return true;
  ToApplication();
  // From the application, unless our CTS is low under handshake: its bytes wait in the library.
  if ((b.Lines & LINE_CTS) || r.FlowMode == 'N') TakeFromApplication(r, b);
  return true;
}

// Towards the application, unless it holds RTS low under handshake; paced, at most TxChunk bytes
// in each interval of Pause.
void TVSerial::ToApplication() {
  TVSerialRecord& r = *record_;
  TBufferBlock& b = *block_;
  if (!(b.Lines & LINE_RTS) && r.FlowMode != 'N') return;
  TRing tx = b.Tx();
  int n = tx.Count();
  if (n == 0) return;
  if (r.SpeedEmulation) {
    const auto now = std::chrono::steady_clock::now();
    if (now - interval_start_ >= std::chrono::milliseconds(r.Pause)) {
      interval_start_ = now;
      interval_sent_ = 0;
    }
    n = std::min(n, r.TxChunk - interval_sent_);
  }
  n = std::min(n, tx.ContiguousData());
  if (n <= 0) return;
  // Bytes the library refused (an application that does not read) stay until it takes more.
  if (!r.Write(r.Handle, tx.TailPtr(), static_cast<unsigned>(n))) {
    refused_ = true;
    return;
  }
  tx.Consumed(n);
  interval_sent_ += n;
  b.NotifyUser();  // room in the ring
}

// The port's descriptor says when the application wrote, read or left. A hangup shows until the
// library has told us of the close (or the application is back): looked at again after a pause,
// not waited for.
void TVSerial::Wants(TWaitSet& next) {
  TVSerialRecord& r = *record_;
  TBufferBlock& b = *block_;
  if (!r.Open) return;
  if (r.WaitFd < 0 || hung_up_) {
    next.WakeAfter(r.Pause);
    return;
  }
  short events = 0;
  if (b.Rx().Free() > 0 && ((b.Lines & LINE_CTS) || r.FlowMode == 'N')) events |= POLLIN;
  if (((b.Lines & LINE_RTS) || r.FlowMode == 'N') && b.Tx().Count() > 0) {
    if (refused_) {
      events |= POLLOUT;
    } else if (r.SpeedEmulation && interval_sent_ >= r.TxChunk) {
      const auto due = interval_start_ + std::chrono::milliseconds(r.Pause);
      next.WakeAfter(static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now())
              .count()));
    } else {
      next.WakeAfter(0);  // the rest of the ring, past its end
    }
  }
  next.Want(r.WaitFd, events);
}

// A pty counts at most 4 KiB as waiting and one read returns no more, while more may be behind
// it: read until nothing more comes or the ring is full. Without a descriptor to wait on, the
// count of waiting bytes saves the read.
void TVSerial::TakeFromApplication(TVSerialRecord& r, TBufferBlock& b, unsigned most) {
  TRing rx = b.Rx();
  unsigned waiting = 0;
  if (r.WaitFd < 0 && (!r.GetInQueueBytes(r.Handle, &waiting) || waiting == 0)) return;
  std::int32_t moved = 0;
  for (unsigned room; (room = std::min(static_cast<unsigned>(rx.ContiguousFree()),
                                       most - static_cast<unsigned>(moved))) > 0;) {
    unsigned got = 0;
    if (!r.Read(r.Handle, rx.HeadPtr(), room, &got) || got == 0 || got > room) break;
    rx.Produced(static_cast<std::int32_t>(got));
    moved += static_cast<std::int32_t>(got);
  }
  if (moved > 0) b.NotifyUser();
}

bool TVSerial::IsOpen() {
  std::lock_guard lock(lock_);
  return record_ && record_->Open;
}

int TVSerial::GetSpeed(char* buffer) {
  std::lock_guard lock(lock_);
  std::snprintf(buffer, sizeof speed_text_, "%d", record_ ? record_->BaudRate : 0);
  return 0;
}

TVSerial::TPortState TVSerial::PortState() {
  std::lock_guard lock(lock_);
  if (!record_) return {};
  return {record_->Open, record_->BaudRate, record_->TxChunk, record_->FlowMode};
}

// The lines the application sees from us; RTS and DTR are its own and not ours to set.
int TVSerial::SetLibraryLines(std::uint8_t bits, int on) {
  struct {
    std::uint32_t bit;
    decltype(&::FtVspcSetCts) set;
    int failure;
  } const setters[] = {
      {LINE_CTS, api_.FtVspcSetCts, -2},
      {LINE_DSR, api_.FtVspcSetDsr, -3},
      {LINE_RI, api_.FtVspcSetRing, -4},
      {LINE_DCD, api_.FtVspcSetDcd, -5},
  };
  for (const auto& s : setters)
    if ((bits & s.bit) && !s.set(handle_, on)) return s.failure;
  return 0;
}

int TVSerial::SetLines(std::uint8_t bits) {
  RaiseLineBits(bits & kDeviceLines);
  return SetLibraryLines(bits, 1);
}

int TVSerial::ClearLines(std::uint8_t bits) {
  LowerLineBits(bits & kDeviceLines);
  return SetLibraryLines(bits, 0);
}

int TVSerial::GetLines(std::uint32_t* lines) {
  return CopyLineBits(lines);
}

int TVSerial::SetCloseApi(bool on) {
  close_api_ = on;
  return 0;
}
