#include "platform/reason.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The group a device file belongs to, when this process is not in it: joining it is what helps
// (dialout for serial ports on Debian). Empty when it would not help or cannot be told.
std::string GroupToJoin(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_gid == 0 || !(st.st_mode & S_IRWXG)) return {};
  if (::getegid() == st.st_gid) return {};
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && ::getgroups(n, groups.data()) == n)
    for (gid_t g : groups)
      if (g == st.st_gid) return {};
  const group* entry = ::getgrgid(st.st_gid);
  return entry && entry->gr_name ? entry->gr_name : std::to_string(st.st_gid);
}

}  // namespace

std::string OpenFailureReason(const std::string& path, int error) {
  switch (error) {
    case EBUSY:
    case EWOULDBLOCK:  // another program holds its lock, as terminal programs take one
      return path + " is in use by another program";
    case EISDIR:
      return path + " is a directory";
    case EACCES:
    case EPERM: {
      std::string text = "cannot open " + path + ": " + std::strerror(error);
      if (const std::string group = GroupToJoin(path); !group.empty())
        text += ": add yourself to the group " + group;
      return text;
    }
    default:
      return "cannot open " + path + ": " + std::strerror(error);
  }
}

std::string SetupFailureReason(const std::string& path, const std::string& what, int error) {
  if (error == ENOTTY) return path + " is not a serial port";
  return "cannot " + what + " on " + path + ": " + std::strerror(error);
}

std::string GoneReason(const std::string& path, int error) {
  if (error == 0) return path + " has gone away: it hung up";
  return path + " has gone away: " + std::strerror(error);
}

std::string DeviceProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OpenFailureReason(path, errno);
  if (S_ISDIR(st.st_mode)) return OpenFailureReason(path, EISDIR);
  if (!S_ISCHR(st.st_mode)) return path + " is not a serial port";
  if (::access(path.c_str(), R_OK | W_OK) != 0) return OpenFailureReason(path, errno);
  return {};
}

}  // namespace platform
