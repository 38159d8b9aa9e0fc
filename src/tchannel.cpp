#include "src/tchannel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/tcmuxchnl.h"
#include "src/tconfig.h"
#include "src/tdisk.h"
#include "src/timcspi.h"
#include "src/tmoxa.h"
#include "src/tserial.h"
#include "src/tsocket.h"
#include "src/ttext.h"
#include "src/tusb.h"
#include "src/tvserial.h"

namespace {

constexpr const char* kCtor = "TChannel::TChannel";

std::string Dec(long long v) {
  return std::to_string(v);
}

// A configuration text echoed to the log before the device is built.
struct TConfigEcho {
  const char* Label;
  char (TConfig::*Field)[kConfigText];
};

// One row per channel type: what the log shows first, how the device is built, and how the
// errors its worker leaves are reported.
struct TChannelType {
  std::uint32_t Type;
  std::array<TConfigEcho, 3> Echoes;
  std::unique_ptr<TDevice> (*Make)(const TConfig& config);
  std::uint32_t ErrorMask;
  std::uint32_t LogMask;
};

std::unique_ptr<TDevice> MakeSocket(const TConfig& c, int kind) {
  // Only a TCP client binds its own end, to the monitor client's name and port.
  const bool bind = kind == TSocket::KIND_STREAM && c.BindLocalEnd;
  return std::make_unique<TSocket>(c.ChnlServerMode != 0, kind, c.ChnlHost, c.ChnlPort,
                                   bind ? c.MonitorClientName : "", bind ? c.MonitorClientPort : "",
                                   c.ChnlUdpPeerIdle);
}

constexpr TConfigEcho kPort = {"ChnlPort: ", &TConfig::ChnlPort};
constexpr TConfigEcho kHost = {"ChnlHost: ", &TConfig::ChnlHost};
constexpr TConfigEcho kIPSerialDll = {"ChnlIPSerialDll: ", &TConfig::ChnlIPSerialDll};

const TChannelType kChannelTypes[] = {
    // A port that stopped answering is an error too, not just overflow and overrun; the same for
    // a USB serial port.
    {CHNL_RS232,
     {kPort},
     [](const TConfig& c) -> std::unique_ptr<TDevice> {
       return std::make_unique<TSerial>(c.ChnlPort, c.SerialBufferSize);
     },
     CE_RXOVER | CE_OVERRUN | CE_IOE,
     CE_BREAK},
    // A connection the server ended is a port that went away.
    {CHNL_MOXA5610,
     {kIPSerialDll, kHost, kPort},
     [](const TConfig& c) -> std::unique_ptr<TDevice> {
       return std::make_unique<TMoxa>(c.ChnlIPSerialDll, c.ChnlHost, c.ChnlPort);
     },
     CE_IOE,
     0},
    {CHNL_TCP,
     {kHost, kPort},
     [](const TConfig& c) { return MakeSocket(c, TSocket::KIND_STREAM); },
     0,
     0},
    {CHNL_UDP,
     {kHost, kPort},
     [](const TConfig& c) { return MakeSocket(c, TSocket::KIND_DATAGRAM); },
     0,
     0},
    {CHNL_VTCP,
     {kHost, kPort},
     [](const TConfig& c) { return MakeSocket(c, TSocket::KIND_FRAMED); },
     0,
     0},
    {CHNL_CMUX,
     {},
     [](const TConfig&) -> std::unique_ptr<TDevice> { return std::make_unique<TCmuxChnl>(); },
     0,
     0},
    {CHNL_VSERIAL,
     {},
     [](const TConfig& c) -> std::unique_ptr<TDevice> {
       return std::make_unique<TVSerial>("ftvspc.dll", c.ChnlPort, c.SpeedEmulation);
     },
     0,
     0},
    {CHNL_USB,
     {kPort},
     [](const TConfig& c) -> std::unique_ptr<TDevice> {
       return std::make_unique<TUsb>(c.ChnlPort);
     },
     CE_RXOVER | CE_OVERRUN | CE_IOE,
     CE_BREAK},
    {CHNL_DISK,
     {},
     [](const TConfig& c) -> std::unique_ptr<TDevice> {
       return std::make_unique<TDisk>(c.FileName, static_cast<std::uint32_t>(c.FileMode));
     },
     0,
     0},
    {CHNL_IMCSPI,
     {kPort},
     [](const TConfig& c) -> std::unique_ptr<TDevice> {
       return std::make_unique<TIMCSpi>(c.ChnlFtdiDll, c.ChnlPort);
     },
     0,
     0},
};

const TChannelType* FindChannelType(std::uint32_t type) {
  for (const TChannelType& row : kChannelTypes)
    if (row.Type == type) return &row;
  return nullptr;
}

}  // namespace

