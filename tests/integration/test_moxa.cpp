// The IP serial device on our library, against ser2net on loopback in front of a pty: the test
// plays the serial peer on the pty master. A session runs over it to the module simulator.
#include <gtest/gtest.h>
#include <termios.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/serialline.h"
#include "src/tchannel.h"
#include "src/tcmux.h"
#include "src/tmoxa.h"
#include "src/ttext.h"
#include "tests/support/comportpeer.h"
#include "tests/support/echo.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"
#include "tests/support/pty.h"
#include "tests/support/ser2net.h"
#include "tests/support/wakeups.h"
#include "tests/support/wirebytes.h"

using namespace testing_support;

namespace {

TConfig MoxaConfig(const std::string& host, int tcpPort, int debug = 1) {
  TConfig c = ChannelConfig(CHNL_MOXA5610, std::to_string(tcpPort), debug);
  SetText(c.ChnlHost, host);
  SetText(c.ChnlIPSerialDll, IPSERIAL_LIBRARY);
  return c;
}

class MoxaOverSer2Net : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    ASSERT_TRUE(server_.Ok()) << "ser2net did not start (scripts/deps installs it)\n"
                              << server_.Output();
    chan_ = std::make_unique<TChannel>(MoxaConfig("localhost", server_.Port()));
    ASSERT_TRUE(chan_->IsInited()) << log_.Text() << server_.Output();
    // ser2net sets the device up for the connection: a fresh pty runs at 38400.
    ASSERT_TRUE(WaitUntil([&] { return platform::GetBaudRate(pty_.Master()) == 115200; }));
  }
  termios Settings() const {
    termios t{};
    tcgetattr(pty_.Master(), &t);  // the master reports the settings ser2net made on the slave
    return t;
  }
  std::uint32_t Line(bool (TChannel::*get)(std::uint32_t*)) {
    std::uint32_t on = 2;
    EXPECT_FALSE((chan_.get()->*get)(&on));
    return on;
  }

  KitLog log_;
  PtyPair pty_;
  Ser2Net server_{pty_.SlavePath()};
  std::unique_ptr<TChannel> chan_;
};

TEST_F(MoxaOverSer2Net, BytesTravelExactlyBothWays) {
  const std::string up = TelnetLookingPayload(200 * 1024, 3),
                    down = TelnetLookingPayload(200 * 1024, 4);
  std::string atPty, atChannel;
  std::size_t sentUp = 0, sentDown = 0;
  char buf[8192];
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (sentUp < up.size())
          sentUp += static_cast<std::size_t>(std::max(
              0, chan_->Write(up.data() + sentUp,
                              static_cast<int>(std::min<std::size_t>(8192, up.size() - sentUp)),
                              false)));
        if (sentDown < down.size()) {
          const ssize_t k = ::write(pty_.Master(), down.data() + sentDown,
                                    std::min<std::size_t>(4096, down.size() - sentDown));
          if (k > 0) sentDown += static_cast<std::size_t>(k);
        }
        const int n = chan_->Read(buf, sizeof buf, false);
        if (n > 0) atChannel.append(buf, static_cast<std::size_t>(n));
        pty_.ReadSome(atPty, up.size() - atPty.size(), 1);
        return atPty.size() >= up.size() && atChannel.size() >= down.size();
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(atPty == up) << "channel to pty: " << FirstDifference(atPty, up);
  EXPECT_TRUE(atChannel == down) << "pty to channel: " << FirstDifference(atChannel, down);
}

// Nothing said on the port: the worker sleeps on the library's socket. A byte either way passes
// as soon as it comes.
TEST_F(MoxaOverSer2Net, AQuietPortWakesNobodyAndABytePassesAtOnce) {
  chan_.reset();
  testing_support::ThreadWatch watch;
  chan_ = std::make_unique<TChannel>(MoxaConfig("localhost", server_.Port()));
  ASSERT_TRUE(chan_->IsInited()) << log_.Text() << server_.Output();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pty_.Send("OK\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return chan_->RxCount() == 4; }));
    char got[4];
    ASSERT_EQ(chan_->Read(got, 4, false), 4);
    ASSERT_EQ(chan_->Write("AT\r", 3, false), 3);
    EXPECT_EQ(pty_.Receive(3), "AT\r");
    EXPECT_TRUE(watch.BecomesIdle());
  }
}

