// The SPI device against the simulated adapter: construction and each of its failure texts, the
// frames it clocks out and what it makes of the module's frames, and an adapter that fails or
// goes silent under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/timcspi.h"
#include "tests/fakes/fakeftdi.h"
#include "tests/support/kitlog.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = 2048;
constexpr std::uint32_t kModuleLines = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;

FakeFtdiState State() {
  FakeFtdiState s;
  FakeFtdi_GetState(&s);
  return s;
}

// A frame with its 4 header bytes, then the payload, then zeros.
Bytes Frame(std::initializer_list<std::uint8_t> header, const Bytes& payload = {}) {
  Bytes f(header);
  f.insert(f.end(), payload.begin(), payload.end());
  f.resize(kFrame, 0);
  return f;
}

std::size_t Size(const Bytes& frame) {
  return frame[0] | ((frame[1] & 0x0F) << 8);
}

Bytes Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(TIMCSpiConstruction, EachFailingStepGivesItsText) {
  TempDir dir;
  dir.Write("notalibrary.so", "plain text\n");
  const std::string missing = dir.File("missing.so");
  const std::string text = dir.File("notalibrary.so");
  struct Case {
    const char* what;
    std::string library;
    const char* description;
    void (*fault)();
    const char* text;
  };
  const Case cases[] = {
      {"no library file", missing, "Quillon SPI", [] {}, "Can not open ftd2xx.dll"},
      {"not a library", text, "Quillon SPI", [] {}, "Can not load DllFileName"},
      {"a call missing", FAKE_FTDI_NOPURGE_LIBRARY, "Quillon SPI", [] {},
       "Can not import function from dll"},
      {"no such adapter", FAKE_FTDI_LIBRARY, "Other adapter", [] {},
       "FT_OpenEx failed opening Other adapter (ftStatus: 2)"},
      {"latency timer refused", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_FailCall("FT_SetLatencyTimer", FT_IO_ERROR); },
       "Error initializing the MPSSE (ftStatus: 4)"},
      {"queue unreadable", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_FailCall("FT_GetQueueStatus", FT_INVALID_HANDLE); },
       "Error initializing the MPSSE (ftStatus: 1)"},
      {"loop-back answered", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_SetUnknownCommand(0x84, 1); }, "Error initializing the MPSSE (ftStatus: 0)"},
      {"wrong echo", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] {
         const std::uint8_t reply[] = {0xFA, 0x00};
         FakeFtdi_SetBadCommandReply(reply, 2);
       },
       "Error testing bad command - (ftStatus: 0)"},
      {"unplugged: never answers", FAKE_FTDI_LIBRARY, "Quillon SPI", [] { FakeFtdi_SetMute(1); },
       "Error testing bad command - (ftStatus: 0)"},
      {"loop-back-off answered", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_SetUnknownCommand(0x85, 1); }, "Error configuring the MPSSE (ftStatus: 0)"},
      {"set-up cut short", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_FailWrite(0x80, FT_OK, 5); }, "Setup failed (ftStatus: 0, BytesExchanged: 5)"},
      {"set-up write fails", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_FailWrite(0x80, FT_IO_ERROR, 0); },
       "Setup failed (ftStatus: 4, BytesExchanged: 0)"},
      {"no 60 MHz clock (an FT2232D)", FAKE_FTDI_LIBRARY, "Quillon SPI",
       [] { FakeFtdi_SetUnknownCommand(0x8A, 1); }, "Error configuring the MPSSE (ftStatus: 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtdi_Reset();
    c.fault();
    {
      TIMCSpi dev(c.library.c_str(), c.description);
      EXPECT_FALSE(dev.Inited());
      EXPECT_FALSE(dev.IsOpen());
      EXPECT_EQ(dev.ErrorText(), std::string("TIMCSpi::Init - ") + c.text);
      const FakeFtdiState s = State();
      EXPECT_EQ(s.open, 0) << "a failed construction keeps no adapter";
      EXPECT_EQ(s.bitMode, FT_BITMODE_RESET);
    }
  }
  FakeFtdi_Reset();
}

class SpiDevice : public ::testing::Test {
 protected:
  void SetUp() override { FakeFtdi_Reset(); }
  void TearDown() override {
    dev_.reset();
    FakeFtdi_Reset();
  }

