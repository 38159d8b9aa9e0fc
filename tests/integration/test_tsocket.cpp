// Socket channels against real peers on loopback: plain sockets of the test connect to server
// channels, client channels connect to a listening test socket, and "VTCP" peers speak framed
// records byte for byte as they look on the wire.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "src/tchannel.h"
#include "src/tsocket.h"
#include "tests/support/kitlog.h"
#include "tests/support/netpeer.h"
#include "tests/support/wakeups.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

TConfig SocketConfig(std::uint32_t type, bool server, const std::string& host, int port,
                     const char* speed = "115200", const char* flow = "H") {
  TConfig c = ChannelConfig(type, std::to_string(port));
  c.ChnlServerMode = server;
  SetText(c.ChnlHost, host);
  SetText(c.ChnlSpeed, speed);
  SetText(c.ChnlFlow, flow);
  return c;
}

std::unique_ptr<TChannel> Make(const TConfig& c) {
  return std::make_unique<TChannel>(c);
}

std::uint32_t Lines(TChannel& chan) {
  std::uint32_t lines = 0;
  chan.Device()->GetLines(&lines);
  return lines;
}

// Waits until n bytes are there and reads them.
std::string ReadFrom(TChannel& chan, int n) {
  WaitUntil([&] { return chan.RxCount() >= n; });
  std::string got(static_cast<std::size_t>(n), '\0');
  got.resize(static_cast<std::size_t>(std::max(0, chan.Read(got.data(), n, false))));
  return got;
}

bool Write(TChannel& chan, std::string_view text) {
  return chan.Write(text.data(), static_cast<int>(text.size()), false) == int(text.size());
}

class SocketChannel : public ::testing::Test {
 protected:
  KitLog log_;
};

TEST_F(SocketChannel, TcpServerCarriesBytesBothWaysAndRaisesDsr) {
  const ReservedPort reserved;
  const int port = reserved.Port();
  auto chan = Make(SocketConfig(CHNL_TCP, true, "127.0.0.1", port));
  ASSERT_TRUE(chan->IsInited());
  EXPECT_FALSE(chan->IsOpen());
  EXPECT_EQ(Lines(*chan), 0u);

  NetSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
  EXPECT_EQ(Lines(*chan), std::uint32_t{LINE_DSR});

  ASSERT_TRUE(peer.Send("AT\r"));
  EXPECT_EQ(ReadFrom(*chan, 3), "AT\r");
  ASSERT_TRUE(Write(*chan, "\r\nOK\r\n"));
  EXPECT_EQ(peer.Receive(6), "\r\nOK\r\n");
}

// A connection on which nothing is said: the worker sleeps, whether the channel is the server or
// the client. A byte either way passes as soon as it comes.
TEST_F(SocketChannel, AQuietConnectionWakesNobodyAndABytePassesAtOnce) {
  for (const bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    const ReservedPort reserved;
    NetListener listener;
    ASSERT_TRUE(listener.Ok());
    const int port = server ? reserved.Port() : listener.Port();
    ThreadWatch watch;
    auto chan = Make(SocketConfig(CHNL_TCP, server, "127.0.0.1", port));
    ASSERT_TRUE(chan->IsInited());
    NetSocket peer = server ? ConnectTo(port) : listener.Accept();
    ASSERT_TRUE(peer.Ok());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(peer.Send("AT\r"));
      EXPECT_EQ(ReadFrom(*chan, 3), "AT\r");
      ASSERT_TRUE(Write(*chan, "OK\r\n"));
      EXPECT_EQ(peer.Receive(4), "OK\r\n");
      EXPECT_TRUE(watch.BecomesIdle());
    }
  }
}

TEST_F(SocketChannel, TcpClientCarriesBytesBothWays) {
  NetListener server;
  ASSERT_TRUE(server.Ok());
  std::thread greeter([&] {
    NetSocket peer = server.Accept();
    peer.Send("hello\r\n");
    EXPECT_EQ(peer.Receive(4), "AT\r\n");
  });
  auto chan = Make(SocketConfig(CHNL_TCP, false, "127.0.0.1", server.Port()));
  ASSERT_TRUE(chan->IsInited());
  EXPECT_FALSE(chan->IsOpen());  // only a server reports a connected peer
  EXPECT_EQ(Lines(*chan), std::uint32_t{LINE_DTR});
  EXPECT_EQ(ReadFrom(*chan, 7), "hello\r\n");
  ASSERT_TRUE(Write(*chan, "AT\r\n"));
  greeter.join();
}

