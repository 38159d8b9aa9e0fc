// A serial channel on one end of a pty pair, the test playing the peer on the other.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <random>
#include <thread>

#include "platform/serialline.h"
#include "src/tchannel.h"
#include "src/tserial.h"
#include "tests/support/kitlog.h"
#include "tests/support/pty.h"
#include "tests/support/ptylines.h"
#include "tests/support/traffic.h"
#include "tests/support/wakeups.h"

using testing_support::ChannelConfig;
using testing_support::KitLog;
using testing_support::PtyLines;
using testing_support::PtyPair;
using testing_support::ThreadWatch;
using testing_support::TwoWayResult;
using testing_support::TwoWayTraffic;
using testing_support::WaitUntil;

namespace {

class SerialOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    chan_ = std::make_unique<TChannel>(ChannelConfig(CHNL_RS232, pty_.SlavePath()));
    ASSERT_TRUE(chan_->IsInited());
  }
  termios Settings() const {
    termios t{};
    tcgetattr(pty_.Master(), &t);  // on a pty the master reports the slave's settings
    return t;
  }

  KitLog log_;
  PtyPair pty_;
  std::unique_ptr<TChannel> chan_;
};

TEST_F(SerialOnPty, SettingsReachTheDriver) {
  EXPECT_TRUE(Settings().c_cflag & CRTSCTS);
  EXPECT_EQ(platform::GetBaudRate(pty_.Master()), 115200u);

  struct {
    const char* speed;
    const char* format;
    const char* flow;
    unsigned baud;
    tcflag_t cflags;
    tcflag_t iflags;
  } cases[] = {
      {"9600", "E72", "N", 9600, PARENB | CS7 | CSTOPB, 0},
      {"250000", "O81", "S", 250000, PARENB | PARODD | CS8, IXON | IXOFF},
      {"921600", "M81", "H", 921600, PARENB | PARODD | CMSPAR | CS8 | CRTSCTS, 0},
      {"57600", "S81", "", 57600, CS8, 0},  // no space parity; an empty flow leaves flow as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_FALSE(chan_->Configure(c.speed, c.format, c.flow));
    const termios t = Settings();
    EXPECT_EQ(platform::GetBaudRate(pty_.Master()), c.baud);
    // A pty always carries 8 data bits without parity: it clears PARENB and CSIZE itself.
    const tcflag_t mask = PARODD | CMSPAR | CSTOPB | CRTSCTS;
    if (*c.flow) {
      EXPECT_EQ(t.c_cflag & mask, c.cflags & mask);
    }
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflags);
  }
  EXPECT_TRUE(chan_->Configure("", "X01", ""));  // no such number of data bits
}

