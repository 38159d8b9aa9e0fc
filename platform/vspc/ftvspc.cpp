// The virtual-port library over Linux pseudo-terminals. One watcher thread notices what the
// applications do with the slaves (open, close, baud rate, RTS/CTS) and calls the port callbacks;
// the caller's own threads move the data. Nothing here looks at a port on a period: an open wakes
// the watcher through inotify, a close through the master's hangup, and a change of settings
// through packet mode, in which the master receives a status byte for each tcsetattr of the
// application (TIOCPKT with EXTPROC set on the slave). Every read of a master therefore carries a
// status byte first, and every read stays in here, under the library's lock.
#include "platform/vspc/ftvspc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/serialline.h"
#include "platform/vspc/links.h"

#define FTVSPC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Only without inotify: how often a port nobody holds is looked at for an application's open.
constexpr int kTurnMs = 8;
constexpr std::size_t kMaxPorts = 256;
// Bytes kept for an application that reads slowly; one more write is taken while less is queued.
constexpr std::size_t kQueueLimit = 2u << 20;

// The last error of the calling thread, as the caller expects of a Windows-style library.
thread_local int last_code = FTVSPC_ERROR_NONE;
thread_local char last_text[1024];  // room for the paths the texts name

int Fail(int code, std::string_view text = {}) {
  last_code = code;
  const std::size_t n = text.size() < sizeof last_text - 1 ? text.size() : sizeof last_text - 1;
  if (n > 0) std::memcpy(last_text, text.data(), n);
  last_text[n] = '\0';
  return 0;
}

int Ok() {
  last_code = FTVSPC_ERROR_NONE;
  last_text[0] = '\0';
  return 1;
}

const char* GeneralText(int code) {
  switch (code) {
    case FTVSPC_ERROR_NONE:
      return "no error";
    case FTVSPC_ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case FTVSPC_ERROR_NOT_INITIALISED:
      return "the virtual port interface is not initialised";
    case FTVSPC_ERROR_ALREADY_INITIALISED:
      return "the virtual port interface is already initialised";
    case FTVSPC_ERROR_NOT_SUPPORTED:
      return "not supported on Linux pseudo-terminals";
    case FTVSPC_ERROR_SYSTEM:
      return "system error";
    case FTVSPC_ERROR_PATH_TAKEN:
      return "something that is not a port link is at the port's path";
    case FTVSPC_ERROR_NO_SUCH_PORT:
      return "no such port";
    case FTVSPC_ERROR_ALREADY_ATTACHED:
      return "the port is already attached";
    case FTVSPC_ERROR_INVALID_HANDLE:
      return "invalid handle";
    case FTVSPC_ERROR_NOT_OPEN:
      return "no application has the port open";
    case FTVSPC_ERROR_QUEUE_FULL:
      return "the application does not read: queue full";
    case FTVSPC_ERROR_TOO_MANY_PORTS:
      return "too many ports";
    case FTVSPC_ERROR_PORT_EXISTS:
      return "the port already exists";
    default:
      return nullptr;
  }
}

std::string SystemText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

enum Value { kCts, kDsr, kDcd, kRing, kEmulation };

struct Event {
  FTVSPC_PORT_CALLBACK callback;
  void* context;
  int event;
  int value;
};

struct ApiEvent {
  int event;
  int number;
};

struct Port {
  ~Port() {
    if (master >= 0) ::close(master);
  }

  std::string link;   // absolute path of the link
  std::string slave;  // /dev/pts/N
  int number = 0;
  int master = -1;
  int slot = -1;   // in the table of links a signal removes
  int watch = -1;  // inotify watch on the slave: an open wakes the watcher
  bool app_open = false;
  unsigned baud = 115200;
  bool rtscts = false;
  bool look = false;  // a status byte came: the application may have changed its settings

  std::uintptr_t id = 0;  // the attach handle; 0 while not attached
  FTVSPC_PORT_CALLBACK callback = nullptr;
  void* context = nullptr;
  bool greet = false;  // attached while an application holds the port: tell the newcomer
  // What the applications that have gone wrote and the device has not read yet, taken from the
  // master the moment their close was seen, so that nothing a later application writes is
  // mistaken for theirs; and how much of it their close announced.
  std::vector<std::uint8_t> left;
  std::size_t left_announced = 0;