  void Make() {
    dev_ = std::make_unique<TIMCSpi>(FAKE_FTDI_LIBRARY, "Quillon SPI");
    ASSERT_TRUE(dev_->Inited()) << dev_->ErrorText();
  }
  // Constructed, and past the two exchanges every start makes: ours (our lines differ from what
  // the module was told: nothing), then the module's lines (CTS and DSR) that came back.
  void MakeSettled() {
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_TRUE(Exchanged(2));
    exchanges_ = 2;
    Bytes f(kFrame);
    while (FakeFtdi_NextHostFrame(f.data())) {
    }
  }
  // Until n exchanges are done and the device has taken the last answer in (MRDY low again,
  // then the device lock, which the worker holds for the whole turn).
  bool Exchanged(std::uint32_t n) {
    const bool done = WaitUntil([&] {
      const FakeFtdiState s = State();
      return s.exchanges >= n && s.mrdy == 0;
    });
    std::lock_guard lock(dev_->Lock());
    return done;
  }
  // The next frame the host sent, waiting for it.
  Bytes NextHostFrame() {
    Bytes f(kFrame);
    if (!WaitUntil([&] { return FakeFtdi_NextHostFrame(f.data()) == 1; })) return {};
    return f;
  }
  std::vector<Bytes> HostFrames() {
    std::vector<Bytes> frames;
    Bytes f(kFrame);
    while (FakeFtdi_NextHostFrame(f.data())) frames.push_back(f);
    return frames;
  }
  void Send(const Bytes& data) {
    std::lock_guard lock(dev_->Lock());
    ASSERT_EQ(dev_->Buffer()->Tx().Put(data.data(), static_cast<std::int32_t>(data.size())),
              static_cast<std::int32_t>(data.size()));
  }
  Bytes Received() {
    std::lock_guard lock(dev_->Lock());
    TRing rx = dev_->Buffer()->Rx();
    Bytes out(static_cast<std::size_t>(rx.Count()));
    rx.Take(out.data(), static_cast<std::int32_t>(out.size()));
    return out;
  }
  std::int32_t TxWaiting() {
    std::lock_guard lock(dev_->Lock());
    return dev_->Buffer()->Tx().Count();
  }
  std::uint32_t Lines() {
    std::uint32_t lines = 0;
    dev_->GetLines(&lines);
    return lines;
  }
  // What the module received, collected until n bytes are there.
  bool ModuleGot(Bytes& into, std::size_t n) {
    return WaitUntil([&] {
      std::uint8_t buffer[8192];
      const std::uint32_t got = FakeFtdi_TakeHostData(buffer, sizeof buffer);
      into.insert(into.end(), buffer, buffer + got);
      return into.size() >= n;
    });
  }

  std::unique_ptr<TIMCSpi> dev_;
  std::uint32_t exchanges_ = 0;
};

TEST_F(SpiDevice, SetsTheAdapterUpAndResetsItsBitModeAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Make());
  EXPECT_TRUE(dev_->IsOpen());
  EXPECT_EQ(dev_->ClassCode(), DEV_IMCSPI);
  FakeFtdiState s = State();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.resets, 1u);
  EXPECT_EQ(s.usbInSize, 16384u);
  EXPECT_EQ(s.usbOutSize, 16384u);
  EXPECT_EQ(s.readTimeoutMs, 0u);
  EXPECT_EQ(s.writeTimeoutMs, 5000u);
  EXPECT_EQ(s.latencyMs, 1u);
  EXPECT_EQ(s.flowControl, FT_FLOW_NONE);
  EXPECT_EQ(s.eventCharEnabled + s.errorCharEnabled, 0);
  EXPECT_EQ(s.bitMode, FT_BITMODE_MPSSE);
  EXPECT_EQ(s.clockHz, 15000000u);
  EXPECT_EQ(s.loopback, 0);
  EXPECT_EQ(s.badCommands, 1u) << "only the synchronisation test";
  EXPECT_EQ(s.lowDirection, 0x8B) << "MRDY is an output from the first SetMrdy on";

  // ACBUS0 changes every second.
  ASSERT_TRUE(WaitUntil([] { return State().heartbeatToggles >= 2; }));
  EXPECT_EQ(State().highDirection, 0x03);

  // Speed, format and flow mean nothing on SPI; the speed is kept for whoever asks.
  EXPECT_EQ(dev_->SetSpeed("921600"), 0);
  EXPECT_EQ(dev_->SetFormat("E72"), 0);
  EXPECT_EQ(dev_->SetFlow("H"), 0);
  char speed[64] = "x";
  EXPECT_EQ(dev_->GetSpeed(speed), 0);
  EXPECT_STREQ(speed, "921600");
  std::int32_t tx = -1, rx = -1;
  EXPECT_EQ(dev_->GetBitrate(&tx, &rx), 0);
  EXPECT_EQ(tx + rx, 0);
  EXPECT_EQ(dev_->WaitTxEmpty(100), 0);

  const std::uint32_t resets = State().bitModeResets;
  dev_.reset();
  s = State();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.bitModeResets, resets + 1);
  EXPECT_EQ(s.bitMode, FT_BITMODE_RESET);
}

