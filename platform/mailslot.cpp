#include "platform/mailslot.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::string Folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/mailslot";
  return "/tmp/mailslot-" + std::to_string(::getuid());
}

// The folder must be ours and closed to everybody else, for the receiver and the sender alike:
// in /tmp another user could otherwise have made it first (or a link to a folder of theirs) and
// read what our clients send, or answer in our place.
bool FolderIsOurs(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

bool MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return FolderIsOurs(folder);
}

bool Address(std::string_view name, sockaddr_un& addr, socklen_t& len) {
  const std::string path = MailslotPath(name);
  addr = {};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.find('/') != std::string_view::npos ||
      path.size() >= sizeof addr.sun_path) {
    errno = EINVAL;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A socket file whose receiver is gone refuses connections; a live one accepts them.
bool StaleSocketAt(const sockaddr_un& addr, socklen_t len) {
  struct stat st {};
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

}  // namespace

std::string MailslotPath(std::string_view name) {
  return Folder() + "/" + std::string(name);
}

int CreateMailslot(std::string_view name) {
  sockaddr_un addr;
  socklen_t len;
  if (!Address(name, addr, len) || !MakeFolder(Folder())) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int err = errno;
  if (r != 0 && err == EADDRINUSE && StaleSocketAt(addr, len)) {
    ::unlink(addr.sun_path);
    r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    err = errno;
  }
  // The folder already keeps others out; the socket file says the same.
  if (r == 0 && ::chmod(addr.sun_path, 0600) != 0) {
    err = errno;
    ::unlink(addr.sun_path);
    r = -1;
  }
  if (r != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void CloseMailslot(int fd, std::string_view name) {
  if (fd < 0) return;
  ::close(fd);
  // The file goes only when nobody receives on it now: a later receiver of the same name may
  // have replaced ours.
  sockaddr_un addr;
  socklen_t len;
  if (Address(name, addr, len) && StaleSocketAt(addr, len)) ::unlink(addr.sun_path);
}

int ReadMailslotMessage(int fd, std::string& text) {
  text.clear();
  char probe;
  // MSG_TRUNC reports the whole message's size without taking it.
  const ssize_t size = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -2;
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0) return -3;
  const std::size_t n = static_cast<std::size_t>(got);
  const void* nul = std::memchr(buffer.data(), '\0', n);
  text.assign(buffer.data(), nul ? static_cast<const char*>(nul) - buffer.data() : n);
  return static_cast<int>(text.size());
}

int SendMailslotMessage(std::string_view name, std::string_view message) {
  sockaddr_un addr;
  socklen_t len;
  if (!Address(name, addr, len) || !FolderIsOurs(Folder())) return errno;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Never waits: a receiver that has stopped reading must not hang the sender as well.
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

}  // namespace platform
