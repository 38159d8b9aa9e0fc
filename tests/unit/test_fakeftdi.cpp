// The simulated SPI adapter on its own: the MPSSE answers the SPI device relies on, the frames
// of the SPI link byte by byte, the faults for each set-up step, and a module simulator behind it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/tdevice.h"
#include "tests/fakes/fakeftdi.h"
#include "tests/support/simpeer.h"
#include "tests/support/spimodule.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = 2048;

// A frame as the host sends it: header, payload, zeros.
Bytes HostFrame(std::initializer_list<std::uint8_t> header, const std::string& payload = "") {
  Bytes f(header);
  f.insert(f.end(), payload.begin(), payload.end());
  f.resize(kFrame, 0);
  return f;
}

// The set-up bytes the device writes in one call once the adapter is synchronised.
const Bytes kPinAndClockSetUp = {0x80, 0x02, 0x0B, 0x82, 0x00, 0x00, 0x85, 0x8A, 0x86, 0x01, 0x00};

class FakeAdapter : public ::testing::Test {
 protected:
  void SetUp() override { FakeFtdi_Reset(); }
  void TearDown() override { FakeFtdi_Reset(); }

  void OpenMpsse() {
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("Quillon SPI"), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    ASSERT_EQ(FT_SetBitMode(handle_, 0, FT_BITMODE_MPSSE), FT_OK);
  }
  // The adapter as the device leaves it after construction, MRDY low.
  void OpenReady() {
    OpenMpsse();
    Write(kPinAndClockSetUp);
    SetMrdy(false);
  }
  void Write(const Bytes& bytes) {
    Bytes copy = bytes;
    std::uint32_t written = 0;
    ASSERT_EQ(FT_Write(handle_, copy.data(), static_cast<std::uint32_t>(copy.size()), &written),
              FT_OK);
    ASSERT_EQ(written, copy.size());
  }
  std::uint32_t Waiting() {
    std::uint32_t n = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle_, &n), FT_OK);
    return n;
  }
  Bytes ReadWaiting() {
    Bytes out(Waiting());
    std::uint32_t got = 0;
    EXPECT_EQ(FT_Read(handle_, out.data(), static_cast<std::uint32_t>(out.size()), &got), FT_OK);
    out.resize(got);
    return out;
  }
  // As the device drives ADBUS: only MRDY high or low, directions 0x8B.
  void SetMrdy(bool high) { Write({0x80, static_cast<std::uint8_t>(high ? 0x80 : 0x00), 0x8B}); }
  // One exchange the way the device makes it: MRDY up, one clock command, answer, MRDY down.
  Bytes Exchange(const Bytes& frame) {
    SetMrdy(true);
    Bytes command = {0x35, 0xFF, 0x07};
    command.insert(command.end(), frame.begin(), frame.end());
    Write(command);
    Bytes answer = ReadWaiting();
    SetMrdy(false);
    return answer;
  }
  FakeFtdiState State() {
    FakeFtdiState s;
    FakeFtdi_GetState(&s);
    return s;
  }
  std::string HostData() {
    char buffer[4096];
    const std::uint32_t n = FakeFtdi_TakeHostData(reinterpret_cast<std::uint8_t*>(buffer), 4096);
    return std::string(buffer, n);
  }

  FT_HANDLE handle_ = nullptr;
};

