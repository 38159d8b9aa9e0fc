// modem-sim as people and tests use it: the real program on its pty, a scripted initiator on
// the link, and the in-process simulator stopped from another thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "platform/serialline.h"
#include "src/cmuxframe.h"
#include "tests/support/modemsim.h"
#include "tests/support/simpeer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wirebook.h"
#include "tools/modemsim/modemsim.h"
#include "tools/modemsim/sha256.h"

using testing_support::Bytes;
using testing_support::Command;
using testing_support::Mcc;
using testing_support::ModemSimBinary;
using testing_support::ModemSimProcess;
using testing_support::PortClient;
using testing_support::TempDir;
using testing_support::Ua;
using testing_support::Uih;
namespace wire = testing_support::wire;

namespace {

// The octets of b as a std::string, so answers can be compared with ReceiveUntil's text.
std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class ModemSimRun : public ::testing::Test {
 protected:
  std::string Link() const { return dir_.File("modem"); }
  // Prepends --link; the simulator's first output must be exactly the "ready" line naming the
  // link.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--link", Link()});
    ASSERT_TRUE(sim_.Start(ModemSimBinary(), args)) << sim_.Stderr();
    EXPECT_EQ(sim_.Stdout(), "ready " + Link() + "\n");
  }
  // One command line, answered with the final result.
  std::string At(PortClient& port, const std::string& line, const std::string& final = "OK\r\n") {
    EXPECT_TRUE(port.Send(line + "\r"));
    return port.ReceiveUntil("\r\n" + final);
  }

  TempDir dir_;
  ModemSimProcess sim_;
};

TEST_F(ModemSimRun, AScriptedInitiatorGoesThroughASession) {
  Start({"--events", dir_.File("events")});
  PortClient port(Link());
  ASSERT_TRUE(port.Ok());

  // Detection, then initialisation, as the program sends them.
  EXPECT_EQ(At(port, "ATE1"), "ATE1\r\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT+CGMR"), "AT+CGMR\r\r\n10.00.146\r\n\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT#CMUXMODE?"), "AT#CMUXMODE?\r\r\n#CMUXMODE: 0\r\n\r\nOK\r\n");
  // Only checks that the answer includes the range (1-1509).
  EXPECT_NE(At(port, "AT+CMUX=?").find("(1-1509)"), std::string::npos);
  EXPECT_EQ(At(port, "ATE1&D2&K3&S0I4"), "ATE1&D2&K3&S0I4\r\r\nCorvane CM910\r\n\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT#CMUXMODE=1"), "AT#CMUXMODE=1\r\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT+IPR?"), "AT+IPR?\r\r\n+IPR: 115200\r\n\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT+IPR=115200"), "AT+IPR=115200\r\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT+CMUX=0,0,,122"), "AT+CMUX=0,0,,122\r\r\nOK\r\n");

  // The multiplexer, exchange by exchange as the wire book has them: DLC 0, a data DLC with its
  // grant, lines, data, closing.
  auto exchange = [&](const wire::Exchange& e) {
    port.Send(e.ask);
    EXPECT_EQ(port.ReceiveUntil(e.answer), Str(e.answer));
  };
  exchange(wire::kOpenControl);
  // The UA and the module's grant for DLC 1 arrive together, so the read runs to the end of the
  // grant.
  port.Send(wire::kOpenDlc1.ask);
  EXPECT_EQ(port.ReceiveUntil(wire::kModuleGrantsDlc1.ask),
            Str(wire::kOpenDlc1.answer) + Str(wire::kModuleGrantsDlc1.ask));
  exchange(wire::kOurLinesDlc1);
  port.Send(Command(1, FT_UIH, {'p', 'i', 'n', 'g'}));
  // The four octets come back on DLC 1 in one frame.
  EXPECT_EQ(port.ReceiveUntil(Uih(1, "ping")), Str(Uih(1, "ping")));
  exchange(wire::kCloseDlc1);
  exchange(wire::kCloseControl);

  // Back in command mode: the program restores the module.
  EXPECT_EQ(At(port, "AT#CMUXMODE=0"), "AT#CMUXMODE=0\r\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT+IPR=0"), "AT+IPR=0\r\r\nOK\r\n");

  EXPECT_EQ(sim_.Stop(), 0);
  // A stopped simulator removes its link.
  EXPECT_FALSE(Exists(Link()));
  const std::string events = TempDir::ReadFile(dir_.File("events"));
  // Each line must appear in the events file somewhere; the order is not checked.
  for (const char* line : {"at< AT+CMUX=0,0,,122", "mux start n1=122", "dlc 1 open",
                           "tx UIH dlc=0 cr=0 pf=0 len=4 MSC cmd dlc=1 v24=0x8D",
                           "rx UIH dlc=1 cr=1 pf=0 len=4 \"ping\"", "dlc 1 closed",
                           "mux end: DISC of DLC 0", "at< AT+IPR=0"})
    EXPECT_NE(events.find(line), std::string::npos) << line;
}