// A peer that connects and sends the moment the server listens: its bytes may be in the ring
// before the channel has applied its first configuration, and they must still be there after.
TEST_F(SocketChannel, ServerKeepsWhatAPeerSendsTheMomentItListens) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const ReservedPort reserved;
    const int port = reserved.Port();
    std::atomic<bool> done{false};
    std::thread eager([&] {
      while (!done) {
        NetSocket s(socket(AF_INET, SOCK_STREAM, 0));
        // From another address, so that no attempt can meet itself on the port.
        sockaddr_in own = Loopback(0, "127.0.0.2");
        bind(s.Fd(), reinterpret_cast<sockaddr*>(&own), sizeof own);
        sockaddr_in a = Loopback(port);
        if (connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
        s.Send("hello");
        while (!done) std::this_thread::sleep_for(1ms);
      }
    });
    auto chan = Make(SocketConfig(CHNL_TCP, true, "", port));
    EXPECT_EQ(ReadFrom(*chan, 5), "hello");
    done = true;
    eager.join();
  }
}

TEST_F(SocketChannel, UdpServerAnswersItsFirstSenderOnly) {
  ReservedPort reserved(SOCK_DGRAM);
  const int port = reserved.Port();
  auto chan = Make(SocketConfig(CHNL_UDP, true, "", port));
  ASSERT_TRUE(chan->IsInited());
  reserved.Release();
  NetSocket first = UdpSocket();
  NetSocket second = UdpSocket();

  ASSERT_TRUE(first.SendTo("ping", port));
  EXPECT_EQ(ReadFrom(*chan, 4), "ping");
  EXPECT_TRUE(chan->IsOpen());
  EXPECT_EQ(Lines(*chan), std::uint32_t{LINE_DSR});
  ASSERT_TRUE(Write(*chan, "pong"));
  sockaddr_in from{};
  EXPECT_EQ(first.ReceiveFrom(&from), "pong");
  EXPECT_EQ(ntohs(from.sin_port), port);

  // Another sender does not reach the channel; the first one still does.
  ASSERT_TRUE(second.SendTo("intruder", port));
  ASSERT_TRUE(first.SendTo("again", port));
  EXPECT_EQ(ReadFrom(*chan, 5), "again");
}

// A first datagram from anyone (spoofed, or sent by mistake) does not keep the channel for good:
// once its sender has been silent for the idle time, the next sender takes its place, and the
// module's answers go there.
TEST_F(SocketChannel, UdpServerPeerSilentForItsIdleTimeGivesWay) {
  ReservedPort reserved(SOCK_DGRAM);
  const int port = reserved.Port();
  TConfig config = SocketConfig(CHNL_UDP, true, "", port);
  config.ChnlUdpPeerIdle = 1;
  auto chan = Make(config);
  ASSERT_TRUE(chan->IsInited());
  reserved.Release();
  NetSocket first = UdpSocket();
  NetSocket second = UdpSocket();
  ASSERT_TRUE(first.SendTo("first", port));
  EXPECT_EQ(ReadFrom(*chan, 5), "first");

  // The first goes quiet; the second keeps trying until the channel takes its datagram.
  std::string got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!second.SendTo("second", port)) return false;
        std::this_thread::sleep_for(100ms);
        const int n = chan->RxCount();
        got.resize(static_cast<std::size_t>(n));
        got.resize(static_cast<std::size_t>(std::max(0, chan->Read(got.data(), n, false))));
        return got.find("second") != std::string::npos;
      },
      30s));
  ASSERT_TRUE(Write(*chan, "for the second"));
  sockaddr_in from{};
  EXPECT_EQ(second.ReceiveFrom(&from), "for the second");
  EXPECT_EQ(ntohs(from.sin_port), port);
}