  std::vector<std::uint8_t> out;  // bytes for the application that the pty did not take yet
  std::size_t out_at = 0;
  int values[5] = {};  // CTS, DSR, DCD, RI as the device set them, and the bit-rate emulation

  std::size_t Pending() const { return out.size() - out_at; }
};

std::string PortPath(const char* name) {
  std::filesystem::path p(name);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  return p.lexically_normal().string();
}

int CloseOnError(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// A new pty in the state of a freshly installed port: raw, 8N1, 115200 baud. Its slave is
// opened and closed once: a master whose slave was never opened shows no hangup, and the hangup
// is how an application's close is noticed. The master is in packet mode and the slave has
// EXTPROC, which an application never notices in raw mode and which makes each of its tcsetattr
// calls a status byte for the master.
int OpenPty(std::string* slave) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return -1;
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name))
    return CloseOnError(master);
  vspc::GiveToGroup(name, vspc::kPortsGroup);
  termios tio{};
  if (::tcgetattr(master, &tio) != 0) return CloseOnError(master);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_lflag |= EXTPROC;
  ::cfsetspeed(&tio, B115200);
  if (::tcsetattr(master, TCSANOW, &tio) != 0) return CloseOnError(master);
  const int packet = 1;
  if (::ioctl(master, TIOCPKT, &packet) != 0) return CloseOnError(master);
  int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CloseOnError(master);
  ::close(fd);
  *slave = name;
  return master;
}

// The settings as the application left them; on a pty the master reads and writes the slave's
// termios. An application that cleared EXTPROC (some set the whole local mode word) gets it back,
// or its next changes would go unnoticed; that change comes back as one more status byte.
void ReadSettings(const Port& p, unsigned* baud, bool* rtscts) {
  termios tio{};
  *baud = p.baud;
  *rtscts = p.rtscts;
  if (::tcgetattr(p.master, &tio) != 0) return;
  *rtscts = (tio.c_cflag & CRTSCTS) != 0;
  const unsigned b = platform::GetBaudRate(p.master);
  if (b > 0) *baud = b;
  if (!(tio.c_lflag & EXTPROC)) {
    tio.c_lflag |= EXTPROC;
    ::tcsetattr(p.master, TCSANOW, &tio);
  }
}

// One status byte, if one waits: asked for one byte, the master gives the status alone, or
// TIOCPKT_DATA without data when there is none.
bool TakeStatus(const Port& p) {
  std::uint8_t status = TIOCPKT_DATA;
  return ::read(p.master, &status, 1) == 1 && status != TIOCPKT_DATA;
}

int BaudValue(unsigned baud) {
  return baud > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(baud);
}

class Api {
 public:
  ~Api() {
    if (owner_ != ::getpid()) {
      (void)watcher_.release();  // a forked child: the thread and the ports are the parent's
      return;
    }
    Close();
  }

  int Init(FTVSPC_API_CALLBACK callback) {
    std::lock_guard lock(mu_);
    if (inited_) return Fail(FTVSPC_ERROR_ALREADY_INITIALISED);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(FTVSPC_ERROR_SYSTEM, SystemText("eventfd", "for the watcher"));
    // Without inotify every port is looked at once a turn instead.
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const unsigned generation = ++generation_;
    try {
      watcher_ = std::make_unique<std::thread>([this, generation] { Watch(generation); });
    } catch (const std::exception&) {
      CloseDescriptors();
      return Fail(FTVSPC_ERROR_SYSTEM, "cannot start the watcher thread");
    }
    owner_ = ::getpid();
    callback_ = callback;
    inited_ = true;
    vspc::CatchTerminatingSignals();
    return Ok();
  }

  int Close() {
    std::unique_ptr<std::thread> watcher;
    {
      std::lock_guard lock(mu_);
      if (!inited_) return Fail(FTVSPC_ERROR_NOT_INITIALISED);
      inited_ = false;
      ++generation_;
      Wake();
      watcher = std::move(watcher_);
    }
    if (watcher && watcher->get_id() == std::this_thread::get_id()) {
      watcher->detach();  // closed from a callback: the loop ends when the callback returns
    } else if (watcher) {
      watcher->join();
    }
    std::lock_guard lock(mu_);
    for (auto& p : ports_) Unlink(*p);
    ports_.clear();
    retired_.clear();
    api_events_.clear();
    callback_ = nullptr;
    CloseDescriptors();
    vspc::ReleaseTerminatingSignals();
    return Ok();
  }