TEST_F(ModemSimRun, ASinkReportsWhatArrivedWhenItEnds) {
  Start({"--data", "sink", "--profile", "siemens"});
  PortClient port(Link());
  // The frame size is set to 98, and each chunk is 1 to 98 octets (1 + rng() % 98), so every chunk
  // fits in one frame.
  EXPECT_EQ(At(port, "AT+CMUX=0,0,,98"), "AT+CMUX=0,0,,98\r\r\nOK\r\n");
  port.Send(Command(0, FT_SABM | kPF));
  port.Send(Command(2, FT_SABM | kPF));
  // Opening DLC 2 is answered with the module's MSC for it, address 0x0B (2 * 4 + 3).
  port.ReceiveUntil(Mcc({0xE3, 0x05, 0x0B, 0x8D}));
  std::mt19937 rng(7);
  TSha256 sum;
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    Bytes chunk(1 + rng() % 98);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    sum.Update(chunk.data(), chunk.size());
    total += chunk.size();
    port.Send(Command(2, FT_UIH, chunk));
  }
  // This module waits for the close-down after DLC 0 is gone.
  port.Send(Command(0, FT_DISC | kPF));
  port.Send(Command(0, FT_UIH, {0xC3, 0x01}));
  // The close-down is answered with DM on DLC 0, after which the port is back in command mode, as
  // the AT check shows.
  EXPECT_NE(port.ReceiveUntil(testing_support::Dm(0)).find(Str(testing_support::Dm(0))),
            std::string::npos);
  EXPECT_EQ(At(port, "AT"), "AT\r\r\nOK\r\n");
  // Stopped by SIGINT, the sink still exits with code 0 and prints its final report.
  EXPECT_EQ(sim_.Stop(SIGINT), 0);
  // One line when the DLC closed, one with the whole run at the end.
  const std::string report = std::to_string(total) + " octets, sha256 " + sum.Hex() + "\n";
  EXPECT_EQ(sim_.Stdout(), "ready " + Link() + "\nsink dlc 2: " + report + "dlc 2: " + report);
}