TEST_F(SpiDevice, FirstExchangeTellsTheModuleOurLinesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Make());
  // Size 0, RTS and DTR on (their inverted bits clear), nothing else.
  EXPECT_EQ(NextHostFrame(), Bytes(kFrame, 0));
  ASSERT_TRUE(Exchanged(2));
  EXPECT_EQ(Lines(), static_cast<std::uint32_t>(LINE_RTS | LINE_DTR | LINE_CTS | LINE_DSR));
  const FakeFtdiState s = State();
  EXPECT_EQ(s.framesWithoutMrdy, 0u);
  EXPECT_EQ(s.framesWithoutSrdy, 0u);
}

// Each step changes our lines with nothing to send; the exchange it starts carries the new line
// byte (RTS off 0x40, DTR off 0x80) and size 0.
TEST_F(SpiDevice, LineChangesGoOutInTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  struct Step {
    bool raise;
    std::uint8_t bits;
    std::uint8_t lineByte;
  };
  const Step steps[] = {
      {false, LINE_DTR, 0x80},
      {false, LINE_RTS, 0xC0},
      {true, LINE_DTR, 0x40},
      {true, LINE_RTS | LINE_DTR, 0x00},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.lineByte));
    EXPECT_EQ(s.raise ? dev_->SetLines(s.bits) : dev_->ClearLines(s.bits), 0);
    EXPECT_EQ(NextHostFrame(), Frame({0x00, 0x00, 0x00, s.lineByte}));
  }
  // Only RTS and DTR are ours to set.
  EXPECT_EQ(dev_->ClearLines(LINE_CTS | LINE_DSR), 0);
  EXPECT_EQ(Lines() & (LINE_CTS | LINE_DSR), static_cast<std::uint32_t>(LINE_CTS | LINE_DSR));
}

TEST_F(SpiDevice, FiveThousandBytesLeaveInFramesOf2044And2044And912) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  const Bytes data = Pattern(5000, 1);
  Send(data);
  Bytes got;
  ASSERT_TRUE(ModuleGot(got, data.size()));
  EXPECT_EQ(got, data);
  std::vector<std::size_t> sizes;
  for (const Bytes& f : HostFrames()) {
    if (Size(f) == 0) continue;
    sizes.push_back(Size(f));
    EXPECT_EQ(f[1] & 0xF0, 0) << "never More";
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(f[3], 0x00);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2044, 2044, 912}));
  EXPECT_EQ(TxWaiting(), 0);
}

