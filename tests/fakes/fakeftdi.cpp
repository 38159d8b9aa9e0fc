// The simulated SPI adapter: one adapter, its MPSSE engine and the SPI module behind it, all in
// one state under one lock. What it models is described in fakeftdi.h.
#include "tests/fakes/fakeftdi.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/tdevice.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t kFrameSize = 2048;
constexpr std::uint32_t kMaxPayload = 2044;
constexpr std::size_t kHostFrameLog = 512;
constexpr std::uint8_t kMrdy = 0x80;  // ADBUS7
constexpr std::uint8_t kSrdy = 0x40;  // ADBUS6
constexpr std::uint32_t kModuleLineMask = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;

using Frame = std::array<std::uint8_t, kFrameSize>;

struct BuiltInModule {
  std::deque<std::uint8_t> toHost;
  std::deque<std::uint8_t> fromHost;
};

void BuiltInFromHost(void* context, const std::uint8_t* data, std::uint32_t n) {
  auto& m = *static_cast<BuiltInModule*>(context);
  m.fromHost.insert(m.fromHost.end(), data, data + n);
}
std::uint32_t BuiltInPending(void* context) {
  return static_cast<std::uint32_t>(static_cast<BuiltInModule*>(context)->toHost.size());
}
std::uint32_t BuiltInToHost(void* context, std::uint8_t* data, std::uint32_t most) {
  auto& m = *static_cast<BuiltInModule*>(context);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(most, m.toHost.size()));
  std::copy_n(m.toHost.begin(), n, data);
  m.toHost.erase(m.toHost.begin(), m.toHost.begin() + n);
  return n;
}

enum class Parse { Opcode, Arguments, ClockData };

struct Sim {
  std::string description = "Quillon SPI";
  std::string serial = "QSPI0001";
  FT_HANDLE handle = nullptr;
  FakeFtdiState state{};

  // Faults
  std::map<std::string, FT_STATUS> failing;
  bool failWrite = false;
  std::uint8_t failWriteFirst = 0;
  FT_STATUS failWriteStatus = FT_OK;
  std::uint32_t failWriteTaken = 0;
  std::bitset<256> unknown;
  bool customBadReply = false;
  std::vector<std::uint8_t> badReply;
  bool mute = false;
  std::uint32_t writeMost = 0;
  std::uint32_t readMost = 0;
  std::uint32_t staleBytes = 0;
  bool readWaitsForAll = false;
  std::uint32_t loseAnswers = 0;

  // The engine and what it answered; `arrived` of the answers are visible to the host.
  bool mpsse = false;
  std::deque<std::uint8_t> replies;
  std::size_t arrived = 0;
  Parse parse = Parse::Opcode;
  std::uint8_t opcode = 0;
  std::array<std::uint8_t, 2> args{};
  int argsHave = 0;
  int argsNeed = 0;
  std::uint32_t clockLeft = 0;

  // The module
  BuiltInModule builtIn;
  FakeFtdiModule module{};
  bool moduleReady = true;
  bool linesDirty = false;
  std::deque<Frame> moduleFrames;
  Frame fromHost{};
  Frame toHost{};
  std::uint32_t framePos = 0;
  std::deque<Frame> hostLog;
};

struct Fake {
  std::recursive_mutex mutex;
  std::condition_variable_any changed;     // a control call changed the adapter
  std::uintptr_t lastHandle = 0xF7D20000;  // never reused, so stale handles stay stale
  Sim sim;
};

Fake& TheFake() {
  static Fake fake;
  return fake;
}

void UseBuiltInModule(Sim& s) {
  s.module = FakeFtdiModule{&s.builtIn, BuiltInFromHost, BuiltInPending, BuiltInToHost};
}

void PowerOnEngine(Sim& s) {
  s.parse = Parse::Opcode;
  s.clockLeft = 0;
  s.framePos = 0;
  FakeFtdiState& st = s.state;
  st.lowValue = st.lowDirection = st.highValue = st.highDirection = 0;
  st.loopback = 0;
  st.mrdy = 0;
  st.divideBy5 = 1;
  st.divisor = 0xFFFF;
}