TEST_F(ModemSimRun, ASourceStreamsAndTheHostsSpeedIsChecked) {
  Start({"--speed-check", "--data", "1=source", "--source-rate", "40000", "--events",
         dir_.File("events")});
  PortClient port(Link());
  // The host end of the link runs at 230400 baud, which the speed check compares with AT+IPR
  // requests.
  ASSERT_EQ(platform::SetBaudRate(port.Fd(), 230400), 0);
  // A rate different from the host's speed is refused; the matching one is accepted.
  EXPECT_EQ(At(port, "AT+IPR=115200", "ERROR\r\n"), "AT+IPR=115200\r\r\nERROR\r\n");
  EXPECT_EQ(At(port, "AT+IPR=230400"), "AT+IPR=230400\r\r\nOK\r\n");
  EXPECT_EQ(At(port, "AT+CMUX=0,0,,122"), "AT+CMUX=0,0,,122\r\r\nOK\r\n");

  // Frames as they come; DLC 1's data is the stream, counted from its opening.
  struct Collector : TCmuxFrameParser::Handler {
    std::string stream;
    bool closed = false;
    void OnWarning(TCmuxFrameParser::Warning, std::uint8_t, int) override {}
    bool OnFrame(const std::uint8_t* stored, int, std::uint8_t, int) override {
      const TFrameView v = CmuxViewFrame(stored);
      // 0x05 is DLC 1's address without the C/R bit (1 * 4 + 1). Only UIH frames without P/F set
      // add to the stream.
      if (v.Address == 0x05 && v.Control == FT_UIH)
        stream.append(reinterpret_cast<const char*>(v.Info), std::size_t(v.InfoLength));
      // A UA with P/F on DLC 1's command address marks the answer to the DISC.
      if (v.Address == 0x07 && v.Control == (FT_UA | kPF)) closed = true;
      return false;
    }
  } got;
  TCmuxFrameParser parser;
  // Drains the port and feeds the parser until done() holds or 20 seconds pass; the result is
  // done()'s final value.
  auto receive = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      const std::string in = port.Drain(10);
      parser.Feed(reinterpret_cast<const std::uint8_t*>(in.data()), static_cast<int>(in.size()),
                  got);
    }
    return done();
  };
  port.Send(Command(0, FT_SABM | kPF));
  port.Send(Command(1, FT_SABM | kPF));
  ASSERT_TRUE(receive([&] { return got.stream.size() >= 20000; }));
  port.Send(Command(1, FT_DISC | kPF));
  ASSERT_TRUE(receive([&] { return got.closed; }));
  // The source sends octet i as i % 251: octet 250 is 250, and octet 251 is 0.
  for (std::size_t i = 0; i < got.stream.size(); ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(got.stream[i]), i % 251) << "octet " << i;
  TSha256 sum;
  sum.Update(reinterpret_cast<const std::uint8_t*>(got.stream.data()), got.stream.size());
  // The report the source should print for DLC 1. It is polled for up to 10 seconds because it is
  // printed after the DLC closes.
  const std::string line =
      "source dlc 1: " + std::to_string(got.stream.size()) + " octets, sha256 " + sum.Hex() + "\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim_.Stdout().find(line) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(sim_.Stdout().find(line), std::string::npos) << sim_.Stdout();
  EXPECT_EQ(sim_.Stop(), 0);
  const std::string events = TempDir::ReadFile(dir_.File("events"));
  for (const char* text :
       {"host speed 230400", "speed check: AT+IPR=115200, host speed 230400: refused"})
    EXPECT_NE(events.find(text), std::string::npos) << text;
}

TEST_F(ModemSimRun, ABannerGreetsAProgramThatOpensThePort) {
  Start({"--banner", "RDY"});
  PortClient port(Link());
  EXPECT_EQ(port.ReceiveUntil("\r\nRDY\r\n"), "\r\nRDY\r\n");  // sent at start
  // A serial port's open flushes the line, and with it whatever the module said before.
  ASSERT_EQ(tcflush(port.Fd(), TCIOFLUSH), 0);
  EXPECT_EQ(port.ReceiveUntil("\r\nRDY\r\n"), "\r\nRDY\r\n");
  EXPECT_EQ(At(port, "AT"), "AT\r\r\nOK\r\n");
}

TEST_F(ModemSimRun, ClientsComeAndGo) {
  Start({});
  // Three clients in turn, each opened and closed; the simulator must answer each one and keep
  // running.
  for (int round = 0; round < 3; ++round) {
    PortClient port(Link());
    ASSERT_TRUE(port.Ok());
    EXPECT_EQ(At(port, "AT"), "AT\r\r\nOK\r\n") << "round " << round;
  }
  EXPECT_TRUE(sim_.Running());
}

