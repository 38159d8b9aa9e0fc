// The whole program, headless, in a folder of its own: build/bin/quillon against modem-sim on a
// pty, with applications opening its four virtual ports COM1 to COM4 as serial ports (termios
// from C++, pyserial for a terminal). What the panels show is followed in the program's log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/console.h"
#include "tests/support/child.h"
#include "tests/support/modemsim.h"
#include "tests/support/netpeer.h"
#include "tests/support/ser2net.h"
#include "tests/support/tempdir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lines of the simulator's events that contain every one of the parts.
std::vector<std::string> Lines(const std::string& text, std::vector<std::string> parts) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

// The V.24 octet of an MSC event line ("... v24=0x8D ...").
unsigned V24(const std::string& line) {
  const std::size_t at = line.find("v24=0x");
  return at == std::string::npos ? 0 : std::stoul(line.substr(at + 6, 2), nullptr, 16);
}
constexpr unsigned kRtr = 0x08;

// The waits that ended (voluntary switches) of the threads of a process with the given name.
std::uint64_t SwitchesOf(pid_t pid, const std::string& name) {
  std::uint64_t total = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A module and the program in a folder of their own, as one of several modules on a host.
class Station {
 public:
  Station() = default;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  // The program ends as a user ends it, while the module is still there.
  ~Station() {
    if (program_) {
      program_->Terminate();
      program_->ExitCode(30s);
    }
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  void StartModule(std::vector<std::string> options, bool events = true) {
    std::vector<std::string> args{"--link", dir_.File("modem")};
    if (events) args.insert(args.end(), {"--events", dir_.File("events")});
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(sim_.Start(MODEM_SIM_BINARY, args)) << sim_.Stderr();
  }

  // The module's link as the physical port (or the given [ChannelPh] body) and four virtual ports
  // COM1 to COM4 in the folder (or the given channel bodies, where one is not empty), with more
  // keys of section System if given, and each section with every_section_ added; returns once the
  // program shows all four ports idle.
  void StartProgram(const std::string& physical = "", std::vector<std::string> channels = {},
                    const std::string& system = "") {
    ASSERT_NO_FATAL_FAILURE(LaunchProgram(physical, channels, system));
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "St: Idle") == 4 || !program_->Running(); }))
        << Log();
    ASSERT_TRUE(program_->Running()) << Log();
    channels.resize(4);
    for (int i = 0; i < 4; ++i) {
      if (channels[i].empty() || channels[i].find("VSERIAL") != std::string::npos) {
        ASSERT_TRUE(fs::exists(Port(i))) << Port(i);
      }
    }
  }
  // The same without waiting for anything: the program has only been started.
  void LaunchProgram(const std::string& physical = "", std::vector<std::string> channels = {},
                     const std::string& system = "") {
    std::string ini =
        "[System]\nDisableTrayIcon=1\n" + system + "[ChannelPh]\n" +
        (physical.empty()
             ? "ChnlType=RS232\nChnlPort=" + dir_.File("modem") + "\nChnlSpeed=115200\n"
             : physical) +
        "CmuxModemType=AUTODETECT\nCmuxMaxFrameSize=1516\nCmuxDsrSensitivity=0\n" + every_section_;
    channels.resize(4);
    for (int i = 0; i < 4; ++i) {
      if (channels[i].empty())
        channels[i] =
            "ChnlType=VSERIAL\nChnlPort=COM" + std::to_string(i + 1) + "\nChnlServerMode=1\n";
      ini += "[Channel" + std::to_string(i) + "]\n" + channels[i] + every_section_;
    }
    dir_.Write("quillon.ini", ini);
    log_fd_ =
        ::open(dir_.File("quillon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    program_ =
        std::make_unique<Child>(QUILLON_BINARY, std::vector<std::string>{}, dir_.Path(),
                                output_ >= 0 ? output_ : log_fd_, std::vector<int>{}, output_ >= 0);
  }

  const std::string& Path() const { return dir_.Path(); }
  std::string Log() const { return dir_.Read("quillon.log"); }
  std::string Events() const { return dir_.Read("events"); }
  std::string Port(int i) const { return dir_.File("COM" + std::to_string(i + 1)); }
  bool Running() { return program_ && program_->Running(); }

  // Waits until the log shows the state as often as given.
  bool LogShows(const std::string& state, int times) {
    return WaitUntil([&] { return Count(Log(), state) >= times; });
  }

  static bool At(PortClient& port) {
    return port.Send("AT\r") &&
           port.ReceiveUntil("OK\r\n", 20s).find("OK\r\n") != std::string::npos;
  }

 protected:
  TempDir dir_;
  ModemSimProcess sim_;
  // Set before StartProgram: keys for every section, and a standard output other than the log.
  std::string every_section_;
  int output_ = -1;
  int log_fd_ = -1;
  std::unique_ptr<Child> program_;
};

class EndToEnd : public ::testing::Test, public Station {
 protected:
  // The programs' mailslots go into the test's folder: no other run can reach them, and they
  // reach no real program.
  EndToEnd() { ::setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1); }
  ~EndToEnd() override { ::unsetenv("XDG_RUNTIME_DIR"); }
};