void ResetSim(Sim& s) {
  s = Sim{};
  UseBuiltInModule(s);
  PowerOnEngine(s);
  s.state.moduleLines = LINE_CTS | LINE_DSR;
  s.state.hostLines = LINE_RTS | LINE_DTR;  // until the host's first frame says otherwise
}

// Sets up the singleton before its first use.
Sim& Ready(Fake& f) {
  if (!f.sim.module.FromHost) ResetSim(f.sim);
  return f.sim;
}

std::uint32_t ClockHz(const FakeFtdiState& st) {
  const std::uint32_t base = st.divideBy5 ? 12000000 : 60000000;
  return base / ((1 + st.divisor) * 2);
}

bool HostRtsOn(const Sim& s) {
  return (s.state.hostLines & LINE_RTS) != 0;
}

std::uint32_t ModulePending(Sim& s) {
  return s.module.Pending(s.module.context);
}

bool Srdy(Sim& s) {
  if (!s.moduleReady) return false;
  return s.state.mrdy || !s.moduleFrames.empty() || s.linesDirty ||
         (HostRtsOn(s) && ModulePending(s) > 0);
}

void Reply(Sim& s, std::uint8_t b) {
  s.replies.push_back(b);
}

void BadCommand(Sim& s, std::uint8_t op) {
  ++s.state.badCommands;
  if (s.customBadReply) {
    s.replies.insert(s.replies.end(), s.badReply.begin(), s.badReply.end());
  } else {
    Reply(s, 0xFA);
    Reply(s, op);
  }
}

// Module lines go out inverted in bits 4-7 of byte 3: RI, DCD, CTS, DSR.
std::uint8_t InvertedLineBits(std::uint32_t lines) {
  std::uint8_t b = 0;
  if (!(lines & LINE_RI)) b |= 0x10;
  if (!(lines & LINE_DCD)) b |= 0x20;
  if (!(lines & LINE_CTS)) b |= 0x40;
  if (!(lines & LINE_DSR)) b |= 0x80;
  return b;
}

void BuildModuleFrame(Sim& s) {
  Frame& f = s.toHost;
  if (!s.moduleFrames.empty()) {
    f = s.moduleFrames.front();
    s.moduleFrames.pop_front();
    return;
  }
  f.fill(0);
  std::uint32_t n = 0;
  if (HostRtsOn(s))
    n = std::min(s.module.ToHost(s.module.context, f.data() + 4, kMaxPayload), kMaxPayload);
  const std::uint32_t next = std::min(ModulePending(s), kMaxPayload);
  f[0] = n & 0xFF;
  f[1] = static_cast<std::uint8_t>(((n >> 8) & 0x0F) | (next > 0 ? 0x10 : 0));
  f[2] = next & 0xFF;
  f[3] = static_cast<std::uint8_t>(((next >> 8) & 0x0F) | InvertedLineBits(s.state.moduleLines));
  s.linesDirty = false;
}

void StartFrame(Sim& s) {
  if (!s.state.mrdy) ++s.state.framesWithoutMrdy;
  if (!Srdy(s)) ++s.state.framesWithoutSrdy;
  BuildModuleFrame(s);
}

void EndFrame(Sim& s) {
  ++s.state.exchanges;
  if (s.hostLog.size() == kHostFrameLog) s.hostLog.pop_front();
  s.hostLog.push_back(s.fromHost);
  const Frame& f = s.fromHost;
  s.state.hostLines = ((f[3] & 0x40) ? 0u : LINE_RTS) | ((f[3] & 0x80) ? 0u : LINE_DTR);
  const std::uint32_t size = f[0] | ((f[1] & 0x0F) << 8);
  if (size > kMaxPayload) {
    ++s.state.oversizedHostFrames;
    return;
  }
  if (size > 0) s.module.FromHost(s.module.context, f.data() + 4, size);
}