  int Create(const char* name) {
    if (name == nullptr || *name == '\0') return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mu_);
    if (!inited_) return Fail(FTVSPC_ERROR_NOT_INITIALISED);
    const std::string path = PortPath(name);
    if (Port* p = ByPath(path)) {
      api_events_.push_back({FTVSPC_API_PORT_PRESENT, p->number});
      Wake();
      return Fail(FTVSPC_ERROR_PORT_EXISTS, "the port already exists: " + path);
    }
    if (ports_.size() >= kMaxPorts) return Fail(FTVSPC_ERROR_TOO_MANY_PORTS);
    auto p = std::make_unique<Port>();
    p->master = OpenPty(&p->slave);
    if (p->master < 0) return Fail(FTVSPC_ERROR_SYSTEM, SystemText("cannot open a pty for", path));
    std::string text;
    bool taken = false;
    // Remembered before it is placed: a crash the moment after still finds it to remove.
    p->link = path;
    p->slot = vspc::RememberLink(p->link, p->slave);
    if (!vspc::PlaceLink(path, p->slave, &text, &taken)) {
      vspc::ForgetLink(p->slot);
      return Fail(taken ? FTVSPC_ERROR_PATH_TAKEN : FTVSPC_ERROR_SYSTEM, text);
    }
    if (notify_ >= 0) p->watch = ::inotify_add_watch(notify_, p->slave.c_str(), IN_OPEN);
    p->number = FtVspcPortNumber(name);
    api_events_.push_back({FTVSPC_API_PORT_PRESENT, p->number});
    ports_.push_back(std::move(p));
    Wake();
    return Ok();
  }

  int Remove(const char* name) {
    if (name == nullptr) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    return RemoveWhere([path = PortPath(name)](const Port& p) { return p.link == path; });
  }

  int RemoveByNum(int number) {
    return RemoveWhere([number](const Port& p) { return p.number == number; });
  }

  FTVSPC_HANDLE Attach(const char* name, FTVSPC_PORT_CALLBACK callback, void* context) {
    if (name == nullptr || callback == nullptr) return Null(FTVSPC_ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mu_);
    if (!inited_) return Null(FTVSPC_ERROR_NOT_INITIALISED);
    Port* p = ByPath(PortPath(name));
    if (p == nullptr) return Null(FTVSPC_ERROR_NO_SUCH_PORT);
    if (p->id != 0) return Null(FTVSPC_ERROR_ALREADY_ATTACHED);
    p->id = next_id_++;
    p->callback = callback;
    p->context = context;
    p->greet = p->app_open;
    if (p->greet || p->left.size() > p->left_announced) Wake();
    Ok();
    return reinterpret_cast<FTVSPC_HANDLE>(p->id);
  }

  int Detach(FTVSPC_HANDLE handle) {
    {
      std::lock_guard lock(mu_);
      Port* p = ByHandle(handle);
      if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
      Forget(*p);
    }
    AwaitDispatch();
    return Ok();
  }

  int Write(FTVSPC_HANDLE handle, const void* data, unsigned count) {
    std::lock_guard lock(mu_);
    Port* p = ByHandle(handle);
    if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
    if (data == nullptr && count > 0) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    if (!p->app_open) return Fail(FTVSPC_ERROR_NOT_OPEN);
    Drain(*p);  // room the application made since the last write
    const std::size_t pending = p->Pending();
    if (pending > 0 && pending + count > kQueueLimit) return Fail(FTVSPC_ERROR_QUEUE_FULL);
    if (p->out_at > 0 && p->out_at >= pending) {
      p->out.erase(p->out.begin(), p->out.begin() + static_cast<std::ptrdiff_t>(p->out_at));
      p->out_at = 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    p->out.insert(p->out.end(), bytes, bytes + count);
    Drain(*p);
    if (p->Pending() > 0) Wake();  // the watcher writes the rest as the application reads
    return Ok();
  }

  int Read(FTVSPC_HANDLE handle, void* buffer, unsigned size, unsigned* count) {
    std::lock_guard lock(mu_);
    Port* p = ByHandle(handle);
    if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
    if (count == nullptr || (buffer == nullptr && size > 0))
      return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    *count = 0;
    if (size == 0) return Ok();
    if (!p->left.empty()) {
      const std::size_t n = std::min<std::size_t>(size, p->left.size());
      std::memcpy(buffer, p->left.data(), n);
      p->left.erase(p->left.begin(), p->left.begin() + static_cast<std::ptrdiff_t>(n));
      p->left_announced -= std::min(p->left_announced, n);
      *count = static_cast<unsigned>(n);
      return Ok();
    }
    // Between a close and the next open the master holds the next application's bytes: they are
    // read once its open has been announced, not counted as the departed one's.
    if (!p->app_open) return Ok();
    for (;;) {
      std::uint8_t status = TIOCPKT_DATA;
      iovec parts[] = {{&status, 1}, {buffer, size}};
      const ssize_t n = ::readv(p->master, parts, 2);
      if (n < 0) {
        if (errno == EAGAIN || errno == EIO) return Ok();  // EIO: no application, nothing waiting
        return Fail(FTVSPC_ERROR_SYSTEM, SystemText("cannot read", p->link));
      }
      if (n == 0) return Ok();
      if (status != TIOCPKT_DATA) {
        // A status alone: the watcher looks at the settings, the data comes with the next read.
        p->look = true;
        Wake();
        continue;
      }
      *count = static_cast<unsigned>(n - 1);
      return Ok();
    }
  }

  int WaitHandle(FTVSPC_HANDLE handle) {
    std::lock_guard lock(mu_);
    Port* p = ByHandle(handle);
    if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE) - 1;
    Ok();
    return p->master;
  }

  int InQueue(FTVSPC_HANDLE handle, unsigned* count) {
    std::lock_guard lock(mu_);
    Port* p = ByHandle(handle);
    if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
    if (count == nullptr) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    int n = 0;
    if (::ioctl(p->master, FIONREAD, &n) != 0) n = 0;
    *count = static_cast<unsigned>(std::max(n, 0)) + static_cast<unsigned>(p->left.size());
    return Ok();
  }

  // One of the values a port keeps for the device.
  int SetValue(FTVSPC_HANDLE handle, int which, int on) {
    std::lock_guard lock(mu_);
    Port* p = ByHandle(handle);
    if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
    p->values[which] = on ? 1 : 0;
    return Ok();
  }

  int GetValue(FTVSPC_HANDLE handle, int which, int* on) {
    std::lock_guard lock(mu_);
    Port* p = ByHandle(handle);
    if (p == nullptr) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
    if (on == nullptr) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    *on = p->values[which];
    return Ok();
  }

  // For the condition calls: the handle must be valid, the answer is fixed.
  bool Known(FTVSPC_HANDLE handle) {
    std::lock_guard lock(mu_);
    return ByHandle(handle) != nullptr;
  }

  int Count() {
    std::lock_guard lock(mu_);
    if (!inited_) return Fail(FTVSPC_ERROR_NOT_INITIALISED) - 1;
    Ok();
    return static_cast<int>(ports_.size());
  }

  int VirtualEntry(int index, int* number, char* name, unsigned size) {
    std::lock_guard lock(mu_);
    if (index < 0 || static_cast<std::size_t>(index) >= ports_.size())
      return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
    const Port& p = *ports_[static_cast<std::size_t>(index)];
    if (number) *number = p.number;
    if (name && size > 0) std::snprintf(name, size, "%s", p.link.c_str());
    return Ok();
  }

  bool Exists(const char* name) {
    if (name == nullptr) return false;
    std::lock_guard lock(mu_);
    return ByPath(PortPath(name)) != nullptr;
  }

  bool ExistsNum(int number) {
    std::lock_guard lock(mu_);
    for (auto& p : ports_)
      if (p->number == number) return true;
    return false;
  }

 private:
  static FTVSPC_HANDLE Null(int code) {
    Fail(code);
    return nullptr;
  }

  Port* ByPath(const std::string& path) {
    for (auto& p : ports_)
      if (p->link == path) return p.get();
    return nullptr;
  }

  Port* ByHandle(FTVSPC_HANDLE handle) {
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    if (id == 0) return nullptr;
    for (auto& p : ports_)
      if (p->id == id) return p.get();
    return nullptr;
  }

  void Forget(Port& p) {
    p.id = 0;
    p.callback = nullptr;
    p.context = nullptr;
    p.greet = false;
  }

  void Unlink(Port& p) {
    if (p.watch >= 0) ::inotify_rm_watch(notify_, p.watch);
    p.watch = -1;
    vspc::RemoveLink(p.link, p.slave);
    vspc::ForgetLink(p.slot);
    p.slot = -1;
  }

  template <typename Match>
  int RemoveWhere(Match match) {
    bool attached = false;
    {
      std::lock_guard lock(mu_);
      if (!inited_) return Fail(FTVSPC_ERROR_NOT_INITIALISED);
      auto it = ports_.begin();
      while (it != ports_.end() && !match(**it)) ++it;
      if (it == ports_.end()) return Fail(FTVSPC_ERROR_NO_SUCH_PORT);
      Port& p = **it;
      attached = p.id != 0;
      Forget(p);
      Unlink(p);
      api_events_.push_back({FTVSPC_API_PORT_REMOVED, p.number});
      // The watcher may be polling its master right now: it closes it on its next turn.
      retired_.push_back(std::move(*it));
      ports_.erase(it);
      Wake();
    }
    if (attached) AwaitDispatch();
    return Ok();
  }

  void CloseDescriptors() {
    for (int* fd : {&wake_, &notify_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void Wake() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // A callback in flight finishes before the caller frees what its context points to.
  void AwaitDispatch() {
    if (std::this_thread::get_id() == watcher_id_.load()) return;
    std::lock_guard wait(dispatch_);
  }

  void Drain(Port& p) {
    while (p.Pending() > 0) {
      ssize_t n = ::write(p.master, p.out.data() + p.out_at, p.Pending());
      if (n <= 0) break;
      p.out_at += static_cast<std::size_t>(n);
    }
    if (p.Pending() == 0) {
      p.out.clear();
      p.out_at = 0;
    }
  }

  // What a departed application did not read is not for the next one: its unread input and the
  // queue. The slave's input can only be flushed through the slave itself. What it wrote stays
  // for the device to take, as a serial port sends what was written before its close.
  void Discard(Port& p) {
    p.out.clear();
    p.out.shrink_to_fit();
    p.out_at = 0;
    int fd = ::open(p.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::tcflush(fd, TCIFLUSH);
      ::close(fd);
    }
  }

  // Everything the departed applications wrote that is still in the master, into left. A read
  // that finds nothing waits for what the kernel still has on its way into the master, so the
  // bytes of a write that returned before the close are all there.
  static void TakeLeft(Port& p) {
    std::uint8_t chunk[4096];
    for (;;) {
      std::uint8_t status = TIOCPKT_DATA;
      iovec parts[] = {{&status, 1}, {chunk, sizeof chunk}};
      const ssize_t n = ::readv(p.master, parts, 2);
      if (n <= 0) break;  // EAGAIN, or EIO: nothing more
      if (status != TIOCPKT_DATA) continue;
      p.left.insert(p.left.end(), chunk, chunk + (n - 1));
    }
  }

  static void Greet(const Port& p, std::vector<Event>& events) {
    auto add = [&](int event, int value) {
      events.push_back({p.callback, p.context, event, value});
    };
    add(FTVSPC_PORT_OPENED, 0);
    // A pty has no modem lines: the application's DTR and RTS count as on while it holds it.
    add(FTVSPC_PORT_DTR, 1);
    add(FTVSPC_PORT_RTS, 1);
    add(FTVSPC_PORT_BAUDRATE, BaudValue(p.baud));
    add(FTVSPC_PORT_HANDSHAKE, p.rtscts ? FTVSPC_HANDSHAKE_CTS : 0);
    add(FTVSPC_PORT_FLOWREPLACE, p.rtscts ? FTVSPC_FLOWREPLACE_RTS : 0);
  }

  // One look at every port, under the lock; the events are called afterwards without it.
  void Turn(std::vector<Event>& events) {
    std::vector<pollfd> fds;
    for (auto& p : ports_) fds.push_back({p->master, POLLPRI, 0});
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 0);
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      Port& p = *ports_[i];
      // The master hangs up while no one holds the slave open.
      const bool held = !(fds[i].revents & POLLHUP);
      auto add = [&](int event, int value) {
        if (p.id != 0) events.push_back({p.callback, p.context, event, value});
      };
      if (held) {
        if ((fds[i].revents & POLLPRI) && TakeStatus(p)) p.look = true;
        if (!p.app_open || p.look) {
          p.look = false;
          unsigned baud;
          bool rtscts;
          ReadSettings(p, &baud, &rtscts);
          const bool baud_changed = baud != p.baud, flow_changed = rtscts != p.rtscts;
          p.baud = baud;
          p.rtscts = rtscts;
          if (!p.app_open) {
            p.app_open = true;
            p.greet = p.id != 0;
          } else if (!p.greet) {
            if (baud_changed) add(FTVSPC_PORT_BAUDRATE, BaudValue(baud));
            if (flow_changed) {
              add(FTVSPC_PORT_HANDSHAKE, rtscts ? FTVSPC_HANDSHAKE_CTS : 0);
              add(FTVSPC_PORT_FLOWREPLACE, rtscts ? FTVSPC_FLOWREPLACE_RTS : 0);
            }
          }
        }
        if (p.greet && p.id != 0) Greet(p, events);
        p.greet = false;
        Drain(p);
      } else {
        // Nobody holds the port: what is in the master now was written before the last close,
        // and is taken before anyone can open it again and write.
        TakeLeft(p);
        if (p.app_open || (p.id != 0 && p.left.size() > p.left_announced)) {
          // An open, a write and a close between two looks (a shell's redirection) is announced
          // as an open and a close, so that the device takes the bytes as any application's.
          if (!p.app_open && p.id != 0) Greet(p, events);
          p.left_announced = p.left.size();  // the device's to take, announced once
          p.app_open = false;
          p.look = false;
          p.greet = false;
          Discard(p);
          add(FTVSPC_PORT_DTR, 0);
          add(FTVSPC_PORT_RTS, 0);
          // The close says how much of what waits is the departed application's.
          add(FTVSPC_PORT_CLOSED, static_cast<int>(std::min<std::size_t>(p.left.size(), 1u << 30)));
        }
      }
    }
  }

  void Watch(unsigned generation) {
    pthread_setname_np(pthread_self(), "vspc-watch");  // as ps and top show it
    // The program's own threads take the signals that end it, not the library's: its handlers
    // (and the one that removes the links) then run where the program expects them.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    watcher_id_.store(std::this_thread::get_id());
    std::vector<pollfd> fds;
    std::vector<Event> events;
    std::vector<ApiEvent> api_events;
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mu_);
        if (generation != generation_) break;
        retired_.clear();
        fds.assign({{wake_, POLLIN, 0}, {notify_, POLLIN, 0}});
        // A port nobody holds hangs up all the time: the opening of its slave wakes us. A held
        // one waits here for its hangup, a status byte (its settings changed) or room for queued
        // bytes; its data is the device's to wait for.
        bool turns = false;
        for (auto& p : ports_) {
          if (p->app_open)
            fds.push_back(
                {p->master, static_cast<short>(POLLPRI | (p->Pending() > 0 ? POLLOUT : 0)), 0});
          turns = turns || (!p->app_open && p->watch < 0);
        }
        timeout = turns ? kTurnMs : -1;
      }
      ::poll(fds.data(), fds.size(), timeout);
      char drained[4096];
      if (fds[0].revents & POLLIN) (void)!::read(wake_, drained, sizeof(std::uint64_t));
      if (fds[1].revents & POLLIN)
        while (::read(notify_, drained, sizeof drained) > 0) {
        }

      std::lock_guard dispatch(dispatch_);
      FTVSPC_API_CALLBACK callback;
      {
        std::lock_guard lock(mu_);
        if (generation != generation_) break;
        events.clear();
        Turn(events);
        api_events.clear();
        api_events.swap(api_events_);
        callback = callback_;
      }
      for (const ApiEvent& a : api_events) {
        int number = a.number;
        if (callback) callback(a.event, &number);
      }
      for (const Event& e : events) e.callback(e.event, e.value, e.context);
    }
    watcher_id_.store(std::thread::id());
  }

  std::mutex mu_;        // everything below
  std::mutex dispatch_;  // held by the watcher while it calls back
  bool inited_ = false;
  unsigned generation_ = 0;  // a watcher runs while its generation is current
  pid_t owner_ = 0;
  FTVSPC_API_CALLBACK callback_ = nullptr;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<std::unique_ptr<Port>> retired_;
  std::vector<ApiEvent> api_events_;
  int wake_ = -1;
  int notify_ = -1;
  std::unique_ptr<std::thread> watcher_;
  std::atomic<std::thread::id> watcher_id_{};
  std::uintptr_t next_id_ = 1;
};

