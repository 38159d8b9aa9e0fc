/*
 * Places symlinks at paths that lead to pty slaves, removes them again, and keeps a fixed table of
 * placed links that a terminating-signal handler can clear. PlaceLink and Replace replace only a
 * link whose target begins with /dev/pts/, re-checking after the swap. RememberLink fills a slot
 * and ForgetLink frees it. RemoveRememberedLinks reads the table, and OnTerminatingSignal calls it
 * before ending the process by the same signal. CatchTerminatingSignals and
 * ReleaseTerminatingSignals install and remove that handler, tracked in caught.
 */
#include "platform/vspc/links.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

namespace vspc {

namespace {

constexpr int kSlots = 256;
// kBusy marks a slot that RememberLink has claimed but is still filling; the handler acts only on
// kLive, so it never reads a half-copied path.
constexpr int kFree = 0, kBusy = 1, kLive = 2;

// Plain storage: the signal handler reads it without locks or allocation.
struct Slot {
  std::atomic<int> state;
  char path[PATH_MAX];
  char target[64];
};
Slot slots[kSlots];
// The pid that last remembered a link; a child made by fork has another getpid, so
// RemoveRememberedLinks skips the inherited table there.
std::atomic<pid_t> owner{0};

// A crash leaves the links as a kill would, for the next user of each pty to receive what is
// meant for the port.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
constexpr int kSignalCount = static_cast<int>(std::size(kSignals));
// caught[i] is set only when our handler went in for kSignals[i], so Catch never installs twice
// and Release restores only our own handlers.
std::atomic<bool> caught[kSignalCount];

// Reads the link target into buf with a terminator; false when path is no link or cannot be read,
// and a target longer than PATH_MAX - 1 octets is cut short.
bool PointsInto(const char* path, const char* prefix, char (&buf)[PATH_MAX]) {
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  if (n < 0) return false;
  buf[n] = '\0';
  return std::strncmp(buf, prefix, std::strlen(prefix)) == 0;
}

bool IsPortLink(const std::string& path) {
  char buf[PATH_MAX];
  return PointsInto(path.c_str(), "/dev/pts/", buf);
}

bool PointsAt(const char* path, const char* target) {
  char buf[PATH_MAX];
  // The prefix test plus strcmp demands an exact match: a link to "/dev/pts/30" passes the prefix
  // "/dev/pts/3" but fails the strcmp.
  return PointsInto(path, target, buf) && std::strcmp(buf, target) == 0;
}

std::string InTheWay(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "a file is in the way, left untouched: ";
  if (S_ISDIR(st.st_mode)) return "a directory is in the way, left untouched: ";
  if (S_ISLNK(st.st_mode)) return "a link not to a pty is in the way, left untouched: ";
  return "something is in the way, left untouched: ";
}

std::string SystemText(const char* what, int err, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

void OnTerminatingSignal(int sig) {
  // errno is saved and restored so the interrupted code never sees a value left behind by readlink
  // or unlink.
  const int saved = errno;
  RemoveRememberedLinks();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with the default action once the handler returns
  errno = saved;
}

// Swaps a fresh link in for an old port link; if something else slipped in since the check, it
// is swapped back, so nothing but a port link is ever removed.
bool Replace(const std::string& path, const std::string& target, std::string* text, bool* taken) {
  // The pid and a shared counter keep temporary names apart across threads and processes.
  static std::atomic<unsigned> counter{0};
  const std::size_t cut = path.rfind('/');
  std::string tmp;
  for (int tries = 0;; ++tries) {
    // For "/run/v/ttyV0" this gives "/run/v/.ttyV0.ftvspc-<pid>-<n>"; with no '/' in path, cut is
    // npos, cut + 1 wraps to 0, and the name lands in the current directory.
    tmp = path.substr(0, cut + 1) + "." + path.substr(cut + 1) + ".ftvspc-" +
          std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::symlink(target.c_str(), tmp.c_str()) == 0) break;
    // A leftover name yields EEXIST and the next counter value is tried; any other error, or more
    // than 100 retries, ends the attempt.
    if (errno != EEXIST || tries > 100) {
      *text = SystemText("cannot create a link beside", errno, path);
      return false;
    }
  }
  // After the exchange, tmp holds what was at path, so that is what gets checked. EINVAL or ENOSYS
  // selects a plain rename, which leaves a short gap after PlaceLink's check.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat st {};
    // When lstat fails, st stays zeroed, and InTheWay gives its generic text.
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && IsPortLink(tmp)) {
      ::unlink(tmp.c_str());
      return true;
    }
    ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    ::unlink(tmp.c_str());
    *taken = true;
    *text = InTheWay(st) + path;
    return false;
  }
  // A file system without exchange: plain replacement right after the check.
  if ((errno == EINVAL || errno == ENOSYS) && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  const int err = errno;
  ::unlink(tmp.c_str());
  *text = SystemText("cannot replace the link", err, path);
  return false;
}

}  // namespace