// One byte each way across the SPI link.
std::uint8_t Shift(Sim& s, std::uint8_t out) {
  if (s.framePos == 0) StartFrame(s);
  const std::uint8_t in = s.toHost[s.framePos];
  s.fromHost[s.framePos++] = out;
  if (s.framePos == kFrameSize) {
    s.framePos = 0;
    EndFrame(s);
  }
  return in;
}

void SetLowPins(Sim& s, std::uint8_t value, std::uint8_t direction) {
  const bool mrdy = (value & direction & kMrdy) != 0;
  if (s.state.mrdy && !mrdy && s.framePos != 0) {
    s.framePos = 0;
    ++s.state.abandonedFrames;
  }
  s.state.mrdy = mrdy;
  s.state.lowValue = value;
  s.state.lowDirection = direction;
}

void SetHighPins(Sim& s, std::uint8_t value, std::uint8_t direction) {
  FakeFtdiState& st = s.state;
  if ((direction & st.highDirection & 0x01) && ((value ^ st.highValue) & 0x01))
    ++st.heartbeatToggles;
  st.highValue = value;
  st.highDirection = direction;
}

// Outputs read back what drives them; inputs are pulled up, except SRDY, which the module drives.
std::uint8_t ReadLowPins(Sim& s) {
  const std::uint8_t inputs = static_cast<std::uint8_t>(~kSrdy | (Srdy(s) ? kSrdy : 0));
  return static_cast<std::uint8_t>((s.state.lowValue & s.state.lowDirection) |
                                   (inputs & ~s.state.lowDirection));
}

std::uint8_t ReadHighPins(const Sim& s) {
  return static_cast<std::uint8_t>((s.state.highValue & s.state.highDirection) |
                                   ~s.state.highDirection);
}

// Bytes after the opcode, or -1 for an opcode the engine does not know.
int ArgumentCount(const Sim& s, std::uint8_t op) {
  if (s.unknown[op]) return -1;
  switch (op) {
    case 0x80:
    case 0x82:
    case 0x86:
    case 0x35:
      return 2;
    case 0x81:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x87:
    case 0x8A:
    case 0x8B:
      return 0;
    default:
      return -1;
  }
}

void Execute(Sim& s) {
  FakeFtdiState& st = s.state;
  const std::uint16_t word = static_cast<std::uint16_t>(s.args[0] | (s.args[1] << 8));
  switch (s.opcode) {
    case 0x80:
      return SetLowPins(s, s.args[0], s.args[1]);
    case 0x82:
      return SetHighPins(s, s.args[0], s.args[1]);
    case 0x81:
      return Reply(s, ReadLowPins(s));
    case 0x83:
      return Reply(s, ReadHighPins(s));
    case 0x84:
      st.loopback = 1;
      return;
    case 0x85:
      st.loopback = 0;
      return;
    case 0x86:
      st.divisor = word;
      return;
    case 0x8A:
      st.divideBy5 = 0;
      return;
    case 0x8B:
      st.divideBy5 = 1;
      return;
    case 0x35:
      s.clockLeft = word + 1u;
      s.parse = Parse::ClockData;
      return;
    default:
      return;  // 0x87: answers already go out at once
  }
}

void OnOpcode(Sim& s, std::uint8_t op) {
  const int n = ArgumentCount(s, op);
  if (n < 0) return BadCommand(s, op);
  s.opcode = op;
  s.argsHave = 0;
  s.argsNeed = n;
  if (n == 0) return Execute(s);
  s.parse = Parse::Arguments;
}

void OnArgument(Sim& s, std::uint8_t b) {
  s.args[s.argsHave++] = b;
  if (s.argsHave < s.argsNeed) return;
  s.parse = Parse::Opcode;
  Execute(s);
}

void OnClockData(Sim& s, std::uint8_t b) {
  const std::uint8_t in = s.state.loopback ? b : Shift(s, b);
  if (s.loseAnswers == 0) Reply(s, in);
  if (--s.clockLeft > 0) return;
  s.parse = Parse::Opcode;
  if (s.loseAnswers > 0) --s.loseAnswers;
}

