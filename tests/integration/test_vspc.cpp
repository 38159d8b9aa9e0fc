// The virtual-port library on its own, with applications opening its ports through termios.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/library.h"
#include "platform/serialline.h"
#include "platform/vspc/ftvspc.h"
#include "platform/vspc/links.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"

using testing_support::ModemSimProcess;
using testing_support::PortClient;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace fs = std::filesystem;

namespace {

using Events = std::vector<std::pair<int, int>>;

// Collects what the library calls back with.
class Recorder {
 public:
  static int OnPort(int event, int value, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::function<void()> action;
    {
      std::lock_guard lock(self->mutex_);
      self->events_.emplace_back(event, value);
      if (event == FTVSPC_PORT_CLOSED) action.swap(self->on_close_);
    }
    if (action) action();
    return 0;
  }
  // Runs once, on the library's thread, when the next close is announced: meanwhile the library
  // cannot look at its ports.
  void OnNextClose(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(action);
  }
  static void OnApi(int event, void* data) {
    std::lock_guard lock(api_mutex);
    api_events.emplace_back(event, *static_cast<int*>(data));
  }

  // Waits until the events since the last call are exactly these, and takes them.
  bool Expect(const Events& wanted) {
    const bool ok = WaitUntil([&] {
      std::lock_guard lock(mutex_);
      return events_.size() >= wanted.size();
    });
    std::lock_guard lock(mutex_);
    const bool same = ok && events_ == wanted;
    if (!same) {
      for (auto [e, v] : events_) ADD_FAILURE() << "event " << e << " value " << v;
    }
    events_.clear();
    return same;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  static inline std::mutex api_mutex;
  static inline Events api_events;

 private:
  std::mutex mutex_;
  Events events_;
  std::function<void()> on_close_;
};

const Events kOpenDefault = {{FTVSPC_PORT_OPENED, 0},    {FTVSPC_PORT_DTR, 1},
                             {FTVSPC_PORT_RTS, 1},       {FTVSPC_PORT_BAUDRATE, 115200},
                             {FTVSPC_PORT_HANDSHAKE, 0}, {FTVSPC_PORT_FLOWREPLACE, 0}};
// A close, with the bytes written before it that wait for the device.
Events Closed(int waiting = 0) {
  return {{FTVSPC_PORT_DTR, 0}, {FTVSPC_PORT_RTS, 0}, {FTVSPC_PORT_CLOSED, waiting}};
}
const Events kClosed = Closed();

class Vspc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.Load(VSPC_LIBRARY));
#define RESOLVE(name) ASSERT_TRUE(lib_.Resolve(#name, api_.name)) << #name;
    FTVSPC_ENTRY_POINTS(RESOLVE)
#undef RESOLVE
    {
      std::lock_guard lock(Recorder::api_mutex);
      Recorder::api_events.clear();
    }
    ASSERT_TRUE(api_.FtVspcApiInitA(&Recorder::OnApi));
  }
  void TearDown() override {
    if (api_.FtVspcApiClose) api_.FtVspcApiClose();  // removes what a failed test left
  }

  std::string Message() {
    char text[256];
    api_.FtVspcGetErrorMessageA(api_.FtVspcGetLastError(), text, sizeof text);
    return text;
  }
  FTVSPC_HANDLE CreateAttached(const std::string& path) {
    if (!api_.FtVspcCreatePortA(path.c_str())) return nullptr;
    return api_.FtVspcAttachA(path.c_str(), &Recorder::OnPort, &rec_);
  }

  TempDir dir_;
  platform::Library lib_;
  FtVspcEntryPoints api_;
  Recorder rec_;
};

