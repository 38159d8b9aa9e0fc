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

InstanceLock::InstanceLock(const std::string& path) {
  // Close-on-exec: a program started from here must not keep the folder locked after we end.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // A folder we may not write to still has a lock file another user left there.
  if (fd_ < 0 && (errno == EACCES || errno == EROFS))
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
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
