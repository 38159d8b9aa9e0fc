// A virtual serial channel with real applications on its port: termios clients in this process
// and a pyserial script, opening ./COM10 as they would open any serial port.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "src/tchannel.h"
#include "src/tvserial.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"
#include "tests/support/wakeups.h"

using testing_support::ChannelConfig;
using testing_support::KitLog;
using testing_support::ModemSimProcess;
using testing_support::PortClient;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace fs = std::filesystem;

namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

bool SetPort(int fd, speed_t speed, bool rtscts) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfsetspeed(&t, speed);
  t.c_cflag = rtscts ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

class VSerialChannel : public ::testing::Test {
 protected:
  void Make(int speedEmulation) {
    TConfig c = ChannelConfig(CHNL_VSERIAL, "COM10");
    c.ChnlServerMode = 1;  // the modem side of the cable: it drives CTS, DSR, DCD and RI
    c.SpeedEmulation = speedEmulation;
    chan_ = std::make_unique<TChannel>(c);
    ASSERT_TRUE(chan_->IsInited()) << log_.Text();
    dev_ = dynamic_cast<TVSerial*>(chan_->Device());
    ASSERT_NE(dev_, nullptr);
  }
  void SetUp() override { Make(1); }
  // A device with other settings on the same port, after the interface was closed.
  void Remake(int speedEmulation) {
    chan_->SetCloseApi(true);
    chan_.reset();
    Make(speedEmulation);
  }
  void TearDown() override {
    if (chan_) chan_->SetCloseApi(true);
    chan_.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.File("COM10"))));
  }

  std::string Speed() {
    char text[64] = "";
    chan_->GetSpeed(text);
    return text;
  }
  std::uint32_t Line(bool (TChannel::*get)(std::uint32_t*)) {
    std::uint32_t on = 99;
    EXPECT_FALSE((chan_.get()->*get)(&on));
    return on;
  }
  // Puts as much of the rest of data into the channel as fits.
  void Feed(const std::string& data, std::size_t& written) {
    const std::size_t n = std::min<std::size_t>(data.size() - written, 1 << 18);
    const int r = chan_->Write(data.data() + written, static_cast<int>(n), false);
    if (r > 0) written += static_cast<std::size_t>(r);
  }
  std::string ReadAll(std::size_t n) {
    std::string got;
    WaitUntil([&] {
      char buf[4096];
      int r = chan_->Read(buf, sizeof buf, false);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
      return got.size() >= n;
    });
    return got;
  }

  KitLog log_;
  TempDir dir_;
  ScopedCwd cwd_{dir_.Path()};
  std::unique_ptr<TChannel> chan_;
  TVSerial* dev_ = nullptr;
};

// A port named by a long path is made at that very path, not at a cut one, and what is in the way
// at such a path is said with the whole path.
TEST(VSerialPath, ALongPathIsTakenWholeAndSaidWhole) {
  KitLog log;
  TempDir dir;
  const std::string folder = dir.Path() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  fs::create_directories(folder);
  const std::string port = folder + "/COM10";
  TConfig c = ChannelConfig(CHNL_VSERIAL, port);
  c.ChnlServerMode = 1;
  {
    TChannel chan(c);
    ASSERT_TRUE(chan.IsInited()) << log.Text();
    EXPECT_TRUE(fs::is_symlink(port));
    chan.SetCloseApi(true);
  }
  std::ofstream(port) << "in the way";
  TChannel refused(c);
  EXPECT_FALSE(refused.IsInited());
  EXPECT_TRUE(log.Has("a file is in the way, left untouched: " + port + "\r\n")) << log.Text();
}

TEST_F(VSerialChannel, ApplicationOpensAndClosesThePort) {
  ASSERT_TRUE(fs::is_symlink("COM10"));
  EXPECT_FALSE(chan_->IsOpen());
  EXPECT_EQ(Speed(), "115200");
  {
    PortClient app("COM10");
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen(); }));
    EXPECT_EQ(Line(&TChannel::GetDtr), 1u);
    EXPECT_EQ(Line(&TChannel::GetRts), 1u);
    EXPECT_EQ(Line(&TChannel::GetCts), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return !chan_->IsOpen(); }));
  EXPECT_EQ(Line(&TChannel::GetDtr), 0u);
  EXPECT_EQ(Line(&TChannel::GetRts), 0u);
}

