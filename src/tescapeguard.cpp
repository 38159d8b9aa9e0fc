#include "src/tescapeguard.h"

void TEscapeGuard::Reset() {
  EscapeCount = 0;
  EscapeGuard = kGuardMs;
  held_.clear();
  released_.clear();
}

// A failed attempt hands its held characters on, ahead of what follows them.
bool TEscapeGuard::Fail() {
  EscapeGuard = kGuardMs;
  EscapeCount = 0;
  released_ += held_;
  held_.clear();
  return true;
}

bool TEscapeGuard::Feed(const std::uint8_t* data, int size, std::uint32_t elapsedMs) {
  EscapeGuard = elapsedMs < static_cast<std::uint32_t>(EscapeGuard)
                    ? EscapeGuard - static_cast<std::int32_t>(elapsedMs)
                    : 0;
  if (size >= 4) return Fail();  // a write this long ends any attempt
  for (int i = 0; i < size; ++i) {
    const bool plus = data[i] == '+';
    switch (EscapeCount) {
      case 0:
        if (EscapeGuard != 0 || !plus) {
          EscapeGuard = kGuardMs;
          return true;
        }
        EscapeGuard = kGuardMs;
        EscapeCount = 1;
        break;
      case 1:
      case 2:
        if (EscapeGuard == 0 || !plus) return Fail();
        EscapeGuard = kGuardMs;
        ++EscapeCount;
        break;
      default:
        return Fail();
    }
  }
  // Every byte was a '+' of the attempt.
  held_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  if (EscapeCount == 3 && EscapeGuard == 0) {
    EscapeGuard = kGuardMs;
    EscapeCount = 0;
    held_.clear();
    return false;
  }
  // One or two '+' whose guard time has run out can no longer become an escape: they need not
  // wait for the next byte, which ends the attempt as before.
  if (EscapeGuard == 0 && EscapeCount != 0) {
    released_ += held_;
    held_.clear();
  }
  return true;
}

int TEscapeGuard::DeadlineMs() const {
  if (EscapeCount == 3) return EscapeGuard;
  if (EscapeCount != 0 && EscapeGuard > 0) return EscapeGuard;
  return -1;
}