Api& TheApi() {
  static Api api;
  return api;
}

int NotSupported() {
  return Fail(FTVSPC_ERROR_NOT_SUPPORTED);
}

int Zero(int* on) {
  if (on == nullptr) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
  *on = 0;
  return Ok();
}

int Condition(FTVSPC_HANDLE handle, int* on) {
  if (!TheApi().Known(handle)) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
  return Zero(on);
}

int SetCondition(FTVSPC_HANDLE handle) {
  if (!TheApi().Known(handle)) return Fail(FTVSPC_ERROR_INVALID_HANDLE);
  return NotSupported();
}

// Permanence and open queries do not exist here: asking is fine, switching them on is not.
int PortOption(bool exists, int* on) {
  if (!exists) return Fail(FTVSPC_ERROR_NO_SUCH_PORT);
  return Zero(on);
}

int SetPortOption(bool exists, int on) {
  if (!exists) return Fail(FTVSPC_ERROR_NO_SUCH_PORT);
  return on ? NotSupported() : Ok();
}

std::string ComName(int number) {
  return "COM" + std::to_string(number);
}

}  // namespace

FTVSPC_EXPORT int FtVspcApiInitA(FTVSPC_API_CALLBACK callback) {
  return TheApi().Init(callback);
}
FTVSPC_EXPORT int FtVspcApiClose(void) {
  return TheApi().Close();
}
FTVSPC_EXPORT int FtVspcCreatePortA(const char* name) {
  return TheApi().Create(name);
}
FTVSPC_EXPORT int FtVspcCreatePortByNum(int number) {
  return TheApi().Create(ComName(number).c_str());
}
FTVSPC_EXPORT int FtVspcCreatePortOverlappedA(const char*) {
  return NotSupported();
}
FTVSPC_EXPORT int FtVspcCreatePortOverlappedByNumA(int) {
  return NotSupported();
}
FTVSPC_EXPORT int FtVspcRemovePortA(const char* name) {
  return TheApi().Remove(name);
}
FTVSPC_EXPORT int FtVspcRemovePortByNum(int number) {
  return TheApi().RemoveByNum(number);
}
FTVSPC_EXPORT FTVSPC_HANDLE FtVspcAttachA(const char* name, FTVSPC_PORT_CALLBACK callback,
                                          void* context) {
  return TheApi().Attach(name, callback, context);
}
FTVSPC_EXPORT int FtVspcDetach(FTVSPC_HANDLE handle) {
  return TheApi().Detach(handle);
}