TEST_F(SpiDevice, ModulesCtsOffHoldsOurDataAndItsOwnFramesCarryNone) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  FakeFtdi_SetModuleLines(LINE_DSR);
  ASSERT_TRUE(WaitUntil([&] { return (Lines() & LINE_CTS) == 0; }));
  ASSERT_TRUE(Exchanged(exchanges_ + 1));
  HostFrames();

  const std::string held = "held back";
  Send(Bytes(held.begin(), held.end()));
  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  FakeFtdi_QueueModuleData(ping, sizeof ping);  // SRDY: the module starts this exchange
  ASSERT_TRUE(Exchanged(exchanges_ + 2));
  EXPECT_EQ(Received(), Bytes(ping, ping + 4));
  const std::vector<Bytes> frames = HostFrames();
  ASSERT_FALSE(frames.empty());
  for (const Bytes& f : frames) EXPECT_EQ(f, Frame({0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(TxWaiting(), static_cast<std::int32_t>(held.size()));

  FakeFtdi_SetModuleLines(LINE_CTS | LINE_DSR);
  Bytes got;
  ASSERT_TRUE(ModuleGot(got, held.size()));
  EXPECT_EQ(std::string(got.begin(), got.end()), held);
}

TEST_F(SpiDevice, ModuleLinesArriveInverted) {
  struct Case {
    std::uint8_t lineByte;
    std::uint32_t lines;
  };
  const Case cases[] = {
      {0xF0, 0},
      {0x00, kModuleLines},
      {0x30, LINE_CTS | LINE_DSR},
      {0xC0, LINE_DCD | LINE_RI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lineByte));
    FakeFtdi_Reset();
    ASSERT_NO_FATAL_FAILURE(MakeSettled());
    // The module's next frames carry the same lines, so they stay once they came.
    FakeFtdi_SetModuleLines(c.lines);
    const Bytes frame = Frame({0x00, 0x00, 0x00, c.lineByte});
    FakeFtdi_QueueModuleFrame(frame.data(), static_cast<std::uint32_t>(frame.size()));
    EXPECT_TRUE(WaitUntil([&] { return (Lines() & kModuleLines) == c.lines; }))
        << "lines " << Lines();
    EXPECT_EQ(Lines() & (LINE_RTS | LINE_DTR), static_cast<std::uint32_t>(LINE_RTS | LINE_DTR));
    dev_.reset();
  }
}

// A frame's payload area ends with the frame at byte 2047: a size above 2044 would take bytes
// the module never sent, so such a frame is dropped whole, lines included.
TEST_F(SpiDevice, ReceivedSizesAbove2044AreDiscarded) {
  struct Case {
    std::size_t size;
    bool taken;
  };
  const Case cases[] = {{2044, true}, {2045, false}, {2048, false}, {3000, false}, {4095, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeFtdi_Reset();
    ASSERT_NO_FATAL_FAILURE(MakeSettled());
    const Bytes payload = Pattern(2044, static_cast<unsigned>(c.size));
    // All module lines off in this frame.
    const Bytes frame = Frame({static_cast<std::uint8_t>(c.size & 0xFF),
                               static_cast<std::uint8_t>((c.size >> 8) & 0x0F), 0x00, 0xF0},
                              payload);
    FakeFtdi_QueueModuleFrame(frame.data(), static_cast<std::uint32_t>(frame.size()));
    ASSERT_TRUE(Exchanged(exchanges_ + 1));
    EXPECT_EQ(Received(), c.taken ? payload : Bytes{});
    EXPECT_EQ(Lines() & kModuleLines, c.taken ? 0u : LINE_CTS | LINE_DSR);
    dev_.reset();
  }
}

TEST_F(SpiDevice, NearlyFullReceiveRingStartsNoExchange) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  {
    std::lock_guard lock(dev_->Lock());
    TRing rx = dev_->Buffer()->Rx();
    const Bytes filler(static_cast<std::size_t>(rx.Free() - (TIMCSpi::kMaxPayload - 1)), 0x11);
    ASSERT_EQ(rx.Put(filler.data(), static_cast<std::int32_t>(filler.size())),
              static_cast<std::int32_t>(filler.size()));
    ASSERT_EQ(rx.Free(), TIMCSpi::kMaxPayload - 1);
  }
  const std::uint8_t late[] = {'l', 'a', 't', 'e'};
  FakeFtdi_QueueModuleData(late, sizeof late);
  EXPECT_TRUE(State().srdy);
  // The worker keeps turning (the heartbeat changes twice) without starting an exchange.
  const std::uint32_t toggles = State().heartbeatToggles;
  ASSERT_TRUE(WaitUntil([&] { return State().heartbeatToggles >= toggles + 2; }));
  EXPECT_EQ(State().exchanges, exchanges_);

  // One byte read makes room for a whole frame.
  {
    std::lock_guard lock(dev_->Lock());
    std::uint8_t first = 0;
    ASSERT_EQ(dev_->Buffer()->Rx().Take(&first, 1), 1);
  }
  dev_->Buffer()->NotifyDevice();  // as a channel's read does
  ASSERT_TRUE(Exchanged(exchanges_ + 1));
  const Bytes all = Received();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(Bytes(all.end() - 4, all.end()), Bytes(late, late + 4));
}

TEST_F(SpiDevice, DataTravelsByteExactBothWaysAtOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  const Bytes up = Pattern(200000, 2);
  const Bytes down = Pattern(200000, 3);
  FakeFtdi_QueueModuleData(up.data(), static_cast<std::uint32_t>(up.size()));
  Send(down);
  Bytes received, got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Bytes more = Received();
        received.insert(received.end(), more.begin(), more.end());
        return received.size() >= up.size();
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(ModuleGot(got, down.size()));
  EXPECT_TRUE(received == up);
  EXPECT_TRUE(got == down);
  EXPECT_EQ(State().oversizedHostFrames, 0u);
}

// The adapter takes the exchange command in pieces and fails after the first: it would take our
// next commands as the rest of the frame's data. The device puts it back in step first, then the
// frame goes out whole.
TEST_F(SpiDevice, WriteFailingInsideAFrameIsFollowedByAResynchronisation) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  FakeFtdi_SetChunks(1000, 0);
  // The second piece starts at byte 1000 of the command: payload byte 993.
  Bytes data(2000, 0x11);
  data[993] = 0xEE;
  FakeFtdi_FailWrite(0xEE, FT_IO_ERROR, 0);
  const std::uint32_t resets = State().bitModeResets;
  Send(data);
  ASSERT_TRUE(WaitUntil([&] { return State().bitModeResets >= resets + 2; }));
  EXPECT_EQ(TxWaiting(), 0) << "the frame took its data, and keeps it for the next one";
  FakeFtdi_FailWrite(0xEE, FT_OK, 0xFFFFFFFF);  // takes everything again

  Bytes got;
  ASSERT_TRUE(ModuleGot(got, data.size()));
  EXPECT_EQ(got, data);
  const FakeFtdiState s = State();
  EXPECT_EQ(s.badCommands, 1u) << "no frame data was taken for commands";
  EXPECT_EQ(s.clockHz, 15000000u);
  EXPECT_EQ(s.lowDirection, 0x8B);
}