TEST_F(FakeAdapter, AnswersTheSetUpAndSynchronisationOfTheDevice) {
  ASSERT_EQ(FT_OpenEx(const_cast<char*>("Quillon SPI"), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
  EXPECT_EQ(FT_ResetDevice(handle_), FT_OK);
  EXPECT_EQ(FT_SetUSBParameters(handle_, 16384, 16384), FT_OK);
  EXPECT_EQ(FT_SetChars(handle_, 0, 0, 0, 0), FT_OK);
  EXPECT_EQ(FT_SetTimeouts(handle_, 0, 5000), FT_OK);
  EXPECT_EQ(FT_SetLatencyTimer(handle_, 1), FT_OK);
  EXPECT_EQ(FT_SetFlowControl(handle_, FT_FLOW_NONE, 0, 0), FT_OK);
  EXPECT_EQ(FT_SetBitMode(handle_, 0, FT_BITMODE_RESET), FT_OK);
  EXPECT_EQ(FT_SetBitMode(handle_, 0, FT_BITMODE_MPSSE), FT_OK);

  Write({0x84});
  EXPECT_EQ(Waiting(), 0u) << "loop-back on answers nothing";
  Write({0xAB});
  EXPECT_EQ(ReadWaiting(), (Bytes{0xFA, 0xAB})) << "a bad command is echoed";
  Write({0x85});
  EXPECT_EQ(Waiting(), 0u);
  Write(kPinAndClockSetUp);
  EXPECT_EQ(Waiting(), 0u);

  const FakeFtdiState s = State();
  EXPECT_EQ(s.opens, 1u);
  EXPECT_EQ(s.resets, 1u);
  EXPECT_EQ(s.usbInSize, 16384u);
  EXPECT_EQ(s.usbOutSize, 16384u);
  EXPECT_EQ(s.readTimeoutMs, 0u);
  EXPECT_EQ(s.writeTimeoutMs, 5000u);
  EXPECT_EQ(s.latencyMs, 1u);
  EXPECT_EQ(s.bitModeResets, 1u);
  EXPECT_EQ(s.bitMode, FT_BITMODE_MPSSE);
  EXPECT_EQ(s.lowValue, 0x02);
  EXPECT_EQ(s.lowDirection, 0x0B);
  EXPECT_EQ(s.highValue, 0x00);
  EXPECT_EQ(s.highDirection, 0x00);
  EXPECT_EQ(s.loopback, 0);
  EXPECT_EQ(s.clockHz, 15000000u);
  EXPECT_EQ(s.badCommands, 1u);
}

TEST_F(FakeAdapter, OpensByDescriptionOrSerialOnly) {
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("Other"), FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("QSPI0001"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
  FT_HANDLE second = nullptr;
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("Quillon SPI"), FT_OPEN_BY_DESCRIPTION, &second),
            FT_DEVICE_NOT_OPENED)
      << "already open";
  EXPECT_EQ(FT_Close(h), FT_OK);
  std::uint32_t n = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, &n), FT_INVALID_HANDLE) << "a closed handle stays dead";

  FakeFtdi_SetAdapter("SPI adapter A", "X1");
  FakeFtdi_FailCall("FT_OpenEx", FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("SPI adapter A"), FT_OPEN_BY_DESCRIPTION, &h),
            FT_DEVICE_NOT_FOUND);
  FakeFtdi_FailCall("FT_OpenEx", FT_OK);
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("SPI adapter A"), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
  FakeFtdi_Reset();
  EXPECT_EQ(FT_Write(h, nullptr, 0, &n), FT_INVALID_HANDLE) << "a reset closes the adapter";
}