// The port outlives a device that leaves the interface open; a new device on it finds the
// application that holds it, with its settings.
TEST_F(VSerialChannel, NewDeviceFindsTheApplicationAlreadyThere) {
  PortClient app("COM10");
  ASSERT_TRUE(SetPort(app.Fd(), B9600, true));
  ASSERT_TRUE(WaitUntil([&] { return Speed() == "9600"; }));
  chan_.reset();
  ASSERT_TRUE(fs::is_symlink("COM10"));
  Make(1);
  ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen() && Speed() == "9600"; }));
  EXPECT_EQ(dev_->PortState().FlowMode, 'H');
  EXPECT_EQ(Line(&TChannel::GetDtr), 1u);
  ASSERT_FALSE(chan_->SetCts(true));
  ASSERT_TRUE(app.Send("still here"));
  EXPECT_EQ(ReadAll(10), "still here");
}

TEST_F(VSerialChannel, BaudRateAndHandshakeOfTheApplication) {
  struct {
    speed_t speed;
    bool rtscts;
    const char* text;
    int chunk;
    char flow;
  } cases[] = {
      {B9600, false, "9600", 7, 'N'},
      {B300, true, "300", 5, 'H'},
      {B115200, false, "115200", 92, 'N'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PortClient app("COM10");
    ASSERT_TRUE(SetPort(app.Fd(), c.speed, c.rtscts));
    ASSERT_TRUE(WaitUntil([&] {
      const TVSerial::TPortState s = dev_->PortState();
      return s.Open && Speed() == c.text && s.FlowMode == c.flow;
    })) << Speed()
        << " " << dev_->PortState().FlowMode;
    EXPECT_EQ(dev_->PortState().TxChunk, c.chunk);
  }
}

TEST_F(VSerialChannel, HandshakeHoldsTheApplicationsBytesWhileCtsIsLow) {
  PortClient app("COM10");
  ASSERT_TRUE(SetPort(app.Fd(), B115200, true));
  ASSERT_TRUE(WaitUntil([&] { return dev_->PortState().FlowMode == 'H'; }));
  ASSERT_TRUE(app.Send("queued"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time enough to take them
  EXPECT_EQ(chan_->RxCount(), 0);
  ASSERT_FALSE(chan_->SetCts(true));
  EXPECT_EQ(ReadAll(6), "queued");

  // Without handshake the bytes come whatever CTS says.
  ASSERT_FALSE(chan_->SetCts(false));
  ASSERT_TRUE(SetPort(app.Fd(), B115200, false));
  ASSERT_TRUE(WaitUntil([&] { return dev_->PortState().FlowMode == 'N'; }));
  ASSERT_TRUE(app.Send("flows"));
  EXPECT_EQ(ReadAll(5), "flows");
}

TEST_F(VSerialChannel, ReopenDropsOnlyWhatWasMeantForThePreviousApplication) {
  {
    PortClient first("COM10");
    ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen(); }));
    ASSERT_FALSE(chan_->SetCts(true));
    ASSERT_FALSE(chan_->SetDsr(true));
    ASSERT_TRUE(first.Send("left over"));
    ASSERT_TRUE(WaitUntil([&] { return chan_->RxCount() == 9; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return !chan_->IsOpen(); }));
  ASSERT_EQ(chan_->Write("stale", 5, false), 5);
  EXPECT_EQ(chan_->TxCount(), 5);  // nobody to send to

  PortClient second("COM10");
  ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen(); }));
  EXPECT_EQ(chan_->RxCount(), 9);  // the first application's bytes still go to the module
  EXPECT_EQ(chan_->TxCount(), 0);
  EXPECT_EQ(Line(&TChannel::GetCts), 0u);
  EXPECT_EQ(Line(&TChannel::GetDsr), 0u);
  EXPECT_EQ(second.Drain(100), "");
  ASSERT_EQ(chan_->Write("fresh", 5, false), 5);
  EXPECT_EQ(second.ReceiveUntil("fresh"), "fresh");
}

// An application holds the port and says nothing: nothing in the device or the library wakes. A
// byte either way, or a new setting of the application, is taken as soon as it comes.
TEST_F(VSerialChannel, AQuietApplicationWakesNobodyAndEachByteGoesAtOnce) {
  testing_support::ThreadWatch watch;
  Remake(1);
  PortClient app("COM10");
  ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen(); }));
  ASSERT_FALSE(chan_->SetCts(true));
  ASSERT_GE(watch.Threads(), 2u);  // the worker and the library's watcher
  EXPECT_TRUE(watch.BecomesIdle());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(app.Send("AT\r"));
    EXPECT_EQ(ReadAll(3), "AT\r");
    ASSERT_EQ(chan_->Write("\r\nOK\r\n", 6, false), 6);
    EXPECT_EQ(app.ReceiveUntil("OK\r\n"), "\r\nOK\r\n");
    EXPECT_TRUE(watch.BecomesIdle());
  }
  ASSERT_TRUE(SetPort(app.Fd(), B9600, false));
  ASSERT_TRUE(WaitUntil([&] { return Speed() == "9600"; }));
  EXPECT_TRUE(watch.BecomesIdle());
}