TEST_F(SocketChannel, UdpClientCarriesDatagramsBothWays) {
  NetSocket server = UdpSocket();
  auto chan = Make(SocketConfig(CHNL_UDP, false, "127.0.0.1", server.LocalPort()));
  ASSERT_TRUE(chan->IsInited());
  ASSERT_TRUE(Write(*chan, "ping"));
  sockaddr_in from{};
  EXPECT_EQ(server.ReceiveFrom(&from), "ping");
  ASSERT_EQ(sendto(server.Fd(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
  EXPECT_EQ(ReadFrom(*chan, 4), "pong");

  // More than one datagram can hold leaves as the largest ones that can be sent.
  const std::string big(100000, 'u');
  ASSERT_TRUE(Write(*chan, big));
  EXPECT_EQ(server.ReceiveFrom(&from).size(), 65507u);
  EXPECT_EQ(server.ReceiveFrom(&from).size(), 100000u - 65507u);
}

// A client has nothing to accept: when its server goes it stays without connection and opens no
// listening socket of its own.
TEST_F(SocketChannel, ClientWhoseServerWentStaysWithoutConnection) {
  const ReservedPort reserved;  // nobody else listens on it once the server has gone
  const int port = reserved.Port();
  auto server = std::make_unique<NetListener>(port);
  auto chan = Make(SocketConfig(CHNL_TCP, false, "127.0.0.1", port));
  ASSERT_TRUE(chan->IsInited());
  NetSocket peer = server->Accept();
  server.reset();
  peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return Lines(*chan) == 0; }));
  ASSERT_TRUE(Write(*chan, "lost"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Connectable(port));
  EXPECT_FALSE(chan->IsOpen());
}

TEST_F(SocketChannel, ServerServesOnePeerAtATimeAndTheNextAfterCloseOrReset) {
  struct {
    std::uint32_t type;
    bool reset;
  } cases[] = {{CHNL_TCP, false}, {CHNL_TCP, true}, {CHNL_VTCP, false}, {CHNL_VTCP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ChannelTypeNames[c.type]) + (c.reset ? " reset" : " close"));
    const ReservedPort reserved;
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(c.type, true, "", port));
    ASSERT_TRUE(chan->IsInited());

    NetSocket first = ConnectTo(port);
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
    EXPECT_TRUE(Lines(*chan) & LINE_DSR);
    NetSocket other = ConnectTo(port);  // one peer at a time: the next is closed on at once
    EXPECT_TRUE(other.PeerClosed());

    if (c.reset)
      first.Reset();
    else
      first.Close();
    ASSERT_TRUE(WaitUntil([&] { return !chan->IsOpen(); }));
    EXPECT_EQ(Lines(*chan) & LINE_DSR, 0u);

    NetSocket next = ConnectTo(port);
    ASSERT_TRUE(next.Ok());
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
    EXPECT_TRUE(Lines(*chan) & LINE_DSR);
    const std::string data = c.type == CHNL_VTCP ? DataRecord("hi") : "hi";
    ASSERT_TRUE(next.Send(data));
    EXPECT_EQ(ReadFrom(*chan, 2), "hi");
  }
}

// Each peer is an application of its own: what was written after the last one left never
// reaches the next, and a server that a bridge follows takes its next peer only once the bridge
// has ended the last one's visit (given its DLC back).
TEST_F(SocketChannel, TheNextPeerHearsNothingMeantForTheOneBefore) {
  for (const bool followed : {false, true}) {
    SCOPED_TRACE(followed ? "followed" : "alone");
    const ReservedPort reserved;
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(CHNL_TCP, true, "", port));
    ASSERT_TRUE(chan->IsInited());
    chan->FollowVisits(followed);

    NetSocket first = ConnectTo(port);
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
    EXPECT_EQ(chan->Visit(), 1u);
    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return !chan->IsOpen(); }));

    // The module's late answer to the first peer, while nobody is served.
    ASSERT_TRUE(Write(*chan, "stale"));
    NetSocket next = ConnectTo(port);
    ASSERT_TRUE(next.Ok());
    if (followed) {
      EXPECT_FALSE(WaitUntil([&] { return chan->IsOpen(); }, 300ms));
      EXPECT_EQ(chan->Visit(), 1u);
      chan->EndVisit(1);
    }
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
    EXPECT_EQ(chan->Visit(), 2u);
    ASSERT_TRUE(Write(*chan, "fresh"));
    EXPECT_EQ(next.Receive(5), "fresh");
  }
}