TEST_F(Vspc, PortIsALinkToAPtyUntilRemoved) {
  const std::string path = dir_.File("COM10");
  ASSERT_TRUE(api_.FtVspcCreatePortA(path.c_str())) << Message();
  ASSERT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path).string().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(api_.FtVspcEnumVirtual(), 1);
  char name[256];
  int number = 0;
  ASSERT_TRUE(api_.FtVspcGetVirtualA(0, name, sizeof name));
  ASSERT_TRUE(api_.FtVspcGetVirtualNum(0, &number));
  EXPECT_EQ(name, path);
  EXPECT_EQ(number, 10);

  // Asked again: it exists, and is reported present again.
  EXPECT_FALSE(api_.FtVspcCreatePortA(path.c_str()));
  EXPECT_EQ(api_.FtVspcGetLastError(), FTVSPC_ERROR_PORT_EXISTS);
  ASSERT_TRUE(api_.FtVspcRemovePortA(path.c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(WaitUntil([] {
    std::lock_guard lock(Recorder::api_mutex);
    return Recorder::api_events.size() == 3;
  }));
  std::lock_guard lock(Recorder::api_mutex);
  EXPECT_EQ(Recorder::api_events, (Events{{FTVSPC_API_PORT_PRESENT, 10},
                                          {FTVSPC_API_PORT_PRESENT, 10},
                                          {FTVSPC_API_PORT_REMOVED, 10}}));
}

TEST_F(Vspc, RelativeNameIsInTheCurrentDirectory) {
  ScopedCwd cwd(dir_.Path());
  ASSERT_TRUE(api_.FtVspcCreatePortA("COM11")) << Message();
  EXPECT_TRUE(fs::is_symlink(dir_.File("COM11")));
  ASSERT_TRUE(api_.FtVspcApiClose());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.File("COM11"))));
}

// Whatever is at the path and is not a port link stays exactly as it was.
TEST_F(Vspc, NeverHarmsWhatIsAtThePath) {
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
    bool created;
    const char* text;
  } cases[] = {
      {"file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, false,
       "a file is in the way, left untouched: "},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, false,
       "a directory is in the way, left untouched: "},
      {"link elsewhere", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, false,
       "a link not to a pty is in the way, left untouched: "},
      {"stale port link", [](const std::string& p) { fs::create_symlink("/dev/pts/999999", p); },
       true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File("COM" + std::to_string(20 + n++));
    c.make(path);
    const auto before = fs::symlink_status(path).type();
    const bool created = api_.FtVspcCreatePortA(path.c_str()) != 0;
    EXPECT_EQ(created, c.created);
    if (created) {
      EXPECT_EQ(fs::read_symlink(path).string().rfind("/dev/pts/", 0), 0u);
      EXPECT_NE(fs::read_symlink(path).string(), "/dev/pts/999999");
      continue;
    }
    EXPECT_EQ(api_.FtVspcGetLastError(), FTVSPC_ERROR_PATH_TAKEN);
    EXPECT_EQ(Message(), c.text + path);
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(TempDir::ReadFile(path), "keep me");
    }
    if (before == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(path), "/dev/null");
    }
  }
  // Nothing of ours is left beside them either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 4);
}

TEST_F(Vspc, EventsFollowTheApplication) {
  const std::string path = dir_.File("COM10");
  FTVSPC_HANDLE h = CreateAttached(path);
  ASSERT_NE(h, nullptr) << Message();
  {
    PortClient app(path);
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(rec_.Expect(kOpenDefault));
    termios t{};
    ASSERT_EQ(tcgetattr(app.Fd(), &t), 0);
    cfsetspeed(&t, B9600);
    t.c_cflag |= CRTSCTS;
    ASSERT_EQ(tcsetattr(app.Fd(), TCSANOW, &t), 0);
    ASSERT_TRUE(rec_.Expect({{FTVSPC_PORT_BAUDRATE, 9600},
                             {FTVSPC_PORT_HANDSHAKE, FTVSPC_HANDSHAKE_CTS},
                             {FTVSPC_PORT_FLOWREPLACE, FTVSPC_FLOWREPLACE_RTS}}));
    ASSERT_EQ(platform::SetBaudRate(app.Fd(), 250000), 0);  // not in the standard table
    ASSERT_TRUE(rec_.Expect({{FTVSPC_PORT_BAUDRATE, 250000}}));
  }
  ASSERT_TRUE(rec_.Expect(kClosed));

  // The next application finds the settings the last one left.
  {
    PortClient app(path);
    ASSERT_TRUE(rec_.Expect({{FTVSPC_PORT_OPENED, 0},
                             {FTVSPC_PORT_DTR, 1},
                             {FTVSPC_PORT_RTS, 1},
                             {FTVSPC_PORT_BAUDRATE, 250000},
                             {FTVSPC_PORT_HANDSHAKE, FTVSPC_HANDSHAKE_CTS},
                             {FTVSPC_PORT_FLOWREPLACE, FTVSPC_FLOWREPLACE_RTS}}));
    // Attached later while it is open: the newcomer hears about the open too.
    ASSERT_TRUE(api_.FtVspcDetach(h));
    Recorder late;
    FTVSPC_HANDLE again = api_.FtVspcAttachA(path.c_str(), &Recorder::OnPort, &late);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(late.Expect({{FTVSPC_PORT_OPENED, 0},
                             {FTVSPC_PORT_DTR, 1},
                             {FTVSPC_PORT_RTS, 1},
                             {FTVSPC_PORT_BAUDRATE, 250000},
                             {FTVSPC_PORT_HANDSHAKE, FTVSPC_HANDSHAKE_CTS},
                             {FTVSPC_PORT_FLOWREPLACE, FTVSPC_FLOWREPLACE_RTS}}));
    ASSERT_TRUE(api_.FtVspcDetach(again));
  }
  EXPECT_EQ(rec_.Count(), 0u);  // detached: nothing more
}

