// The IP serial library, loaded as the IP serial device loads it, against ser2net on loopback
// in front of a pty: the test plays the serial peer on the pty master.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/nsio/nsio.h"
#include "platform/serialline.h"
#include "tests/support/comportpeer.h"
#include "tests/support/kitlog.h"
#include "tests/support/pty.h"
#include "tests/support/ser2net.h"
#include "tests/support/wirebytes.h"

using testing_support::ComPortPeer;
using testing_support::FirstDifference;
using testing_support::PtyPair;
using testing_support::ReservedPort;
using testing_support::Ser2Net;
using testing_support::TelnetLookingPayload;
using testing_support::WaitUntil;

using namespace std::string_literals;

namespace {

// The eleven entry points and our nsio_waitfd, resolved by name from the built library.
struct NsioLibrary {
  NsioLibrary() {
    handle = dlopen(IPSERIAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    init = Resolve<nsio_init_fn>("nsio_init");
    end = Resolve<nsio_end_fn>("nsio_end");
    open = Resolve<nsio_open_fn>("nsio_open");
    close = Resolve<nsio_close_fn>("nsio_close");
    ioctl = Resolve<nsio_ioctl_fn>("nsio_ioctl");
    flowctrl = Resolve<nsio_flowctrl_fn>("nsio_flowctrl");
    dtr = Resolve<nsio_line_fn>("nsio_DTR");
    rts = Resolve<nsio_line_fn>("nsio_RTS");
    lstatus = Resolve<nsio_lstatus_fn>("nsio_lstatus");
    read = Resolve<nsio_read_fn>("nsio_read");
    write = Resolve<nsio_write_fn>("nsio_write");
    waitfd = Resolve<nsio_waitfd_fn>("nsio_waitfd");
  }
  ~NsioLibrary() {
    if (handle) dlclose(handle);
  }
  template <class F>
  F Resolve(const char* name) {
    F f = reinterpret_cast<F>(dlsym(handle, name));
    if (!f) missing = true;
    return f;
  }
  bool Ok() const { return handle && !missing; }

  void* handle = nullptr;
  bool missing = false;
  nsio_init_fn init;
  nsio_end_fn end;
  nsio_open_fn open;
  nsio_close_fn close;
  nsio_ioctl_fn ioctl;
  nsio_flowctrl_fn flowctrl;
  nsio_line_fn dtr, rts;
  nsio_lstatus_fn lstatus;
  nsio_read_fn read;
  nsio_write_fn write;
  nsio_waitfd_fn waitfd;
};

class NsioOverSer2Net : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.Ok()) << dlerror();
    ASSERT_TRUE(pty_.Ok());
    ASSERT_TRUE(server_.Ok()) << "ser2net did not start (scripts/deps installs it)\n"
                              << server_.Output();
    ASSERT_EQ(lib_.init(), NSIO_OK);
    id_ = lib_.open("127.0.0.1", server_.Port(), 3000);
    ASSERT_GE(id_, 1) << server_.Output();
    // ser2net opens and sets up the device for the connection: a fresh pty runs at 38400.
    ASSERT_TRUE(WaitUntil([&] { return platform::GetBaudRate(pty_.Master()) == 115200; }));
  }
  void TearDown() override {
    if (id_ >= 1) {
      EXPECT_EQ(lib_.close(id_), NSIO_OK);
    }
    lib_.end();
  }
  termios Settings() const {
    termios t{};
    tcgetattr(pty_.Master(), &t);  // the master reports the settings ser2net made on the slave
    return t;
  }

  NsioLibrary lib_;
  PtyPair pty_;
  Ser2Net server_{pty_.SlavePath()};
  int id_ = -1;
};