// While a peer is served the port stays the channel's: another program cannot take it to get the
// connections meant for the channel (binding as one that meant to would, with SO_REUSEADDR), and
// the served peer goes on undisturbed by the others the channel turns away.
TEST_F(SocketChannel, ServerKeepsItsPortWhileItServes) {
  for (std::uint32_t type : {CHNL_TCP, CHNL_VTCP}) {
    SCOPED_TRACE(ChannelTypeNames[type]);
    ReservedPort reserved;
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(type, true, "", port));
    ASSERT_TRUE(chan->IsInited());
    NetSocket first = ConnectTo(port);
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));

    NetSocket taker(socket(AF_INET, SOCK_STREAM, 0));
    const int one = 1;
    setsockopt(taker.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any = Loopback(port, "0.0.0.0");
    EXPECT_NE(bind(taker.Fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

    for (int i = 0; i < 3; ++i) {
      NetSocket other = ConnectTo(port);
      ASSERT_TRUE(other.Ok());
      EXPECT_TRUE(other.PeerClosed());
    }
    EXPECT_TRUE(chan->IsOpen());
    const std::string data = type == CHNL_VTCP ? DataRecord("still here") : "still here";
    ASSERT_TRUE(first.Send(data));
    EXPECT_EQ(ReadFrom(*chan, 10), "still here");

    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return !chan->IsOpen(); }));
    NetSocket next = ConnectTo(port);
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
    ASSERT_TRUE(next.Send(data));
    EXPECT_EQ(ReadFrom(*chan, 10), "still here");
  }
}

// The descriptor of this process's connection from local port to peer port, found through the
// kernel's table of connections; -1 when there is none.
int ConnectionFd(int localPort, int peerPort) {
  char local[16], peer[16];
  std::snprintf(local, sizeof local, ":%04X", localPort);
  std::snprintf(peer, sizeof peer, ":%04X", peerPort);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (l.ends_with(local) && r.ends_with(peer) && state == "01") inode = node;
  }
  if (inode.empty()) return -1;
  const std::string want = "socket:[" + inode + "]";
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 && want == target)
      found = std::atoi(e->d_name);
  }
  if (dir) closedir(dir);
  return found;
}

// A served peer that vanishes without a word (no FIN, no reset) is found gone within about a
// minute, idle or with data waiting for its acknowledgement: the channel's end of the connection
// probes the silent peer and bounds the wait for acknowledgements.
TEST_F(SocketChannel, ServerGivesUpASilentPeerWithinAboutAMinute) {
  for (std::uint32_t type : {CHNL_TCP, CHNL_VTCP}) {
    SCOPED_TRACE(ChannelTypeNames[type]);
    ReservedPort reserved;
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(type, true, "127.0.0.1", port));
    ASSERT_TRUE(chan->IsInited());
    NetSocket peer = ConnectTo(port);
    ASSERT_TRUE(WaitUntil([&] { return chan->IsOpen(); }));
    const int fd = ConnectionFd(port, peer.LocalPort());
    ASSERT_GE(fd, 0);
    auto option = [&](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE),
              interval = option(IPPROTO_TCP, TCP_KEEPINTVL),
              probes = option(IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_LE(idle + interval * probes, 75) << idle << " + " << interval << " x " << probes;
    const int unacknowledged = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
    EXPECT_GT(unacknowledged, 0);
    EXPECT_LE(unacknowledged, 75000);
  }
}

