#include "src/tcmuxchnl.h"

#include "src/ttext.h"

TCmuxChnl::TCmuxChnl() {
  class_code_ = DEV_CMUXCHNL;
  SetLines(LINE_RTS | LINE_DTR);
  SetSpeed("115200");
  inited_ = true;
}

int TCmuxChnl::Open() {
  refused_ = false;
  open_requested_ = true;
  return 0;
}

int TCmuxChnl::Close() {
  open_requested_ = false;
  return 0;
}

int TCmuxChnl::SetSpeed(const char* speed) {
  std::lock_guard lock(lock_);
  SetText(speed_text_, speed ? speed : "");
  return 0;
}

int TCmuxChnl::GetSpeed(char* buffer) {
  std::lock_guard lock(lock_);
  CopyText(buffer, sizeof speed_text_, speed_text_);
  return 0;
}

// Lines carries both directions: the user's RTS and DTR, the module's CTS, DSR, DCD and RI; every
// change is one read-modify-write under the lock.
int TCmuxChnl::SetLines(std::uint8_t bits) { return SetLinesRaw(bits & 3u); }
int TCmuxChnl::ClearLines(std::uint8_t bits) { return ClearLinesRaw(bits & 3u); }
int TCmuxChnl::GetLines(std::uint32_t* lines) { return GetLinesRaw(lines); }

int TCmuxChnl::SetConnected(bool connected) {
  connected_ = connected;
  return 0;
}

int TCmuxChnl::SetRefused() {
  refused_ = true;
  return 0;
}

int TCmuxChnl::SetLinesRaw(std::uint32_t bits) {
  std::lock_guard lock(lock_);
  block_->Lines |= bits;
  return 0;
}

int TCmuxChnl::ClearLinesRaw(std::uint32_t bits) {
  std::lock_guard lock(lock_);
  block_->Lines &= ~bits;
  return 0;
}

int TCmuxChnl::GetLinesRaw(std::uint32_t* lines) {
  std::lock_guard lock(lock_);
  *lines = block_->Lines;
  return 0;
}