// A worker moves a few hundred KiB each way at once, as the device's worker does, while the
// owner's thread raises and drops DTR and RTS on the same port.
TEST_F(NsioOverSer2Net, BytesTravelExactlyBothWaysWhileTheOwnerSetsLines) {
  const std::string up = TelnetLookingPayload(300 * 1024, 1),
                    down = TelnetLookingPayload(300 * 1024, 2);
  std::string atPty, atNet;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::size_t sentUp = 0, sentDown = 0;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((atPty.size() < up.size() || atNet.size() < down.size()) &&
           std::chrono::steady_clock::now() < end) {
      if (lib_.lstatus(id_) < 0) break;
      const int n = lib_.read(id_, buf, sizeof buf);
      if (n < 0) break;
      atNet.append(buf, static_cast<std::size_t>(n));
      if (sentUp < up.size()) {
        const int m = lib_.write(id_, up.data() + sentUp,
                                 static_cast<int>(std::min<std::size_t>(4096, up.size() - sentUp)));
        if (m < 0) break;
        sentUp += static_cast<std::size_t>(m);
      }
      if (sentDown < down.size()) {
        const ssize_t k = ::write(pty_.Master(), down.data() + sentDown,
                                  std::min<std::size_t>(4096, down.size() - sentDown));
        if (k > 0) sentDown += static_cast<std::size_t>(k);
      }
      pty_.ReadSome(atPty, up.size() - atPty.size(), 1);
    }
    done = true;
  });
  int failures = 0;
  for (int on = 1; !done; on ^= 1) {
    if (lib_.dtr(id_, on) != NSIO_OK) ++failures;
    if (lib_.rts(id_, on) != NSIO_OK) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(atPty == up) << "network to pty: " << FirstDifference(atPty, up);
  EXPECT_TRUE(atNet == down) << "pty to network: " << FirstDifference(atNet, down);
  // A pty has no modem lines: ser2net reports none of them.
  EXPECT_EQ(lib_.lstatus(id_), 0);
}

TEST_F(NsioOverSer2Net, SettingsReachThePty) {
  // A Linux pty keeps 8 data bits and no parity whatever it is asked, so data size and parity
  // enable cannot be read back from it; that the server confirmed them is what nsio_ioctl's 0
  // says. Speed, odd/mark parity, stop bits and flow control do reach the pty's termios.
  // Without parity ser2net leaves the odd and mark bits as they were: they count only with it.
  struct {
    const char* what;
    int code, mode, flow;
    unsigned baud;
    tcflag_t cflags, iflags;
  } cases[] = {
      {"9600 E71 none", 12, NSIO_P_EVEN | NSIO_BIT_7 | NSIO_STOP_1, 0, 9600, 0, 0},
      {"19200 O82 hardware", 13, NSIO_P_ODD | NSIO_BIT_8 | NSIO_STOP_2, NSIO_F_CTS | NSIO_F_RTS,
       19200, PARODD | CSTOPB | CRTSCTS, 0},
      {"2400 M71 software", 9, NSIO_P_MARK | NSIO_BIT_7, NSIO_F_TXXON | NSIO_F_RXXON, 2400,
       PARODD | CMSPAR, IXON | IXOFF},
      {"115200 N81 none", 16, NSIO_P_NONE | NSIO_BIT_8, 0, 115200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lib_.ioctl(id_, c.code, c.mode), NSIO_OK);
    EXPECT_EQ(lib_.flowctrl(id_, c.flow), NSIO_OK);
    const bool parity = (c.mode & 0x38) != NSIO_P_NONE;
    const tcflag_t mask = CSTOPB | CRTSCTS | (parity ? PARODD | CMSPAR : 0);
    EXPECT_TRUE(WaitUntil([&] {
      const termios t = Settings();
      return platform::GetBaudRate(pty_.Master()) == c.baud && (t.c_cflag & mask) == c.cflags &&
             (t.c_iflag & (IXON | IXOFF)) == c.iflags;
    })) << "baud "
        << platform::GetBaudRate(pty_.Master()) << ", cflag " << std::oct << Settings().c_cflag
        << ", iflag " << Settings().c_iflag;
  }
}

// What a caller that moves the data waits for: the socket, until bytes have arrived; then no
// wait, also when another call took them in from the socket and left them for nsio_read; and no
// wait once the connection has ended, so that the end is read.
TEST_F(NsioOverSer2Net, TheWaitDescriptorSaysWhenAReadIsWorthMaking) {
  int fd = -1;
  short events = 0;
  ASSERT_TRUE(WaitUntil([&] { return lib_.waitfd(id_, &fd, &events) == 1; }));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(events, POLLIN);
  pollfd p{fd, events, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing said: nothing to read

  ASSERT_TRUE(pty_.Send("OK\r\n"));
  p.revents = 0;
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // A call that is not a read takes the bytes in from the socket and leaves them waiting.
  ASSERT_TRUE(WaitUntil([&] {
    lib_.lstatus(id_);
    return lib_.waitfd(id_, &fd, &events) == 0;
  }));
  char buf[16];
  EXPECT_EQ(lib_.read(id_, buf, sizeof buf), 4);
  EXPECT_EQ(lib_.waitfd(id_, &fd, &events), 1);

  server_.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    lib_.lstatus(id_);
    return lib_.waitfd(id_, &fd, &events) == 0;
  }));
  EXPECT_EQ(lib_.read(id_, buf, sizeof buf), NSIO_CLOSED);
  EXPECT_EQ(lib_.waitfd(-5, &fd, &events), NSIO_BADPORT);
}

