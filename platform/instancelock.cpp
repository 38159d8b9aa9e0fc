#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Not blocking: a FIFO or a device planted at the path would otherwise hang the start in open.
// Not followed, and never a terminal of ours.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

InstanceLock::InstanceLock(const std::string& path) {
  // Close-on-exec: a program started from here must not keep the folder locked after we end.
  // Only the owner may open it: flock needs no more than read access, so anyone who could read
  // the file could hold the lock and keep us from starting.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
  // A folder we may not write to still has a lock file another user left there.
  if (fd_ < 0 && (errno == EACCES || errno == EROFS))
    fd_ = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  struct stat st {};
  const bool looked = ::fstat(fd_, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    error_ = looked ? EINVAL : errno;  // a FIFO, a device, a socket or a folder is no lock file
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // One of ours left from before the lock was kept to its owner.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd_, 0600);
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::Held;
    return;
  }
  error_ = errno;
  state_ = error_ == EWOULDBLOCK ? State::Busy : State::Unavailable;
  ::close(fd_);
  fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