TEST_F(SerialOnPty, ARefusedSettingIsOfferedToTheDriverAgain) {
  chan_.reset();
  chan_ = std::make_unique<TChannel>(ChannelConfig(CHNL_RS232, pty_.SlavePath(), 4));
  ASSERT_TRUE(chan_->IsInited());
  struct {
    const char* speed;
    const char* format;
    const char* failure;
  } cases[] = {
      {"0", "", "Can not set speed"},
      {"", "X01", "Can not set format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    log_.Clear();
    EXPECT_TRUE(chan_->Configure(c.speed, c.format, ""));
    EXPECT_TRUE(chan_->Configure(c.speed, c.format, ""));  // still refused, not taken as set
    EXPECT_EQ(log_.Count(c.failure), 2);
  }
  char speed[64];
  EXPECT_EQ(chan_->GetSpeed(speed), 0);
  EXPECT_STREQ(speed, "115200");
  EXPECT_EQ(platform::GetBaudRate(pty_.Master()), 115200u);
}

TEST_F(SerialOnPty, HandshakeRaisesRtsAgainAfterAnotherFlowMode) {
  PtyLines lines;
  struct {
    const char* flow;
    bool rts;
  } steps[] = {
      {"N", false}, {"H", true}, {"S", false}, {"H", true}, {"C", false}, {"H", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.flow);
    ASSERT_FALSE(chan_->Configure("", "", s.flow));
    EXPECT_EQ((lines.Get() & TIOCM_RTS) != 0, s.rts);
  }
}

TEST_F(SerialOnPty, BytesAndLinesBothWays) {
  ASSERT_GE(chan_->LnWrite("AT+CGMR", 7), 0);
  EXPECT_EQ(pty_.Receive(8), "AT+CGMR\r");
  ASSERT_TRUE(pty_.Send("\r\n12.00.004\r\n\r\nOK\r\n"));
  EXPECT_GE(chan_->WaitFor("OK\r\n", 5000), 0);
  char line[64];
  int n = chan_->LnRead(line, sizeof line);
  EXPECT_EQ(std::string(line, static_cast<std::size_t>(std::max(n, 0))), "12.00.004");
  n = chan_->LnRead(line, sizeof line);
  EXPECT_EQ(std::string(line, static_cast<std::size_t>(std::max(n, 0))), "OK");
  EXPECT_EQ(chan_->RxCount(), 0);

  // A pty has no modem lines: the calls fail quietly, its inputs read as tied on and the line
  // word keeps its last value.
  std::uint32_t on = 5;
  EXPECT_FALSE(chan_->GetCts(&on));
  EXPECT_EQ(on, 1u);
  EXPECT_FALSE(chan_->GetRi(&on));
  EXPECT_EQ(on, 0u);
  EXPECT_TRUE(chan_->SetRts(true));
  EXPECT_FALSE(chan_->GetRts(&on));
  EXPECT_EQ(on, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(chan_->RxCount(), 0);
  EXPECT_FALSE(log_.Has("!-"));
  EXPECT_EQ(chan_->WaitTxEmpty(0), 0);
}

TEST_F(SerialOnPty, BitratesRiseAndFallBackToZero) {
  std::string block(4000, 'b');
  std::int32_t tx = 0, rx = 0;
  ASSERT_TRUE(WaitUntil([&] {
    chan_->Write(block.data(), static_cast<int>(block.size()), false);
    pty_.Send(block);
    std::string sink;
    pty_.ReadSome(sink, 65536);
    char buf[8192];
    chan_->Read(buf, sizeof buf, false);
    chan_->GetBitrate(&tx, &rx);
    return tx > 0 && rx > 0;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    std::string sink;
    pty_.ReadSome(sink, 65536);
    char buf[8192];
    chan_->Read(buf, sizeof buf, false);
    chan_->GetBitrate(&tx, &rx);
    return tx == 0 && rx == 0;
  }));
}

// The turns are counted by the user side's notifications: each turn that brings bytes gives one.
TEST_F(SerialOnPty, ATurnMovesAllTheDriverHoldsUpToItsLimits) {
  struct {
    int bufferSize;  // the receive queue size
    int ringHead;    // where the receive ring starts
    int turns;       // that bring the bytes in
  } cases[] = {
      {0x8000, 0, 1},  // all of it at once, though one read() of a tty returns 4 KiB at most
      {6000, 0, 2},    // no more than the receive queue size in one turn
      {0x8000, kRingSize - 3000, 2},  // and no further than the ring's end
  };
  std::string bytes(8000, '\0');  // what a pty holds at once
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    chan_.reset();
    TConfig config = ChannelConfig(CHNL_RS232, pty_.SlavePath());
    config.SerialBufferSize = c.bufferSize;
    chan_ = std::make_unique<TChannel>(config);
    ASSERT_TRUE(chan_->IsInited());
    platform::AutoResetEvent told;
    TBufferBlock& b = *chan_->Device()->Buffer();
    {
      // The worker's next turn waits here until all the bytes are in the driver.
      std::lock_guard lock(chan_->Device()->Lock());
      b.RxHead = b.RxTail = b.RxLogged = c.ringHead;
      b.UserWaiter = &told;
      ASSERT_TRUE(pty_.Send(bytes));
    }
    std::string got;
    ASSERT_TRUE(WaitUntil([&] { return chan_->RxCount() >= static_cast<int>(bytes.size()); }));
    b.UserWaiter = nullptr;
    std::uint64_t turns = 0;  // the event counts its sets until it is read
    ASSERT_EQ(read(told.Fd(), &turns, sizeof turns), static_cast<ssize_t>(sizeof turns));
    EXPECT_EQ(turns, static_cast<std::uint64_t>(c.turns));
    ASSERT_TRUE(WaitUntil([&] {
      char buf[4096];
      got.append(buf, static_cast<std::size_t>(std::max(0, chan_->Read(buf, sizeof buf, false))));
      return got.size() >= bytes.size();
    }));
    EXPECT_TRUE(got == bytes);
  }
}

TEST_F(SerialOnPty, NothingLostUnderConcurrentTrafficBothWays) {
  const std::size_t kBytes = 3 * 1024 * 1024;
  std::mt19937 rng(1);
  std::string out(kBytes, '\0'), in(kBytes, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  for (auto& c : in) c = static_cast<char>(rng());

  const TwoWayResult got = TwoWayTraffic(*chan_, pty_, out, in, std::chrono::seconds(120));
  EXPECT_EQ(got.byChannel.size(), in.size());
  EXPECT_EQ(got.byPeer.size(), out.size());
  EXPECT_TRUE(got.byChannel == in);
  EXPECT_TRUE(got.byPeer == out);
}

TEST_F(SerialOnPty, APortThatGoesAwayIsReportedOnce) {
  EXPECT_TRUE(chan_->IsOpen());
  pty_.CloseMaster();  // like an adapter pulled out: the port now fails every call
  ASSERT_TRUE(WaitUntil([&] {
    chan_->RxCount();
    return log_.Has("ThreadError [");
  }));
  // No longer open, and no input line is driven any more.
  EXPECT_FALSE(chan_->IsOpen());
  for (auto get : {&TChannel::GetCts, &TChannel::GetDsr, &TChannel::GetDcd, &TChannel::GetRi}) {
    std::uint32_t on = 1;
    EXPECT_FALSE((chan_.get()->*get)(&on));
    EXPECT_EQ(on, 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  chan_->RxCount();
  EXPECT_EQ(log_.Count("ThreadError ["), 1);
  EXPECT_TRUE(log_.Has("ThreadError [tserial line: 6"));
  EXPECT_TRUE(log_.Has("Code: 0x00000400]"));
  // The line after it says which port and why, once.
  EXPECT_EQ(log_.Count("!-  " + pty_.SlavePath() + " has gone away: "), 1) << log_.Text();
  EXPECT_LT(log_.Text().find("ThreadError ["), log_.Text().find(" has gone away: "));
  EXPECT_EQ(chan_->Write("x", 1, false), 1);  // nothing crashes; the byte just stays
}

// After each text of the design that carries only an error number, one line with the path and
// the system's reason.
TEST(SerialFailures, SayThePathAndTheReason) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  KitLog log;
  log.Dir().Write("plain", "");
  const std::string missing = log.Dir().File("ttyUSB2");
  const std::string plain = log.Dir().File("plain");
  struct {
    std::string port;
    const char* speed;
    std::string design;
    std::string reason;
  } cases[] = {
      {missing, "115200",
       "Can not init device: TSerial::TSerial - Cannot open Communication Port - "
       "dwError[0x00000002]",
       "cannot open " + missing + ": No such file or directory"},
      {plain, "115200",
       "Can not init device: TSerial::TSerial - Cannot get port properties - dwError[0x00000019]",
       plain + " is not a serial port"},
      {pty.SlavePath(), "fast", "Configure failed",
       "cannot set the speed fast on " + pty.SlavePath() + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    log.Clear();
    TConfig config = ChannelConfig(CHNL_RS232, c.port);
    SetText(config.ChnlSpeed, c.speed);
    TChannel chan(config);
    EXPECT_FALSE(chan.IsInited());
    const std::string text = log.Text();
    const std::size_t design = text.find("!-  " + c.design + "\r\n");
    ASSERT_NE(design, std::string::npos) << text;
    const std::size_t next = text.find('\n', design) + 1;
    EXPECT_TRUE(text.substr(next, text.find('\n', next) - next).ends_with("!-  " + c.reason + "\r"))
        << text;
  }
}

TEST_F(SerialOnPty, WaitTxEmptyOnAPortThatWentAwayIsAFailure) {
  pty_.CloseMaster();
  EXPECT_EQ(chan_->WaitTxEmpty(0), -1);  // its output queue cannot be read
  ASSERT_TRUE(WaitUntil([&] {
    chan_->RxCount();
    return log_.Has("ThreadError [");
  }));
  EXPECT_EQ(chan_->WaitTxEmpty(250), -1);  // nor once the port is given up
}

// The inputs follow the cable, and the user side hears of each change: awaited where the driver
// can say when they change, sampled where it cannot. The wait ends with the device.
TEST(SerialLines, InputsFollowTheCableWhetherTheDriverWaitsOrNot) {
  using Result = platform::AutoResetEvent::WaitResult;
  struct {
    int bits;
    std::uint32_t lines;
  } const steps[] = {
      {TIOCM_CTS, LINE_CTS},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_CD, LINE_CTS | LINE_DSR | LINE_DCD},
      {TIOCM_RNG, LINE_RI},
      {0, 0},
  };
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "driver waits" : "driver samples");
    KitLog log;
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    PtyLines cable(TIOCM_DSR, waits);
    {
      TChannel chan(ChannelConfig(CHNL_RS232, pty.SlavePath()));
      ASSERT_TRUE(chan.IsInited());
      if (waits) {
        ASSERT_TRUE(WaitUntil([&] { return cable.Waiting() == 1; }));
      }
      platform::AutoResetEvent told;
      TBufferBlock& b = *chan.Device()->Buffer();
      b.UserWaiter = &told;
      for (const auto& step : steps) {
        told.Reset();
        cable.Set(step.bits);
        ASSERT_EQ(told.Wait(10000), Result::Signalled);
        std::uint32_t lines = 0;
        ASSERT_EQ(chan.Device()->GetLines(&lines), 0);
        EXPECT_EQ(lines & (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI), step.lines);
      }
      b.UserWaiter = nullptr;
    }
    EXPECT_EQ(cable.Waiting(), 0);
  }
}

// Nothing wakes the worker of a port without traffic, once the throughput it measured has fallen
// back to zero; and a byte either way is carried as soon as it comes.
TEST(SerialIdle, AQuietPortWakesNobodyAndABytePassesAtOnce) {
  KitLog log;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ThreadWatch watch;
  TChannel chan(ChannelConfig(CHNL_RS232, pty.SlavePath()));
  ASSERT_TRUE(chan.IsInited());
  ASSERT_GE(watch.Threads(), 1u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pty.Send("ping"));
    ASSERT_TRUE(WaitUntil([&] { return chan.RxCount() == 4; }));
    char got[4];
    ASSERT_EQ(chan.Read(got, 4, false), 4);
    ASSERT_EQ(chan.Write("pong", 4, false), 4);
    EXPECT_EQ(pty.Receive(4), "pong");
    EXPECT_TRUE(watch.BecomesIdle());
  }
}

TEST(SerialOpen, ABusyPortIsRefusedWithItsCode) {
  KitLog log;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another serial program holds the port
  TSerial busy(pty.SlavePath().c_str(), 0x8000);
  EXPECT_FALSE(busy.Inited());
  EXPECT_STREQ(busy.ErrorText(),
               "TSerial::TSerial - Cannot open Communication Port - dwError[0x0000000B]");
  close(holder);
  TSerial free_now(pty.SlavePath().c_str(), 0x8000);
  EXPECT_TRUE(free_now.Inited());
}

TEST(SerialOpen, PortNamesMapToDevicePaths) {
  EXPECT_EQ(platform::SerialDevicePath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(platform::SerialDevicePath("COM12"), "/dev/ttyS11");
  EXPECT_EQ(platform::SerialDevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(platform::SerialDevicePath("/tmp/modem"), "/tmp/modem");
  EXPECT_EQ(platform::SerialDevicePath("COMx"), "/dev/COMx");
}

}  // namespace