void Feed(Sim& s, std::uint8_t b) {
  switch (s.parse) {
    case Parse::Opcode:
      return OnOpcode(s, b);
    case Parse::Arguments:
      return OnArgument(s, b);
    case Parse::ClockData:
      return OnClockData(s, b);
  }
}

// Answers reach the host's queue at most readMost at a time, as USB packets would.
void Arrive(Sim& s) {
  s.arrived =
      s.readMost == 0 ? s.replies.size() : std::min(s.replies.size(), s.arrived + s.readMost);
}

FT_STATUS Failing(const Sim& s, const char* name) {
  const auto it = s.failing.find(name);
  return it == s.failing.end() ? FT_OK : it->second;
}

// Runs f on the open adapter, under the lock, after the handle check and any injected failure.
template <class F>
FT_STATUS Call(const char* name, FT_HANDLE handle, F&& f) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  Sim& s = Ready(fake);
  if (!s.state.open || handle == nullptr || handle != s.handle) return FT_INVALID_HANDLE;
  if (const FT_STATUS status = Failing(s, name)) return status;
  return f(s);
}

// Runs a control call under the lock.
template <class F>
void Control(F&& f) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  f(Ready(fake));
  fake.changed.notify_all();
}

}  // namespace

// The D2XX calls

FAKE_EXPORT FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
  Fake& fake = TheFake();
  std::lock_guard lock(fake.mutex);
  Sim& s = Ready(fake);
  if (const FT_STATUS status = Failing(s, "FT_OpenEx")) return status;
  if (!handle || !arg) return FT_INVALID_PARAMETER;
  const char* name = static_cast<const char*>(arg);
  if (flags == FT_OPEN_BY_DESCRIPTION) {
    if (s.description != name) return FT_DEVICE_NOT_FOUND;
  } else if (flags == FT_OPEN_BY_SERIAL_NUMBER) {
    if (s.serial != name) return FT_DEVICE_NOT_FOUND;
  } else {
    return FT_INVALID_PARAMETER;
  }
  if (s.state.open) return FT_DEVICE_NOT_OPENED;
  s.state.open = 1;
  ++s.state.opens;
  s.handle = reinterpret_cast<FT_HANDLE>(++fake.lastHandle);
  s.mpsse = false;
  PowerOnEngine(s);
  s.replies.assign(s.staleBytes, 0x55);
  s.arrived = s.replies.size();
  *handle = s.handle;
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
  return Call("FT_Close", handle, [](Sim& s) {
    s.state.open = 0;
    s.handle = nullptr;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
  return Call("FT_ResetDevice", handle, [](Sim& s) {
    ++s.state.resets;
    s.replies.clear();
    s.arrived = 0;
    return FT_OK;
  });
}

#ifndef FAKE_FTDI_WITHOUT_PURGE
FAKE_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
  return Call("FT_Purge", handle, [mask](Sim& s) {
    ++s.state.purges;
    s.state.lastPurgeMask = mask;
    if (mask & FT_PURGE_RX) {
      s.replies.clear();
      s.arrived = 0;
    }
    return FT_OK;
  });
}
#endif