FTVSPC_EXPORT int FtVspcRead(FTVSPC_HANDLE handle, void* buffer, unsigned size, unsigned* count) {
  return TheApi().Read(handle, buffer, size, count);
}
FTVSPC_EXPORT int FtVspcWrite(FTVSPC_HANDLE handle, const void* data, unsigned count) {
  return TheApi().Write(handle, data, count);
}
FTVSPC_EXPORT int FtVspcGetInQueueBytes(FTVSPC_HANDLE handle, unsigned* count) {
  return TheApi().InQueue(handle, count);
}
FTVSPC_EXPORT int FtVspcGetWaitHandle(FTVSPC_HANDLE handle) {
  return TheApi().WaitHandle(handle);
}

FTVSPC_EXPORT int FtVspcSetCts(FTVSPC_HANDLE h, int on) {
  return TheApi().SetValue(h, kCts, on);
}
FTVSPC_EXPORT int FtVspcSetDsr(FTVSPC_HANDLE h, int on) {
  return TheApi().SetValue(h, kDsr, on);
}
FTVSPC_EXPORT int FtVspcSetDcd(FTVSPC_HANDLE h, int on) {
  return TheApi().SetValue(h, kDcd, on);
}
FTVSPC_EXPORT int FtVspcSetRing(FTVSPC_HANDLE h, int on) {
  return TheApi().SetValue(h, kRing, on);
}
FTVSPC_EXPORT int FtVspcGetCts(FTVSPC_HANDLE h, int* on) {
  return TheApi().GetValue(h, kCts, on);
}
FTVSPC_EXPORT int FtVspcGetDsr(FTVSPC_HANDLE h, int* on) {
  return TheApi().GetValue(h, kDsr, on);
}
FTVSPC_EXPORT int FtVspcGetDcd(FTVSPC_HANDLE h, int* on) {
  return TheApi().GetValue(h, kDcd, on);
}
FTVSPC_EXPORT int FtVspcGetRing(FTVSPC_HANDLE h, int* on) {
  return TheApi().GetValue(h, kRing, on);
}
FTVSPC_EXPORT int FtVspcSetBitrateEmulation(FTVSPC_HANDLE h, int on) {
  return TheApi().SetValue(h, kEmulation, on);
}
FTVSPC_EXPORT int FtVspcGetBitrateEmulation(FTVSPC_HANDLE h, int* on) {
  return TheApi().GetValue(h, kEmulation, on);
}

