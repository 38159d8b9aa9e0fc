#include "app/mailslot.h"

#include <cerrno>

#include "platform/mailslot.h"

TMailSlot::TMailSlot(const std::string& name) : name_(name) {
  handle_ = platform::CreateMailslot(name);
  if (handle_ < 0) error_ = errno;
}

TMailSlot::~TMailSlot() {
  platform::CloseMailslot(handle_, name_);
}

int TMailSlot::Read(std::string& text) {
  text.clear();
  if (handle_ < 0) return -1;
  return platform::ReadMailslotMessage(handle_, text);
}