TEST_F(EndToEnd, ATerminalOnCom1TalksToDlc1AndItsCloseRestoresTheModule) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const std::string answer = dir_.File("answer.txt");
  const int out = ::open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  {
    Child terminal("/usr/bin/python3", {AT_CLIENT, Port(0)}, dir_.Path(), out);
    EXPECT_EQ(terminal.ExitCode(), 0) << TempDir::ReadFile(answer) << Log();
  }
  ::close(out);
  EXPECT_NE(TempDir::ReadFile(answer).find("OK"), std::string::npos);

  // The panel of COM1 went through every state, and only DLC 1 was used.
  ASSERT_TRUE(LogShows("St: Idle", 5)) << Log();
  const std::string log = Log();
  std::size_t at = 0;
  for (const char* state : {"Channel0         --  St: Idle", "Channel0         --  St: Opening",
                            "Channel0         --  St: Opened", "Channel0         --  St: Closing",
                            "Channel0         --  St: Idle"}) {
    at = log.find(state, at);
    ASSERT_NE(at, std::string::npos) << state << "\n" << log;
    ++at;
  }
  const std::string events = Events();
  EXPECT_EQ(Lines(events, {"dlc ", " open"}).size(), 2u) << events;  // the control channel too
  EXPECT_FALSE(Lines(events, {"dlc 1 open"}).empty()) << events;
  // The close: RTS on and DTR once more (dropped with the application's close) before the DISC.
  const std::size_t lines = events.find("dlc 1 initiator lines DTR=0 RTS=1");
  ASSERT_NE(lines, std::string::npos) << events;
  EXPECT_LT(lines, events.find("rx DISC dlc=1")) << events;
  // The last close ended the multiplexer, and the module got its own settings back.
  const std::size_t end = events.find("mux end");
  ASSERT_NE(end, std::string::npos) << events;
  EXPECT_NE(events.find("at< AT#CMUXMODE=0", end), std::string::npos) << events;
}

// What an application writes right after its open reaches the module, whatever it does next: it
// waits for the answer (the first open after start and a reopen), closes while the module is
// still being brought up and another application opens, or closes at once as a shell's
// redirection does. Each session start waits 1.5 s for the module's AT+IPR? answer.
class FirstBytes : public EndToEnd, public ::testing::WithParamInterface<const char*> {
 protected:
  // The terminal of at_client.py with extra arguments; true when it exited with 0.
  bool Client(std::vector<std::string> args) {
    args.insert(args.begin(), {AT_CLIENT, Port(0)});
    Child client("/usr/bin/python3", args, dir_.Path());
    return client.ExitCode() == 0;
  }
  // The AT commands the module got on DLC 1.
  int AtsOnDlc1() { return static_cast<int>(Lines(Events(), {"at1< AT"}).size()); }
  bool ModuleGot(int ats) {
    return WaitUntil([&] { return AtsOnDlc1() >= ats; }, 30s);
  }
};

