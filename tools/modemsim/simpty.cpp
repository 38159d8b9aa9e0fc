#include "tools/modemsim/simpty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/serialline.h"

namespace {

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

bool TSimPty::Open(const std::string& link, std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) return error = Errno("cannot open a pseudo-terminal"), false;
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
    return error = Errno("cannot unlock the pseudo-terminal"), false;
  slave_path_ = name;

  // Held open for the simulator's life: the master then never sees a hang-up when a client
  // closes the port and opens it again.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return error = Errno("cannot open " + slave_path_), false;
  termios t{};
  if (tcgetattr(slave_, &t) == 0) {
    // Raw until a client sets its own mode: no echo or line editing by the line discipline.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }

  // Packet mode: each read says whether it carries data or news, and the news include the host
  // flushing its input.
  int on = 1;
  if (ioctl(master_, TIOCPKT, &on) != 0) return error = Errno("cannot set packet mode"), false;

  // Replace a stale link, never a file or folder that happens to have the name.
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      return error = "'" + link + "' exists and is not a symbolic link; not replacing it", false;
    if (unlink(link.c_str()) != 0) return error = Errno("cannot replace '" + link + "'"), false;
  }
  if (symlink(slave_path_.c_str(), link.c_str()) != 0)
    return error = Errno("cannot create the link '" + link + "'"), false;
  link_ = link;
  return true;
}

long TSimPty::Read(std::uint8_t* buf, std::size_t n, bool& flushed) {
  flushed = false;
  const ssize_t r = read(master_, buf, n);
  if (r <= 0) return r < 0 ? -1 : 0;
  if (buf[0] != TIOCPKT_DATA) {
    flushed = (buf[0] & TIOCPKT_FLUSHREAD) != 0;
    return 0;
  }
  std::memmove(buf, buf + 1, static_cast<std::size_t>(r - 1));
  return r - 1;
}

long TSimPty::HostSpeed() const {
  // Master and slave keep separate settings; the host's are those of the slave.
  return slave_ >= 0 ? static_cast<long>(platform::GetBaudRate(slave_)) : 0;
}

TSimPty::~TSimPty() {
  // Only our own link goes: another simulator may have taken the name since.
  if (!link_.empty()) {
    std::vector<char> target(slave_path_.size() + 2);
    const ssize_t n = readlink(link_.c_str(), target.data(), target.size());
    if (n == static_cast<ssize_t>(slave_path_.size()) &&
        std::string(target.data(), static_cast<std::size_t>(n)) == slave_path_)
      unlink(link_.c_str());
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}
