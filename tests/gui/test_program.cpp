// The program itself, started as a user would start it, without a display.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mailslot.h"
#include "tests/support/child.h"
#include "tests/support/modemsim.h"
#include "tests/support/notifysocket.h"
#include "tests/support/tempdir.h"

using testing_support::Child;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process has its own handler for the signal (SigCgt of its status).
bool Catches(pid_t pid, int signal) {
  const std::string status = TempDir::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
  return (caught >> (signal - 1)) & 1;
}

const char* kSample = "[ChannelPh]\nChnlType=RS232\nChnlPort=ttyS0\n";

// Past its start-up, the folder its own: its mailslot takes messages (an empty one does nothing).
bool Listening(Child& program, const std::string& mailslot = "quillon") {
  return WaitUntil([&] {
           return platform::SendMailslotMessage(mailslot, "") == 0 || !program.Running();
         }) &&
         program.Running();
}

TEST(Program, OneInstancePerFolder) {
  TempDir first, second;
  first.Write("quillon.ini", kSample);
  second.Write("quillon.ini", std::string(kSample) + "[System]\nMailslotName=second\n");
  Child running(QUILLON_BINARY, {}, first.Path());
  ASSERT_TRUE(Listening(running)) << running.Stderr();

  // Another folder is another module.
  Child beside(QUILLON_BINARY, {}, second.Path());
  EXPECT_TRUE(Listening(beside, "second")) << beside.Stderr();

  // The same folder is refused, with the holder named.
  Child refused(QUILLON_BINARY, {}, first.Path());
  EXPECT_EQ(refused.ExitCode(), 1);
  const std::string says = "Quillon is already running in " + fs::canonical(first.Path()).string() +
                           " (pid " + std::to_string(running.Pid()) + ")";
  EXPECT_NE(refused.Stderr().find(says), std::string::npos) << refused.Stderr();
  EXPECT_TRUE(running.Running());
  EXPECT_TRUE(beside.Running());
}

TEST(Program, AKilledInstanceDoesNotBlockTheNextStart) {
  TempDir dir;
  dir.Write("quillon.ini", kSample);
  {
    Child killed(QUILLON_BINARY, {}, dir.Path());
    ASSERT_TRUE(Listening(killed)) << killed.Stderr();
    ::kill(killed.Pid(), SIGKILL);
    EXPECT_EQ(killed.ExitCode(), -1);
  }
  EXPECT_TRUE(fs::exists(dir.File("quillon.lock")));
  Child next(QUILLON_BINARY, {}, dir.Path());
  EXPECT_TRUE(Listening(next)) << next.Stderr();
}

// The pty a link names, as a path ("" when the path is no link).
std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// Ptys of another user of the machine, opened one after the other until one of them is the pty
// that path names.
class StrangersPtys {
 public:
  explicit StrangersPtys(const std::string& wanted) {
    for (int i = 0; i < 64 && !Has(wanted); ++i) {
      const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) break;
      fds_.push_back(fd);
      names_.push_back(::ptsname(fd));
    }
  }
  ~StrangersPtys() {
    for (int fd : fds_) ::close(fd);
  }
  bool Has(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
};