TEST_F(Vspc, BytesBothWaysAndWhatIsLeftGoesOnlyOneWay) {
  const std::string path = dir_.File("COM10");
  FTVSPC_HANDLE h = CreateAttached(path);
  ASSERT_NE(h, nullptr) << Message();
  EXPECT_FALSE(api_.FtVspcWrite(h, "early", 5));  // nobody there yet
  EXPECT_EQ(api_.FtVspcGetLastError(), FTVSPC_ERROR_NOT_OPEN);
  {
    PortClient app(path);
    ASSERT_TRUE(rec_.Expect(kOpenDefault));
    ASSERT_TRUE(app.Send("hello"));
    unsigned waiting = 0;
    ASSERT_TRUE(WaitUntil([&] { return api_.FtVspcGetInQueueBytes(h, &waiting) && waiting == 5; }));
    char buf[16];
    unsigned got = 0;
    ASSERT_TRUE(api_.FtVspcRead(h, buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), "hello");
    ASSERT_TRUE(api_.FtVspcWrite(h, "world", 5));
    EXPECT_EQ(app.ReceiveUntil("world"), "world");

    // Left unread on both sides when the application goes.
    ASSERT_TRUE(api_.FtVspcWrite(h, "stale", 5));
    ASSERT_TRUE(app.Send("unread"));
    ASSERT_TRUE(WaitUntil([&] { return api_.FtVspcGetInQueueBytes(h, &waiting) && waiting == 6; }));
  }
  ASSERT_TRUE(rec_.Expect(Closed(6)));
  // What it wrote is still for the device, as a serial port sends what was written before its
  // close; what it did not read is not for the next application.
  char left[16];
  unsigned got = 0;
  ASSERT_TRUE(api_.FtVspcRead(h, left, sizeof left, &got));
  EXPECT_EQ(std::string(left, got), "unread");
  PortClient next(path);
  ASSERT_TRUE(rec_.Expect(kOpenDefault));
  EXPECT_EQ(next.Drain(100), "");
  ASSERT_TRUE(api_.FtVspcWrite(h, "fresh", 5));
  EXPECT_EQ(next.ReceiveUntil("fresh"), "fresh");
}

// Each tcsetattr of the application reaches the watcher as it happens, also from an application
// that sets its whole local mode word (as minicom and pppd do), which clears what makes the pty
// tell the watcher.
TEST_F(Vspc, SettingsAreFollowedAlsoWhenTheApplicationClearsItsLocalModes) {
  const std::string path = dir_.File("COM10");
  FTVSPC_HANDLE h = CreateAttached(path);
  ASSERT_NE(h, nullptr) << Message();
  PortClient app(path);
  ASSERT_TRUE(rec_.Expect(kOpenDefault));
  const struct {
    speed_t speed;
    int baud;
  } steps[] = {{B9600, 9600}, {B19200, 19200}, {B57600, 57600}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.baud);
    termios t{};
    ASSERT_EQ(tcgetattr(app.Fd(), &t), 0);
    t.c_lflag = 0;
    cfsetspeed(&t, step.speed);
    ASSERT_EQ(tcsetattr(app.Fd(), TCSANOW, &t), 0);
    ASSERT_TRUE(rec_.Expect({{FTVSPC_PORT_BAUDRATE, step.baud}}));
  }
}