// The transmit ring flushed while a frame is on its way out (a session ending, say): the frame
// goes out whole with what it had taken, and nothing of the ring's old memory follows it.
TEST_F(SpiDevice, AFlushDuringAnExchangeSendsNothingStale) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  // The adapter takes the exchange command 1000 bytes at a time, and then holds at byte 1000
  // (payload byte 993) until the test lets it go on.
  FakeFtdi_SetChunks(1000, 0);
  Bytes data = Pattern(2000, 5);
  data[993] = 0xEE;
  FakeFtdi_FailWrite(0xEE, FT_OK, 0);
  const std::uint32_t written = State().bytesWritten;
  Send(data);
  ASSERT_TRUE(WaitUntil([&] { return State().bytesWritten >= written + 1000; }));
  {
    std::lock_guard lock(dev_->Lock());
    TBufferBlock& b = *dev_->Buffer();
    b.TxHead = b.TxTail;  // as the channel's TxFlush does
  }
  FakeFtdi_FailWrite(0xEE, FT_OK, 0xFFFFFFFF);

  Bytes got;
  ASSERT_TRUE(ModuleGot(got, data.size()));
  // The worker goes on turning for a while (the heartbeat changes twice) with nothing to send.
  const std::uint32_t toggles = State().heartbeatToggles;
  ASSERT_TRUE(WaitUntil([&] { return State().heartbeatToggles >= toggles + 2; }));
  std::uint8_t more[64];
  EXPECT_EQ(FakeFtdi_TakeHostData(more, sizeof more), 0u);
  EXPECT_EQ(got, data);
  EXPECT_EQ(TxWaiting(), 0);
}