// An instance that could not remove its port's link (SIGKILL, as a service manager's stop
// time-out or the OOM killer sends) leaves it naming a pty the kernel hands to whoever opens one
// next; an application that opened the port would talk to that stranger. The next start in the
// folder removes the link before anything else, also when it makes no port itself (a link type
// it does not take, here, which ends the start), or replaces it with its own.
TEST(Program, AStaleLinkOfAKilledInstanceNeverLeadsToAStranger) {
  const std::string port = "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n";
  struct {
    const char* what;
    const char* physical;
    bool ports;
  } cases[] = {
      {"its ports made again", kSample, true},
      {"no ports made", "[ChannelPh]\nChnlType=TCP\nChnlPort=1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string link = dir.File("COM1");
    dir.Write("quillon.ini", std::string(kSample) + port);
    // Other programs on the machine (tests run side by side) may take the freed pty before the
    // stranger does: then the whole scene is set again.
    std::string stale;
    std::optional<StrangersPtys> stranger;
    for (int attempt = 0; attempt < 5 && !(stranger && stranger->Has(stale)); ++attempt) {
      stranger.reset();
      std::error_code ignored;
      fs::remove(link, ignored);
      Child killed(QUILLON_BINARY, {}, dir.Path());
      ASSERT_TRUE(Listening(killed)) << killed.Stderr();
      ASSERT_TRUE(WaitUntil([&] { return !LinkTarget(link).empty(); })) << killed.Stderr();
      stale = LinkTarget(link);
      ASSERT_EQ(stale.rfind("/dev/pts/", 0), 0u) << stale;
      ::kill(killed.Pid(), SIGKILL);
      EXPECT_EQ(killed.ExitCode(), -1);
      stranger.emplace(stale);
    }
    ASSERT_TRUE(stranger->Has(stale)) << "the freed pty went to another process first, 5 times";
    EXPECT_EQ(LinkTarget(link), stale);  // what a client would open now

    dir.Write("quillon.ini", std::string(c.physical) + port);
    Child next(QUILLON_BINARY, {}, dir.Path());
    // The link goes first; a start without ports then ends.
    EXPECT_TRUE(
        WaitUntil([&] { return c.ports ? LinkTarget(link) != stale : !next.Running(); }, 30s))
        << next.Stderr();
    // A start that makes no port goes on to its end; the stale link was gone before it.
    if (!c.ports) {
      EXPECT_EQ(next.ExitCode(), 1) << next.Stderr();
    }
    EXPECT_EQ(next.Running(), c.ports) << next.Stderr();
    if (c.ports) {
      ASSERT_TRUE(WaitUntil([&] { return !LinkTarget(link).empty(); })) << next.Stderr();
      EXPECT_EQ(LinkTarget(link).rfind("/dev/pts/", 0), 0u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
    EXPECT_NE(LinkTarget(link), stale);
  }
}

// A crash leaves no link behind either.
TEST(Program, ACrashRemovesThePortsLinks) {
  rlimit old{};
  ::getrlimit(RLIMIT_CORE, &old);
  rlimit none = old;
  none.rlim_cur = 0;  // no core file of the program in the test's folder
  ::setrlimit(RLIMIT_CORE, &none);
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    dir.Write("quillon.ini",
              std::string(kSample) + "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n");
    Child program(QUILLON_BINARY, {}, dir.Path());
    ASSERT_TRUE(Listening(program)) << program.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return fs::is_symlink(dir.File("COM1")); })) << program.Stderr();
    ::kill(program.Pid(), signal);
    EXPECT_EQ(program.ExitCode(), -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("COM1"))));
  }
  ::setrlimit(RLIMIT_CORE, &old);
}