// A Linux pty clears PARENB and CSIZE whatever it is asked, so 7 data bits and parity enable
// never show on it (ser2net does ask for them); the baud rate, odd against even parity, stop bits
// and flow control do. Without parity ser2net leaves PARODD as it was. A pty has no modem lines
// either: that flow "N" raises RTS and DTR shows in the device's line word only.
TEST_F(MoxaOverSer2Net, SettingsReachThePty) {
  EXPECT_TRUE(Settings().c_cflag & CRTSCTS);  // flow "H" of the configuration
  struct {
    const char* speed;
    const char* format;
    const char* flow;
    unsigned baud;
    tcflag_t cflags;
    tcflag_t iflags;
    std::uint32_t rtsDtr;
  } steps[] = {
      {"9600", "O82", "", 9600, PARODD | CSTOPB | CRTSCTS, 0, 0},
      {"", "E71", "N", 9600, 0, 0, 1},           // even parity, one stop bit
      {"1800", "", "H", 115200, CRTSCTS, 0, 1},  // a speed outside the table
      {"2400", "", "X", 2400, 0, 0, 1},          // no flow control, lines untouched
      {"", "", "S", 2400, 0, IXON | IXOFF, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.speed) + " " + s.format + " " + s.flow);
    EXPECT_FALSE(chan_->Configure(s.speed, s.format, s.flow));
    const tcflag_t mask = PARODD | CMSPAR | CSTOPB | CRTSCTS;
    EXPECT_TRUE(WaitUntil([&] {
      const termios t = Settings();
      return platform::GetBaudRate(pty_.Master()) == s.baud && (t.c_cflag & mask) == s.cflags &&
             (t.c_iflag & (IXON | IXOFF)) == s.iflags;
    })) << "baud "
        << platform::GetBaudRate(pty_.Master()) << ", cflag " << std::oct << Settings().c_cflag
        << ", iflag " << Settings().c_iflag;
    EXPECT_EQ(Line(&TChannel::GetRts), s.rtsDtr);
    EXPECT_EQ(Line(&TChannel::GetDtr), s.rtsDtr);
  }
}

// Construction failures reach the log through the channel.
TEST(MoxaConstruction, UnknownHostAndServerDown) {
  KitLog log;
  const ReservedPort down;  // nothing listens on it
  struct {
    const char* what;
    const char* host;
    int port;
    const char* text;
  } cases[] = {
      {"unknown host", "no-such-host.invalid", 4001, "TMoxa::TMoxa - Function gethostbyname fail"},
      {"server down", "127.0.0.1", down.Port(), "TMoxa::TMoxa - Bad IPPortId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TChannel chan(MoxaConfig(c.host, c.port, 4));
    EXPECT_FALSE(chan.IsInited());
    ASSERT_NE(chan.Device(), nullptr);
    EXPECT_STREQ(chan.Device()->ErrorText(), c.text);
    EXPECT_TRUE(log.Has(std::string("Can not init device: ") + c.text)) << log.Text();
  }
  EXPECT_TRUE(log.Has(std::string("ChnlIPSerialDll: ") + IPSERIAL_LIBRARY)) << log.Text();
  EXPECT_TRUE(log.Has("ChnlHost: no-such-host.invalid")) << log.Text();
  EXPECT_TRUE(log.Has("ChnlPort: 4001")) << log.Text();
}

// The session's physical link through ser2net to the module simulator's pty.
TEST(MoxaSession, RunsOverANetworkSerialServer) {
  KitLog log;
  const std::string link = log.Dir().File("modem"), events = log.Dir().File("events");
  ModemSimProcess sim;
  ASSERT_TRUE(sim.Start(ModemSimBinary(), {"--link", link, "--events", events, "--data", "echo"}))
      << sim.Stderr();
  Ser2Net server(link);
  ASSERT_TRUE(server.Ok()) << server.Output();
  TConfig c = MoxaConfig("127.0.0.1", server.Port(), 4);
  SetText(c.Name, "Phy");
  c.CmuxModemType = AUTODETECT;
  c.CmuxMaxFrameSize = 256;
  c.CmuxDsrSensitivity = 0;  // ser2net reports no lines for a pty
  TCmux cmux(&c);

  TChannel* dlc = cmux.ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log.Text();
  const std::string out = TelnetLookingPayload(64 * 1024, 5);
  const std::string back = EchoThrough(*dlc, out);
  EXPECT_TRUE(back == out) << FirstDifference(back, out);
  cmux.ChnlFree(dlc);
  EXPECT_FALSE(cmux.IsCmuxInited());

  // The module was told the link's speed, and restored at the end.
  const std::string said = log.Dir().Read("events");
  EXPECT_NE(said.find("at< AT+IPR=115200\n"), std::string::npos) << said;
  EXPECT_NE(said.find("at< AT#CMUXMODE=0\n"), std::string::npos) << said;
}

// A server that closes or resets the connection: once what came before has been read, the port
// is no longer open, and the channel reports it as a port that went away.
TEST(MoxaConnection, ClosedOrResetByTheServerIsAPortThatWentAway) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    KitLog log;
    ComPortPeer server;
    ASSERT_TRUE(server.Ok());
    TChannel chan(MoxaConfig("127.0.0.1", server.Port()));
    ASSERT_TRUE(chan.IsInited()) << log.Text();
    EXPECT_TRUE(chan.IsOpen());
    server.End(reset);
    EXPECT_TRUE(WaitUntil([&] { return !chan.IsOpen(); }));
    chan.RxCount();  // where the channel reports what its worker found
    EXPECT_TRUE(log.Has("ThreadError [tmoxa line: 1 - Code: 0x00000400]")) << log.Text();
    EXPECT_EQ(log.Count("ThreadError"), 1);
  }
}

