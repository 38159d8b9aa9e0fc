#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

// The holder of a flock on the file open at fd, from the kernel's list of locks: lines such as
// "1: FLOCK  ADVISORY  WRITE 6868 fe:00:10952746 0 EOF" (device in hex, inode in decimal). Some
// file systems (btrfs subvolumes) list another device than stat gives: the inode alone then
// decides, when only one lock has it.
int FlockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  int same_inode = 0, candidates = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, id;
    int pid = 0;
    // A waiter's line has "->" after the number; only holders count.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> id) || pid <= 0) continue;
    if (id.size() <= inode.size() || id.compare(id.size() - inode.size(), inode.size(), inode) != 0)
      continue;
    if (id == device + inode) return pid;
    same_inode = pid;
    ++candidates;
  }
  return candidates == 1 ? same_inode : 0;
}

}  // namespace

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
  if (state_ == State::Busy) holder_ = FlockHolder(fd_);
  ::close(fd_);
  fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