TChannel::TChannel(const TConfig& config) : TLibrary(config) {
  rx_limit_ = config.ChnlRxQueLimit;
  dce_role_ = config.ChnlServerMode != 0;
  timeout_modifier_ = config.ChnlTimeoutModifier;

  if (std::strcmp(config.ChnlPort, "unknown") == 0) {
    ReportError(4, kCtor,
                "ChnlPort unknown: not specified in ini file (automatic mode) or in Config class "
                "(manual mode)");
    return;
  }
  ReportInfo(4, kCtor, "ChnlType: ", Dec(config.ChnlType));
  ReportInfo(4, kCtor, "ChnlTimeoutModifier: ", Dec(config.ChnlTimeoutModifier));
  ReportInfo(4, kCtor, "ChnlRxQueLimit: ", Dec(config.ChnlRxQueLimit));

  const TChannelType* kind = FindChannelType(config.ChnlType);
  if (!kind) {
    ReportError(4, kCtor, "ChnlType not implemented...");
    return;
  }
  for (const TConfigEcho& echo : kind->Echoes)
    if (echo.Label) ReportInfo(4, kCtor, echo.Label, config.*echo.Field);
  device_ = kind->Make(config);
  error_mask_ = kind->ErrorMask;
  log_mask_ = kind->LogMask;

  if (!device_->Inited()) {
    ReportError(4, kCtor, "Can not init device: ", device_->ErrorText());
    ReportReason();
    return;
  }
  block_ = device_->Buffer();
  lock_ = block_->Lock;
  WarnIfOpenToAll(config);

  ReportInfo(4, kCtor, "ATLNWriteTerminator: ", config.ATLNWriteTerminator);
  ReportInfo(4, kCtor, "ATLNReadTerminator: ", config.ATLNReadTerminator);
  if (SetLnTerminator(config.ATLNWriteTerminator, config.ATLNReadTerminator)) {
    ReportError(4, kCtor, "SetLnTerminator failed");
    return;
  }
  ReportInfo(4, kCtor, "ChnlSpeed: ", config.ChnlSpeed);
  ReportInfo(4, kCtor, "ChnlFormat: ", config.ChnlFormat);
  ReportInfo(4, kCtor, "ChnlFlow: ", config.ChnlFlow);
  // A file in read mode delivers from its first byte, a socket peer may greet at once, and an
  // application may open a virtual port and write the moment its link exists: the worker may
  // already have put those bytes in the ring, and the first flush would lose them.
  const std::int32_t kind_code = device_->ClassCode();
  const bool flush = kind_code != DEV_DISK && kind_code != DEV_SOCKET && kind_code != DEV_VSERIAL;
  if (Configure(config.ChnlSpeed, config.ChnlFormat, config.ChnlFlow, flush)) {
    ReportError(4, kCtor, "Configure failed");
    ReportReason();
    return;
  }
  inited_ = true;
}

TChannel::~TChannel() = default;

// A socket server asked to listen on every address of the machine.
void TChannel::WarnIfOpenToAll(const TConfig& config) {
  const bool socket =
      config.ChnlType == CHNL_TCP || config.ChnlType == CHNL_UDP || config.ChnlType == CHNL_VTCP;
  if (!socket || config.ChnlServerMode == 0 || !ListensOnEveryAddress(config.ChnlHost)) return;
  ReportWarning(0, kCtor, "Listening on every address, port ", config.ChnlPort,
                ": any host that can reach it gets the module's channel");
}

