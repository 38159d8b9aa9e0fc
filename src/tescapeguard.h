// TEscapeGuard: the "+++" escape of a virtual port. Three '+' written after a second without
// data, less than a second apart, and followed by a second without data, make a break; anything
// else is data. The '+' characters of an attempt are held back while it may still succeed, and
// go on ahead of what follows them when it fails. The time is what the caller says passed between
// two looks: it looks once for each batch of bytes, and once when DeadlineMs says so.
#pragma once

#include <cstdint>
#include <string>

class TEscapeGuard {
 public:
  static constexpr std::int32_t kGuardMs = 1000;

  // A fresh start: no '+' counted, a full second of silence still needed.
  void Reset();
  // The attempt under way ends without an escape (its port closed): its '+' are data.
  void Abandon() { Fail(); }
  // One look, with the bytes written since the last one (none at a deadline). False exactly when
  // the escape has just been recognised.
  bool Feed(const std::uint8_t* data, int size, std::uint32_t elapsedMs);
  // Whether the bytes of the last look go on to the module; otherwise the attempt holds them.
  bool Forwards() const { return EscapeGuard != 0 && EscapeCount == 0; }
  // The '+' characters of failed attempts, which go to the module before anything after them.
  std::string& Released() { return released_; }
  const std::string& Held() const { return held_; }
  // Milliseconds until the guard must be looked at again, -1 when nothing is pending: a break
  // that is due, or an attempt that fails if nothing more comes.
  int DeadlineMs() const;

  // '+' characters matched so far (0 to 3), and the guard time left in milliseconds.
  std::int32_t EscapeCount = 0;
  std::int32_t EscapeGuard = kGuardMs;

 private:
  bool Fail();

  std::string held_;
  std::string released_;
};