TEST_P(FirstBytes, ReachTheModuleWhateverTheApplicationDoesNext) {
  ASSERT_NO_FATAL_FAILURE(
      StartModule({"--profile", GetParam(), "--data", "at", "--delay", "AT+IPR?=1500"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());

  EXPECT_TRUE(Client({})) << Log();  // the first open after start
  EXPECT_TRUE(ModuleGot(1)) << Events();

  // Gone while the module is still brought up; the next application arrives meanwhile.
  {
    Child leaving("/usr/bin/python3", {AT_CLIENT, Port(0), "--close-after", "0.3"}, dir_.Path());
    EXPECT_EQ(leaving.ExitCode(), 0);
  }
  EXPECT_TRUE(Client({})) << Log();
  EXPECT_TRUE(ModuleGot(3)) << Events();

  // Opened, written and closed before the program looks.
  ASSERT_TRUE(LogShows("Channel0         --  St: Idle", 3)) << Log();
  EXPECT_TRUE(Client({"--close-after", "0"}));
  EXPECT_TRUE(ModuleGot(4)) << Events() << Log();

  // A reopen at another speed: the answer comes back paced to it.
  ASSERT_TRUE(LogShows("Channel0         --  St: Idle", 4)) << Log();
  EXPECT_TRUE(Client({"--baud", "9600"})) << Log();
  EXPECT_TRUE(ModuleGot(5)) << Events();
  EXPECT_EQ(AtsOnDlc1(), 5) << Events();
}

INSTANTIATE_TEST_SUITE_P(Modules, FirstBytes,
                         ::testing::Values("corvane-mode-1", "corvane-mode-0", "hspa"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// An application that opens its port the moment the port's link appears, as the client of a
// service started right after it does, has its first bytes answered; so does one that opens the
// port again at once after it. Every run starts the program afresh: `make stress` runs these
// thirty times in a row with both cores busy. The first client is pyserial (run before the
// program, waiting for the link) or a raw open, tcsetattr and write; the other one reopens.
struct AtOnce {
  const char* profile;
  bool pyserialFirst;
  friend void PrintTo(const AtOnce& a, std::ostream* os) {
    *os << a.profile << (a.pyserialFirst ? " pyserial" : " raw");
  }
};

class FirstBytesAtOnce : public EndToEnd, public ::testing::WithParamInterface<AtOnce> {
 protected:
  // The raw client: open, tcsetattr, write, with no pause after the link appears.
  bool RawAt(bool waitForLink) {
    if (waitForLink) {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(fs::symlink_status(Port(0))))
        if (std::chrono::steady_clock::now() > end) return false;
    }
    PortClient port(Port(0));
    return port.Ok() && At(port);
  }
  bool PyserialAt(const std::function<void()>& meanwhile = {}) {
    Child client("/usr/bin/python3", {AT_CLIENT, Port(0), "--wait-for-link"}, dir_.Path());
    if (meanwhile) meanwhile();
    return client.ExitCode() == 0;
  }
};

TEST_P(FirstBytesAtOnce, AreAnsweredAtTheFirstOpenAndAReopen) {
  const AtOnce& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartModule({"--profile", row.profile, "--data", "at"}));
  bool first = false;
  if (row.pyserialFirst) {
    first = PyserialAt([&] { LaunchProgram(); });
  } else {
    std::thread client([&] { first = RawAt(true); });
    LaunchProgram();
    client.join();
  }
  EXPECT_TRUE(first) << Log() << Events();
  const bool again = row.pyserialFirst ? RawAt(false) : PyserialAt();
  EXPECT_TRUE(again) << Log() << Events();
  EXPECT_EQ(Lines(Events(), {"at1< AT"}).size(), 2u) << Events();
}

INSTANTIATE_TEST_SUITE_P(Modules, FirstBytesAtOnce,
                         ::testing::Values(AtOnce{"corvane-mode-1", true},
                                           AtOnce{"corvane-mode-1", false},
                                           AtOnce{"corvane-mode-0", true},
                                           AtOnce{"corvane-mode-0", false}, AtOnce{"hspa", true},
                                           AtOnce{"hspa", false}),
                         [](const auto& info) {
                           std::string name = info.param.profile;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + (info.param.pyserialFirst ? "Pyserial" : "Raw");
                         });

// Every open is a new application, however soon it follows a close. Here the first application
// writes ATI and goes, and the next one opens with RTS/CTS while the program is still bringing
// the module up for the first: the first one's ATI reaches the module on its own DLC, the module
// hears DTR drop when it goes, and the next one gets its own answer, none of the first one's, and
// its CTS.
TEST_F(EndToEnd, EachOpenIsANewApplicationHoweverSoonItFollowsAClose) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at", "--delay", "AT+IPR?=700"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  {
    Child gone("/usr/bin/python3", {AT_CLIENT, Port(0), "--command", "ATI", "--close-after", "0"},
               dir_.Path());
    EXPECT_EQ(gone.ExitCode(), 0);
  }
  const std::string out = dir_.File("next.txt");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Child next("/usr/bin/python3", {AT_CLIENT, Port(0), "--rtscts", "--forbid", "DLC1"}, dir_.Path(),
             fd);
  EXPECT_EQ(next.ExitCode(), 0) << TempDir::ReadFile(out) << Log() << Events();
  ::close(fd);
  const std::string events = Events();
  const std::size_t ati = events.find("at1< ATI");
  ASSERT_NE(ati, std::string::npos) << events;
  const std::size_t at = events.find("at1< AT\n", ati);
  ASSERT_NE(at, std::string::npos) << events;
  const std::size_t dtr = events.find("dlc 1 initiator lines DTR=0", ati);
  ASSERT_NE(dtr, std::string::npos) << events;
  EXPECT_LT(dtr, at) << events;
}

