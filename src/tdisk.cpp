#include "src/tdisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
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
  if (!worker_.Start(lock_, kPauseMs, [this] { Turn(); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }
  inited_ = true;
}

TDisk::~TDisk() {
  worker_.Stop();
  if (file_) std::fclose(file_);
}

void TDisk::Turn() {
  TBufferBlock& b = *block_;
  if (mode_ == 0) {
    TRing rx = b.Rx();
    int room = rx.ContiguousFree();
    if (room > 0) {
      std::clearerr(file_);  // keep polling past the end: bytes appended later still arrive
      std::size_t n = std::fread(rx.HeadPtr(), 1, static_cast<std::size_t>(room), file_);
      rx.Produced(static_cast<std::int32_t>(n));
    }
  } else {
    TRing tx = b.Tx();
    int n = tx.ContiguousData();
    if (n > 0) {
      std::size_t m = std::fwrite(tx.TailPtr(), 1, static_cast<std::size_t>(n), file_);
      tx.Consumed(static_cast<std::int32_t>(m));
      std::fflush(file_);  // what was sent is in the file, not in a buffer that a crash loses
    }
  }
}

bool TDisk::IsOpen() {
  std::lock_guard lock(lock_);
  return open_;
}
