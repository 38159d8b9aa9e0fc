// Starting a thread without exceptions: a system that has no thread to give (EAGAIN) is a result
// the caller reports, not an exception that escapes through the kit.
#pragma once

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// True while tests make starts of threads of this name fail, as an exhausted system would.
bool ThreadStartRefused(const char* name);
// Tests: starts of threads named name fail until the refusal is lifted with an empty name.
void RefuseThreadStarts(const std::string& name);

// Starts f on thread, named name (at most 15 characters show in ps and gdb); false, and thread
// left alone, when no thread can be had.
template <class F>
bool StartThread(std::thread& thread, const char* name, F&& f) {
  if (ThreadStartRefused(name)) return false;
  try {
    thread = std::thread(std::forward<F>(f));
  } catch (const std::system_error&) {
    return false;
  }
  pthread_setname_np(thread.native_handle(), std::string(name).substr(0, 15).c_str());
  return true;
}

}  // namespace platform