bool PlaceLink(const std::string& path, const std::string& target, std::string* text, bool* taken) {
  *taken = false;
  // At most three rounds: each time a symlink call meets EEXIST, the new occupant is looked at
  // again, and a third such race ends with EEXIST.
  for (int tries = 0; tries < 3; ++tries) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        *text = SystemText("cannot look at", errno, path);
        return false;
      }
      if (::symlink(target.c_str(), path.c_str()) == 0) return true;
      if (errno != EEXIST) {
        *text = SystemText("cannot create the link", errno, path);
        return false;
      }
      continue;  // something appeared meanwhile: look at it
    }
    // Only a symlink into /dev/pts/ may be replaced; anything else sets *taken.
    if (!S_ISLNK(st.st_mode) || !IsPortLink(path)) {
      *taken = true;
      *text = InTheWay(st) + path;
      return false;
    }
    return Replace(path, target, text, taken);
  }
  *text = SystemText("cannot create the link", EEXIST, path);
  return false;
}

void RemoveLink(const std::string& path, const std::string& target) {
  // The exact-target test leaves alone a link another process placed at the same path for a
  // different pty.
  if (PointsAt(path.c_str(), target.c_str())) ::unlink(path.c_str());
}

bool RemoveStaleLink(const std::string& path) {
  return IsPortLink(path) && ::unlink(path.c_str()) == 0;
}

void GiveToGroup(const std::string& slave, const char* group) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  // A failed lookup, such as a group entry too large for 4096 octets, or a missing group leaves
  // the slave unchanged.
  if (::getgrnam_r(group, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return;
  // Only a member (or root) may give it the group; then the group may open it too.
  if (::chown(slave.c_str(), static_cast<uid_t>(-1), found->gr_gid) == 0)
    ::chmod(slave.c_str(), 0660);
}

int RememberLink(const std::string& path, const std::string& target) {
  // Each string must fit with its terminator: a 63-character target is taken, a 64-character one
  // is refused.
  if (path.size() >= PATH_MAX || target.size() >= sizeof slots[0].target) return -1;
  owner.store(::getpid());
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    // Moving a slot from kFree to kBusy claims it atomically, so two threads never fill the same
    // slot.
    if (!slots[i].state.compare_exchange_strong(expected, kBusy)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    std::memcpy(slots[i].target, target.c_str(), target.size() + 1);
    // kLive is stored only after both copies finish, so the handler sees whole strings.
    slots[i].state.store(kLive);
    return i;
  }
  return -1;
}

void ForgetLink(int slot) {
  // -1 from a full table and other out-of-range values are ignored.
  if (slot >= 0 && slot < kSlots) slots[slot].state.store(kFree);
}

void RemoveRememberedLinks() {
  // Only atomics, readlink, strcmp and unlink run here, with no locks or allocation.
  if (owner.load() != ::getpid()) return;
  for (Slot& s : slots)
    if (s.state.load() == kLive && PointsAt(s.path, s.target)) ::unlink(s.path);
}

void CatchTerminatingSignals() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (caught[i].load()) continue;
    struct sigaction now {};
    if (::sigaction(kSignals[i], nullptr, &now) != 0) continue;
    // A handler set by the host, or SIG_IGN, stays untouched.
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = OnTerminatingSignal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &ours, nullptr) == 0) caught[i].store(true);
  }
}

void ReleaseTerminatingSignals() {
  for (int i = 0; i < kSignalCount; ++i) {
    // exchange clears the flag. The default action comes back only if our handler is still the one
    // installed, so a handler set since then stays.
    if (!caught[i].exchange(false)) continue;
    struct sigaction now {};
    if (::sigaction(kSignals[i], nullptr, &now) != 0) continue;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == OnTerminatingSignal)
      ::signal(kSignals[i], SIG_DFL);
  }
}

}  // namespace vspc