// With a D2XX library whose read waits for every byte asked for, an exchange whose answer is
// lost still ends at its bound: the device asks only for bytes that have arrived. The adapter is
// put back in step, and the next exchange carries the module's data.
TEST_F(SpiDevice, ALostAnswerEndsAtTheExchangeBoundWithAReadThatWaitsForAll) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  FakeFtdi_SetReadWaitsForAll(1);
  struct LetGo {
    ~LetGo() { FakeFtdi_SetReadWaitsForAll(0); }  // a device that waits anyway ends with the test
  } letGo;
  FakeFtdi_LoseExchangeAnswers(1);
  const std::uint32_t resets = State().bitModeResets;
  const std::string sent = "answer lost";
  Send(Bytes(sent.begin(), sent.end()));
  ASSERT_TRUE(WaitUntil([&] { return State().bitModeResets > resets; }))
      << "the worker waits in FT_Read";

  Bytes got;
  ASSERT_TRUE(ModuleGot(got, sent.size()));
  EXPECT_EQ(std::string(got.begin(), got.end()), sent);
  const std::uint8_t back[] = {'b', 'a', 'c', 'k'};
  FakeFtdi_QueueModuleData(back, sizeof back);
  Bytes received;
  ASSERT_TRUE(WaitUntil([&] {
    const Bytes more = Received();
    received.insert(received.end(), more.begin(), more.end());
    return received.size() >= sizeof back;
  }));
  EXPECT_EQ(received, Bytes(back, back + sizeof back));
}

// A line change whose exchange failed is not lost: the next exchange carries it.
TEST_F(SpiDevice, LinesOfAnAbandonedExchangeGoOutAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  FakeFtdi_FailWrite(0x35, FT_IO_ERROR, 0);
  const std::uint32_t resets = State().bitModeResets;
  dev_->ClearLines(LINE_DTR);
  ASSERT_TRUE(WaitUntil([&] { return State().bitModeResets > resets; }));
  FakeFtdi_FailWrite(0x35, FT_OK, 0xFFFFFFFF);
  EXPECT_EQ(NextHostFrame(), Frame({0x00, 0x00, 0x00, 0x80}));
}

// With the exchange command taken 16 bytes at a time and always more to send, the worker is
// nearly always in the middle of one when the heartbeat is due; the pin command waits until the
// frame is out. A pin command inside would shift the frame's data by 3 bytes.
TEST_F(SpiDevice, HeartbeatNeverLandsInsideAFrame) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  FakeFtdi_SetChunks(16, 0);
  auto byte = [](std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 8)); };
  std::uint64_t sent = 0, got = 0, wrong = 0;
  auto take = [&] {
    std::uint8_t buffer[8192];
    while (const std::uint32_t n = FakeFtdi_TakeHostData(buffer, sizeof buffer))
      for (std::uint32_t k = 0; k < n; ++k) wrong += buffer[k] != byte(got++);
  };
  const std::uint32_t toggles = State().heartbeatToggles;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (TxWaiting() < 262144) {
          Bytes more(262144);
          for (auto& b : more) b = byte(sent++);
          Send(more);
        }
        take();
        return State().heartbeatToggles >= toggles + 3;
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(WaitUntil([&] {
    take();
    return got >= sent;
  }));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(State().badCommands, 1u);
}

// An adapter that takes every write and never answers: construction gives up (see the failure
// table); a worker that meets one keeps turning, lets go of the lock between its bounded waits,
// stops when asked, and carries on once the adapter answers again.
TEST_F(SpiDevice, SilentAdapterHangsNeitherTheWorkerNorItsOwner) {
  ASSERT_NO_FATAL_FAILURE(MakeSettled());
  FakeFtdi_SetMute(1);
  const std::string data = "while silent";
  Send(Bytes(data.begin(), data.end()));
  const std::uint32_t resets = State().bitModeResets;
  ASSERT_TRUE(WaitUntil([&] { return State().bitModeResets >= resets + 3; }));
  EXPECT_EQ(TxWaiting(), static_cast<std::int32_t>(data.size()));
  std::uint32_t lines = 0;
  EXPECT_EQ(dev_->GetLines(&lines), 0);

  FakeFtdi_SetMute(0);
  Bytes got;
  ASSERT_TRUE(ModuleGot(got, data.size()));
  EXPECT_EQ(std::string(got.begin(), got.end()), data);

  FakeFtdi_SetMute(1);
  const std::uint32_t calls = State().queueStatusCalls;
  ASSERT_TRUE(WaitUntil([&] { return State().queueStatusCalls > calls + 10; }));
  dev_.reset();
  EXPECT_EQ(State().open, 0);
}

}  // namespace
