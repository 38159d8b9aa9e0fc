// One running instance per configuration folder: an advisory lock (flock) on a file in that
// folder. The kernel drops the lock when the process ends, however it ends, so a killed instance
// never blocks the next start; the file itself may stay.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
 public:
  enum class State {
    Held,         // this process is the folder's instance
    Busy,         // another process holds the lock
    Unavailable,  // the lock file cannot be opened or locked (see Error)
  };

  // Creates the file when it is missing, readable by its owner alone (an older one of ours is
  // tightened to that); never waits for another holder. Anything but a regular file at the path
  // (a link, a FIFO, a device) is Unavailable.
  explicit InstanceLock(const std::string& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State GetState() const { return state_; }
  // The errno of an Unavailable lock.
  int Error() const { return error_; }
  // The process that holds a Busy lock, as the kernel lists it; 0 when it cannot be told.
  int HolderPid() const { return holder_; }

 private:
  int fd_ = -1;
  State state_ = State::Unavailable;
  int error_ = 0;
  int holder_ = 0;
};

}  // namespace platform