FTVSPC_EXPORT int FtVspcGetBreak(FTVSPC_HANDLE h, int* on) {
  return Condition(h, on);
}
FTVSPC_EXPORT int FtVspcSetBreak(FTVSPC_HANDLE h, int) {
  return SetCondition(h);
}
FTVSPC_EXPORT int FtVspcGetParity(FTVSPC_HANDLE h, int* on) {
  return Condition(h, on);
}
FTVSPC_EXPORT int FtVspcSetParity(FTVSPC_HANDLE h, int) {
  return SetCondition(h);
}
FTVSPC_EXPORT int FtVspcGetOverrun(FTVSPC_HANDLE h, int* on) {
  return Condition(h, on);
}
FTVSPC_EXPORT int FtVspcSetOverrun(FTVSPC_HANDLE h, int) {
  return SetCondition(h);
}
FTVSPC_EXPORT int FtVspcGetFraming(FTVSPC_HANDLE h, int* on) {
  return Condition(h, on);
}
FTVSPC_EXPORT int FtVspcSetFraming(FTVSPC_HANDLE h, int) {
  return SetCondition(h);
}

FTVSPC_EXPORT int FtVspcGetLastError(void) {
  return last_code;
}
FTVSPC_EXPORT int FtVspcGetErrorMessageA(int code, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return 0;
  const char* general = GeneralText(code);
  const char* text = (code == last_code && last_text[0] != '\0') ? last_text : general;
  std::snprintf(buffer, size, "%s", text ? text : "unknown error code");
  return general != nullptr;
}
FTVSPC_EXPORT int FtVspcGetInfoA(char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
  std::snprintf(buffer, size, "ftvspc for Linux pseudo-terminals");
  return Ok();
}