// What an application wrote before it closed its port reaches the module, however long the line
// takes for it: 300 KiB at 115200 bit/s are more than 25 s of line time.
TEST_F(EndToEnd, AllAnApplicationWroteBeforeItsCloseReachesTheModule) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--baud", "115200", "--data", "sink"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  constexpr std::size_t kBytes = 300 * 1024;
  {
    PortClient port(Port(0));
    ASSERT_TRUE(port.Ok());
    ASSERT_TRUE(port.SetSpeed(B4000000));
    ASSERT_TRUE(port.Send(Pattern(kBytes, 3), 60s));
  }
  ASSERT_TRUE(WaitUntil([&] { return !Lines(Events(), {"sink dlc 1: "}).empty(); }, 120s))
      << Events().substr(0, 2000) << Log();
  const std::string events = Events();
  EXPECT_FALSE(Lines(events, {"sink dlc 1: " + std::to_string(kBytes) + " octets"}).empty())
      << Lines(events, {"sink dlc 1: "})[0];
  // The close came after the last of the data.
  const std::size_t disc = events.find("rx DISC dlc=1");
  ASSERT_NE(disc, std::string::npos);
  EXPECT_GT(disc, events.rfind("rx UIH dlc=1"));
  EXPECT_EQ(Count(Log(), "dropped"), 0) << Log();
}

// The module's FCoff holds back every data frame until its FCon; nothing is lost.
TEST_F(EndToEnd, TheModulesFcoffHoldsAllDataUntilItsFcon) {
  ASSERT_NO_FATAL_FAILURE(
      StartModule({"--data", "echo", "--send-cmd", "fcoff,1500", "--send-cmd", "fcon,3500"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient a(Port(0)), b(Port(1));
  ASSERT_TRUE(a.Ok() && b.Ok());
  const std::string sent_a = Pattern(64 * 1024, 11), sent_b = Pattern(64 * 1024, 12);
  std::string back_a, back_b;
  std::size_t at = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((back_a.size() < sent_a.size() || back_b.size() < sent_b.size()) &&
         std::chrono::steady_clock::now() < end) {
    // A steady trickle from both, 25 KiB a second, across the time the module holds them back.
    if (at < sent_a.size()) {
      ASSERT_TRUE(a.Send(std::string_view(sent_a).substr(at, 512)));
      ASSERT_TRUE(b.Send(std::string_view(sent_b).substr(at, 512)));
      at += 512;
    }
    std::this_thread::sleep_for(20ms);
    a.ReadSome(0);
    b.ReadSome(0);
    back_a += a.Drain(0);
    back_b += b.Drain(0);
  }
  EXPECT_TRUE(back_a == sent_a) << back_a.size();
  EXPECT_TRUE(back_b == sent_b) << back_b.size();
  const std::string events = Events();
  EXPECT_FALSE(Lines(events, {"mcc FCoff response"}).empty()) << events.substr(0, 3000);
  EXPECT_FALSE(Lines(events, {"mcc FCon response"}).empty());
  EXPECT_TRUE(Lines(events, {"data received while FCoff"}).empty());
  // Data went both before and after.
  const std::size_t off = events.find("mcc FCoff response"), on = events.find("mcc FCon response");
  EXPECT_LT(events.find("rx UIH dlc=1"), off);
  EXPECT_NE(events.find("rx UIH dlc=1", on), std::string::npos);
}

// The module closes a DLC of its own accord, and opens one: the program answers both, tells the
// application as a lost carrier would, and opens the DLC again while the application holds its
// port.
TEST_F(EndToEnd, TheModulesOwnDiscAndSabmAreAnsweredAndTheDlcComesBack) {
  ASSERT_NO_FATAL_FAILURE(
      StartModule({"--data", "at", "--send-frame", "sabm,1,200", "--send-frame", "disc,1,600"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(At(port)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Lines(Events(), {"dlc 1 open"}).size() >= 2; }, 30s))
      << Events() << Log();
  const std::string events = Events();
  EXPECT_EQ(Lines(events, {"rx UA dlc=1"}).size(), 2u) << events;  // to the SABM and the DISC
  EXPECT_TRUE(LogShows("The DLC was closed by the module", 1)) << Log();
  EXPECT_TRUE(At(port)) << Log() << Events();
}

// One '+' from an application leaves its bridge asleep: the guard time is a deadline.
TEST_F(EndToEnd, ALonePlusLeavesTheBridgeAsleep) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "echo"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(LogShows("St: Opened", 1)) << Log();
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(port.Send("+"));
  std::this_thread::sleep_for(200ms);
  const std::uint64_t before = SwitchesOf(program_->Pid(), "bridge");
  std::this_thread::sleep_for(3s);
  EXPECT_LT(SwitchesOf(program_->Pid(), "bridge") - before, 30u);
  EXPECT_EQ(port.ReceiveUntil("+", 10s), "+");  // it went on as data
}

TEST_F(EndToEnd, FourPortsCarrySeveralMiBEachBothWaysAtOnce) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "echo"}, true));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  std::string sent[4], back[4];
  bool ok[4] = {};
  std::vector<std::thread> apps;
  for (int i = 0; i < 4; ++i) {
    sent[i] = Pattern(kBytes, static_cast<unsigned>(i + 1));
    apps.emplace_back([&, i] {
      PortClient port(Port(i));
      // A fast application: the ports pace the data to the baud rate chosen.
      if (!port.Ok() || !port.SetSpeed(B4000000)) return;
      std::size_t written = 0;
      const auto end = std::chrono::steady_clock::now() + 300s;
      while (back[i].size() < kBytes && std::chrono::steady_clock::now() < end) {
        if (written < kBytes) {
          const ssize_t n = ::write(port.Fd(), sent[i].data() + written,
                                    std::min<std::size_t>(16384, kBytes - written));
          if (n > 0) written += static_cast<std::size_t>(n);
        }
        port.ReadSome(written < kBytes ? 0 : 10);
        back[i] += port.Drain(0);
      }
      ok[i] = true;
    });
  }
  for (std::thread& t : apps) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ok[i]) << "COM" << i + 1;
    EXPECT_EQ(back[i].size(), kBytes) << "COM" << i + 1;
    EXPECT_TRUE(back[i] == sent[i]) << "COM" << i + 1;
  }
  EXPECT_EQ(Count(Log(), "Multiplexer ended"), 0) << Log();
  // The module's flow control was heeded: it never had to drop what it was sent.
  EXPECT_EQ(Count(Events(), "backlog full"), 0);
}