bool TChannel::IsInited() const {
  return Ready() && inited_;
}

int TChannel::Open() {
  if (!device_) return -1;
  if (IsOpen()) return 0;
  const int r = device_->Open();
  if (block_) block_->NotifyDevice();
  return r;
}

int TChannel::Close() {
  if (!Ready()) return 0;
  // A DLC still waiting for the module's answer is not open yet, but its request must go.
  const int r = IsOpen() || device_->IsOpenRequested() ? device_->Close() : 0;
  block_->NotifyDevice();
  return r;
}

bool TChannel::IsOpen() {
  return Ready() && device_->IsOpen();
}
bool TChannel::IsRefused() {
  return Ready() && device_->IsRefused();
}

bool TChannel::Configure(const char* speed, const char* format, const char* flow) {
  return Configure(speed, format, flow, true);
}

bool TChannel::Configure(const char* speed, const char* format, const char* flow, bool flush) {
  constexpr const char* op = "TChannel::Configure";
  if (!Ready()) {
    ReportLog(4, op, "Not inited");
    return true;
  }
  struct Setting {
    const char* text;
    char* current;
    int (TDevice::*set)(const char*);
    const char* failure;
    const char* logged;
  } settings[] = {
      {speed, current_speed_, &TDevice::SetSpeed, "Can not set speed", "New Speed: "},
      {format, current_format_, &TDevice::SetFormat, "Can not set format", "New Format: "},
      {flow, current_flow_, &TDevice::SetFlow, "Can not set flow", "New Flow: "},
  };
  for (const Setting& s : settings) {
    if (s.text == nullptr || *s.text == '\0') continue;
    if (std::strcmp(s.text, s.current) != 0) {
      char text[32];
      CopyText(text, sizeof text, s.text);
      if ((device_.get()->*s.set)(text) < 0) {
        ReportLog(4, op, s.failure);
        return true;
      }
      // Kept only once the device took it, so a refused value is offered again next time.
      CopyText(s.current, 32, text);
    }
    ReportLog(4, op, s.logged, s.text);
  }
  if (flush) {
    RxFlush();
    TxFlush();
  }
  return false;
}

int TChannel::GetSpeed(char* buffer) {
  return Ready() ? device_->GetSpeed(buffer) : -1;
}

int TChannel::TxCount() {
  if (!Ready()) return -1;
  std::lock_guard lock(*lock_);
  return block_->Tx().Count();
}

int TChannel::TxFree() {
  if (!Ready()) return -1;
  std::lock_guard lock(*lock_);
  return block_->Tx().Free();
}

int TChannel::Write(const void* data, int length, bool verbose) {
  if (!Ready()) return -1;
  if (length < 0) return -2;
  int n;
  {
    std::lock_guard lock(*lock_);
    n = block_->Tx().Put(data, length);
  }
  if (n > 0) block_->NotifyDevice();
  ReportTx(verbose ? 1 : 2, data, n);
  return n;
}

bool TChannel::TxFlush() {
  if (!Ready()) return true;
  {
    std::lock_guard lock(*lock_);
    block_->TxHead = block_->TxTail;
    break_ahead_ = 0;
    dtr_ahead_ = 0;
  }
  block_->NotifyDevice();
  return false;
}

int TChannel::WaitTxEmpty(int ms) {
  return Ready() ? device_->WaitTxEmpty(ms) : -1;
}

void TChannel::ReportErrorsLocked() {
  if (block_->ThreadErrors != 0) DisplayThreadErrors();
}

int TChannel::RxCount() {
  if (!Ready()) return -1;
  std::lock_guard lock(*lock_);
  ReportErrorsLocked();
  int count = block_->Rx().Count();
  return (rx_limit_ > 0 && rx_limit_ < count) ? rx_limit_ : count;
}

int TChannel::RxFree() {
  if (!Ready()) return -1;
  std::lock_guard lock(*lock_);
  ReportErrorsLocked();
  return block_->Rx().Free();
}