TEST(Program, SystemdHearsHowTheServiceIs) {
  TempDir dir;
  testing_support::ModemSimProcess sim;
  ASSERT_TRUE(
      sim.Start(testing_support::ModemSimBinary(), {"--link", dir.File("modem"), "--data", "at"}))
      << sim.Stderr();
  dir.Write("quillon.ini", "[ChannelPh]\nChnlType=RS232\nChnlPort=" + dir.File("modem") +
                               "\nCmuxDsrSensitivity=0\n[Channel0]\nChnlType=VSERIAL\n"
                               "ChnlServerMode=1\nChnlPort=COM1\n");
  testing_support::NotifySocket systemd(dir.File("notify"));
  ASSERT_TRUE(systemd.Ok());
  Child program(QUILLON_BINARY, {}, dir.Path(), -1, {}, false,
                {"NOTIFY_SOCKET=" + systemd.Path(), "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(systemd.Until("READY=1")) << systemd.All() << program.Stderr();
  EXPECT_TRUE(fs::is_symlink(dir.File("COM1")));  // every port exists by then
  EXPECT_TRUE(systemd.Until("STATUS=No session, 0 of 1 ports open")) << systemd.All();
  // The watchdog is fed while nothing happens, at a quarter of its interval.
  EXPECT_TRUE(systemd.Until("WATCHDOG=1", 3)) << systemd.All();

  {
    testing_support::PortClient app(dir.File("COM1"));
    ASSERT_TRUE(app.Ok());
    EXPECT_TRUE(
        systemd.Until("STATUS=Multiplexer running, CORVANE_MODE_1 module, 1 of 1 ports open"))
        << systemd.All() << program.Stderr();
    systemd.Forget();
    EXPECT_TRUE(systemd.Until("WATCHDOG=1")) << systemd.All();  // the engine steps
    sim.Stop(SIGKILL);
    EXPECT_TRUE(systemd.Until("STATUS=Module lost, waiting")) << systemd.All();
  }
  ::kill(program.Pid(), SIGTERM);
  EXPECT_TRUE(systemd.Until("STOPPING=1")) << systemd.All();
  EXPECT_EQ(program.ExitCode(), 0);
}

// A TCP port nobody listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// What python3 prints for a short script (an HTTP client, a JSON reader): a real client.
std::string Python(const std::string& script) {
  TempDir dir;
  dir.Write("script.py", script);
  std::string out;
  if (FILE* p =
          ::popen(("/usr/bin/python3 " + dir.File("script.py") + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

std::string HttpGet(const std::string& url) {
  return Python("import urllib.request\nprint(urllib.request.urlopen('" + url +
                "', timeout=5).read().decode())\n");
}

// Each series of a Prometheus instant query as "INSTANCE VALUE" lines.
std::string Query(int prometheus, const std::string& expression) {
  return Python(
      "import json, urllib.parse, urllib.request\n"
      "url = 'http://127.0.0.1:" +
      std::to_string(prometheus) + "/api/v1/query?' + urllib.parse.urlencode({'query': '" +
      expression +
      "'})\n"
      "for r in json.load(urllib.request.urlopen(url, timeout=5))['data']['result']:\n"
      "    print(r['metric']['instance'], r['value'][1])\n");
}

// Two instances, each with its module and an application that sends through COM1 and reads the
// echo; a Prometheus server of the test's own scrapes both, and its query API gives each
// instance's byte counters as the bytes sent.
TEST(Program, APrometheusServerScrapesTwoInstances) {
  struct Instance {
    TempDir dir;
    testing_support::ModemSimProcess sim;
    int port = 0;
    std::unique_ptr<Child> program;
  };
  Instance instances[2];
  const std::size_t sizes[2] = {1000, 2500};
  for (int i = 0; i < 2; ++i) {
    Instance& in = instances[i];
    ASSERT_TRUE(in.sim.Start(testing_support::ModemSimBinary(),
                             {"--link", in.dir.File("modem"), "--data", "echo"}))
        << in.sim.Stderr();
    in.port = FreePort();
    in.dir.Write("quillon.ini",
                 "[System]\nMailslotName=metrics" + std::to_string(i) +
                     "\nMetricsPort=" + std::to_string(in.port) +
                     "\n[ChannelPh]\nChnlType=RS232\nChnlPort=" + in.dir.File("modem") +
                     "\nCmuxDsrSensitivity=0\n[Channel0]\nChnlType=VSERIAL\n"
                     "ChnlServerMode=1\nChnlPort=COM1\n");
    in.program = std::make_unique<Child>(QUILLON_BINARY, std::vector<std::string>{}, in.dir.Path());
    const std::string url = "http://127.0.0.1:" + std::to_string(in.port) + "/metrics";
    ASSERT_TRUE(WaitUntil([&] {
      return HttpGet(url).find("quillon_build_info") != std::string::npos;
    })) << in.program->Stderr();
  }
  std::vector<std::unique_ptr<testing_support::PortClient>> apps;
  for (int i = 0; i < 2; ++i) {
    apps.push_back(std::make_unique<testing_support::PortClient>(instances[i].dir.File("COM1")));
    ASSERT_TRUE(apps.back()->Ok());
    std::string payload;
    for (std::size_t k = 0; k < sizes[i]; ++k) payload += static_cast<char>('a' + k % 26);
    ASSERT_TRUE(apps.back()->Send(payload));
    EXPECT_EQ(apps.back()->ReceiveUntil(payload, 30s), payload) << instances[i].program->Stderr();
  }

  TempDir server;
  const int prometheus = FreePort();
  server.Write("prometheus.yml",
               "global:\n  scrape_interval: 1s\nscrape_configs:\n"
               "  - job_name: quillon\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(instances[0].port) +
                   "', '127.0.0.1:" + std::to_string(instances[1].port) + "']\n");
  Child scraper("/usr/bin/prometheus",
                {"--config.file=" + server.File("prometheus.yml"),
                 "--storage.tsdb.path=" + server.File("data"),
                 "--web.listen-address=127.0.0.1:" + std::to_string(prometheus)},
                server.Path());
  std::string expected;
  for (int i = 0; i < 2; ++i)
    expected +=
        "127.0.0.1:" + std::to_string(instances[i].port) + " " + std::to_string(sizes[i]) + "\n";
  for (const char* counter :
       {"quillon_port_to_module_bytes_total", "quillon_port_from_module_bytes_total"}) {
    SCOPED_TRACE(counter);
    const std::string expression = std::string("sort_desc(") + counter + "{port=\"0\"})";
    std::string got;
    const bool matched = WaitUntil(
        [&] {
          got = Query(prometheus, expression);
          // Sorted by value, the larger second instance first.
          std::string sorted = expected.substr(expected.find('\n') + 1) +
                               expected.substr(0, expected.find('\n') + 1);
          return got == sorted || !scraper.Running();
        },
        60s);
    EXPECT_TRUE(matched && scraper.Running()) << got << "\n" << server.Read("stderr.txt");
  }
  scraper.Terminate();
  EXPECT_TRUE(scraper.ExitCode(30s).has_value());
}

// Without a window nobody can answer the configuration dialog: the start says which file is
// missing and ends, rather than running on doing nothing.
TEST(Program, HeadlessStartWithoutFileSaysWhyAndEnds) {
  TempDir dir;
  Child program(QUILLON_BINARY, {}, dir.Path());
  EXPECT_EQ(program.ExitCode(), 1);
  EXPECT_NE(program.Stderr().find(dir.File("quillon.ini") + " does not exist"), std::string::npos)
      << program.Stderr();
  EXPECT_FALSE(fs::exists(dir.File("quillon.ini")));
}

TEST(Program, ShutdownSignalsEndItInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    dir.Write("quillon.ini", kSample);
    Child program(QUILLON_BINARY, {}, dir.Path());
    ASSERT_TRUE(WaitUntil([&] { return Catches(program.Pid(), signal) || !program.Running(); }))
        << program.Stderr();
    ::kill(program.Pid(), signal);
    // Ended by its own shutdown, not by the signal.
    EXPECT_EQ(program.ExitCode(), 0) << program.Stderr();
  }
}

TEST(Program, UnderNohupAHangupPassesUnnoticed) {
  TempDir dir;
  dir.Write("quillon.ini", kSample);
  Child program(QUILLON_BINARY, {}, dir.Path(), -1, {SIGHUP});
  ASSERT_TRUE(WaitUntil([&] { return Catches(program.Pid(), SIGTERM) || !program.Running(); }))
      << program.Stderr();
  EXPECT_FALSE(Catches(program.Pid(), SIGHUP));
  ::kill(program.Pid(), SIGHUP);  // discarded on the spot, as the signal is ignored
  EXPECT_TRUE(program.Running());
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0) << program.Stderr();
}

TEST(Program, KeepsRunningWhenItsOutputHasNoReader) {
  // Started with its output on a pipe whose reader has gone; the start writes its summary there,
  // and that write must not end the program.
  TempDir dir;
  dir.Write("quillon.ini", kSample);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  Child program(QUILLON_BINARY, {}, dir.Path(), p[1]);
  ::close(p[1]);
  ASSERT_TRUE(Listening(program));
  ::kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.ExitCode(), 0);
}

// What the command line asks for, and that nothing but a run starts the program: no lock, no
// dialog, no waiting. Qt's own options (-platform, -style) are not taken either.
TEST(Program, TheCommandLine) {
  struct {
    std::vector<std::string> args;
    int exit;
    const char* out;  // on standard output
    const char* err;  // on standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: quillon [OPTION]...", ""},
      {{"-h"}, 0, "-C, --config-dir DIR", ""},
      {{"--version"}, 0, "quillon 3.0.4 (device kit 2.0.35)", ""},
      {{"-V"}, 0, "quillon 3.0.4", ""},
      {{"--bogus"}, 2, "", "quillon: unknown option '--bogus'\nUsage: quillon"},
      {{"-platform", "offscreen"}, 2, "", "unknown option '-platform'"},
      {{"-style", "nosuchstyle"}, 2, "", "unknown option '-style'"},
      {{"quillon.ini"}, 2, "", "unexpected argument 'quillon.ini'"},
      {{"--config-dir"}, 2, "", "option '--config-dir' needs a value DIR"},
      {{"-C", "/nonexistent/folder"},
       1,
       "",
       "cannot use /nonexistent/folder as the configuration folder: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    dir.Write("quillon.ini", kSample);
    const int out = ::open(dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Child program(QUILLON_BINARY, c.args, dir.Path(), out, {}, true);
    ::close(out);
    EXPECT_EQ(program.ExitCode(), c.exit);
    EXPECT_NE(dir.Read("out.txt").find(c.out), std::string::npos) << dir.Read("out.txt");
    EXPECT_NE(program.Stderr().find(c.err), std::string::npos) << program.Stderr();
    EXPECT_FALSE(fs::exists(dir.File("quillon.lock")));
  }
}

// -C runs the program in another folder exactly as if started there: its file, its lock, its
// relative port names.
TEST(Program, AConfigurationFolderOnTheCommandLine) {
  TempDir elsewhere, dir;
  dir.Write("quillon.ini", std::string(kSample) +
                               "[System]\nMailslotName=folder\n"
                               "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n");
  Child program(QUILLON_BINARY, {"-C", dir.Path()}, elsewhere.Path());
  ASSERT_TRUE(Listening(program, "folder")) << program.Stderr();
  EXPECT_TRUE(fs::exists(dir.File("quillon.lock")));
  EXPECT_TRUE(WaitUntil([&] { return fs::is_symlink(dir.File("COM1")); }));
  EXPECT_FALSE(fs::exists(elsewhere.File("quillon.lock")));
  Child second(QUILLON_BINARY, {"--config-dir=" + dir.Path()}, elsewhere.Path());
  EXPECT_EQ(second.ExitCode(), 1);
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0);
}

// A display named that has no server behind it: the program runs without a window and says so,
// instead of Qt's abort.
TEST(Program, AStaleDisplayFallsBackToNoWindow) {
  TempDir dir;
  dir.Write("quillon.ini", kSample);
  Child program(QUILLON_BINARY, {}, dir.Path(), -1, {}, false, {"DISPLAY=:987"});
  ASSERT_TRUE(Listening(program)) << program.Stderr();
  EXPECT_NE(program.Stderr().find(
                "No X server at DISPLAY :987: quillon runs without a window (offscreen platform)"),
            std::string::npos)
      << program.Stderr();
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0);
}

// Each configuration with something wrong, started without a window as a service starts it: the
// exit code, the line that names the problem, and the file left as it was found. Those it can run
// on it runs on, with the summary of what it made, until SIGTERM.
TEST(Program, EachBadConfigurationIsNamed) {
  const std::string ports = "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n";
  const std::string module = "[ChannelPh]\nChnlType=RS232\nChnlPort=ttyS0\n";
  struct {
    const char* what;
    std::string file;  // "-": none
    int exit;
    std::vector<std::string> lines;  // "@" stands for the folder
  } cases[] = {
      {"no file",
       "-",
       1,
       {"!-  @/quillon.ini does not exist: there is no configuration to run",
        "!-  The configuration in @ cannot be used: quillon ends"}},
      {"an empty file", "", 1, {"!-  @/quillon.ini is empty: there is no configuration to run"}},
      {"no module's port",
       ports,
       1,
       {"!-  no section [ChannelPh] in @/quillon.ini: the module's port is not configured"}},
      {"a speed that is none",
       module + "ChnlSpeed=11520x\n" + ports,
       1,
       {"!-  ChnlSpeed 11520x in [ChannelPh] is not a speed: the module's port cannot be set to "
        "it, no session can start"}},
      {"a misspelt virtual port",
       module + "[Channel0]\nChnlType=VSERAIL\nChnlPort=COM1\n",
       0,
       {"** WARNING:  ChnlType VSERAIL in [Channel0] is not a channel type: taken as RS232"}},
      {"a frame size out of range",
       module + "CmuxMaxFrameSize=4000\n" + ports,
       0,
       {"** WARNING:  CmuxMaxFrameSize 4000 in [ChannelPh] is out of range (7 to 1516): taken as "
        "128"}},
      {"two ports on one path",
       module + ports + "[Channel1]\nChnlType=VSERIAL\nChnlPort=COM1\n",
       0,
       {"** WARNING:  ChnlPort COM1 in [Channel1] is the port of [Channel0] too: [Channel1] is "
        "not made, [Channel0] keeps it",
        "++  port 0: @/COM1 -> /dev/pts/", "++  port 1: Failure (COM1)"}},
      {"a misspelt key",
       module + ports + "ChnlSeed=9600\n",
       0,
       {"** WARNING:  ChnlSeed=9600 in [Channel0] is not a key quillon reads: ignored "
        "(ChnlSpeed?)"}},
      // Absent sections are ports not used, without errors.
      {"a byte-order mark",
       "\xEF\xBB\xBF" + module + ports,
       0,
       {"module: RS232 ttyS0 (/dev/ttyS0) at 115200", "++  port 1: NOT USED",
        "++  port 3: NOT USED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = fs::canonical(dir.Path()).string();
    if (c.file != "-") dir.Write("quillon.ini", c.file);
    const int out = ::open(dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Child program(QUILLON_BINARY, {}, dir.Path(), out);
    ::close(out);
    if (c.exit == 0) {
      ASSERT_TRUE(WaitUntil([&] {
        return dir.Read("out.txt").find("mailslot: ") != std::string::npos || !program.Running();
      })) << dir.Read("out.txt");
      program.Terminate();
    }
    EXPECT_EQ(program.ExitCode(), c.exit);
    const std::string log = dir.Read("out.txt");
    for (std::string line : c.lines) {
      if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, folder);
      EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    // Nothing of the design's errors of an absent port, and the output's line ends are LF.
    EXPECT_EQ(log.find("ChnlPort unknown"), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos);
    if (c.exit == 0) {
      EXPECT_NE(log.find("++  quillon ends: SIGTERM received"), std::string::npos);
    }
    if (c.file != "-") {
      EXPECT_EQ(dir.Read("quillon.ini"), c.file);
    }
  }
}

// A command it cannot carry out says so.
TEST(Program, PowerSavingWithoutASessionIsIgnoredAndSaid) {
  TempDir dir;
  dir.Write("quillon.ini", std::string(kSample) + "[Channel0]\nChnlType=VSERIAL\nChnlPort=COM1\n");
  const int out = ::open(dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Child program(QUILLON_BINARY, {}, dir.Path(), out);
  ::close(out);
  ASSERT_TRUE(Listening(program)) << dir.Read("out.txt");
  ASSERT_EQ(platform::SendMailslotMessage("quillon", "CFUN9"), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return dir.Read("out.txt").find("** WARNING:  CFUN9 ignored: no session running") !=
           std::string::npos;
  })) << dir.Read("out.txt");
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0);
}

// Qt's own warnings (a runtime folder it finds too open, a platform without size hints) are no
// faults of a run without a display: they stay out of standard error.
TEST(Program, QtsOwnWarningsStayOffStandardError) {
  TempDir dir, runtime;
  ::chmod(runtime.Path().c_str(), 0755);
  dir.Write("quillon.ini", kSample);
  Child program(QUILLON_BINARY, {}, dir.Path(), -1, {}, false,
                {"XDG_RUNTIME_DIR=" + runtime.Path()});
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(runtime.File("mailslot/quillon")) || !program.Running(); }));
  program.Terminate();
  EXPECT_EQ(program.ExitCode(), 0);
  EXPECT_EQ(program.Stderr().find("QStandardPaths"), std::string::npos) << program.Stderr();
  EXPECT_EQ(program.Stderr().find("Qt: "), std::string::npos) << program.Stderr();
}

}  // namespace
