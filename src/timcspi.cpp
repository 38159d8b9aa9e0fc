#include "src/timcspi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "src/ttext.h"

namespace {

constexpr const char* kInit = "TIMCSpi::Init";

// MPSSE commands.
constexpr std::uint8_t kSetLowPins = 0x80;
constexpr std::uint8_t kReadLowPins = 0x81;
constexpr std::uint8_t kSetHighPins = 0x82;
constexpr std::uint8_t kLoopBackOn = 0x84;
constexpr std::uint8_t kLoopBackOff = 0x85;
constexpr std::uint8_t kBadCommand = 0xAB;
constexpr std::uint8_t kBadCommandEcho = 0xFA;
// ADBUS0, 1, 3 and 7 (clock, data out, the spare output, MRDY) drive; ACBUS0 and 1 drive.
constexpr std::uint8_t kLowDirections = 0x8B;
constexpr std::uint8_t kHighDirections = 0x03;
constexpr std::uint8_t kMrdy = 0x80;
constexpr std::uint8_t kSrdy = 0x40;

// Pins, loop-back off, 60 MHz master clock, divisor 1: a 15 MHz SPI clock.
constexpr std::uint8_t kSetUp[] = {0x80, 0x02, 0x0B, 0x82, 0x00, 0x00,
                                   0x85, 0x8A, 0x86, 0x01, 0x00};
// Clock 2048 bytes out and in, most significant bit first.
constexpr std::uint8_t kExchange[] = {0x35, 0xFF, 0x07};

// An answer normally comes within the adapter's 1 ms latency: ask at once a few times, then
// leave the processor between polls.
constexpr int kBusyPolls = 8;
constexpr auto kPollGap = std::chrono::microseconds(200);

// Module lines arrive inverted in bits 4 to 7 of header byte 3.
struct TLineBit {
  std::uint8_t Bit;
  std::uint32_t Line;
};
constexpr TLineBit kModuleLines[] = {
    {0x10, LINE_RI}, {0x20, LINE_DCD}, {0x40, LINE_CTS}, {0x80, LINE_DSR}};
constexpr std::uint32_t kModuleLineMask = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;

int Dec(FT_STATUS status) {
  return static_cast<int>(status);
}

}  // namespace

void EncodeSpiHeader(std::uint8_t* header, int size, std::uint32_t lines) {
  header[0] = static_cast<std::uint8_t>(size & 0xFF);
  header[1] = static_cast<std::uint8_t>((size >> 8) & 0x0F);
  header[2] = 0x00;
  header[3] =
      static_cast<std::uint8_t>(((lines & LINE_RTS) ? 0 : 0x40) | ((lines & LINE_DTR) ? 0 : 0x80));
}

std::optional<TSpiHeader> DecodeSpiHeader(const std::uint8_t* header) {
  const int size = header[0] | ((header[1] & 0x0F) << 8);
  // The payload area ends with the frame: a larger size would take bytes the module never sent.
  if (size > TIMCSpi::kMaxPayload) return std::nullopt;
  std::uint32_t lines = 0;
  for (const TLineBit& l : kModuleLines)
    if (!(header[3] & l.Bit)) lines |= l.Line;
  return TSpiHeader{size, lines};
}