// The session over a network serial server whose connection ends: the engine ends as when a
// serial port goes away ("Physical link closed", -11), and once the server is back the next
// request starts a session that connects again.
TEST(MoxaSession, ADroppedConnectionEndsTheEngineAndTheNextRequestConnectsAgain) {
  KitLog log;
  const std::string events = log.Dir().File("events");
  ModemSimProcess sim;
  ASSERT_TRUE(sim.Start(ModemSimBinary(),
                        {"--link", log.Dir().File("modem"), "--events", events, "--data", "echo"}))
      << sim.Stderr();
  auto server = std::make_unique<Ser2Net>(log.Dir().File("modem"));
  ASSERT_TRUE(server->Ok()) << server->Output();
  const int port = server->Port();
  TConfig c = MoxaConfig("127.0.0.1", port, 4);
  SetText(c.Name, "Phy");
  c.CmuxModemType = AUTODETECT;
  c.CmuxDsrSensitivity = 0;  // the closed link alone must end it
  TCmux cmux(&c);

  TChannel* dlc = cmux.ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log.Text();
  EXPECT_EQ(EchoThrough(*dlc, "before"), "before");
  server.reset();
  int result = 0;
  ASSERT_TRUE(WaitUntil([&] { return cmux.IsEngineFailed(&result); })) << log.Text();
  EXPECT_EQ(result, -11);
  EXPECT_TRUE(log.Has("Physical link closed")) << log.Text();
  EXPECT_TRUE(cmux.IsModuleLost());
  EXPECT_FALSE(dlc->IsOpen());  // given back, and asked for again after a pause
  cmux.ChnlFree(dlc);
  EXPECT_FALSE(cmux.IsCmuxInited());

  // A fresh module behind a server on the same port.
  ModemSimProcess next;
  ASSERT_TRUE(next.Start(ModemSimBinary(), {"--link", log.Dir().File("modem2"), "--data", "echo"}))
      << next.Stderr();
  Ser2Net back(log.Dir().File("modem2"), "telnet(rfc2217)", port);
  ASSERT_TRUE(back.Ok()) << back.Output();
  dlc = cmux.ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log.Text();
  EXPECT_EQ(EchoThrough(*dlc, "after"), "after");
  EXPECT_FALSE(cmux.IsModuleLost());
  cmux.ChnlFree(dlc);
  EXPECT_FALSE(cmux.IsCmuxInited());
}

}  // namespace
