#include "src/tdisk.h"

namespace {
constexpr int kPauseMs = 10;
constexpr const char* kCtor = "TDisk::TDisk";
}  // namespace

TDisk::TDisk(const char* fileName, std::uint32_t mode) : mode_(mode) {
  class_code_ = DEV_DISK;
  if (mode >= 2) {
    SetError(kCtor, "Bad file mode");
    return;
  }
  file_ = std::fopen(fileName ? fileName : "", mode == 0 ? "rb" : "wb");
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
