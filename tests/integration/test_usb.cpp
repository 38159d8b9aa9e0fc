// A USB serial channel on one end of a pty pair, the test playing the module on the other. A pty
// is a driver without modem lines; the driver watch shows the calls the device makes and can make
// the driver answer as another one would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <random>
#include <thread>

#include "platform/serialline.h"
#include "src/tchannel.h"
#include "src/tusb.h"
#include "tests/support/driverwatch.h"
#include "tests/support/kitlog.h"
#include "tests/support/pty.h"
#include "tests/support/traffic.h"
#include "tests/support/wakeups.h"

using testing_support::ChannelConfig;
using testing_support::DriverWatch;
using testing_support::KitLog;
using testing_support::PtyPair;
using testing_support::TempDir;
using testing_support::TwoWayResult;
using testing_support::TwoWayTraffic;
using testing_support::WaitUntil;

namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int ThreadsOfThisProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The chunks the device handed the driver, from its write calls: a call either starts a chunk
// or carries on with the part of the one before that the driver has not taken yet.
std::vector<std::size_t> Chunks(const std::vector<DriverWatch::Write>& calls) {
  std::vector<std::size_t> chunks;
  std::size_t left = 0;
  for (const auto& w : calls) {
    if (left == 0) {
      chunks.push_back(w.asked);
      left = w.asked;
    } else {
      EXPECT_EQ(w.asked, left) << "a call that neither starts a chunk nor goes on with one";
    }
    if (w.done > 0) left -= static_cast<std::size_t>(w.done);
  }
  EXPECT_EQ(left, 0u);
  return chunks;
}

long Written(const std::vector<DriverWatch::Write>& calls) {
  long n = 0;
  for (const auto& w : calls) n += w.done > 0 ? w.done : 0;
  return n;
}

// The modem-line calls as "+RTS -DTR ...".
std::string Lines(const std::vector<DriverWatch::LineCall>& calls) {
  std::string s;
  for (const auto& c : calls) {
    for (auto [bit, name] : {std::pair{TIOCM_RTS, "RTS"}, std::pair{TIOCM_DTR, "DTR"}}) {
      if (!(c.bits & bit)) continue;
      if (!s.empty()) s += ' ';
      s += (c.raise ? "+" : "-") + std::string(name);
    }
  }
  return s;
}

class UsbOnPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.Ok()); }

  void Open(const char* flow = "H") {
    TConfig c = ChannelConfig(CHNL_USB, pty_.SlavePath());
    SetText(c.ChnlFlow, flow);
    chan_ = std::make_unique<TChannel>(c);
  }
  TDevice& Usb() { return *chan_->Device(); }
  termios Settings() const {
    termios t{};
    tcgetattr(pty_.Master(), &t);  // on a pty the master reports the slave's settings
    return t;
  }

  KitLog log_;
  PtyPair pty_;
  DriverWatch watch_{pty_.SlavePath()};
  std::unique_ptr<TChannel> chan_;
};