struct Escape {
  const char* name;
  const char* profile;
  const char* echoed;
  bool brk;
  friend void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }
};

class Escapes : public EndToEnd, public ::testing::WithParamInterface<Escape> {};

TEST_P(Escapes, PlusesBetweenSecondsOfSilence) {
  const Escape& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartModule({"--profile", row.profile, "--data", "echo"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(LogShows("St: Opened", 1)) << Log();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(port.Send("+++"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(port.Send("ok"));
  EXPECT_EQ(port.ReceiveUntil("ok", 20s), row.echoed);
  // The program's MSC for DLC 1 with a break octet.
  const auto breaks = Lines(Events(), {" rx ", "MSC cmd dlc=1 ", " break="});
  EXPECT_EQ(breaks.size(), row.brk ? 1u : 0u) << Events();
}

INSTANTIATE_TEST_SUITE_P(Modules, Escapes,
                         ::testing::Values(Escape{"ABreak", "corvane-mode-1", "ok", true},
                                           Escape{"DataForHspa", "hspa", "+++ok", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EndToEnd, AQuickCloseAndReopenGetsAWorkingDlcAgain) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient keeper(Port(0));  // keeps the session up: only DLC 2 closes and opens again
  ASSERT_TRUE(keeper.Ok());
  ASSERT_TRUE(At(keeper)) << Log();
  const std::string idle = "Channel1         --  St: Idle";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    PortClient port(Port(1));
    ASSERT_TRUE(port.Ok());
    ASSERT_TRUE(At(port)) << Log() << Events();
    port.Close();
    // Opened again as soon as the program has seen the close.
    ASSERT_TRUE(LogShows(idle, round + 1)) << Log();
  }
  EXPECT_EQ(Lines(Events(), {"dlc 2 open"}).size(), 3u) << Events();
  EXPECT_EQ(Count(Events(), "mux end"), 0);
  // Closed and opened again at once: each open is served as a new application.
  for (int round = 1; round <= 2; ++round) {
    PortClient port(Port(1));
    ASSERT_TRUE(port.Ok());
    EXPECT_TRUE(At(port)) << Log() << Events();
  }
}

TEST_F(EndToEnd, ASlowApplicationLosesNothingAndHoldsTheModuleBack) {
  // The module sends as fast as the link allows; the application reads a little now and then.
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "source"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(port.SetSpeed(B4000000));
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (got.size() < 2 * 1024 * 1024 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    char buf[8192];
    const ssize_t n = ::read(port.Fd(), buf, std::min(sizeof buf, 2 * 1024 * 1024 - got.size()));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(got.size(), 2u * 1024 * 1024);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(got[i]), i % 251) << "octet " << i;
  // The program told the module to wait (RTR off in its MSC for DLC 1), and let it go on.
  const auto msc = Lines(Events(), {" rx ", "MSC cmd dlc=1 "});
  int off = 0, onAgain = 0;
  for (const std::string& line : msc) {
    if (!(V24(line) & kRtr))
      ++off;
    else if (off > 0)
      ++onAgain;
  }
  EXPECT_GT(off, 0) << Events().substr(0, 4000);
  EXPECT_GT(onAgain, 0);
  EXPECT_EQ(Count(Log(), "Multiplexer ended"), 0) << Log();
}

TEST_F(EndToEnd, AModuleWithdrawingRtrHoldsTheApplicationsDataWithoutLoss) {
  // RTR of DLC 1 goes off half a second after the DLC opened, for two seconds.
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "echo", "--flow-off", "1,500,2000"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(port.SetSpeed(B4000000));
  ASSERT_TRUE(LogShows("St: Opened", 1)) << Log();
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : Lines(Events(), {" tx ", "MSC cmd dlc=1 "}))
      if (!(V24(line) & kRtr)) return true;
    return false;
  }));
  const std::string data = Pattern(512 * 1024, 7);
  std::string back;
  std::size_t written = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (back.size() < data.size() && std::chrono::steady_clock::now() < end) {
    if (written < data.size()) {
      const ssize_t n = ::write(port.Fd(), data.data() + written,
                                std::min<std::size_t>(4096, data.size() - written));
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    port.ReadSome(written < data.size() ? 0 : 10);
    back += port.Drain(0);
  }
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_F(EndToEnd, AModuleThatVanishesLeavesTheProgramUsable) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  {
    PortClient port(Port(0));
    ASSERT_TRUE(port.Ok());
    ASSERT_TRUE(At(port)) << Log();
    // Its link goes with it, as a USB adapter's node does: the pty it named is soon another's.
    sim_.Stop(SIGKILL);
    std::filesystem::remove(dir_.File("modem"));
    ASSERT_TRUE(LogShows("Multiplexer ended on error [", 1)) << Log();
    // After the error number of the port's end, which port went and why.
    EXPECT_EQ(Count(Log(), "!-  " + dir_.File("modem") + " has gone away: "), 1) << Log();
    EXPECT_TRUE(LogShows("Module lost: waiting for it to return", 1)) << Log();
    EXPECT_TRUE(program_->Running());
    EXPECT_EQ(Count(Log(), "St: Closing"), 0);  // the port stays open while the module is away
  }
  ASSERT_TRUE(LogShows("Channel0         --  St: Idle", 2)) << Log();
  EXPECT_EQ(Count(Log(), "No answer to AT#CMUXMODE"), 0);  // nobody was there to ask

  // The module is back; the application opens its port again and a new session starts.
  ModemSimProcess back;
  ASSERT_TRUE(back.Start(MODEM_SIM_BINARY, {"--link", dir_.File("modem"), "--data", "at"}))
      << back.Stderr();
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  EXPECT_TRUE(At(port)) << Log();
  EXPECT_EQ(Count(Log(), "Channel0         --  St: Opened"), 2);
  EXPECT_TRUE(program_->Running());
}

// A logout or the terminal closing (SIGHUP), the keyboard (SIGINT, SIGQUIT) and a service manager
// (SIGTERM) all end the program as its shutdown does, also while an application holds a port.
class ShutdownSignal : public EndToEnd, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_P(ShutdownSignal, WithAPortOpenEndsItCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const std::string ini = dir_.Read("quillon.ini");
  PortClient port(Port(2));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(At(port)) << Log();
  program_->Terminate(GetParam());
  EXPECT_EQ(program_->ExitCode(), 0) << Log();
  EXPECT_NE(Log().find(std::string("quillon ends: SIG") + sigabbrev_np(GetParam()) + " received"),
            std::string::npos)
      << Log();
  // The DLC and the multiplexer closed, and the module got its own settings back.
  const std::string events = Events();
  EXPECT_FALSE(Lines(events, {" rx ", "DISC dlc=3"}).empty()) << events;
  const std::size_t end = events.find("mux end");
  ASSERT_NE(end, std::string::npos) << events;
  EXPECT_NE(events.find("at< AT#CMUXMODE=0", end), std::string::npos) << events;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(fs::symlink_status(Port(i)))) << Port(i);
  EXPECT_FALSE(fs::exists(dir_.File("mailslot/quillon")));
  // A window nobody could move: the file is left as it was found.
  EXPECT_EQ(dir_.Read("quillon.ini"), ini);
}

