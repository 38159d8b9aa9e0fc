// Waiting for a path to come (back) into being: a USB serial adapter that is plugged in again, a
// /dev/serial/by-id link that udev makes anew, a simulator's link. inotify on the deepest folder
// of the path that exists, followed down as the missing folders appear, so that even a by-id
// folder that went with its last device is seen when it comes back. A thread of its own sleeps
// in poll() until something happens there; it never wakes on a period.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/event.h"

namespace platform {

class PathWatch {
 public:
  // Calls changed, on the watch's own thread, whenever the path is made, moved there or has its
  // attributes changed (a device node whose group and mode udev sets after making it) and then
  // exists. Nothing else of the folder calls it.
  PathWatch(std::string path, std::function<void()> changed);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // False when inotify or the thread could not be had: the path is then not watched.
  bool Ok() const { return thread_.joinable(); }

 private:
  void Run();
  // Watches the deepest folder on the way to the path that exists, and notes the name below it
  // that is awaited there.
  void Arm();
  // The events read at once; true when the path has changed and exists.
  bool Handle(const char* buffer, long length);

  std::string path_;
  std::function<void()> changed_;
  int fd_ = -1;
  int watch_ = -1;
  std::string awaited_;           // the name in the watched folder that leads to the path
  bool awaited_is_final_ = true;  // it is the path's own last name
  AutoResetEvent stop_;
  std::thread thread_;
};

}  // namespace platform