// The descriptor a device waits on: readable when the application wrote, writable while the port
// takes bytes, hung up once the application has gone. The library's status bytes never reach
// the device's reads.
TEST_F(Vspc, TheWaitHandleShowsWhatTheApplicationDid) {
  decltype(&::FtVspcGetWaitHandle) wait_handle = nullptr;
  ASSERT_TRUE(lib_.Resolve("FtVspcGetWaitHandle", wait_handle));
  const std::string path = dir_.File("COM10");
  FTVSPC_HANDLE h = CreateAttached(path);
  ASSERT_NE(h, nullptr) << Message();
  const int fd = wait_handle(h);
  ASSERT_GE(fd, 0);
  auto ready = [&](short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0 ? p.revents : 0;
  };
  {
    PortClient app(path);
    ASSERT_TRUE(rec_.Expect(kOpenDefault));
    EXPECT_EQ(ready(POLLIN), 0);
    EXPECT_EQ(ready(POLLOUT), POLLOUT);
    ASSERT_TRUE(app.SetSpeed(B9600));  // a status byte first, then the data
    ASSERT_TRUE(app.Send("data"));
    ASSERT_TRUE(WaitUntil([&] { return (ready(POLLIN) & POLLIN) != 0; }));
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
      char buf[16];
      unsigned n = 0;
      if (api_.FtVspcRead(h, buf, sizeof buf, &n)) got.append(buf, n);
      return got.size() >= 4;
    }));
    EXPECT_EQ(got, "data");
    ASSERT_TRUE(rec_.Expect({{FTVSPC_PORT_BAUDRATE, 9600}}));
  }
  ASSERT_TRUE(rec_.Expect(kClosed));
  EXPECT_NE(ready(POLLIN) & POLLHUP, 0);
  EXPECT_EQ(wait_handle(nullptr), -1);
  EXPECT_EQ(api_.FtVspcGetLastError(), FTVSPC_ERROR_INVALID_HANDLE);
}

// A shell's redirection opens, writes and closes faster than the watcher looks: it is announced
// as an open and a close all the same, with its bytes waiting for the device. Here each visit
// comes while the library is busy announcing the previous close: after an application that
// stayed, after a visit whose bytes the device took, and after one whose bytes still wait.
TEST_F(Vspc, AVisitBetweenTwoLooksIsAnnouncedWithItsBytes) {
  const std::string path = dir_.File("COM10");
  FTVSPC_HANDLE h = CreateAttached(path);
  ASSERT_NE(h, nullptr) << Message();
  auto visitOnNextClose = [&](const char* text) {
    rec_.OnNextClose([path, text] {
      PortClient app(path);
      ASSERT_TRUE(app.Send(text));
    });
  };
  auto read = [&] {
    char got[16];
    unsigned n = 0;
    EXPECT_TRUE(api_.FtVspcRead(h, got, sizeof got, &n));
    return std::string(got, n);
  };
  auto visit = [](int waiting) {
    Events v = kOpenDefault;
    const Events closed = Closed(waiting);
    v.insert(v.end(), closed.begin(), closed.end());
    return v;
  };

  visitOnNextClose("AT\r");
  {
    PortClient app(path);
    ASSERT_TRUE(rec_.Expect(kOpenDefault));
  }
  Events closeThenVisit = kClosed;
  const Events third = visit(3);
  closeThenVisit.insert(closeThenVisit.end(), third.begin(), third.end());
  ASSERT_TRUE(rec_.Expect(closeThenVisit));
  EXPECT_EQ(read(), "AT\r");

  visitOnNextClose("ATI\r");
  {
    PortClient app(path);
    ASSERT_TRUE(app.Send("ATZ\r"));
  }
  // The first brings the second; the second's close counts the first's bytes that still wait.
  Events twoVisits = visit(4);
  const Events second = visit(8);
  twoVisits.insert(twoVisits.end(), second.begin(), second.end());
  ASSERT_TRUE(rec_.Expect(twoVisits));
  EXPECT_EQ(read(), "ATZ\rATI\r");
}