// ADBUS read as 0x81 answers it with the device's directions 0x8B: bits 0, 1, 3 and 7 are
// outputs, 2, 4 and 5 pulled-up inputs, 6 is SRDY.
TEST_F(FakeAdapter, PinReadShowsSrdyAndTheDrivenPins) {
  struct Case {
    const char* what;
    bool mrdy;
    bool moduleData;
    bool linesChanged;
    bool moduleReady;
    std::uint8_t pins;
  };
  const Case cases[] = {
      {"idle", false, false, false, true, 0x34},
      {"host raised MRDY", true, false, false, true, 0x80 | 0x34 | 0x40},
      {"module has data", false, true, false, true, 0x34 | 0x40},
      {"module lines changed", false, false, true, true, 0x34 | 0x40},
      {"module not ready", true, true, true, false, 0x80 | 0x34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtdi_Reset();
    OpenReady();
    if (c.moduleData) FakeFtdi_QueueModuleData(reinterpret_cast<const std::uint8_t*>("x"), 1);
    if (c.linesChanged) FakeFtdi_SetModuleLines(LINE_CTS);
    FakeFtdi_SetModuleReady(c.moduleReady);
    SetMrdy(c.mrdy);
    Write({0x81});
    EXPECT_EQ(ReadWaiting(), Bytes{c.pins});
  }
  Write({0x82, 0x01, 0x03, 0x83});
  EXPECT_EQ(ReadWaiting(), Bytes{0xFD}) << "ACBUS0 high, ACBUS1 low, the rest pulled up";
}

TEST_F(FakeAdapter, OneExchangeCarriesAFrameEachWay) {
  OpenReady();
  FakeFtdi_QueueModuleData(reinterpret_cast<const std::uint8_t*>("hello"), 5);
  FakeFtdi_SetModuleLines(LINE_CTS | LINE_DCD);  // DSR and RI off

  // Size 3, RTS on, DTR off.
  const Bytes sent = HostFrame({0x03, 0x00, 0x00, 0x80}, "AT\r");
  const Bytes answer = Exchange(sent);

  ASSERT_EQ(answer.size(), kFrame);
  // Size 5, no "More", RI and DSR off (inverted bits 4 and 7).
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 9),
            (Bytes{0x05, 0x00, 0x00, 0x90, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(std::all_of(answer.begin() + 9, answer.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(HostData(), "AT\r");
  Bytes logged(kFrame);
  ASSERT_EQ(FakeFtdi_NextHostFrame(logged.data()), 1);
  EXPECT_EQ(logged, sent);
  EXPECT_EQ(FakeFtdi_NextHostFrame(logged.data()), 0);

  const FakeFtdiState s = State();
  EXPECT_EQ(s.exchanges, 1u);
  EXPECT_EQ(s.framesWithoutMrdy, 0u);
  EXPECT_EQ(s.framesWithoutSrdy, 0u);
  EXPECT_EQ(s.hostLines, static_cast<std::uint32_t>(LINE_RTS));
  EXPECT_EQ(s.mrdy, 0);
  EXPECT_EQ(s.srdy, 0) << "nothing left to send";
}

TEST_F(FakeAdapter, ModuleFramesSayWhatFollowsAndWaitForTheHostsRts) {
  OpenReady();
  const Bytes data(2050, 0x5A);
  FakeFtdi_QueueModuleData(data.data(), static_cast<std::uint32_t>(data.size()));

  // 2044 bytes, "More", next size 6; lines CTS and DSR on, DCD and RI off.
  Bytes answer = Exchange(HostFrame({0x00, 0x00, 0x00, 0x40}));  // RTS off from now on
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0xFC, 0x17, 0x06, 0x30}));

  answer = Exchange(HostFrame({0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0x00, 0x10, 0x06, 0x30}))
      << "held while the host's RTS was off";

  answer = Exchange(HostFrame({0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 5), (Bytes{0x06, 0x00, 0x00, 0x30, 0x5A}));
}

TEST_F(FakeAdapter, DropsOversizedAndAbandonedHostFrames) {
  OpenReady();
  // A size of 3000 (0xBB8) cannot be payload.
  Exchange(HostFrame({0xB8, 0x0B, 0x00, 0x00}, "lost"));
  EXPECT_EQ(HostData(), "");
  EXPECT_EQ(State().oversizedHostFrames, 1u);

  // MRDY falls after half a frame: the next frame starts afresh.
  SetMrdy(true);
  Bytes half = {0x35, 0xFF, 0x03};
  const Bytes first = HostFrame({0x04, 0x00, 0x00, 0x00}, "half");
  half.insert(half.end(), first.begin(), first.begin() + 1024);
  Write(half);
  EXPECT_EQ(ReadWaiting().size(), 1024u);
  SetMrdy(false);
  Exchange(HostFrame({0x05, 0x00, 0x00, 0x00}, "whole"));
  EXPECT_EQ(HostData(), "whole");
  const FakeFtdiState s = State();
  EXPECT_EQ(s.abandonedFrames, 1u);
  EXPECT_EQ(s.exchanges, 2u);
}

TEST_F(FakeAdapter, LoopBackReturnsTheDataOutAndKeepsTheModuleOut) {
  OpenReady();
  Write({0x84, 0x35, 0x03, 0x00, 1, 2, 3, 4});
  EXPECT_EQ(ReadWaiting(), (Bytes{1, 2, 3, 4}));
  Write({0x85, 0x35, 0x03, 0x00, 1, 2, 3, 4});
  EXPECT_EQ(ReadWaiting(), (Bytes{0x00, 0x00, 0x00, 0x30})) << "now the module's header";
}

// Each row breaks one set-up step of the device the way an adapter can.
TEST_F(FakeAdapter, FaultsForTheSetUpSteps) {
  struct Case {
    const char* what;
    void (*fault)();
    Bytes step;
    Bytes answer;
  };
  const Case cases[] = {
      {"no loop-back command", [] { FakeFtdi_SetUnknownCommand(0x84, 1); }, {0x84}, {0xFA, 0x84}},
      {"no loop-back-off command",
       [] { FakeFtdi_SetUnknownCommand(0x85, 1); },
       {0x85},
       {0xFA, 0x85}},
      {"wrong echo",
       [] {
         const std::uint8_t reply[] = {0xFA, 0x00};
         FakeFtdi_SetBadCommandReply(reply, 2);
       },
       {0xAB},
       {0xFA, 0x00}},
      {"no 60 MHz clock (an FT2232D)",
       [] { FakeFtdi_SetUnknownCommand(0x8A, 1); },
       kPinAndClockSetUp,
       {0xFA, 0x8A}},
      {"unplugged: never answers", [] { FakeFtdi_SetMute(1); }, {0xAB, 0x81}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtdi_Reset();
    OpenMpsse();
    c.fault();
    Write(c.step);
    for (int poll = 0; poll < 100 && c.answer.empty(); ++poll) ASSERT_EQ(Waiting(), 0u);
    EXPECT_EQ(ReadWaiting(), c.answer);
  }
  EXPECT_GE(State().queueStatusCalls, 100u);
}

TEST_F(FakeAdapter, FailingCallsAndShortTransfers) {
  OpenMpsse();
  FakeFtdi_FailCall("FT_SetLatencyTimer", FT_IO_ERROR);
  EXPECT_EQ(FT_SetLatencyTimer(handle_, 1), FT_IO_ERROR);
  EXPECT_EQ(FT_SetTimeouts(handle_, 0, 5000), FT_OK) << "only the named call fails";

  // The 11-byte set-up is cut short after 5 bytes.
  FakeFtdi_FailWrite(0x80, FT_OK, 5);
  Bytes setUp = kPinAndClockSetUp;
  std::uint32_t written = 0;
  EXPECT_EQ(FT_Write(handle_, setUp.data(), 11, &written), FT_OK);
  EXPECT_EQ(written, 5u);
  FakeFtdi_FailWrite(0x35, FT_IO_ERROR, 0);
  Bytes exchange = {0x35, 0x00, 0x00, 0x00};
  EXPECT_EQ(FT_Write(handle_, exchange.data(), 4, &written), FT_IO_ERROR);
  EXPECT_EQ(written, 0u);

  // Writes take 1000 bytes at a time; answers arrive 100 at a time.
  FakeFtdi_Reset();
  OpenReady();
  FakeFtdi_SetChunks(1000, 100);
  Bytes frame = {0x35, 0xFF, 0x07};
  frame.resize(3 + kFrame, 0);
  EXPECT_EQ(FT_Write(handle_, frame.data(), static_cast<std::uint32_t>(frame.size()), &written),
            FT_OK);
  EXPECT_EQ(written, 1000u);
  EXPECT_EQ(Waiting(), 100u);
  EXPECT_EQ(Waiting(), 200u);
  EXPECT_EQ(State().exchanges, 0u) << "half a frame so far";
}

TEST_F(FakeAdapter, StaleBytesWaitAtOpen) {
  FakeFtdi_SetStaleBytes(7);
  OpenMpsse();
  EXPECT_EQ(ReadWaiting().size(), 7u);
  EXPECT_EQ(Waiting(), 0u);
}

Bytes Payload(const Bytes& frame) {
  const std::size_t size = frame[0] | ((frame[1] & 0x0F) << 8);
  return Bytes(frame.begin() + 4, frame.begin() + 4 + size);
}

// The module simulator's core behind the adapter: its AT answers and then its multiplexer frames
// travel in SPI frames, as the integration test will use it.
TEST_F(FakeAdapter, CarriesTheModuleSimulatorsDialogueAndFrames) {
  testing_support::SpiSimModule sim;
  const FakeFtdiModule callbacks = sim.Callbacks();
  FakeFtdi_AttachModule(&callbacks);
  OpenReady();

  Exchange(HostFrame({0x0A, 0x00, 0x00, 0x00}, "AT+CMUX=0\r"));
  Write({0x81});
  EXPECT_EQ(ReadWaiting(), Bytes{0x34 | 0x40}) << "SRDY: the answer waits";
  const Bytes answer = Payload(Exchange(HostFrame({0x00, 0x00, 0x00, 0x00})));
  EXPECT_NE(std::string(answer.begin(), answer.end()).find("OK\r\n"), std::string::npos);
  ASSERT_TRUE(sim.core->InMux());

  const Bytes sabm = testing_support::Command(0, FT_SABM | kPF);
  Bytes frame = {static_cast<std::uint8_t>(sabm.size()), 0x00, 0x00, 0x00};
  frame.insert(frame.end(), sabm.begin(), sabm.end());
  frame.resize(kFrame, 0);
  Exchange(frame);
  EXPECT_EQ(Payload(Exchange(HostFrame({0x00, 0x00, 0x00, 0x00}))), testing_support::Ua(0));
  FakeFtdi_AttachModule(nullptr);
}

// The device's worker exchanges frames while the test steers the module from its own thread.
TEST_F(FakeAdapter, ServesAWorkerThreadWhileTheTestSteersIt) {
  OpenReady();
  Bytes sent;
  for (int i = 0; i < 20000; ++i) sent.push_back(static_cast<std::uint8_t>(i * 7));
  Bytes received;
  std::thread worker([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
      const Bytes p = Payload(Exchange(HostFrame({0x00, 0x00, 0x00, 0x00})));
      received.insert(received.end(), p.begin(), p.end());
    }
  });
  for (std::size_t at = 0; at < sent.size(); at += 500) {
    FakeFtdi_QueueModuleData(sent.data() + at, 500);
    FakeFtdi_SetModuleLines(at % 1000 == 0 ? LINE_CTS : LINE_CTS | LINE_DSR);
    State();
  }
  worker.join();
  EXPECT_EQ(received, sent);
}

// The device loads the adapter by path while the test has it linked: both reach one adapter.
TEST_F(FakeAdapter, LoadedByPathItIsTheLinkedAdapter) {
  void* lib = dlopen(FAKE_FTDI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kD2xxEntryPoints) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  auto open = reinterpret_cast<decltype(&FT_OpenEx)>(dlsym(lib, "FT_OpenEx"));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open(const_cast<char*>("Quillon SPI"), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
  EXPECT_EQ(State().open, 1);
  dlclose(lib);

  // The variant that lacks one call, for a library the device cannot use.
  void* partial = dlopen(FAKE_FTDI_NOPURGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(partial, nullptr) << dlerror();
  for (const char* name : kD2xxEntryPoints)
    EXPECT_EQ(dlsym(partial, name) == nullptr, std::strcmp(name, "FT_Purge") == 0) << name;
  dlclose(partial);
}

}  // namespace