int TChannel::Read(void* buffer, int length, bool verbose) {
  if (!Ready()) return -1;
  if (length < 0) return -2;
  int n = RxCount();
  if (n <= 0) return 0;
  if (n > length) n = length;
  int dumped;
  {
    std::lock_guard lock(*lock_);
    ReportErrorsLocked();
    TRing rx = block_->Rx();
    const int d = (block_->RxLogged - block_->RxTail) & kRingMask;
    n = rx.Take(buffer, n);
    block_->RxEarlier = std::max(block_->RxEarlier - n, 0);
    dumped = d < n ? n - d : 0;
    if (dumped > 0) block_->RxLogged = (block_->RxLogged + dumped) & kRingMask;
  }
  if (n > 0) block_->NotifyDevice();  // room for a device that had to stop
  // Bytes a search has already dumped are not dumped again.
  if (dumped > 0)
    ReportRx(verbose ? 1 : 2, static_cast<const std::uint8_t*>(buffer) + (n - dumped), dumped);
  return n;
}

bool TChannel::RxFlush() {
  if (!Ready()) return true;
  {
    std::lock_guard lock(*lock_);
    block_->RxTail = block_->RxHead;
    block_->RxLogged = block_->RxTail;
    block_->RxEarlier = 0;
  }
  block_->NotifyDevice();
  return false;
}

int TChannel::RxWait(int ms) {
  if (!Ready()) return -1;
  if (ms == 1) ms = static_cast<int>(std::min<std::int64_t>(1LL + timeout_modifier_, 100));
  ms = std::max(ms, 0);  // a negative modifier shortens the wait, down to none
  {
    std::lock_guard lock(*lock_);
    block_->RxEvent.Reset();
  }
  int n = RxCount();
  if (n > 0) return n;
  return block_->RxEvent.Wait(ms) == platform::AutoResetEvent::WaitResult::Signalled ? RxCount()
                                                                                     : -1;
}

int TChannel::Got(std::string_view text, bool verbose) {
  constexpr const char* op = "TChannel::Got";
  if (!Ready()) return -1;
  if (text.empty()) {
    ReportInfo(5, op, "Null String");
    return -2;
  }
  std::unique_lock lock(*lock_);
  TRing rx = block_->Rx();
  const int avail = rx.Count();
  int fresh = (block_->RxHead - block_->RxLogged) & kRingMask;
  if (avail < fresh) {
    fresh = avail;
    block_->RxLogged = block_->RxTail;
  }
  if (fresh > 0) {
    // Every received byte is dumped once, when a search first sees it.
    const int level = verbose ? 1 : 2;
    if (LogsAt(level)) {
      std::vector<std::uint8_t> dump(static_cast<std::size_t>(fresh));
      rx.CopyAt(block_->RxLogged, dump.data(), fresh);
      ReportRx(level, dump.data(), fresh);
    }
    block_->RxLogged = block_->RxHead;
  }
  const int len = static_cast<int>(text.size());
  if (avail < len) {
    lock.unlock();
    ReportInfo(5, op, "Not enough bytes");
    return -3;
  }
  for (int offset = 0; offset + len <= avail; ++offset) {
    if (rx.HoldsAt(offset, text)) {
      lock.unlock();
      if (LogsAt(5)) ReportInfo(5, op, "Found: ", Dec(offset));
      return offset;
    }
  }
  lock.unlock();
  ReportInfo(5, op, "Not found");
  return -4;
}

bool TChannel::SetLnTerminator(const char* write, const char* read) {
  if (!Ready()) return true;
  constexpr const char* op = "TChannel::SetLnTerminator";
  // A terminator keeps at most 31 characters, like the other texts of a channel.
  if (write && *write && std::strncmp(write, write_terminator_, 31) != 0) {
    SetText(write_terminator_, write);
    ReportLog(4, op, "LNWriteTerminator: ", write_terminator_);
  }
  if (read && *read && std::strncmp(read, read_terminator_, 31) != 0) {
    SetText(read_terminator_, read);
    ReportLog(4, op, "LNReadTerminator: ", read_terminator_);
  }
  return false;
}