FAKE_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) {
  return Call("FT_SetTimeouts", handle, [=](Sim& s) {
    s.state.readTimeoutMs = readMs;
    s.state.writeTimeoutMs = writeMs;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
  return Call("FT_SetLatencyTimer", handle, [ms](Sim& s) {
    s.state.latencyMs = ms;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, uint32_t inSize, uint32_t outSize) {
  return Call("FT_SetUSBParameters", handle, [=](Sim& s) {
    s.state.usbInSize = inSize;
    s.state.usbOutSize = outSize;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t eventChar, uint8_t eventEnable,
                                  uint8_t errorChar, uint8_t errorEnable) {
  return Call("FT_SetChars", handle, [=](Sim& s) {
    s.state.eventChar = eventChar;
    s.state.eventCharEnabled = eventEnable;
    s.state.errorChar = errorChar;
    s.state.errorCharEnabled = errorEnable;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon,
                                        uint8_t xoff) {
  return Call("FT_SetFlowControl", handle, [=](Sim& s) {
    s.state.flowControl = flow;
    s.state.xon = xon;
    s.state.xoff = xoff;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_SetBitMode(FT_HANDLE handle, uint8_t mask, uint8_t mode) {
  return Call("FT_SetBitMode", handle, [=](Sim& s) {
    s.state.bitMask = mask;
    s.state.bitMode = mode;
    if (mode == FT_BITMODE_RESET) ++s.state.bitModeResets;
    // Any change of mode starts the engine afresh.
    s.mpsse = mode == FT_BITMODE_MPSSE;
    PowerOnEngine(s);
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_GetBitMode(FT_HANDLE handle, uint8_t* pins) {
  return Call("FT_GetBitMode", handle, [pins](Sim& s) {
    if (!pins) return FT_INVALID_PARAMETER;
    *pins = ReadLowPins(s);
    return FT_OK;
  });
}

// Not through Call: a read that waits must let go of the lock, which Call would hold once more.
FAKE_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t toRead, uint32_t* returned) {
  Fake& fake = TheFake();
  std::unique_lock lock(fake.mutex);
  Sim& s = Ready(fake);
  auto open = [&] { return s.state.open && handle != nullptr && handle == s.handle; };
  if (!open()) return FT_INVALID_HANDLE;
  if (const FT_STATUS status = Failing(s, "FT_Read")) return status;
  if (!returned || (!buffer && toRead > 0)) return FT_INVALID_PARAMETER;
  if (s.readWaitsForAll) {
    fake.changed.wait(lock, [&] {
      Arrive(s);
      return !s.readWaitsForAll || !open() || s.arrived >= toRead;
    });
    if (!open()) return FT_INVALID_HANDLE;
  }
  Arrive(s);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(toRead, s.arrived));
  std::copy_n(s.replies.begin(), n, static_cast<std::uint8_t*>(buffer));
  s.replies.erase(s.replies.begin(), s.replies.begin() + n);
  s.arrived -= n;
  *returned = n;
  return FT_OK;
}

FAKE_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t toWrite,
                               uint32_t* written) {
  return Call("FT_Write", handle, [=](Sim& s) {
    if (!written || (!buffer && toWrite > 0)) return FT_INVALID_PARAMETER;
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    std::uint32_t n = toWrite;
    *written = 0;
    if (s.failWrite && n > 0 && data[0] == s.failWriteFirst) {
      if (s.failWriteStatus != FT_OK) return s.failWriteStatus;
      n = std::min(n, s.failWriteTaken);
    }
    if (s.writeMost != 0) n = std::min(n, s.writeMost);
    s.state.bytesWritten += n;
    // Outside MPSSE mode the bytes would leave on the UART; a mute adapter loses them.
    if (s.mpsse && !s.mute)
      for (std::uint32_t i = 0; i < n; ++i) Feed(s, data[i]);
    *written = n;
    return FT_OK;
  });
}

FAKE_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t* rxBytes) {
  return Call("FT_GetQueueStatus", handle, [rxBytes](Sim& s) {
    ++s.state.queueStatusCalls;
    if (!rxBytes) return FT_INVALID_PARAMETER;
    Arrive(s);
    *rxBytes = static_cast<std::uint32_t>(s.arrived);
    return FT_OK;
  });
}

// The control interface

FAKE_EXPORT void FakeFtdi_Reset(void) {
  Control([](Sim& s) { ResetSim(s); });
}

FAKE_EXPORT void FakeFtdi_SetAdapter(const char* description, const char* serial) {
  Control([=](Sim& s) {
    s.description = description ? description : "";
    s.serial = serial ? serial : "";
  });
}

FAKE_EXPORT void FakeFtdi_GetState(FakeFtdiState* state) {
  Control([state](Sim& s) {
    *state = s.state;
    state->srdy = Srdy(s);
    state->clockHz = ClockHz(s.state);
  });
}

FAKE_EXPORT void FakeFtdi_QueueModuleData(const uint8_t* data, uint32_t n) {
  Control([=](Sim& s) { s.builtIn.toHost.insert(s.builtIn.toHost.end(), data, data + n); });
}

FAKE_EXPORT uint32_t FakeFtdi_TakeHostData(uint8_t* data, uint32_t most) {
  std::uint32_t n = 0;
  Control([&](Sim& s) {
    std::deque<std::uint8_t>& from = s.builtIn.fromHost;
    n = static_cast<std::uint32_t>(std::min<std::size_t>(most, from.size()));
    std::copy_n(from.begin(), n, data);
    from.erase(from.begin(), from.begin() + n);
  });
  return n;
}

FAKE_EXPORT void FakeFtdi_AttachModule(const FakeFtdiModule* module) {
  Control([module](Sim& s) {
    if (module)
      s.module = *module;
    else
      UseBuiltInModule(s);
  });
}

FAKE_EXPORT void FakeFtdi_SetModuleLines(uint32_t lines) {
  Control([lines](Sim& s) {
    const std::uint32_t now = lines & kModuleLineMask;
    if (now != s.state.moduleLines) s.linesDirty = true;
    s.state.moduleLines = now;
  });
}

FAKE_EXPORT void FakeFtdi_SetModuleReady(int32_t ready) {
  Control([ready](Sim& s) { s.moduleReady = ready != 0; });
}

FAKE_EXPORT void FakeFtdi_QueueModuleFrame(const uint8_t* frame, uint32_t n) {
  Control([=](Sim& s) {
    Frame f{};
    std::copy_n(frame, std::min(n, kFrameSize), f.begin());
    s.moduleFrames.push_back(f);
  });
}

FAKE_EXPORT int32_t FakeFtdi_NextHostFrame(uint8_t* frame) {
  int32_t got = 0;
  Control([&](Sim& s) {
    if (s.hostLog.empty()) return;
    std::copy(s.hostLog.front().begin(), s.hostLog.front().end(), frame);
    s.hostLog.pop_front();
    got = 1;
  });
  return got;
}

FAKE_EXPORT void FakeFtdi_FailCall(const char* name, FT_STATUS status) {
  Control([=](Sim& s) {
    if (status == FT_OK)
      s.failing.erase(name);
    else
      s.failing[name] = status;
  });
}

FAKE_EXPORT void FakeFtdi_FailWrite(uint8_t firstByte, FT_STATUS status, uint32_t written) {
  Control([=](Sim& s) {
    s.failWrite = true;
    s.failWriteFirst = firstByte;
    s.failWriteStatus = status;
    s.failWriteTaken = written;
  });
}

FAKE_EXPORT void FakeFtdi_SetUnknownCommand(uint8_t opcode, int32_t unknown) {
  Control([=](Sim& s) { s.unknown[opcode] = unknown != 0; });
}

FAKE_EXPORT void FakeFtdi_SetBadCommandReply(const uint8_t* reply, uint32_t n) {
  Control([=](Sim& s) {
    s.customBadReply = true;
    s.badReply.assign(reply, reply + n);
  });
}

FAKE_EXPORT void FakeFtdi_SetMute(int32_t mute) {
  Control([mute](Sim& s) { s.mute = mute != 0; });
}

FAKE_EXPORT void FakeFtdi_SetChunks(uint32_t writeMost, uint32_t readMost) {
  Control([=](Sim& s) {
    s.writeMost = writeMost;
    s.readMost = readMost;
  });
}

FAKE_EXPORT void FakeFtdi_SetStaleBytes(uint32_t n) {
  Control([n](Sim& s) { s.staleBytes = n; });
}

FAKE_EXPORT void FakeFtdi_SetReadWaitsForAll(int32_t on) {
  Control([on](Sim& s) { s.readWaitsForAll = on != 0; });
}

FAKE_EXPORT void FakeFtdi_LoseExchangeAnswers(uint32_t n) {
  Control([n](Sim& s) { s.loseAnswers = n; });
}
