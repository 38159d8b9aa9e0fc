#include "src/tdisk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
// How soon a device without inotify looks at the end of its file again, and a write that the
// file refused is tried again.
constexpr int kPauseMs = 10;
constexpr const char* kCtor = "TDisk::TDisk";

// Only a regular file, or in write mode a new one: opening a pipe, a device or a directory could
// wait for a peer, and reading it could block the worker inside its turn, which holds the lock
// that every user of the channel and the destructor wait for.
std::FILE* OpenRegularFile(const char* name, std::uint32_t mode) {
  struct stat st {};
  if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return nullptr;
  const int access = mode == 0 ? O_RDONLY : O_WRONLY | O_CREAT;
  // Not blocking, and looked at again once open: the path may have changed in between.
  const int fd = ::open(name, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (mode == 1 && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, mode == 0 ? "rb" : "wb");
  if (!file) ::close(fd);
  return file;
}

}  // namespace

TDisk::TDisk(const char* fileName, std::uint32_t mode) : mode_(mode) {
  class_code_ = DEV_DISK;
  if (mode >= 2) {
    SetError(kCtor, "Bad file mode");
    return;
  }
  file_ = OpenRegularFile(fileName ? fileName : "", mode);
  if (!file_) {
    SetError(kCtor, "Can not open DllFileName");
    return;
  }
  open_ = true;
  block_->Lines = block_->LinesShadow = 63;
  if (mode_ == 0) {
    // The file this device opened, whatever its name points at by now.
    grown_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file_));
    if (grown_ >= 0 && ::inotify_add_watch(grown_, self.c_str(), IN_MODIFY) < 0) {
      ::close(grown_);
      grown_ = -1;
    }
  }
  if (!worker_.Start(
          "tdisk", lock_, &block_->TxEvent, [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }
  inited_ = true;
}

TDisk::~TDisk() {
  worker_.Stop();
  if (file_) std::fclose(file_);
  if (grown_ >= 0) ::close(grown_);
}

bool TDisk::Turn(const TWaitSet& ready) {
  if (ready.Ready(grown_) & POLLIN) {
    char events[4096];
    while (::read(grown_, events, sizeof events) > 0) {
    }
  }
  if (mode_ == 0)
    ReadFile();
  else
    WriteFile();
  return true;
}

// Until the end of the file or a full ring, in the two pieces of the ring.
void TDisk::ReadFile() {
  TRing rx = block_->Rx();
  std::int32_t moved = 0;
  at_end_ = false;
  for (int room; (room = rx.ContiguousFree()) > 0;) {
    std::clearerr(file_);  // past the end: bytes appended later still arrive
    const std::size_t n = std::fread(rx.HeadPtr(), 1, static_cast<std::size_t>(room), file_);
    rx.Produced(static_cast<std::int32_t>(n));
    moved += static_cast<std::int32_t>(n);
    if (n < static_cast<std::size_t>(room)) {
      at_end_ = true;
      break;
    }
  }
  if (moved > 0) block_->NotifyUser();
}

void TDisk::WriteFile() {
  TRing tx = block_->Tx();
  std::int32_t moved = 0;
  unwritten_ = false;
  for (int n; (n = tx.ContiguousData()) > 0;) {
    const std::size_t m = std::fwrite(tx.TailPtr(), 1, static_cast<std::size_t>(n), file_);
    tx.Consumed(static_cast<std::int32_t>(m));
    moved += static_cast<std::int32_t>(m);
    if (m < static_cast<std::size_t>(n)) {
      unwritten_ = true;
      std::clearerr(file_);
      break;
    }
  }
  if (moved > 0) {
    std::fflush(file_);    // what was sent is in the file, not in a buffer that a crash loses
    block_->NotifyUser();  // room in the ring
  }
}

void TDisk::Wants(TWaitSet& next) {
  if (mode_ != 0) {
    if (unwritten_) next.WakeAfter(kPauseMs);
    return;
  }
  if (block_->Rx().Free() == 0) return;  // the user side's read wakes us
  if (!at_end_)
    next.WakeAfter(0);
  else if (grown_ >= 0)
    next.Want(grown_, POLLIN);
  else
    next.WakeAfter(kPauseMs);
}

bool TDisk::IsOpen() {
  std::lock_guard lock(lock_);
  return open_;
}
