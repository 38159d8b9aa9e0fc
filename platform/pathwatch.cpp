#include "platform/pathwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/thread.h"

namespace platform {

namespace {

// A folder on the way gone or moved away takes its watch with it: the next one up is watched.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PathWatch::PathWatch(std::string path, std::function<void()> changed)
    : path_(std::filesystem::absolute(path).lexically_normal().string()),
      changed_(std::move(changed)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  Arm();
  if (!StartThread(thread_, "path-watch", [this] { Run(); })) {
    ::close(fd_);
    fd_ = -1;
  }
}

PathWatch::~PathWatch() {
  if (thread_.joinable()) {
    stop_.Set();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void PathWatch::Arm() {
  namespace fs = std::filesystem;
  for (;;) {
    if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
    watch_ = -1;
    fs::path folder = fs::path(path_).parent_path();
    std::string name = fs::path(path_).filename().string();
    awaited_is_final_ = true;
    while ((watch_ = ::inotify_add_watch(fd_, folder.c_str(), kEvents)) < 0 &&
           folder != folder.parent_path()) {
      name = folder.filename().string();
      folder = folder.parent_path();
      awaited_is_final_ = false;
    }
    awaited_ = name;
    // A folder made between the look at it and the watch of its parent sends no event.
    if (watch_ < 0 || awaited_is_final_ || !IsFolder(folder / name)) return;
  }
}

void PathWatch::Run() {
  pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    bool changed = false;
    for (long n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      changed = Handle(buffer, n) || changed;
    if (changed) changed_();
  }
}

bool PathWatch::Handle(const char* buffer, long length) {
  bool changed = false, rearm = false;
  for (long at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<long>(sizeof(inotify_event) + event->len);
    if (event->mask & IN_Q_OVERFLOW) {
      rearm = true;
      continue;
    }
    if (event->wd != watch_) continue;  // a folder watched before
    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      rearm = true;
      continue;
    }
    if (event->len == 0 || awaited_ != event->name) continue;
    if (!awaited_is_final_)
      rearm = rearm || (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    else
      changed = changed || Exists(path_);
  }
  if (!rearm) return changed;
  Arm();
  return Exists(path_);
}

}  // namespace platform