// A server on every address tells so once, naming its port; one on loopback or an address of its
// own, or a client, says nothing of it.
TEST_F(SocketChannel, ServerOnEveryAddressWarnsOnce) {
  struct {
    std::uint32_t type;
    bool server;
    const char* host;
    bool warns;
  } cases[] = {
      {CHNL_TCP, true, "0.0.0.0", true},     {CHNL_VTCP, true, "::", true},
      {CHNL_UDP, true, "0.0.0.0", true},     {CHNL_TCP, true, "", false},
      {CHNL_UDP, true, "", false},           {CHNL_TCP, true, "127.0.0.1", false},
      {CHNL_VTCP, true, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ChannelTypeNames[c.type]) + " on '" + c.host + "'");
    log_.Clear();
    ReservedPort reserved(c.type == CHNL_UDP ? SOCK_DGRAM : SOCK_STREAM);
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(c.type, c.server, c.host, port));
    ASSERT_TRUE(chan->IsInited()) << log_.Text();
    const std::string warning = "Listening on every address, port " + std::to_string(port) +
                                ": any host that can reach it gets the module's channel\r\n";
    EXPECT_EQ(log_.Count(warning), c.warns ? 1 : 0) << log_.Text();
    EXPECT_EQ(log_.Count("Listening on every address"), c.warns ? 1 : 0);
    EXPECT_EQ(log_.Has("** WARNING:"), c.warns);
  }
  NetListener server;
  auto client = Make(SocketConfig(CHNL_TCP, false, "", server.Port()));
  EXPECT_FALSE(log_.Has("Listening on every address"));
}

// A server that does not answer at all (a firewalled host that drops what it is sent): a client
// gives up within its bound instead of waiting the system's two minutes on the window's thread.
TEST_F(SocketChannel, ClientGivesUpOnAServerThatDoesNotAnswer) {
  FullListener quiet;
  ASSERT_TRUE(quiet.Ok()) << "the kernel completed every handshake";
  for (std::uint32_t type : {CHNL_TCP, CHNL_VTCP}) {
    SCOPED_TRACE(ChannelTypeNames[type]);
    log_.Clear();
    std::unique_ptr<TChannel> chan;
    std::atomic<bool> made{false};
    std::thread maker([&] {
      chan = Make(SocketConfig(type, false, "127.0.0.1", quiet.Port()));
      made = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return made.load(); }, 30s)) << "still connecting";
    maker.join();
    EXPECT_FALSE(chan->IsInited());
    EXPECT_TRUE(log_.Has("Can not init device: TSocket::TSocket - Can not connect")) << log_.Text();
  }
}

TEST_F(SocketChannel, ClientTakesHostNamesAndDottedAddresses) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    NetListener server;
    auto chan = Make(SocketConfig(CHNL_TCP, false, host, server.Port()));
    ASSERT_TRUE(chan->IsInited());
    NetSocket peer = server.Accept();
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(Write(*chan, "x"));
    EXPECT_EQ(peer.Receive(1), "x");
  }
}

// All of 127.0.0.0/8 reaches this machine: a server bound to 127.0.0.1 is not reachable as
// 127.0.0.2, one bound to any address is. Without a host a server listens on loopback alone, as
// nobody who connects is asked who they are; every address has to be asked for.
TEST_F(SocketChannel, ServerListensOnTheAddressItsHostNames) {
  struct {
    std::uint32_t type;
    const char* host;
    bool reachableElsewhere;
  } cases[] = {{CHNL_TCP, "127.0.0.1", false}, {CHNL_TCP, "localhost", false},
               {CHNL_TCP, "", false},          {CHNL_VTCP, "", false},
               {CHNL_TCP, "0.0.0.0", true},    {CHNL_VTCP, "::", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ChannelTypeNames[c.type]) + " on '" + c.host + "'");
    const ReservedPort reserved;
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(c.type, true, c.host, port));
    ASSERT_TRUE(chan->IsInited());
    EXPECT_EQ(Connectable(port, "127.0.0.2"), c.reachableElsewhere);
    EXPECT_TRUE(ConnectTo(port, "127.0.0.1").Ok());
  }
  // The same for datagrams: one sent to 127.0.0.2 reaches only a server on every address.
  for (const char* host : {"", "0.0.0.0"}) {
    SCOPED_TRACE(std::string("UDP on '") + host + "'");
    ReservedPort reserved(SOCK_DGRAM);
    const int port = reserved.Port();
    auto chan = Make(SocketConfig(CHNL_UDP, true, host, port));
    ASSERT_TRUE(chan->IsInited());
    reserved.Release();
    NetSocket sender = UdpSocket();
    ASSERT_TRUE(sender.SendTo("elsewhere", port, "127.0.0.2"));
    ASSERT_TRUE(sender.SendTo("loopback", port));
    const std::string first = ReadFrom(*chan, host[0] ? 9 : 8);
    EXPECT_EQ(first, host[0] ? "elsewhere" : "loopback");
  }
}