TEST_F(ModemSimRun, AClientThatReadsNothingIsHeldBack) {
  // Echo on: every octet written comes back. Without a reader the simulator stops taking
  // input after about a megabyte of answers instead of piling them up without end.
  Start({});
  PortClient port(Link());
  const std::string block(65536, 'a');
  std::size_t written = 0;
  auto last_progress = std::chrono::steady_clock::now();
  // Stops at 16 MiB, or once a whole second passes without taking any input.
  while (written < (16u << 20) &&
         std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(1)) {
    const ssize_t n = write(port.Fd(), block.data(), block.size());
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The simulator must stop taking input well before 4 MiB, and must still be running.
  EXPECT_LT(written, 4u << 20);
  EXPECT_TRUE(sim_.Running());
}

TEST_F(ModemSimRun, TheLinkReplacesOnlyAStaleLink) {
  // A symbolic link to a pty that does not exist, which the simulator replaces with its own link.
  ASSERT_EQ(symlink("/dev/pts/no-such-pty", Link().c_str()), 0);
  Start({});
  PortClient port(Link());
  EXPECT_EQ(At(port, "AT"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(sim_.Stop(), 0);

  // A regular file at the link path is not replaced: the second run exits with 1 and the file
  // keeps its content.
  dir_.Write("modem", "precious");
  ModemSimProcess second;
  ASSERT_TRUE(second.Start(ModemSimBinary(), {"--link", Link()}, false));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("exists and is not a symbolic link"), std::string::npos);
  EXPECT_EQ(dir_.Read("modem"), "precious");
}

TEST_F(ModemSimRun, BadOptionsExitWithUsage) {
  struct {
    std::vector<std::string> args;
    int code;
    const char* err;
    const char* out;
  } cases[] = {
      {{"--link", "/tmp/x", "--baud", "fast"}, 2, "Try 'modem-sim --help'", ""},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'", ""},
      {{"--link", "/nonexistent-dir/modem"}, 1, "cannot create the link", ""},
      {{"--link", "/tmp/x", "--events", "/nonexistent-dir/ev"}, 1, "cannot write the events", ""},
      {{"--help"}, 0, "", "Usage: modem-sim --link PATH"},
  };
  // Usage errors exit with 2, setup failures with 1, and --help with 0. On an error stdout stays
  // empty.
  for (const auto& c : cases) {
    ModemSimProcess p;
    ASSERT_TRUE(p.Start(ModemSimBinary(), c.args, false));
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stdout().find(c.out), std::string::npos) << p.Stdout();
    if (c.code != 0) {
      EXPECT_EQ(p.Stdout(), "");
    }
  }
}

// The line never runs faster than its rate, and not much slower. Exact figures are measured
// in bench/; here the margins are wide enough for a loaded machine.
TEST_F(ModemSimRun, PacingHoldsTheLineRate) {
  // Ten bit times per octet give 1920 octets per second. 4800 octets each way then take 2.5 s, and
  // the accepted time runs from 2.25 s to 10 s.
  const long baud = 19200, rate = baud / 10;
  Start({"--baud", std::to_string(baud)});
  PortClient port(Link());
  // Command mode echoes every octet: 4800 in and 4800 back, both at 1920 octets per second.
  const std::string text(4800, 'a');
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  // Writes what the pty takes and collects echoes, until all 4800 are back or 30 seconds pass.
  while (port.Buffered() < text.size() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (sent < text.size()) {
      const ssize_t n = write(port.Fd(), text.data() + sent, text.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    port.ReadSome(5);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The collected echo must be exactly the text written, with nothing extra.
  ASSERT_EQ(port.Drain(0), text);
  const double line = double(text.size()) / double(rate);
  EXPECT_GE(seconds, 0.9 * line);
  EXPECT_LE(seconds, 4.0 * line);
}

TEST(ModemSimInProcess, StopsOnRequestAndRemovesItsLink) {
  TempDir dir;
  TSimOptions o;
  std::string error;
  // The link path is filled in after the array is built; it points into link, which outlives the
  // parse.
  const char* argv[] = {"modem-sim", "--link", nullptr, "--data", "at"};
  const std::string link = dir.File("m");
  argv[2] = link.c_str();
  ASSERT_EQ(ParseSimOptions(5, argv, o, error), 0) << error;
  {
    TModemSim sim(o);
    ASSERT_TRUE(sim.Open(error)) << error;
    int result = -1;
    // Run blocks, so it runs on another thread while this one acts as the client and then calls
    // Stop.
    std::thread runner([&] { result = sim.Run(); });
    {
      // The client is scoped so that its port is closed before Stop.
      PortClient port(link);
      ASSERT_TRUE(port.Ok());
      EXPECT_TRUE(port.Send("AT\r"));
      EXPECT_EQ(port.ReceiveUntil("OK\r\n"), "AT\r\r\nOK\r\n");
    }
    sim.Stop();
    runner.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Exists(link));  // the link lives as long as the simulator object
  }
  // The link is removed when the simulator object is destroyed.
  EXPECT_FALSE(Exists(link));
}

}  // namespace