// Several MiB each way at once, byte for byte, with the port's own pace off.
TEST_F(VSerialChannel, MebibytesBothWays) {
  Remake(0);
  const std::size_t size = 4u << 20;
  const std::string up = RandomBytes(size, 1), down = RandomBytes(size, 2);
  PortClient app("COM10");
  ASSERT_TRUE(WaitUntil([&] { return dev_->PortState().FlowMode == 'N'; }));
  std::string received;
  std::thread client([&] {
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((sent < size || app.Buffered() < size) && std::chrono::steady_clock::now() < end) {
      if (sent < size) {
        const ssize_t n =
            write(app.Fd(), up.data() + sent, std::min<std::size_t>(size - sent, 65536));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      app.ReadSome(1);
    }
    received = app.Drain(0);
  });
  std::string got;
  std::size_t written = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((got.size() < size || written < size) && std::chrono::steady_clock::now() < end) {
    Feed(down, written);
    char buf[65536];
    const int r = chan_->Read(buf, sizeof buf, false);
    if (r > 0)
      got.append(buf, static_cast<std::size_t>(r));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.join();
  EXPECT_EQ(got.size(), size);
  EXPECT_TRUE(got == up);
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(received == down);
}

// An application that stops reading for a while: what the device could not hand over waits in
// its ring, and nothing is lost.
TEST_F(VSerialChannel, StalledReaderLosesNothing) {
  Remake(0);
  const std::size_t size = 5u << 20;
  const std::string down = RandomBytes(size, 3);
  PortClient app("COM10");
  ASSERT_TRUE(WaitUntil([&] { return dev_->PortState().FlowMode == 'N'; }));
  std::size_t written = 0;
  // The library holds at least 1 MiB for an application that does not read, the ring 1 MiB more.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Feed(down, written);
        return written > (7u << 18) && chan_->TxFree() == 0;
      },
      std::chrono::seconds(30)));
  // A while later the ring is still full: the device keeps what the library refused.
  const auto stall = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < stall) {
    Feed(down, written);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(chan_->TxFree(), 0);
  EXPECT_LT(written, size);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.Buffered() < size && std::chrono::steady_clock::now() < end) {
    Feed(down, written);
    app.ReadSome(1);
  }
  const std::string received = app.Drain(0);
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(received == down);
}

// A pyserial application: its baud rate and handshake reach the device, and what it sends comes
// back to it through the channel unchanged, at the pace of its baud rate.
TEST_F(VSerialChannel, PyserialApplication) {
  struct {
    const char* baud;
    bool rtscts;
    int bytes;
    char flow;
  } cases[] = {{"9600", false, 2000, 'N'}, {"115200", true, 20000, 'H'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    ModemSimProcess app;
    ASSERT_TRUE(app.Start("/usr/bin/python3", {VPORT_CLIENT, dir_.File("COM10"), c.baud,
                                               c.rtscts ? "1" : "0", std::to_string(c.bytes)}))
        << app.Stdout() << app.Stderr();
    ASSERT_TRUE(
        WaitUntil([&] { return Speed() == c.baud && dev_->PortState().FlowMode == c.flow; }));
    ASSERT_FALSE(chan_->SetCts(true));  // as the bridge does once the far side is ready
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.Running() && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      const int r = chan_->Read(buf, sizeof buf, false);
      if (r > 0) {
        ASSERT_EQ(chan_->Write(buf, r, false), r);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(app.Wait(), 0) << app.Stdout() << app.Stderr();
    EXPECT_NE(app.Stdout().find("echoed " + std::to_string(c.bytes)), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return !chan_->IsOpen(); }));
  }
}

// A terminal program on the port, as a user would try it: what is typed arrives in the channel,
// what the channel sends appears on the terminal.
TEST_F(VSerialChannel, TerminalProgram) {
  if (access("/usr/bin/picocom", X_OK) != 0 || access("/usr/bin/script", X_OK) != 0)
    GTEST_SKIP() << "picocom or script is not installed (scripts/deps installs them)";
  ModemSimProcess terminal;
  ASSERT_TRUE(terminal.Start(
      "/bin/sh",
      {"-c",
       "(sleep 1; printf typed; sleep 5) | script -qec 'picocom -q -b 115200 -x 2000 ./COM10' "
       "/dev/null"},
      false));
  ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen(); }));
  ASSERT_FALSE(chan_->SetCts(true));
  EXPECT_EQ(ReadAll(5), "typed");
  ASSERT_EQ(chan_->Write("from the channel\r\n", 18, false), 18);
  EXPECT_EQ(terminal.Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(terminal.Stdout().find("from the channel"), std::string::npos) << terminal.Stdout();
}

}  // namespace