TEST_F(NsioOverSer2Net, BadArgumentsAndClosedPortsAreRefused) {
  char buf[8];
  EXPECT_EQ(lib_.ioctl(id_, 20, NSIO_BIT_8), NSIO_BADPARAM);
  EXPECT_EQ(lib_.ioctl(id_, 16, 40), NSIO_BADPARAM);  // no parity has that field value
  EXPECT_EQ(lib_.flowctrl(id_, NSIO_F_CTS | NSIO_F_TXXON), NSIO_BADPARAM);
  EXPECT_EQ(lib_.dtr(id_, 2), NSIO_BADPARAM);
  EXPECT_EQ(lib_.read(id_, nullptr, 8), NSIO_BADPARAM);
  EXPECT_EQ(lib_.write(id_, buf, -1), NSIO_BADPARAM);

  ASSERT_EQ(lib_.close(id_), NSIO_OK);
  const int closed = id_;
  id_ = -1;
  for (int r : {lib_.close(closed), lib_.ioctl(closed, 16, 3), lib_.flowctrl(closed, 0),
                lib_.dtr(closed, 1), lib_.rts(closed, 1), lib_.lstatus(closed),
                lib_.read(closed, buf, 8), lib_.write(closed, buf, 8)})
    EXPECT_EQ(r, NSIO_BADPORT);
}

TEST_F(NsioOverSer2Net, AServerThatGoesAwayIsReported) {
  server_.Stop();
  char buf[64];
  EXPECT_TRUE(WaitUntil([&] { return lib_.read(id_, buf, sizeof buf) == NSIO_CLOSED; }));
  EXPECT_EQ(lib_.lstatus(id_), NSIO_CLOSED);
  EXPECT_EQ(lib_.write(id_, "AT\r", 3), NSIO_CLOSED);
  EXPECT_EQ(lib_.ioctl(id_, 16, 3), NSIO_CLOSED);
}

// Every negative result of nsio_open is the device's "Bad IPPortId".
TEST(NsioOpen, FailsWhereNoComPortServerAnswers) {
  NsioLibrary lib;
  ASSERT_TRUE(lib.Ok()) << dlerror();
  PtyPair pty;
  Ser2Net plainTelnet(pty.SlavePath(), "telnet");  // telnet without COM port control
  ASSERT_TRUE(plainTelnet.Ok()) << plainTelnet.Output();
  Ser2Net noDevice("/nonexistent/tty");
  ASSERT_TRUE(noDevice.Ok()) << noDevice.Output();
  // Accepts connections (the kernel completes them) but never says a word.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const ReservedPort nobody;  // nothing listens on it

  struct {
    const char* what;
    const char* address;
    int port, result;
  } cases[] = {
      {"nothing listens", "127.0.0.1", nobody.Port(), NSIO_NOCONNECT},
      {"plain telnet", "127.0.0.1", plainTelnet.Port(), NSIO_NEGOTIATE},
      {"device missing", "127.0.0.1", noDevice.Port(), NSIO_NEGOTIATE},
      {"silent listener", "127.0.0.1", ntohs(a.sin_port), NSIO_NEGOTIATE},
      {"host name", "localhost", plainTelnet.Port(), NSIO_BADPARAM},
      {"empty address", "", plainTelnet.Port(), NSIO_BADPARAM},
      {"no address", nullptr, plainTelnet.Port(), NSIO_BADPARAM},
      {"port 0", "127.0.0.1", 0, NSIO_BADPARAM},
      {"port too big", "127.0.0.1", 65536, NSIO_BADPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lib.open(c.address, c.port, 1000), c.result);
  }
  ::close(silent);
}

// ---------------------------------------------------------------------------------------------
// Servers that misbehave

long ResidentKiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A server streaming Telnet commands that carry no data: every call returns while it is still
// at it, so the device's worker keeps turning, and memory stays put. A server that never reads
// the refusals its requests ask for, or whose subnegotiation never ends (every later byte would
// be taken for it), is dropped as broken: the calls then say the connection is closed.
TEST(NsioMisbehavingServer, FloodsOfCommandsKeepNoCallBusy) {
  NsioLibrary lib;
  ASSERT_TRUE(lib.Ok()) << dlerror();
  struct {
    const char* what;
    ComPortPeer::Flood kind;
    bool reads;
    bool dropped;
  } cases[] = {
      {"NOPs", ComPortPeer::Flood::Nop, true, false},
      {"option requests", ComPortPeer::Flood::OptionRequests, true, false},
      {"an endless subnegotiation", ComPortPeer::Flood::EndlessSubnegotiation, true, true},
      {"option requests, refusals never read", ComPortPeer::Flood::OptionRequests, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPortPeer server;
    ASSERT_TRUE(server.Ok());
    const int id = lib.open("127.0.0.1", server.Port(), 3000);
    ASSERT_GE(id, 1);
    const long before = ResidentKiB();
    server.StartFlood(c.kind, std::chrono::seconds(2), c.reads);
    int calls = 0, closed = 0;
    char buf[512];
    while (server.Flooding()) {
      for (int r : {lib.read(id, buf, sizeof buf), lib.lstatus(id), lib.write(id, "AT\r", 3)}) {
        if (r == NSIO_CLOSED) ++closed;
      }
      ++calls;
    }
    EXPECT_GE(calls, 10) << "a call lasted as long as the flood";
    EXPECT_LT(ResidentKiB() - before, 32 * 1024);
    if (!c.dropped) {
      EXPECT_GT(server.FloodBytes(), 1024u * 1024u);
    }
    if (!c.dropped) {
      EXPECT_EQ(closed, 0);
      EXPECT_GE(lib.lstatus(id), 0);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return lib.read(id, buf, sizeof buf) == NSIO_CLOSED; }));
      EXPECT_TRUE(WaitUntil([&] { return !server.Connected(); }));
    }
    EXPECT_EQ(lib.close(id), NSIO_OK);
  }
}

// Whatever a server sends instead of agreeing, opening gives up at its time-out.
TEST(NsioMisbehavingServer, OpenKeepsItsTimeOutUnderAFlood) {
  NsioLibrary lib;
  ASSERT_TRUE(lib.Ok()) << dlerror();
  for (ComPortPeer::Flood kind : {ComPortPeer::Flood::Nop, ComPortPeer::Flood::OptionRequests,
                                  ComPortPeer::Flood::EndlessSubnegotiation}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ComPortPeer::Script script;
    script.agree = false;
    script.floodAtOnce = true;
    script.kind = kind;
    ComPortPeer server(script);
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ(lib.open("127.0.0.1", server.Port(), 1000), NSIO_NEGOTIATE);
    ASSERT_TRUE(WaitUntil([&] { return !server.Connected(); }));
    EXPECT_FALSE(server.FloodRanOut()) << "opening lasted as long as the flood";
  }
}

// A setting the server never answers: while nsio_ioctl waits out its time, the calls of the
// device's worker on the same port go on.
TEST(NsioMisbehavingServer, AnUnansweredSettingHoldsUpNoOtherCall) {
  NsioLibrary lib;
  ASSERT_TRUE(lib.Ok()) << dlerror();
  ComPortPeer::Script script;
  script.answers = 1;  // the question of nsio_open, nothing after it
  ComPortPeer server(script);
  ASSERT_TRUE(server.Ok());
  const int id = lib.open("127.0.0.1", server.Port(), 2000);
  ASSERT_GE(id, 1);
  std::atomic<bool> waiting{true};
  std::thread owner([&] {
    EXPECT_EQ(lib.ioctl(id, 12, NSIO_BIT_8), NSIO_TIMEOUT);
    waiting = false;
  });
  // From the moment the server has the four settings, the owner waits for their answers.
  ASSERT_TRUE(WaitUntil([&] { return server.Commands() >= 5; }));
  int calls = 0;
  char buf[64];
  while (waiting) {
    lib.read(id, buf, sizeof buf);
    lib.lstatus(id);
    lib.write(id, "AT\r", 3);
    lib.dtr(id, 1);
    if (waiting) ++calls;
  }
  owner.join();
  EXPECT_GE(calls, 10) << "the calls waited for the setting";
  EXPECT_EQ(lib.close(id), NSIO_OK);
}

}  // namespace