int TChannel::LnWrite(const void* data, int length) {
  if (!Ready()) return -1;
  if (length < 0) return -2;
  const int term = static_cast<int>(std::strlen(write_terminator_));
  std::vector<std::uint8_t> line(static_cast<std::size_t>(length + term));
  if (length > 0) std::memcpy(line.data(), data, static_cast<std::size_t>(length));
  std::memcpy(line.data() + length, write_terminator_, static_cast<std::size_t>(term));
  int n = Write(line.data(), length + term, true);
  return n < length + term ? -2 : n;
}

int TChannel::WaitFor(std::string_view text, std::uint32_t timeout) {
  int offset = -2;
  const int r = WaitForAny({text, {}}, timeout, &offset);
  return r < 0 ? r : offset;
}

int TChannel::WaitForEither(std::string_view first, std::string_view second,
                            std::uint32_t timeout) {
  return WaitForAny({first, second}, timeout, nullptr);
}

// One wait, one log line and one time-out (the modifier applied once) for one or two texts.
int TChannel::WaitForAny(std::array<std::string_view, 2> texts, std::uint32_t timeout,
                         int* offset) {
  constexpr const char* op = "TChannel::WaitFor";
  const std::uint32_t start = platform::TickCount();
  if (!Ready()) return -1;
  // A negative modifier larger than the time-out leaves no time rather than wrapping to weeks.
  timeout = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(std::int64_t{timeout} + timeout_modifier_, 0, UINT32_MAX));
  if (texts[1].empty())
    ReportInfo(4, op, "<", texts[0], ">");
  else
    ReportInfo(4, op, "<", std::string(texts[0]) + "> or <" + std::string(texts[1]), ">");
  for (std::uint32_t waited; (waited = platform::TickCount() - start) < timeout;) {
    // Armed before the look: what arrives after it ends the wait below.
    ArmDeviceChange();
    for (int i = 0; i < 2; ++i) {
      if (texts[i].empty()) continue;
      const int r = Got(texts[i], true);
      if (r < 0) continue;
      if (LogsAt(5)) ReportInfo(5, op, "Got ", Dec(r));
      if (offset) *offset = r;
      return i;
    }
    AwaitDeviceChange(static_cast<int>(std::min<std::uint32_t>(timeout - waited, INT32_MAX)));
  }
  ReportInfo(5, op, "Timeout");
  return -2;
}

int TChannel::LnLength() {
  const int term = static_cast<int>(std::strlen(read_terminator_));
  int r = Got(read_terminator_, true);
  while (r == 0) {  // skip empty lines
    char skip[32];
    Read(skip, term, true);
    r = Got(read_terminator_, true);
  }
  return r;
}

int TChannel::LnRead(void* buffer, int length) {
  constexpr const char* op = "TChannel::LnRead";
  const int n = LnLength();
  if (!Ready()) {
    ReportInfo(5, op, "Not inited");
    return -1;
  }
  if (length < 0) {
    ReportInfo(5, op, "Asked negative size...");
    return -2;
  }
  if (n < 0 || length == 0) {
    ReportInfo(5, op, "Terminator not found (or asked 0)");
    return 0;
  }
  const int m = n < length ? n : length;
  if (Read(buffer, m, true) != m) {
    ReportInfo(5, op, "Rx failed");
    return -3;
  }
  if (LogsAt(5)) ReportInfo(5, op, "LnRead:", Dec(m));
  if (m == n) {
    // The whole line is read: drop its terminator too (a search already dumped it). A flush in
    // between may have taken it already, and what arrived since is not ours to drop.
    std::lock_guard lock(*lock_);
    TRing rx = block_->Rx();
    if (rx.HoldsAt(0, read_terminator_))
      rx.Consumed(static_cast<std::int32_t>(std::strlen(read_terminator_)));
  }
  return m;
}