TIMCSpi::TIMCSpi(const char* dllFileName, const char* description) {
  class_code_ = DEV_IMCSPI;

  record_.reset(new (std::nothrow) TIMCSpiRecord());
  if (!record_) {
    Fail("HeapAlloc LowLevelError");
    return;
  }
  TIMCSpiRecord& r = *record_;
  r.Buffer = block_.get();
  r.Pause = kPauseMs;
  {
    std::lock_guard lock(lock_);
    // Lines differs from its shadow, so the worker's first exchange tells the module our lines.
    block_->Lines = LINE_RTS | LINE_DTR | LINE_CTS;
    block_->LinesShadow = 0;
    block_->RxBitrate = block_->TxBitrate = 0;
  }

  if (!LoadLibrary(dllFileName)) return;

  SetText(description_, description ? description : "");
  FT_HANDLE handle = nullptr;
  const FT_STATUS status = api_.OpenEx(description_, FT_OPEN_BY_DESCRIPTION, &handle);
  if (status != FT_OK) {
    Fail("FT_OpenEx failed opening %s (ftStatus: %d)", description_, Dec(status));
    return;
  }
  r.Handle = handle;
  if (!SetUpAdapter() || !Synchronise()) return;

  SetMrdy(false);
  r.HeartbeatDeadline = platform::TickCount();
  if (!worker_.Start(
          "timcspi", lock_, &block_->TxEvent, [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    FailAndClose("CreateThread LowLevelError");
    return;
  }
  inited_ = true;
}

TIMCSpi::~TIMCSpi() {
  worker_.Stop();
  {
    std::lock_guard lock(lock_);
    if (record_ && record_->Handle) {
      const FT_STATUS status = api_.SetBitMode(record_->Handle, 0, FT_BITMODE_RESET);
      if (status != FT_OK) {
        char text[96];
        std::snprintf(text, sizeof text, "FT_SetBitMode(FT_BITMODE_RESET) failed 1 (ftStatus: %d)",
                      Dec(status));
        SetError("TIMCSpi::~TIMCSpi", text);
      }
      api_.Close(record_->Handle);
      record_->Handle = nullptr;
    }
  }
  record_.reset();
  library_.Close();
}

bool TIMCSpi::Fail(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SetError(kInit, text);
  return false;
}

bool TIMCSpi::FailAndClose(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SetError(kInit, text);
  CloseAdapter();
  return false;
}

// Back to plain mode and closed: a failed construction keeps no adapter.
void TIMCSpi::CloseAdapter() {
  if (!record_->Handle) return;
  api_.SetBitMode(record_->Handle, 0, FT_BITMODE_RESET);
  api_.Close(record_->Handle);
  record_->Handle = nullptr;
}

bool TIMCSpi::LoadLibrary(const char* dllFileName) {
  const char* name = dllFileName && *dllFileName ? dllFileName : "ftd2xx.dll";
  const platform::LibraryStep step =
      platform::LoadConfigured(library_, name, [this](const platform::Library& library) {
        bool all = true;
#define TIMCSPI_RESOLVE(call) all = library.Resolve("FT_" #call, api_.call) && all;
        TIMCSPI_RESOLVE(GetBitMode)
        TIMCSPI_RESOLVE(Write)
        TIMCSPI_RESOLVE(OpenEx)
        TIMCSPI_RESOLVE(ResetDevice)
        TIMCSPI_RESOLVE(GetQueueStatus)
        TIMCSPI_RESOLVE(Read)
        TIMCSPI_RESOLVE(SetUSBParameters)
        TIMCSPI_RESOLVE(SetChars)
        TIMCSPI_RESOLVE(SetTimeouts)
        TIMCSPI_RESOLVE(SetLatencyTimer)
        TIMCSPI_RESOLVE(SetFlowControl)
        TIMCSPI_RESOLVE(SetBitMode)
        TIMCSPI_RESOLVE(Close)
        TIMCSPI_RESOLVE(Purge)
#undef TIMCSPI_RESOLVE
        return all;
      });
  if (step != platform::LibraryStep::Ready)
    return Fail("%s", LibraryFailureText(step, "Can not open ftd2xx.dll"));
  return true;
}

// Plain settings, stale bytes dropped, then MPSSE mode.
bool TIMCSpi::SetUpAdapter() {
  const FT_HANDLE h = record_->Handle;
  FT_STATUS status = api_.ResetDevice(h);
  std::uint32_t waiting = 0;
  status |= api_.GetQueueStatus(h, &waiting);
  if (status == FT_OK && waiting > 0) status |= Drain(waiting);
  status |= api_.SetUSBParameters(h, 16384, 16384);
  status |= api_.SetChars(h, 0, 0, 0, 0);
  status |= api_.SetTimeouts(h, 0, 5000);
  status |= api_.SetLatencyTimer(h, 1);
  status |= api_.SetFlowControl(h, FT_FLOW_NONE, 0, 0);
  status |= api_.SetBitMode(h, 0, FT_BITMODE_RESET);
  status |= api_.SetBitMode(h, 0, FT_BITMODE_MPSSE);
  if (status != FT_OK)
    return FailAndClose("Error initializing the MPSSE (ftStatus: %d)", Dec(status));
  return true;
}

// Proves that the engine parses our commands from the first byte on: loop-back answers nothing, a
// bad command is echoed, and the set-up answers nothing.
bool TIMCSpi::Synchronise() {
  const FT_HANDLE h = record_->Handle;
  platform::SleepMs(50);
  FT_STATUS status = FT_OK;
  if (!Command(&kLoopBackOn, 1, &status) || Waiting(&status))
    return FailAndClose("Error initializing the MPSSE (ftStatus: %d)", Dec(status));

  std::uint8_t reply[64] = {};
  std::uint32_t got = 0;
  if (Command(&kBadCommand, 1, &status)) {
    std::uint32_t waiting = 0;
    status = PollQueue(2, kSyncAnswerMs, &waiting);
    if (status == FT_OK && waiting > 0)
      status = api_.Read(h, reply, std::min<std::uint32_t>(waiting, sizeof reply), &got);
  }
  if (status != FT_OK || got < 2 || reply[0] != kBadCommandEcho || reply[1] != kBadCommand)
    return FailAndClose("Error testing bad command - (ftStatus: %d)", Dec(status));

  if (!Command(&kLoopBackOff, 1, &status) || Waiting(&status))
    return FailAndClose("Error configuring the MPSSE (ftStatus: %d)", Dec(status));

  std::uint32_t written = 0;
  if (!Command(kSetUp, sizeof kSetUp, &status, &written))
    return FailAndClose("Setup failed (ftStatus: %d, BytesExchanged: %d)", Dec(status),
                        static_cast<int>(written));
  platform::SleepMs(2);
  if (Waiting(&status))
    return FailAndClose("Error configuring the MPSSE (ftStatus: %d)", Dec(status));
  return true;
}

bool TIMCSpi::Command(const std::uint8_t* bytes, std::uint32_t n, FT_STATUS* status,
                      std::uint32_t* written) {
  std::uint32_t took = 0;
  // D2XX takes a plain pointer; it only reads the bytes.
  const FT_STATUS st = api_.Write(record_->Handle, const_cast<std::uint8_t*>(bytes), n, &took);
  if (status) *status = st;
  if (written) *written = took;
  return st == FT_OK && took == n;
}

bool TIMCSpi::Waiting(FT_STATUS* status) {
  std::uint32_t waiting = 0;
  const FT_STATUS st = api_.GetQueueStatus(record_->Handle, &waiting);
  *status |= st;
  return st != FT_OK || waiting > 0;
}

FT_STATUS TIMCSpi::PollQueue(std::uint32_t least, int boundMs, std::uint32_t* waiting) {
  const std::uint32_t start = platform::TickCount();
  for (int polls = 0;; ++polls) {
    const FT_STATUS status = api_.GetQueueStatus(record_->Handle, waiting);
    if (status != FT_OK || *waiting >= least) return status;
    if (platform::TickCount() - start >= static_cast<std::uint32_t>(boundMs)) return FT_OK;
    if (polls >= kBusyPolls) std::this_thread::sleep_for(kPollGap);
  }
}

FT_STATUS TIMCSpi::Drain(std::uint32_t n) {
  std::uint8_t sink[4096];
  FT_STATUS status = FT_OK;
  while (n > 0) {
    std::uint32_t got = 0;
    const FT_STATUS st =
        api_.Read(record_->Handle, sink, std::min<std::uint32_t>(n, sizeof sink), &got);
    status |= st;
    if (st != FT_OK || got == 0) break;
    n -= std::min(got, n);
  }
  return status;
}

int TIMCSpi::SetMrdy(bool high) {
  TIMCSpiRecord& r = *record_;
  r.LowPins = static_cast<std::uint8_t>(high ? r.LowPins | kMrdy : r.LowPins & ~kMrdy);
  const std::uint8_t command[] = {kSetLowPins, r.LowPins, kLowDirections};
  return Command(command, sizeof command) ? 0 : -1;
}

int TIMCSpi::ReadSrdy(bool* high) {
  *high = false;
  if (!Command(&kReadLowPins, 1)) return -1;
  std::uint32_t waiting = 0;
  if (PollQueue(1, kSrdyAnswerMs, &waiting) != FT_OK) return -2;
  if (waiting == 0) return -5;  // no answer within the bound
  std::uint8_t pins = 0;
  std::uint32_t got = 0;
  if (api_.Read(record_->Handle, &pins, 1, &got) != FT_OK) return -3;
  if (got != 1) return -4;
  *high = (pins & kSrdy) != 0;
  return 0;
}

int TIMCSpi::SetHighPin(int pin, bool high) {
  if (pin != 0 && pin != 1) return -1;
  TIMCSpiRecord& r = *record_;
  const auto bit = static_cast<std::uint8_t>(1u << pin);
  r.HighPins = static_cast<std::uint8_t>(high ? r.HighPins | bit : r.HighPins & ~bit);
  const std::uint8_t command[] = {kSetHighPins, r.HighPins, kHighDirections};
  return Command(command, sizeof command) ? 0 : -2;
}

void TIMCSpi::Heartbeat() {
  TIMCSpiRecord& r = *record_;
  const std::uint32_t now = platform::TickCount();
  if (static_cast<std::int32_t>(now - r.HeartbeatDeadline) < 0) return;
  // A pin command in the middle of a frame's clock command would be clocked out as frame data.
  if (state_ == SEND && count_ > 0) return;
  r.HeartbeatDeadline = now + kHeartbeatMs;
  if (SetHighPin(0, r.HeartbeatState != 0) != 0) out_of_step_ = true;
  r.HeartbeatState ^= 1;
}

bool TIMCSpi::Turn(const TWaitSet&) {
  Heartbeat();
  pause_next_ = 0;
  no_room_ = false;
  if (out_of_step_) {
    state_ = IDLE;
    if (!Resynchronise()) {
      pause_next_ = record_->Pause;
      return true;
    }
  }
  switch (state_) {
    case WAIT_SRDY:
      WaitForSrdy();
      break;
    case BUILD:
      BuildFrame();
      break;
    case SEND:
      SendFrame();
      break;
    case RECEIVE:
      ReceiveFrame();
      break;
    default:
      Idle();
      break;
  }
  if (state_ == IDLE_NOTHING && !no_room_) pause_next_ = record_->Pause;
  return true;
}

// A module on SPI is heard only by clocking it: while idle the worker asks for SRDY every pause,
// which no event can replace. An exchange in progress goes on at once; a full receive ring waits
// for the user side's read. The heartbeat has its own deadline.
void TIMCSpi::Wants(TWaitSet& next) {
  if (!no_room_) next.WakeAfter(pause_next_);
  const std::int32_t due =
      static_cast<std::int32_t>(record_->HeartbeatDeadline - platform::TickCount());
  next.WakeAfter(due < 0 ? 0 : due);
}

void TIMCSpi::Idle() {
  TBufferBlock& b = *block_;
  // A whole frame's payload must fit before an exchange may start.
  if (b.Rx().Free() < kMaxPayload) {
    state_ = IDLE_NOTHING;
    no_room_ = true;
    return;
  }
  if ((b.Lines & LINE_CTS) && (b.Tx().Count() > 0 || b.Lines != b.LinesShadow)) {
    b.LinesShadow = b.Lines;
    if (SetMrdy(true) != 0) return Abandon();
    state_ = WAIT_SRDY;
    return;
  }
  bool srdy = false;
  if (ReadSrdy(&srdy) != 0) return Abandon();
  if (!srdy) {
    state_ = IDLE_NOTHING;
    return;
  }
  if (SetMrdy(true) != 0) return Abandon();
  state_ = BUILD;
}

void TIMCSpi::WaitForSrdy() {
  bool srdy = false;
  if (ReadSrdy(&srdy) != 0) return Abandon();
  if (srdy) state_ = BUILD;
}

// The payload leaves the ring as the frame is built, so that a flush of the ring during the
// exchange drops only what no frame has taken and never moves the tail past the head. A frame
// that does not go out whole keeps its payload for the next one.
void TIMCSpi::BuildFrame() {
  TBufferBlock& b = *block_;
  const bool cts = (b.Lines & LINE_CTS) != 0;
  if (cts && held_ == 0) {
    held_ = b.Tx().Take(payload_bytes_.data(), kMaxPayload);
    if (held_ > 0) b.NotifyUser();  // room in the ring
  }
  const int n = cts ? held_ : 0;
  std::copy(std::begin(kExchange), std::end(kExchange), send_.begin());
  std::uint8_t* header = send_.data() + sizeof kExchange;
  EncodeSpiHeader(header, n, b.Lines);
  std::copy_n(payload_bytes_.data(), n, header + kSpiHeader);
  std::fill(header + kSpiHeader + n, send_.data() + send_.size(), 0);
  payload_ = n;
  count_ = 0;
  exchange_start_ = platform::TickCount();
  state_ = SEND;
}

void TIMCSpi::SendFrame() {
  const auto left = static_cast<std::uint32_t>(send_.size() - count_);
  std::uint32_t written = 0;
  if (api_.Write(record_->Handle, send_.data() + count_, left, &written) != FT_OK) return Abandon();
  count_ += static_cast<int>(std::min(written, left));
  if (count_ < static_cast<int>(send_.size())) {
    if (platform::TickCount() - exchange_start_ > static_cast<std::uint32_t>(kExchangeMs))
      Abandon();
    return;
  }
  if (payload_ > 0) held_ = 0;  // out whole
  count_ = 0;
  state_ = RECEIVE;
}

// Reads only what has arrived: a D2XX read may wait for every byte it is asked for, and an
// answer that never comes would then hold the worker, and the device lock, past the exchange's
// bound.
void TIMCSpi::ReceiveFrame() {
  const auto left = static_cast<std::uint32_t>(kFrameSize - count_);
  std::uint32_t waiting = 0;
  if (api_.GetQueueStatus(record_->Handle, &waiting) != FT_OK) return Abandon();
  if (waiting > 0) {
    std::uint32_t got = 0;
    if (api_.Read(record_->Handle, receive_.data() + count_, std::min(waiting, left), &got) !=
        FT_OK)
      return Abandon();
    count_ += static_cast<int>(std::min(got, left));
  }
  if (count_ < kFrameSize) {
    if (platform::TickCount() - exchange_start_ > static_cast<std::uint32_t>(kExchangeMs))
      Abandon();
    return;
  }
  if (SetMrdy(false) != 0) out_of_step_ = true;
  TakeFrame();
}

void TIMCSpi::TakeFrame() {
  TBufferBlock& b = *block_;
  state_ = IDLE;
  const std::optional<TSpiHeader> header = DecodeSpiHeader(receive_.data());
  if (!header) {
    pause_next_ = 1;
    return;
  }
  b.Lines = (b.Lines & ~kModuleLineMask) | header->Lines;
  b.Rx().Put(receive_.data() + kSpiHeader, header->Size);
  api_.Purge(record_->Handle, FT_PURGE_RX | FT_PURGE_TX);
  b.NotifyUser();  // bytes, or the module's lines
}

// The exchange is given up and the adapter put back in step; the lines go out again with the
// next exchange, since the module may not have had them.
void TIMCSpi::Abandon() {
  out_of_step_ = true;
  state_ = IDLE;
  count_ = 0;
  block_->LinesShadow = 0;
  pause_next_ = record_->Pause;
}

// A reset of the bit mode ends whatever command the engine was in the middle of; then the
// set-up of construction again, MRDY low and the heartbeat pin as it was.
bool TIMCSpi::Resynchronise() {
  const FT_HANDLE h = record_->Handle;
  FT_STATUS status = api_.SetBitMode(h, 0, FT_BITMODE_RESET);
  status |= api_.SetBitMode(h, 0, FT_BITMODE_MPSSE);
  status |= api_.Purge(h, FT_PURGE_RX | FT_PURGE_TX);
  if (status != FT_OK || !Command(kSetUp, sizeof kSetUp)) return false;
  if (SetMrdy(false) != 0 || SetHighPin(0, (record_->HighPins & 1) != 0) != 0) return false;
  out_of_step_ = false;
  return true;
}

int TIMCSpi::SetSpeed(const char* speed) {
  std::lock_guard lock(lock_);
  SetText(speed_text_, speed ? speed : "");
  return 0;
}

int TIMCSpi::GetSpeed(char* buffer) {
  std::lock_guard lock(lock_);
  CopyText(buffer, sizeof speed_text_, speed_text_);
  return 0;
}

int TIMCSpi::SetLines(std::uint8_t bits) {
  return RaiseLineBits(bits & (LINE_RTS | LINE_DTR));
}

int TIMCSpi::ClearLines(std::uint8_t bits) {
  return LowerLineBits(bits & (LINE_RTS | LINE_DTR));
}

int TIMCSpi::GetLines(std::uint32_t* lines) {
  return CopyLineBits(lines);
}

int TIMCSpi::GetBitrate(std::int32_t* tx, std::int32_t* rx) {
  std::lock_guard lock(lock_);
  *tx = block_->TxBitrate;
  *rx = block_->RxBitrate;
  return 0;
}