TEST_F(EndToEnd, AStandardOutputNobodyReadsHoldsUpNoPort) {
  // `quillon | less` with the pager scrolled back: the pipe fills and stays full while the program
  // logs every frame. The ports carry on; the log file named in the configuration gets the lines.
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "1=echo,2=at"}));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(out[1], F_SETPIPE_SZ, 4096);  // full after a few lines
  every_section_ = "Debug=2\nExternalLogFileName=quillon.log\n";
  output_ = out[1];
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ::close(out[1]);

  PortClient echo(Port(0));
  ASSERT_TRUE(echo.Ok());
  ASSERT_TRUE(echo.SetSpeed(B4000000));  // paced by the multiplexer, not by the port's speed
  const std::string sent = Pattern(512 * 1024, 9);
  std::string back;
  std::size_t written = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (back.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    if (written < sent.size()) {
      const ssize_t n = ::write(echo.Fd(), sent.data() + written,
                                std::min<std::size_t>(4096, sent.size() - written));
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    echo.ReadSome(10);
    back += echo.Drain(0);
  }
  EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes came back";
  // Far more was logged than the pipe and the program's queue for it hold.
  EXPECT_GT(fs::file_size(dir_.File("quillon.log")), 2 * (4096 + ConsoleWriter::kCapacity));
  int waiting = 0;
  ASSERT_EQ(::ioctl(out[0], FIONREAD, &waiting), 0);
  EXPECT_GT(waiting, 0);
  PortClient at(Port(1));
  ASSERT_TRUE(at.Ok());
  EXPECT_TRUE(At(at)) << Log();

  // And the end is not held up by the output either.
  program_->Terminate();
  EXPECT_EQ(program_->ExitCode(), 0);
  ::close(out[0]);
}