bool TChannel::SetOwnLine(bool dceLine, std::uint32_t bit, bool on) {
  if (!Ready() || dceLine != dce_role_) return true;
  const auto b = static_cast<std::uint8_t>(bit);
  const bool refused = (on ? device_->SetLines(b) : device_->ClearLines(b)) != 0;
  block_->NotifyDevice();
  return refused;
}

bool TChannel::SetRts(bool on) {
  return SetOwnLine(false, LINE_RTS, on);
}
bool TChannel::SetDtr(bool on) {
  if (Ready() && !dce_role_) {
    std::lock_guard lock(*lock_);
    if (((block_->Lines & LINE_DTR) != 0) != on) dtr_ahead_ = block_->Tx().Count();
  }
  return SetOwnLine(false, LINE_DTR, on);
}
bool TChannel::SetCts(bool on) {
  return SetOwnLine(true, LINE_CTS, on);
}
bool TChannel::SetDsr(bool on) {
  return SetOwnLine(true, LINE_DSR, on);
}
bool TChannel::SetDcd(bool on) {
  return SetOwnLine(true, LINE_DCD, on);
}
bool TChannel::SetRi(bool on) {
  return SetOwnLine(true, LINE_RI, on);
}

bool TChannel::GetLine(std::uint32_t bit, std::uint32_t* on) {
  if (!Ready()) return true;
  std::uint32_t lines = 0;
  if (device_->GetLines(&lines) != 0) return true;
  *on = (lines & bit) ? 1 : 0;
  return false;
}

bool TChannel::GetCts(std::uint32_t* on) {
  return GetLine(LINE_CTS, on);
}
bool TChannel::GetDsr(std::uint32_t* on) {
  return GetLine(LINE_DSR, on);
}
bool TChannel::GetDcd(std::uint32_t* on) {
  return GetLine(LINE_DCD, on);
}
bool TChannel::GetRi(std::uint32_t* on) {
  return GetLine(LINE_RI, on);
}
std::uint32_t TChannel::InputLines(std::uint32_t* known) {
  constexpr std::uint32_t kInputs = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;
  std::uint32_t lines = 0;
  const bool read = Ready() && device_->GetLines(&lines) == 0;
  if (known) *known = read ? kInputs : 0;
  return read ? lines & kInputs : 0;
}
bool TChannel::GetRts(std::uint32_t* on) {
  return GetLine(LINE_RTS, on);
}
bool TChannel::GetDtr(std::uint32_t* on) {
  return GetLine(LINE_DTR, on);
}

int TChannel::SetConnected(bool connected) {
  if (!Ready()) return -1;
  const int r = device_->SetConnected(connected);
  block_->NotifyUser();
  return r;
}
bool TChannel::IsOpenRequested() {
  return Ready() && device_->IsOpenRequested();
}
int TChannel::SetRefused() {
  if (!Ready()) return 0;
  const int r = device_->SetRefused();
  block_->NotifyUser();
  return r;
}

int TChannel::TxTake(void* buffer, int maximum) {
  if (!Ready()) return -1;
  if (maximum <= 0) return 0;
  int n;
  {
    std::lock_guard lock(*lock_);
    n = block_->Tx().Take(buffer, maximum);
    break_ahead_ = std::max(break_ahead_ - n, 0);
    dtr_ahead_ = std::max(dtr_ahead_ - n, 0);
  }
  if (n > 0) block_->NotifyUser();  // room for a user that had to stop
  return n;
}

std::uint32_t TChannel::Visit() {
  if (!Ready()) return 0;
  std::lock_guard lock(*lock_);
  return block_->Visits;
}

int TChannel::VisitRx(std::uint32_t visit) {
  if (!Ready()) return 0;
  std::lock_guard lock(*lock_);
  return visit == block_->Visits ? block_->Rx().Count() : block_->RxEarlier;
}