TEST_F(Vspc, LinesAreKeptAndWhatAPtyCannotCarryIsRefused) {
  const std::string path = dir_.File("COM10");
  FTVSPC_HANDLE h = CreateAttached(path);
  ASSERT_NE(h, nullptr) << Message();
  int on = 0;
  ASSERT_TRUE(api_.FtVspcSetCts(h, 1));
  ASSERT_TRUE(api_.FtVspcGetCts(h, &on));
  EXPECT_EQ(on, 1);
  ASSERT_TRUE(api_.FtVspcSetBitrateEmulation(h, 1));
  ASSERT_TRUE(api_.FtVspcGetBitrateEmulation(h, &on));
  EXPECT_EQ(on, 1);
  ASSERT_TRUE(api_.FtVspcGetBreak(h, &on));
  EXPECT_EQ(on, 0);
  EXPECT_FALSE(api_.FtVspcSetBreak(h, 1));
  EXPECT_EQ(api_.FtVspcGetLastError(), FTVSPC_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Message(), "not supported on Linux pseudo-terminals");
  EXPECT_FALSE(api_.FtVspcSetPermanentA(path.c_str(), 1));
  EXPECT_TRUE(api_.FtVspcSetPermanentA(path.c_str(), 0));
  EXPECT_EQ(api_.FtVspcEnumPhysical(), -1);
  ASSERT_TRUE(api_.FtVspcDetach(h));
  EXPECT_FALSE(api_.FtVspcSetCts(h, 1));
  EXPECT_EQ(api_.FtVspcGetLastError(), FTVSPC_ERROR_INVALID_HANDLE);
}

// A program that ends, normally, on SIGINT or SIGTERM, or in a crash, leaves no link behind (a
// link left would name a pty that the next user to open one gets), and still ends the way it
// would have without the library.
TEST(VspcProcessEnd, LinksGoWithTheProcess) {
  struct {
    const char* how;
    int signal;
  } cases[] = {{"exit", 0},        {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGSEGV", SIGSEGV},
               {"SIGBUS", SIGBUS}, {"SIGABRT", SIGABRT}, {"SIGFPE", SIGFPE},   {"SIGILL", SIGILL}};
  // A crash makes no core file here.
  rlimit old{};
  getrlimit(RLIMIT_CORE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer delivers a signal to the program's handler only at its own points, and
    // under load a holder waiting in pause() was seen to outlive its SIGINT or SIGTERM: the
    // signal cases run in the plain and address-sanitizer builds.
    if (c.signal) continue;
#endif
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps the signals of a crash for its own report.
    if (c.signal == SIGSEGV || c.signal == SIGBUS || c.signal == SIGFPE) continue;
#endif
    TempDir dir;
    const std::string link = dir.File("COM10");
    ModemSimProcess holder;
    ASSERT_TRUE(
        holder.Start(VSPC_HOLDER, {VSPC_LIBRARY, link, c.signal ? "signal" : dir.File("stop")}))
        << holder.Stderr();
    ASSERT_TRUE(fs::is_symlink(link));
    if (c.signal) {
      EXPECT_EQ(holder.Stop(c.signal), -1);
      EXPECT_TRUE(holder.EndedBySignal(c.signal));
    } else {
      dir.Write("stop", "");
      EXPECT_EQ(holder.Wait(), 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  }
  setrlimit(RLIMIT_CORE, &old);
}

// A pty given to the ports' group: its members open it as its owner does, nobody else can.
TEST(VspcPortsGroup, APtyIsGivenToTheGroupWhereAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a pty to any group";
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  struct stat before {};
  ASSERT_EQ(stat(slave.c_str(), &before), 0);
  vspc::GiveToGroup(slave, "no-such-group-here");  // as the system made it
  struct stat st {};
  ASSERT_EQ(stat(slave.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, before.st_gid);
  EXPECT_EQ(st.st_mode & 0777, before.st_mode & 0777);
  vspc::GiveToGroup(slave, "dialout");  // a group every Debian system has
  ASSERT_EQ(stat(slave.c_str(), &st), 0);
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  EXPECT_EQ(st.st_gid, dialout->gr_gid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, before.st_uid);
  close(master);
}

}  // namespace
