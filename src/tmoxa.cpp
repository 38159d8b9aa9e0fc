#include "src/tmoxa.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>

#include "platform/netlookup.h"
#include "platform/profile.h"
#include "src/ttext.h"

namespace {

constexpr const char* kCtor = "TMoxa::TMoxa";
constexpr int kPauseMs = 8;

// The devices that have started the library, process-wide. Counting and the library's start and
// end happen under one lock, so that an end never overtakes another device's start.
std::mutex start_mutex;
std::int32_t start_count = 0;

void CountStart(nsio_init_fn init) {
  std::lock_guard lock(start_mutex);
  if (start_count == 0) init();
  ++start_count;
}

void CountEnd(nsio_end_fn end) {
  std::lock_guard lock(start_mutex);
  if (--start_count == 0) end();
}

// The speeds of the library's baud rate codes, 0 for the one the device never sends.
constexpr int kCodeSpeeds[] = {50,    75,    110,    134,    150,    300,   600,
                               1200,  0,     2400,   4800,   7200,   9600,  19200,
                               38400, 57600, 115200, 230400, 460800, 921600};

int BaudRateCode(const char* speed) {
  const int value = platform::LeadingInt(speed ? speed : "").value_or(0);
  for (int code = 0; code < static_cast<int>(std::size(kCodeSpeeds)); ++code)
    if (value != 0 && kCodeSpeeds[code] == value) return code;
  return 16;
}

// Parity, data bits and stop bits of a format such as "E71", added together.
int ModeByte(const char* format) {
  const char parity = format ? format[0] : '\0';
  const char data = parity ? format[1] : '\0';
  const char stop = data ? format[2] : '\0';
  int mode = parity == 'E' ? 8 : parity == 'M' ? 24 : parity == 'O' ? 16 : 0;
  mode += data == '7' ? 2 : data == '6' ? 1 : data == '5' ? 0 : 3;
  mode += stop == '2' ? 4 : 0;
  return mode;
}

// The host's first IPv4 address as dotted text; false when the host does not resolve within the
// time the library has to open the port (construction runs on the window's thread).
bool ResolveHost(const char* host, char (&address)[16]) {
  sockaddr_in in{};
  if (platform::LookUpIPv4(host ? host : "", nullptr, 0,
                           std::chrono::milliseconds(TMoxa::kOpenTimeoutMs), in) != 0)
    return false;
  const auto* b = reinterpret_cast<const unsigned char*>(&in.sin_addr.s_addr);
  std::snprintf(address, sizeof address, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return true;
}

}  // namespace

TMoxa::TMoxa(const char* dllFileName, const char* host, const char* port) {
  class_code_ = DEV_MOXA;
  record_.reset(new (std::nothrow) TMoxaRecord{});
  if (!record_) {
    SetError(kCtor, "HeapAlloc LowLevelError");
    return;
  }
  TMoxaRecord& r = *record_;
  r.Buffer = block_.get();
  r.PortId = -1;
  r.Pause = kPauseMs;
  SetText(block_->ThreadErrorOrigin, "tmoxa");

  if (!LoadLibrary(dllFileName)) return;
  r.Read = read_;
  r.Write = write_;
  r.LStatus = lstatus_;
  library_.Resolve("nsio_waitfd", r.WaitFd);

  CountStart(init_);
  started_ = true;

  char address[16];
  if (!ResolveHost(host, address)) {
    SetError(kCtor, "Function gethostbyname fail");
    return;
  }
  r.PortId = open_(address, platform::LeadingInt(port ? port : "").value_or(0), kOpenTimeoutMs);
  if (r.PortId < 0) {
    SetError(kCtor, "Bad IPPortId");
    return;
  }
  if (!worker_.Start(
          "tmoxa", lock_, &block_->TxEvent, [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }

  if (!StartSettings(kCtor, "H")) return;
  inited_ = true;
}

TMoxa::~TMoxa() {
  worker_.Stop();
  if (record_ && record_->PortId >= 0) close_(record_->PortId);
  if (record_) record_->PortId = -1;
  // Every device that counted itself in takes itself out, whether or not its port opened: a
  // device that failed after the start would otherwise keep the library started for good, and a
  // later device would use a freshly loaded library without starting it.
  if (started_) CountEnd(end_);
  started_ = false;
  record_.reset();
  library_.Close();
}

bool TMoxa::LoadLibrary(const char* dllFileName) {
  const platform::LibraryStep step = platform::LoadConfigured(
      library_, dllFileName ? dllFileName : "", [this](const platform::Library& library) {
        bool all = true;
        all = library.Resolve("nsio_init", init_) && all;
        all = library.Resolve("nsio_end", end_) && all;
        all = library.Resolve("nsio_open", open_) && all;
        all = library.Resolve("nsio_close", close_) && all;
        all = library.Resolve("nsio_ioctl", ioctl_) && all;
        all = library.Resolve("nsio_flowctrl", flowctrl_) && all;
        all = library.Resolve("nsio_read", read_) && all;
        all = library.Resolve("nsio_write", write_) && all;
        all = library.Resolve("nsio_DTR", dtr_) && all;
        all = library.Resolve("nsio_RTS", rts_) && all;
        all = library.Resolve("nsio_lstatus", lstatus_) && all;
        return all;
      });
  if (step != platform::LibraryStep::Ready) {
    SetError(kCtor, LibraryFailureText(step));
    return false;
  }
  return true;
}

int TMoxa::SetSpeed(const char* speed) {
  baud_code_ = BaudRateCode(speed);
  return Apply("TMoxa::SetSpeed");
}

// The rate the server's port runs at, which for a speed outside the table is not the one asked
// for: the session tells the module this rate.
int TMoxa::GetSpeed(char* buffer) {
  std::snprintf(buffer, sizeof speed_text_, "%d", kCodeSpeeds[baud_code_]);
  return 0;
}

int TMoxa::SetFormat(const char* format) {
  mode_ = ModeByte(format);
  return Apply("TMoxa::SetFormat");
}

// Sends the baud rate code and mode byte together; the server may drop the lines on a change,
// so whichever of RTS and DTR is on is raised again. A call's wait for its answer may take in data
// the worker's socket then no longer shows: the worker looks again after each.
int TMoxa::Apply(const char* operation) {
  const int result = ioctl_(record_->PortId, baud_code_, mode_);
  worker_.Wake();
  if (result != 0) {
    SetError(operation, "-3");
    return -1;
  }
  std::uint32_t lines = 0;
  CopyLineBits(&lines);
  SetLines(static_cast<std::uint8_t>(lines));
  return 0;
}

int TMoxa::SetFlow(const char* flow) {
  const char first = flow ? flow[0] : '\0';
  const int mode = first == 'H' ? 3 : first == 'S' ? 12 : 0;
  const int result = flowctrl_(record_->PortId, mode);
  worker_.Wake();
  if (result != 0) {
    SetError("TMoxa::SetFlow", "Can not SetCommState -13");
    return -1;
  }
  if (first == 'N') {
    if (SetLines(LINE_RTS) != 0) {
      SetError("TMoxa::SetFlow", "Can not set RTS");
      return -3;
    }
    if (SetLines(LINE_DTR) != 0) {
      SetError("TMoxa::SetFlow", "Can not set DTR");
      return -4;
    }
  }
  return 0;
}

int TMoxa::SetLines(std::uint8_t bits) {
  RaiseLineBits(bits & (LINE_RTS | LINE_DTR));
  return SendLines(bits, 1);
}

int TMoxa::ClearLines(std::uint8_t bits) {
  LowerLineBits(bits & (LINE_RTS | LINE_DTR));
  return SendLines(bits, 0);
}

// Outside the device lock: the library serialises the calls on one port itself.
int TMoxa::SendLines(std::uint8_t bits, int on) {
  int result = 0;
  if ((bits & LINE_RTS) && rts_(record_->PortId, on) != 0) result = -2;
  if (result == 0 && (bits & LINE_DTR) && dtr_(record_->PortId, on) != 0) result = -3;
  worker_.Wake();
  return result;
}

bool TMoxa::IsOpen() {
  std::lock_guard lock(lock_);
  return inited_ && !gone_;
}

// One turn, under the device lock. Failing calls move nothing; the next turn tries again.
bool TMoxa::Turn(const TWaitSet&) {
  if (gone_) return true;
  ModemStatus();
  Receive();
  if (!gone_) Transmit();
  return true;
}

// Reported once; nothing drives the input lines any more.
void TMoxa::ConnectionGone() {
  gone_ = true;
  TBufferBlock& b = *record_->Buffer;
  b.ThreadErrors |= CE_IOE;
  b.ThreadErrorLine = 1;
  b.Lines &= ~static_cast<std::uint32_t>(LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
  b.NotifyUser();
}

void TMoxa::ModemStatus() {
  const TMoxaRecord& r = *record_;
  const int status = r.LStatus(r.PortId);
  if (status < 0) return;
  static constexpr struct {
    int status;
    std::uint32_t line;
  } kLines[] = {
      {NSIO_S_CTS, LINE_CTS},
      {NSIO_S_DSR, LINE_DSR},
      {NSIO_S_RI, LINE_RI},
      {NSIO_S_DCD, LINE_DCD},
  };
  std::uint32_t& lines = r.Buffer->Lines;
  const std::uint32_t before = lines;
  for (const auto& l : kLines) lines = (status & l.status) ? (lines | l.line) : (lines & ~l.line);
  if (lines != before) r.Buffer->NotifyUser();
}

// The library says what its socket waits for; received data it already holds needs no wait.
void TMoxa::Wants(TWaitSet& next) {
  if (gone_) return;
  const TMoxaRecord& r = *record_;
  TBufferBlock& b = *r.Buffer;
  if (!r.WaitFd) {
    next.WakeAfter(r.Pause);
    return;
  }
  const bool room = b.Rx().Free() > 0;
  int fd = -1;
  short events = 0;
  const int state = r.WaitFd(r.PortId, &fd, &events);
  if (state == 0 && room) next.WakeAfter(0);
  if (state == 1) {
    if (!room) events = static_cast<short>(events & ~POLLIN);
    next.Want(fd, events);
  }
  // The rest of the ring, past its end. What the library did not take waits for its socket: room
  // on the way to the server, or the server letting it send again.
  if (tx_taken_ && b.Tx().Count() > 0) next.WakeAfter(0);
}

void TMoxa::Receive() {
  const TMoxaRecord& r = *record_;
  TRing rx = r.Buffer->Rx();
  const std::int32_t room = rx.ContiguousFree();
  if (room <= 0) return;
  const int n = r.Read(r.PortId, reinterpret_cast<char*>(rx.HeadPtr()), room);
  // Said only once the bytes that came before the end have all been read.
  if (n == NSIO_CLOSED) return ConnectionGone();
  if (n <= 0 || n > room) return;
  rx.Produced(n);
  r.Buffer->NotifyUser();
}

void TMoxa::Transmit() {
  const TMoxaRecord& r = *record_;
  TRing tx = r.Buffer->Tx();
  const std::int32_t n = tx.ContiguousData();
  tx_taken_ = false;
  if (n <= 0) return;
  const int m = r.Write(r.PortId, reinterpret_cast<const char*>(tx.TailPtr()), n);
  if (m > 0 && m <= n) {
    tx.Consumed(m);
    r.Buffer->NotifyUser();
  }
  tx_taken_ = m == n;
}