int TChannel::WriteToVisit(std::uint32_t visit, const void* data, int length) {
  if (!Ready()) return -1;
  if (length < 0) return -2;
  int n;
  {
    std::lock_guard lock(*lock_);
    // Meant for an application that has gone: not for the one that came after it.
    if (visit != block_->Visits) return 0;
    n = block_->Tx().Put(data, length);
  }
  if (n > 0) block_->NotifyDevice();
  ReportTx(2, data, n);
  return n;
}

void TChannel::FollowVisits(bool on) {
  if (!Ready()) return;
  std::lock_guard lock(*lock_);
  block_->VisitsFollowed = on;
  // The visit under way when the bridge begins is ended by the bridge, as any later one is.
  {
    std::lock_guard lock(*lock_);
    block_->VisitsFollowed = on;
    // The visit under way when the bridge begins is ended by the bridge, as any later one is.
    if (on) block_->VisitEnded = block_->Visits - (block_->Visits > 0 ? 1 : 0);
  }
  block_->NotifyDevice();  // a server that waited for the bridge may accept now
}

void TChannel::EndVisit(std::uint32_t visit) {
  if (!Ready()) return;
  {
    std::lock_guard lock(*lock_);
    if (visit <= block_->VisitEnded) return;
    block_->VisitEnded = visit;
  }
  block_->NotifyDevice();
}

int TChannel::SetBreak(bool on) {
  if (on && block_) {
    std::lock_guard lock(*lock_);
    break_ahead_ = block_->Tx().Count();
  }
  break_request_ = on;
  if (on && block_) block_->NotifyDevice();
  return 0;
}

int TChannel::BreakAhead() {
  if (!block_) return 0;
  std::lock_guard lock(*lock_);
  return break_ahead_;
}

int TChannel::DtrAhead() {
  if (!block_) return 0;
  std::lock_guard lock(*lock_);
  return dtr_ahead_;
}

int TChannel::RxPut(const void* data, int length) {
  if (!Ready()) return -1;
  if (length < 0) return -2;
  int n;
  {
    std::lock_guard lock(*lock_);
    n = block_->Rx().Put(data, length);
  }
  if (n > 0) block_->NotifyUser();
  return n;
}

int TChannel::SetLinesRaw(std::uint32_t bits) {
  if (!Ready()) return -1;
  const int r = device_->SetLinesRaw(bits);
  block_->NotifyUser();
  return r;
}
int TChannel::ClearLinesRaw(std::uint32_t bits) {
  if (!Ready()) return -1;
  const int r = device_->ClearLinesRaw(bits);
  block_->NotifyUser();
  return r;
}
int TChannel::GetLinesRaw(std::uint32_t* bits) {
  return Ready() ? device_->GetLinesRaw(bits) : -1;
}
int TChannel::SetCloseApi(bool on) {
  return Ready() ? device_->SetCloseApi(on) : -1;
}
int TChannel::GetBitrate(std::int32_t* tx, std::int32_t* rx) {
  return Ready() ? device_->GetBitrate(tx, rx) : -1;
}

// The line after an error text that carries only a number: the path and the system's reason.
void TChannel::ReportReason() {
  if (const std::string reason = device_->Reason(); !reason.empty())
    ReportError(4, "TChannel::Reason", reason);
}

void TChannel::DisplayThreadErrors() {
  if (!block_) return;
  constexpr const char* op = "TChannel::DisplayThreadErrors";
  std::lock_guard lock(*lock_);
  const std::uint32_t errors = block_->ThreadErrors;
  const int code = device_->ClassCode();
  if (code == DEV_SERIAL || code == DEV_USB || code == DEV_MOXA) {
    char text[1024];
    std::snprintf(text, sizeof text, "%s line: %d - Code: 0x%08X", block_->ThreadErrorOrigin,
                  block_->ThreadErrorLine, errors);
    if (errors & error_mask_) {
      ReportError(0, op, "ThreadError [", text, "]");
      if (errors & CE_IOE) ReportReason();
    } else if (errors & warning_mask_)
      ReportWarning(0, op, "ThreadWarning [", text, "]");
    else if (errors & log_mask_)
      ReportLog(0, op, "ThreadLog [", text, "]");
  }
  block_->ThreadErrors = 0;
}
