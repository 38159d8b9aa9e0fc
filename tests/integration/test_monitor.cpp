// The monitor connection: a channel whose configuration names a monitor server makes the reporter
// connect to it once, and from then on every log line also goes there.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/tchannel.h"
#include "src/tmonitor.h"
#include "tests/support/kitlog.h"
#include "tests/support/netpeer.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

TConfig MonitorConfig(int serverPort, const std::string& clientName = "",
                      const std::string& clientPort = "") {
  TConfig c = ChannelConfig(CHNL_CMUX, "dlc");
  SetText(c.MonitorServerAddress, "127.0.0.1");
  SetText(c.MonitorServerPort, std::to_string(serverPort));
  SetText(c.MonitorClientName, clientName);
  SetText(c.MonitorClientPort, clientPort);
  return c;
}

TEST(Monitor, ReceivesEveryLogLineWithCrLf) {
  KitLog log;
  NetListener server;
  TChannel chan(MonitorConfig(server.Port()));
  NetSocket monitor = server.Accept();
  ASSERT_TRUE(monitor.Ok());
  ASSERT_TRUE(GlobalReporter()->HasMonitor());

  log.Clear();
  chan.ReportError(4, "TTest::Run", "an error");
  chan.ReportWarning(4, "TTest::Run", "a warning");
  chan.ReportLog(1, "TTest::Run", "a log line with 100% and ~");
  chan.ReportInfo(1, "TTest::Run", "an info line");
  chan.Write("AT\r", 3, true);  // the dump of what the channel sends
  const std::string lines = log.Text();
  EXPECT_EQ(log.Count("\r\n"), 5);
  EXPECT_EQ(monitor.Receive(lines.size()), lines);
}

TEST(Monitor, BindsItsOwnEndOnlyWhenBothClientKeysAreSet) {
  const ReservedPort reserved;  // the client end binds it with SO_REUSEADDR, as after a restart
  const std::string client_port = std::to_string(reserved.Port());
  struct {
    const char* name;
    std::string port;
    bool bound;
  } cases[] = {
      {"127.0.0.1", client_port, true}, {"127.0.0.1", "", false}, {"", client_port, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":" + c.port);
    KitLog log;
    NetListener server;
    TChannel chan(MonitorConfig(server.Port(), c.name, c.port));
    NetSocket monitor = server.Accept();
    ASSERT_TRUE(monitor.Ok());
    EXPECT_EQ(std::to_string(ntohs(monitor.Peer().sin_port)) == client_port, c.bound);
  }
}

// A monitor server that does not answer at all (a firewalled host) holds up the start for the
// bound of a connection, not for the system's two minutes, and no monitor is used.
TEST(Monitor, AServerThatDoesNotAnswerHoldsUpTheStartOnlyBriefly) {
  KitLog log;
  FullListener quiet;
  ASSERT_TRUE(quiet.Ok()) << "the kernel completed every handshake";
  std::atomic<bool> made{false};
  std::thread maker([&] {
    TChannel chan(MonitorConfig(quiet.Port()));
    made = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return made.load(); }, 30s)) << "still connecting";
  maker.join();
  EXPECT_FALSE(GlobalReporter()->HasMonitor());
  EXPECT_TRUE(log.Has("Can not init device: TSocket::TSocket - Can not connect")) << log.Text();
}

TEST(Monitor, StaysOffForTheReporterWhenTheServerIsDownAtStart) {
  KitLog log;
  const ReservedPort reserved;
  const int port = reserved.Port();
  TChannel first(MonitorConfig(port));
  EXPECT_FALSE(GlobalReporter()->HasMonitor());
  EXPECT_TRUE(log.Has("Can not init device: TSocket::TSocket - Can not connect"));

  NetListener server(port);
  ASSERT_TRUE(server.Ok());
  TChannel second(MonitorConfig(port));
  EXPECT_FALSE(GlobalReporter()->HasMonitor());
  EXPECT_FALSE(server.Accept(300ms).Ok());

  // A new reporter (a reconfiguration) tries again.
  DevKitStart(log.Dir().File("log.txt").c_str(), 0);
  TChannel third(MonitorConfig(port));
  EXPECT_TRUE(GlobalReporter()->HasMonitor());
  EXPECT_TRUE(server.Accept().Ok());
}

TEST(Monitor, OnlyTheFirstServerNamedIsConnected) {
  KitLog log;
  NetListener first_server;
  NetListener second_server;
  TChannel first(MonitorConfig(first_server.Port()));
  TChannel second(MonitorConfig(second_server.Port()));
  EXPECT_TRUE(first_server.Accept().Ok());
  EXPECT_FALSE(second_server.Accept(300ms).Ok());
}

}  // namespace