TEST_F(UsbOnPty, OnlyWhatTheDriverLetsUsSetIsSet) {
  struct {
    const char* driver;
    bool modem_lines;
    bool fixed_speed;
    const char* init_error;
    int line_result;    // of SetLines and ClearLines
    std::uint32_t rts;  // GetRts after SetRts(true)
    const char* built;  // the line calls of the construction
    const char* later;  // ... of SetLines(RTS), ClearLines(DTR) and a new speed
  } cases[] = {
      {"a pty: no modem lines", false, false, nullptr, -1, 0, "", ""},
      // The configured flow "H" raises RTS again after construction lowered it.
      {"a driver with modem lines", true, false, nullptr, 0, 1, "-RTS -DTR +RTS",
       "+RTS -DTR +RTS +RTS"},
      {"a driver with a fixed speed", false, true, "TUsb::TUsb - Can not set speed", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    chan_.reset();
    watch_.Clear();
    watch_.HaveModemLines(c.modem_lines);
    watch_.RefuseSpeed(c.fixed_speed);
    Open();
    if (c.init_error) {
      EXPECT_FALSE(chan_->IsInited());
      EXPECT_STREQ(Usb().ErrorText(), c.init_error);
      EXPECT_TRUE(log_.Has(std::string("Can not init device: ") + c.init_error));
      continue;
    }
    ASSERT_TRUE(chan_->IsInited());
    EXPECT_EQ(Lines(watch_.LineCalls()), c.built);
    watch_.Clear();

    EXPECT_EQ(Usb().SetLines(LINE_RTS), c.line_result);
    EXPECT_EQ(Usb().ClearLines(LINE_DTR), c.line_result);
    EXPECT_EQ(chan_->SetRts(true), c.line_result != 0);
    std::uint32_t rts = 9;
    EXPECT_FALSE(chan_->GetRts(&rts));
    EXPECT_EQ(rts, c.rts);
    // The speed is settable either way, and a new one raises the lines again where there are any.
    EXPECT_FALSE(chan_->Configure("9600", "", ""));
    EXPECT_EQ(platform::GetBaudRate(pty_.Master()), 9600u);
    EXPECT_EQ(Lines(watch_.LineCalls()), c.later);
  }
}

TEST(UsbOpen, ThePathExactlyAsConfigured) {
  KitLog log;
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  TempDir dir;
  dir.Write("file", "not a port");
  struct {
    const char* what;
    std::string path;
    const char* error;
  } cases[] = {
      {"the port's path", pty.SlavePath(), nullptr},
      {"no such device", "/dev/quillon-no-such-port", "TUsb::TUsb - Cannot open USB Port"},
      {"a name is not looked for under /dev", pty.SlavePath().substr(5),
       "TUsb::TUsb - Cannot open USB Port"},
      {"COM names mean nothing here", "COM1", "TUsb::TUsb - Cannot open USB Port"},
      {"a file is no port", dir.File("file"), "TUsb::TUsb - Cannot get port properties"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TUsb usb(c.path.c_str());
    EXPECT_EQ(usb.Inited(), c.error == nullptr);
    if (c.error) {
      EXPECT_STREQ(usb.ErrorText(), c.error);
    }
  }

  int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another serial program holds the port
  TUsb busy(pty.SlavePath().c_str());
  EXPECT_STREQ(busy.ErrorText(), "TUsb::TUsb - Cannot open USB Port");
  close(holder);
}

TEST_F(UsbOnPty, SettingsWithoutTheSerialLineHandling) {
  TUsb usb(pty_.SlavePath().c_str());
  ASSERT_TRUE(usb.Inited());
  termios t = Settings();
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);  // no flow control is set at start
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(platform::GetBaudRate(pty_.Master()), 115200u);
  char speed[64] = "";
  EXPECT_EQ(usb.GetSpeed(speed), 0);
  EXPECT_STREQ(speed, "115200");

  struct {
    const char* flow;
    tcflag_t cflag;
    tcflag_t iflag;
  } flows[] = {
      {"H", CRTSCTS, 0},      {"C", 0, 0},  // no CTS-only flow: off
      {"S", 0, IXON | IXOFF}, {"", 0, 0},  {"H", CRTSCTS, 0}, {"N", 0, 0},
  };
  for (const auto& f : flows) {
    SCOPED_TRACE(f.flow);
    EXPECT_EQ(usb.SetFlow(f.flow), 0);
    t = Settings();
    EXPECT_EQ(t.c_cflag & CRTSCTS, f.cflag);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), f.iflag);
  }
  EXPECT_EQ(usb.SetFormat("E72"), 0);
  EXPECT_TRUE(Settings().c_cflag & CSTOPB);  // a pty keeps 8 bits without parity itself
  EXPECT_EQ(usb.SetFormat("X01"), -2);
  EXPECT_STREQ(usb.ErrorText(), "TUsb::SetFormat - Can not SetCommState -4");

  // The modem-status inputs are never read, and there are no throughput figures.
  std::uint32_t lines = 99;
  EXPECT_EQ(usb.GetLines(&lines), 0);
  EXPECT_EQ(lines, 0u);
  std::int32_t tx = 7, rx = 7;
  EXPECT_EQ(usb.GetBitrate(&tx, &rx), -1);
  EXPECT_EQ(tx, 7);
  EXPECT_EQ(rx, 7);
}

TEST_F(UsbOnPty, WaitTxEmptyChecksOncePerHundredMilliseconds) {
  Open();
  ASSERT_TRUE(chan_->IsInited());
  struct {
    bool gone;  // a device that is gone has no output queue to read
    int ms;
    int result;
    int checks;
  } cases[] = {
      {false, 0, -1, 0}, {false, 100, 0, 1}, {false, 250, 0, 1},
      {true, 0, -1, 0},  {true, 100, -1, 1}, {true, 250, -1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.gone ? "gone, " : "there, ") << c.ms << " ms");
    if (c.gone) pty_.CloseMaster();
    watch_.Clear();
    EXPECT_EQ(chan_->WaitTxEmpty(c.ms), c.result);
    EXPECT_EQ(watch_.OutputQueueChecks(), c.checks);
  }
}

TEST_F(UsbOnPty, OutputLeavesInChunksOfAtMost32KiB) {
  Open();
  ASSERT_TRUE(chan_->IsInited());
  TBufferBlock& block = *Usb().Buffer();
  struct {
    const char* what;
    std::int32_t start;  // of the empty transmit ring
    int bytes;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"from the start of the ring", 0, 40000, {32768, 7232}},
      {"across the end of the ring", kRingSize - 10000, 40000, {32768, 7232}},
      {"a short message", 0, 100, {100}},
      {"two full chunks and a byte", 0, 65537, {32768, 32768, 1}},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(*block.Lock);
      ASSERT_EQ(block.Tx().Count(), 0);
      block.TxHead = block.TxTail = c.start;
    }
    watch_.Clear();
    const std::string data = RandomBytes(static_cast<std::size_t>(c.bytes), seed++);
    ASSERT_EQ(chan_->Write(data.data(), c.bytes, false), c.bytes);
    EXPECT_TRUE(pty_.Receive(data.size()) == data);
    ASSERT_TRUE(WaitUntil([&] { return Written(watch_.Writes()) == c.bytes; }));
    EXPECT_EQ(Chunks(watch_.Writes()), c.chunks);
  }
}

