// TMailSlot: the receiving end of the mailslot through which other programs of the same user
// send the running instance a command. The window reads one message each time its notifier fires.
#pragma once

#include <string>

class TMailSlot {
 public:
  // A name that cannot be taken (another instance holds it) leaves the receiver without a
  // handle; every Read then says so.
  explicit TMailSlot(const std::string& name);
  ~TMailSlot();
  TMailSlot(const TMailSlot&) = delete;
  TMailSlot& operator=(const TMailSlot&) = delete;

  // Never waits. The text's length; 0 when no message waits or it is empty; -1 without a
  // handle, -2 when the next message's size cannot be learned, -3 when it cannot be read.
  int Read(std::string& text);
  bool Valid() const { return handle_ >= 0; }
  // The receiving socket, for a notifier; -1 without one.
  int Handle() const { return handle_; }
  // Why the receiver has no handle (an errno value); 0 with one.
  int Error() const { return error_; }

 private:
  std::string name_;
  int handle_ = -1;
  int error_ = 0;
};
