/*
 * The DLC device's user-side calls: Open and Close only record the user's wish in flags the engine
 * reads, and the speed text is held under a lock.
 */
#include "src/tcmuxchnl.h"

#include "src/ttext.h"

TCmuxChnl::TCmuxChnl() {
  class_code_ = DEV_CMUXCHNL;
  SetLines(LINE_RTS | LINE_DTR);
  SetSpeed("115200");
  inited_ = true;
}

int TCmuxChnl::Open() {
  // A new open forgets an earlier refusal, so IsRefused answers for this request alone.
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

int TCmuxChnl::SetConnected(bool connected) {
  connected_ = connected;
  return 0;
}

int TCmuxChnl::SetRefused() {
  refused_ = true;
  return 0;
}