TEST_F(EndToEnd, TheMailslotClientOrdersPowerSaving) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  ASSERT_TRUE(At(port)) << Log();
  auto send = [&](const std::string& text) {
    Child client(MAILSLOT_SEND, {"quillon", text}, dir_.Path());
    return client.ExitCode();
  };
  EXPECT_EQ(send("CFUN9"), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Lines(Events(), {"power saving mode 9"}).empty(); }))
      << Events();
  EXPECT_EQ(send("cfun9"), 0);
  EXPECT_TRUE(LogShows("Bad command: cfun9", 1)) << Log();
  EXPECT_EQ(Lines(Events(), {"power saving mode"}).size(), 1u) << Events();
}

TEST_F(EndToEnd, TwoModulesOnOneHostEachHaveTheirOwnInstance) {
  Station other;
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(other.StartModule({"--data", "at"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram("", {}, "MailslotName=first\n"));
  ASSERT_NO_FATAL_FAILURE(other.StartProgram("", {}, "MailslotName=second\n"));
  PortClient mine(Port(0)), theirs(other.Port(0));
  ASSERT_TRUE(mine.Ok());
  ASSERT_TRUE(theirs.Ok());
  ASSERT_TRUE(At(mine)) << Log();
  ASSERT_TRUE(At(theirs)) << other.Log();
  EXPECT_FALSE(Lines(Events(), {"dlc 1 open"}).empty()) << Events();
  EXPECT_FALSE(Lines(other.Events(), {"dlc 1 open"}).empty()) << other.Events();

  // A second start in either folder is refused, and the instance there goes on.
  for (Station* station : {static_cast<Station*>(this), &other}) {
    SCOPED_TRACE(station->Path());
    Child again(QUILLON_BINARY, {}, station->Path());
    EXPECT_EQ(again.ExitCode(), 1);
    EXPECT_NE(again.Stderr().find("Quillon is already running"), std::string::npos)
        << again.Stderr();
    EXPECT_TRUE(station->Running());
  }
  EXPECT_TRUE(At(mine)) << Log();
  EXPECT_TRUE(At(theirs)) << other.Log();

  // Each takes the commands sent to its own mailslot.
  auto send = [&](const std::string& name) {
    Child client(MAILSLOT_SEND, {name, "CFUN9"}, Path());
    return client.ExitCode();
  };
  EXPECT_EQ(send("second"), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Lines(other.Events(), {"power saving mode 9"}).empty(); }))
      << other.Events();
  EXPECT_EQ(send("first"), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Lines(Events(), {"power saving mode 9"}).empty(); }))
      << Events();
  EXPECT_EQ(Lines(Events(), {"power saving mode"}).size(), 1u) << Events();
  EXPECT_EQ(Lines(other.Events(), {"power saving mode"}).size(), 1u) << other.Events();
}