TEST_F(SocketChannel, ConstructionFailuresSayWhy) {
  NetListener busy;  // a port in use
  const std::string taken = std::to_string(busy.Port());
  const ReservedPort unused_port;  // nobody listens on it
  const int unused = unused_port.Port();
  struct {
    std::uint32_t type;
    bool server;
    const char* host;
    int port;
    const char* bindName;  // the local end of a client, set only for a TCP client
    const char* bindPort;
    const char* text;
  } cases[] = {
      {CHNL_TCP, false, "", unused, "", "", "TSocket::TSocket - Can not connect"},
      {CHNL_TCP, false, "127.0.0.1", unused, "", "", "TSocket::TSocket - Can not connect"},
      {CHNL_VTCP, false, "no-such-host.invalid", unused, "", "",
       "TSocket::TSocket - Host not found"},
      {CHNL_TCP, false, "127.0.0.1", busy.Port(), "no-such-host.invalid", "1",
       "TSocket::TSocket - Can not getaddrinfo"},
      {CHNL_TCP, false, "127.0.0.1", busy.Port(), "127.0.0.1", taken.c_str(),
       "TSocket::TSocket - Can not bind socket"},
      {CHNL_TCP, true, "", busy.Port(), "", "", "TSocket::TSocket - Can not listen"},
      {CHNL_VTCP, true, "no-such-host.invalid", unused, "", "",
       "TSocket::TSocket - Host not found"},
      {CHNL_TCP, true, "1.2.3.4.5", unused, "", "", "TSocket::TSocket - Can not listen"},
      // A port text that is no number is no port of the system's choosing.
      {CHNL_TCP, true, "", -1, "", "", "TSocket::TSocket - Bad port number"},
      {CHNL_UDP, true, "", -2, "", "", "TSocket::TSocket - Bad port number"},
      {CHNL_TCP, false, "127.0.0.1", -3, "", "", "TSocket::TSocket - Bad port number"},
  };
  const char* bad_ports[] = {"", "modem", "40O1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_.Clear();
    TConfig config = SocketConfig(c.type, c.server, c.host, c.port);
    if (c.port < 0) SetText(config.ChnlPort, bad_ports[-c.port - 1]);
    config.BindLocalEnd = c.bindName[0] != '\0';
    SetText(config.MonitorClientName, c.bindName);
    SetText(config.MonitorClientPort, c.bindPort);
    auto chan = Make(config);
    EXPECT_FALSE(chan->IsInited());
    EXPECT_TRUE(log_.Has(std::string("Can not init device: ") + c.text + "\r\n")) << log_.Text();
  }
}

TEST_F(SocketChannel, FlowCIsRefused) {
  const ReservedPort reserved;
  const int port = reserved.Port();
  TConfig config = SocketConfig(CHNL_VTCP, true, "", port, "115200", "C");
  config.Debug = 4;
  auto chan = Make(config);
  EXPECT_FALSE(chan->IsInited());
  EXPECT_TRUE(log_.Has("Can not set flow"));
  EXPECT_TRUE(log_.Has("Configure failed"));
}