FTVSPC_EXPORT int FtVspcEnumPhysical(void) {
  return NotSupported() - 1;
}
FTVSPC_EXPORT int FtVspcGetPhysicalNum(int, int*) {
  return NotSupported();
}
FTVSPC_EXPORT int FtVspcGetPhysicalA(int, char*, unsigned) {
  return NotSupported();
}
FTVSPC_EXPORT int FtVspcEnumVirtual(void) {
  return TheApi().Count();
}
FTVSPC_EXPORT int FtVspcGetVirtualNum(int index, int* number) {
  if (number == nullptr) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
  return TheApi().VirtualEntry(index, number, nullptr, 0);
}
FTVSPC_EXPORT int FtVspcGetVirtualA(int index, char* name, unsigned size) {
  if (name == nullptr || size == 0) return Fail(FTVSPC_ERROR_INVALID_PARAMETER);
  return TheApi().VirtualEntry(index, nullptr, name, size);
}

FTVSPC_EXPORT int FtVspcGetPermanentByNum(int number, int* on) {
  return PortOption(TheApi().ExistsNum(number), on);
}
FTVSPC_EXPORT int FtVspcGetPermanentA(const char* name, int* on) {
  return PortOption(TheApi().Exists(name), on);
}
FTVSPC_EXPORT int FtVspcSetPermanentByNum(int number, int on) {
  return SetPortOption(TheApi().ExistsNum(number), on);
}
FTVSPC_EXPORT int FtVspcSetPermanentA(const char* name, int on) {
  return SetPortOption(TheApi().Exists(name), on);
}
FTVSPC_EXPORT int FtVspcGetQueryOpenByNum(int number, int* on) {
  return PortOption(TheApi().ExistsNum(number), on);
}
FTVSPC_EXPORT int FtVspcGetQueryOpenA(const char* name, int* on) {
  return PortOption(TheApi().Exists(name), on);
}
FTVSPC_EXPORT int FtVspcSetQueryOpenByNum(int number, int on) {
  return SetPortOption(TheApi().ExistsNum(number), on);
}
FTVSPC_EXPORT int FtVspcSetQueryOpenA(const char* name, int on) {
  return SetPortOption(TheApi().Exists(name), on);
}

FTVSPC_EXPORT void FtVspcRemoveLinks(void) {
  vspc::RemoveRememberedLinks();
}