// The framed records a VTCP server sends: data payload and the last line word it carried.
struct Records {
  std::string data;
  int lines = -1;
  std::string pending;
  void Feed(const std::string& bytes) {
    pending += bytes;
    while (pending.size() >= 3) {
      const std::size_t length = static_cast<std::uint8_t>(pending[1]) |
                                 static_cast<std::size_t>(static_cast<std::uint8_t>(pending[2]))
                                     << 8;
      if (pending.size() < 3 + length) return;
      if (pending[0] == 0) data += pending.substr(3, length);
      if (pending[0] == 1 && length == 1) lines = static_cast<std::uint8_t>(pending[3]);
      pending.erase(0, 3 + length);
    }
  }
};

std::string Record(char type, const std::string& payload) {
  return std::string{type, static_cast<char>(payload.size() & 0xFF),
                     static_cast<char>(payload.size() >> 8)} +
         payload;
}

TEST_F(EndToEnd, NetworkClientsReachDlcsThroughVtcpAndTcpServers) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  const ReservedPort vtcp_port, tcp_port;  // the program's servers bind them
  const int vtcp = vtcp_port.Port(), tcp = tcp_port.Port();
  ASSERT_NO_FATAL_FAILURE(StartProgram(
      "", {"ChnlType=VTCP\nChnlServerMode=1\nChnlHost=127.0.0.1\nChnlPort=" + std::to_string(vtcp) +
               "\n",
           "ChnlType=TCP\nChnlServerMode=1\nChnlHost=127.0.0.1\nChnlPort=" + std::to_string(tcp) +
               "\n"}));

  // A framed client: its lines (RTS and DTR) first, then a command as a data record.
  NetSocket framed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = Loopback(vtcp);
  ASSERT_EQ(connect(framed.Fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(framed.Send(Record(1, "\x03")));
  ASSERT_TRUE(LogShows("Channel0         --  St: Opened", 1)) << Log();
  ASSERT_TRUE(framed.Send(Record(0, "AT\r")));
  Records records;
  ASSERT_TRUE(WaitUntil([&] {
    records.Feed(framed.ReceiveSome(50ms));
    return records.data.find("OK\r\n") != std::string::npos && records.lines >= 0 &&
           (records.lines & 0x08);
  })) << records.data
      << " lines " << records.lines << "\n"
      << Log();
  // The module's lines reached the framed client: at least DSR, as the simulator raises it.
  EXPECT_TRUE(records.lines & 0x08) << records.lines;

  // A plain TCP client on the second port: bytes as they are.
  NetSocket plain(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  to = Loopback(tcp);
  ASSERT_EQ(connect(plain.Fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(LogShows("Channel1         --  St: Opened", 1)) << Log();
  ASSERT_TRUE(plain.Send("AT\r"));
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] {
    answer += plain.ReceiveSome(50ms);
    return answer.find("OK\r\n") != std::string::npos;
  })) << answer
      << "\n"
      << Log();

  const std::string events = Events();
  EXPECT_FALSE(Lines(events, {"dlc 1 open"}).empty()) << events;
  EXPECT_FALSE(Lines(events, {"dlc 2 open"}).empty()) << events;
}

TEST_F(EndToEnd, APhysicalLinkThroughANetworkSerialServer) {
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}));
  Ser2Net server(dir_.File("modem"));
  ASSERT_TRUE(server.Ok()) << server.Output();
  ASSERT_NO_FATAL_FAILURE(StartProgram("ChnlType=MOXA5610\nChnlHost=127.0.0.1\nChnlPort=" +
                                       std::to_string(server.Port()) + "\nChnlSpeed=115200\n"));
  PortClient port(Port(0));
  ASSERT_TRUE(port.Ok());
  EXPECT_TRUE(At(port)) << Log() << server.Output();
  EXPECT_FALSE(Lines(Events(), {"dlc 1 open"}).empty()) << Events();
}

}  // namespace