// With no descriptor left the socket itself cannot be made.
TEST(SocketDescriptors, NoneLeftIsAnInvalidSocket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Once with descriptors to spare: the type checks of an undefined-behaviour build need
        // one the first time they meet a class.
        { TSocket warm_up(false, TSocket::KIND_STREAM, "", "1", "", ""); }
        const int lowest_free = socket(AF_INET, SOCK_DGRAM, 0);
        close(lowest_free);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
        TSocket device(false, TSocket::KIND_STREAM, "127.0.0.1", "1", "", "");
        const bool ok = !device.Inited() &&
                        std::string_view(device.ErrorText()) == "TSocket::TSocket - Invalid socket";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Framed "VTCP" records

class FramedChannel : public SocketChannel {
 protected:
  // A server channel with a connected test peer.
  void Serve(const char* speed = "115200") {
    const ReservedPort reserved;
    const int port = reserved.Port();
    chan_ = Make(SocketConfig(CHNL_VTCP, true, "127.0.0.1", port, speed));
    ASSERT_TRUE(chan_->IsInited());
    peer_ = ConnectTo(port);
    ASSERT_TRUE(peer_.Ok());
    ASSERT_TRUE(WaitUntil([&] { return chan_->IsOpen(); }));
    records_.Clear();
  }

  // Lines records change as both ends react: the first one that matches, or -1.
  template <typename Pred>
  int NextLinesWhere(Pred matches) {
    int lines;
    do lines = records_.NextLines();
    while (lines >= 0 && !matches(lines));
    return lines;
  }

  std::unique_ptr<TChannel> chan_;
  NetSocket peer_;
  RecordReader records_{peer_};
};

TEST_F(FramedChannel, ServerTakesOnlyRtsAndDtrFromItsPeer) {
  Serve();
  EXPECT_EQ(records_.NextLines(), int{LINE_CTS | LINE_DSR});  // its own lines, once a peer is there

  ASSERT_TRUE(peer_.Send(LinesRecord(0x3F)));
  ASSERT_TRUE(WaitUntil([&] { return Lines(*chan_) & LINE_RTS; }));
  EXPECT_EQ(Lines(*chan_), LINE_RTS | LINE_DTR | LINE_CTS | LINE_DSR);

  ASSERT_TRUE(peer_.Send(LinesRecord(0x00)));
  ASSERT_TRUE(WaitUntil([&] { return (Lines(*chan_) & LINE_RTS) == 0; }));
  EXPECT_EQ(Lines(*chan_), LINE_CTS | LINE_DSR);
}

TEST_F(FramedChannel, ServerSendsDataOnlyWhileItsPeerHoldsRts) {
  Serve();
  ASSERT_TRUE(peer_.Send(DataRecord("AT\r")));
  EXPECT_EQ(ReadFrom(*chan_, 3), "AT\r");

  ASSERT_TRUE(Write(*chan_, "OK"));
  EXPECT_FALSE(records_.NextData(300ms).has_value());
  ASSERT_TRUE(peer_.Send(LinesRecord(LINE_RTS | LINE_DTR)));
  EXPECT_EQ(records_.NextData(), "OK");
}

TEST_F(FramedChannel, ClientAnnouncesItsLinesAndWaitsForCts) {
  NetListener server;
  auto chan = Make(SocketConfig(CHNL_VTCP, false, "127.0.0.1", server.Port()));
  ASSERT_TRUE(chan->IsInited());
  NetSocket peer = server.Accept();
  RecordReader records(peer);
  EXPECT_EQ(records.NextLines(), int{LINE_RTS | LINE_DTR});

  ASSERT_TRUE(Write(*chan, "AT\r"));
  EXPECT_FALSE(records.NextData(300ms).has_value());
  ASSERT_TRUE(peer.Send(LinesRecord(0x3F)));
  EXPECT_EQ(records.NextData(), "AT\r");
  // A client takes CTS, DSR, DCD and RI and keeps its own RTS and DTR.
  EXPECT_EQ(Lines(*chan), 0x3Fu);
  ASSERT_TRUE(peer.Send(LinesRecord(LINE_DSR)));
  ASSERT_TRUE(WaitUntil([&] { return (Lines(*chan) & LINE_CTS) == 0; }));
  EXPECT_EQ(Lines(*chan), LINE_RTS | LINE_DTR | LINE_DSR);
}

TEST_F(FramedChannel, SkipsWhatCannotStartARecord) {
  Serve();
  const struct {
    std::string wire;
    std::string data;
  } cases[] = {
      {std::string("\x05\x00\x02\x00\x41\x42", 6), "AB"},
      // Empty records end at their header: the next record is read as usual.
      {std::string("\x00\x00\x00\x00\x01\x00\x43", 7), "C"},
      {std::string("\x01\x00\x00\x00\x01\x00\x44", 7), "D"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(peer_.Send(c.wire));
    EXPECT_EQ(ReadFrom(*chan_, static_cast<int>(c.data.size())), c.data);
  }
}

TEST_F(FramedChannel, PacesDataAtTheLineSpeed) {
  struct {
    const char* speed;
    int bytes;
    std::vector<std::size_t> records;
  } cases[] = {
      {"9600", 1000, {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 40}},
      {"50", 3, {1, 1, 1}},                // below 100: one byte per record, never an empty one
      {"10000000", 70000, {65535, 4465}},  // no more than a record can say its length of
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    Serve(c.speed);
    std::string data;
    for (int i = 0; i < c.bytes; ++i) data += static_cast<char>('a' + i % 26);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Write(*chan_, data));
    ASSERT_TRUE(peer_.Send(LinesRecord(LINE_RTS | LINE_DTR)));

    std::vector<std::size_t> sizes;
    std::string got;
    while (got.size() < data.size()) {
      auto payload = records_.NextData();
      ASSERT_TRUE(payload.has_value());
      sizes.push_back(payload->size());
      got += *payload;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, data);
    EXPECT_EQ(sizes, c.records);
    // One record per 100 ms at most; a loaded machine only makes it slower.
    EXPECT_GE(elapsed, (c.records.size() - 1) * 100ms);
  }
}

TEST_F(FramedChannel, FillingReceiveRingLowersCtsAndReadingRaisesIt) {
  Serve();
  ASSERT_TRUE(peer_.Send(LinesRecord(LINE_RTS | LINE_DTR)));
  EXPECT_EQ(records_.NextLines(), int{LINE_CTS | LINE_DSR});

  // Most of the fill put in directly; the last bytes over the high mark come from the peer.
  const std::string filler(786000, 'x');
  ASSERT_EQ(chan_->RxPut(filler.data(), static_cast<int>(filler.size())), 786000);
  ASSERT_TRUE(peer_.Send(DataRecord(std::string(1000, 'y'))));
  EXPECT_EQ(NextLinesWhere([](int l) { return (l & LINE_CTS) == 0; }),
            int{LINE_RTS | LINE_DTR | LINE_DSR});
  EXPECT_EQ(Lines(*chan_) & LINE_CTS, 0u);

  std::string sink(600000, '\0');
  ASSERT_EQ(chan_->Read(sink.data(), static_cast<int>(sink.size()), false), 600000);
  EXPECT_EQ(NextLinesWhere([](int l) { return (l & LINE_CTS) != 0; }),
            int{LINE_RTS | LINE_DTR | LINE_CTS | LINE_DSR});
}

// Both ends are channels of this kit: a "VTCP" server and a "VTCP" client.
TEST_F(FramedChannel, ServerAndClientChannelsTalk) {
  const ReservedPort reserved;
  const int port = reserved.Port();
  auto server = Make(SocketConfig(CHNL_VTCP, true, "127.0.0.1", port));
  ASSERT_TRUE(server->IsInited());
  auto client = Make(SocketConfig(CHNL_VTCP, false, "127.0.0.1", port));
  ASSERT_TRUE(client->IsInited());
  ASSERT_TRUE(WaitUntil([&] { return server->IsOpen(); }));

  ASSERT_TRUE(Write(*client, "AT\r"));
  EXPECT_EQ(ReadFrom(*server, 3), "AT\r");
  ASSERT_TRUE(Write(*server, "\r\nOK\r\n"));
  EXPECT_EQ(ReadFrom(*client, 6), "\r\nOK\r\n");

  std::uint32_t on = 0;
  EXPECT_FALSE(server->SetDcd(true));
  ASSERT_TRUE(WaitUntil([&] { return !client->GetDcd(&on) && on == 1; }));
  EXPECT_FALSE(client->GetDsr(&on));
  EXPECT_EQ(on, 1u);
  EXPECT_FALSE(client->SetDtr(false));
  ASSERT_TRUE(WaitUntil([&] { return !server->GetDtr(&on) && on == 0; }));
  EXPECT_FALSE(server->SetRi(true));
  ASSERT_TRUE(WaitUntil([&] { return !client->GetRi(&on) && on == 1; }));
  // Each end keeps driving its own lines only.
  EXPECT_TRUE(server->SetRts(true));
  EXPECT_TRUE(client->SetCts(true));
}

}  // namespace