TEST_F(UsbOnPty, AFlushDropsOnlyWhatTheDriverWasNotHandedYet) {
  Open("S");  // XON/XOFF, so that the test can hold the output back
  ASSERT_TRUE(chan_->IsInited());
  ASSERT_TRUE(pty_.Send("\x13m"));  // XOFF, then a byte that shows it was taken
  ASSERT_TRUE(WaitUntil([&] { return chan_->RxCount() == 1; }));

  const std::string data = RandomBytes(40000, 3);
  ASSERT_EQ(chan_->Write(data.data(), 40000, false), 40000);
  // The driver was handed the first chunk and took none of it; the rest is still in the ring.
  ASSERT_TRUE(WaitUntil([&] { return !watch_.Writes().empty(); }));
  EXPECT_EQ(watch_.Writes()[0].asked, static_cast<std::size_t>(TUsb::kTxChunk));
  EXPECT_EQ(chan_->TxCount(), 40000 - TUsb::kTxChunk);
  EXPECT_FALSE(chan_->TxFlush());
  EXPECT_EQ(chan_->TxCount(), 0);

  ASSERT_TRUE(pty_.Send("\x11"));  // XON
  ASSERT_EQ(chan_->Write("end", 3, false), 3);
  // The chunk goes out whole, then what was written after the flush, and nothing else.
  EXPECT_TRUE(pty_.ReceiveUntil("end") == data.substr(0, TUsb::kTxChunk) + "end");
  EXPECT_TRUE(WaitUntil([&] { return chan_->TxCount() == 0; }));
}

TEST_F(UsbOnPty, BytesArriveExactlyBothWays) {
  Open();
  ASSERT_TRUE(chan_->IsInited());
  const std::size_t kBytes = 384 * 1024;
  const std::string out = RandomBytes(kBytes, 11), in = RandomBytes(kBytes, 12);

  const TwoWayResult got = TwoWayTraffic(*chan_, pty_, out, in, std::chrono::seconds(60));
  EXPECT_EQ(got.byChannel.size(), in.size());
  EXPECT_EQ(got.byPeer.size(), out.size());
  EXPECT_TRUE(got.byChannel == in);
  EXPECT_TRUE(got.byPeer == out);
  EXPECT_FALSE(log_.Has("!-"));
}

// Nothing said: the worker sleeps. A byte either way passes as soon as it comes.
TEST_F(UsbOnPty, AQuietPortWakesNobodyAndABytePassesAtOnce) {
  testing_support::ThreadWatch threads;
  Open();
  ASSERT_TRUE(chan_->IsInited());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pty_.Send("OK\r\n"));
    EXPECT_GE(chan_->WaitFor("OK\r\n", 5000), 0);
    ASSERT_EQ(chan_->Write("AT\r", 3, false), 3);
    EXPECT_EQ(pty_.Receive(3), "AT\r");
    EXPECT_TRUE(threads.BecomesIdle());
  }
}

TEST_F(UsbOnPty, ADeviceThatGoesAwayEndsTheWorkerAndIsReportedOnce) {
  Open();
  ASSERT_TRUE(chan_->IsInited());
  ASSERT_EQ(chan_->Write("AT\r", 3, false), 3);
  EXPECT_EQ(pty_.Receive(3), "AT\r");
  ASSERT_TRUE(pty_.Send("OK\r\n"));
  EXPECT_GE(chan_->WaitFor("OK\r\n", 5000), 0);

  const int threads = ThreadsOfThisProcess();
  EXPECT_TRUE(chan_->IsOpen());
  pty_.CloseMaster();  // the module drops off the bus
  ASSERT_TRUE(WaitUntil([&] { return ThreadsOfThisProcess() == threads - 1; }));
  EXPECT_FALSE(chan_->IsOpen());  // which ends a multiplexer running on it
  chan_->RxCount();
  EXPECT_TRUE(log_.Has("ThreadError [tusb line: "));
  EXPECT_TRUE(log_.Has("Code: 0x00000400]"));

  // However often the channel is asked, nothing more is reported, and it stays usable.
  for (int i = 0; i < 50; ++i) {
    chan_->RxCount();
    chan_->RxFree();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The error and the line with the path and the reason after it.
  EXPECT_EQ(log_.Count("!-"), 2) << log_.Text();
  EXPECT_EQ(log_.Count("!-  " + pty_.SlavePath() + " has gone away: "), 1) << log_.Text();
  EXPECT_TRUE(chan_->IsInited());
  EXPECT_EQ(chan_->Write("x", 1, false), 1);  // the byte just stays in the ring
  char buf[8];
  EXPECT_EQ(chan_->Read(buf, sizeof buf, false), 4);  // what came before is still there
  EXPECT_EQ(chan_->WaitTxEmpty(100), -1);
  chan_.reset();
}

}  // namespace
