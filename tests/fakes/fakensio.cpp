// A stand-in for the IP serial library that writes down the settings calls it gets and answers
// as a test tells it, for what a real server behind a pty cannot show: the exact baud rate codes
// and mode bytes, calls on lines a pty does not have, the line status, failing calls, and when
// the library is started and ended. Like a vendor's library it opens no port unless started.
// Built a second time without nsio_lstatus.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/nsio/nsio.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
  int open_result = 0;    // nsio_open returns it when not 0, else the next port id
  int ioctl_fail_at = 0;  // nsio_ioctl fails from this call on (1 = the first); 0 never
  int flow_result = 0;
  int rts_result = 0;
  int dtr_result = 0;
};

std::mutex mutex;
Script script;
std::string calls;  // "name args;" per settings call, in order
std::map<std::string, int> counts;
int ioctl_calls = 0;
int next_id = 1;
bool started = false;
int opened_unstarted = 0;
int line_status = 0;

void Note(const char* name, const std::string& args = {}) {
  calls += args.empty() ? std::string(name) + ";" : std::string(name) + " " + args + ";";
  ++counts[name];
}

std::string Numbers(int a, int b) {
  return std::to_string(a) + " " + std::to_string(b);
}

}  // namespace

// Test controls. A new script starts every list and count afresh.
FAKE_EXPORT void FakeNsioScript(int openResult, int ioctlFailAt, int flowResult, int rtsResult,
                                int dtrResult) {
  std::lock_guard lock(mutex);
  script = {openResult, ioctlFailAt, flowResult, rtsResult, dtrResult};
  calls.clear();
  counts.clear();
  ioctl_calls = 0;
  opened_unstarted = 0;
  line_status = 0;
}
// Copies the calls written down so far into buffer and starts a new list.
FAKE_EXPORT void FakeNsioCalls(char* buffer, int size) {
  std::lock_guard lock(mutex);
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", calls.c_str());
  calls.clear();
}
// How often a call came since the last script.
FAKE_EXPORT int FakeNsioCount(const char* name) {
  std::lock_guard lock(mutex);
  return counts[name];
}
// How many opens came while the library was not started.
FAKE_EXPORT int FakeNsioOpenedUnstarted() {
  std::lock_guard lock(mutex);
  return opened_unstarted;
}
FAKE_EXPORT void FakeNsioSetLineStatus(int status) {
  std::lock_guard lock(mutex);
  line_status = status;
}

FAKE_EXPORT int nsio_init(void) {
  std::lock_guard lock(mutex);
  Note("init");
  started = true;
  return NSIO_OK;
}
FAKE_EXPORT int nsio_end(void) {
  std::lock_guard lock(mutex);
  Note("end");
  started = false;
  return NSIO_OK;
}
FAKE_EXPORT int nsio_open(const char* address, int tcpPort, int timeoutMs) {
  std::lock_guard lock(mutex);
  Note("open", std::string(address ? address : "(null)") + " " + Numbers(tcpPort, timeoutMs));
  if (!started) {
    ++opened_unstarted;
    return NSIO_BADPORT;
  }
  return script.open_result != 0 ? script.open_result : next_id++;
}
FAKE_EXPORT int nsio_close(int port) {
  std::lock_guard lock(mutex);
  Note("close", std::to_string(port));
  return NSIO_OK;
}
FAKE_EXPORT int nsio_ioctl(int, int baudCode, int mode) {
  std::lock_guard lock(mutex);
  Note("ioctl", Numbers(baudCode, mode));
  ++ioctl_calls;
  return script.ioctl_fail_at != 0 && ioctl_calls >= script.ioctl_fail_at ? NSIO_TIMEOUT : NSIO_OK;
}
FAKE_EXPORT int nsio_flowctrl(int, int mode) {
  std::lock_guard lock(mutex);
  Note("flowctrl", std::to_string(mode));
  return script.flow_result;
}
FAKE_EXPORT int nsio_DTR(int, int on) {
  std::lock_guard lock(mutex);
  Note("DTR", std::to_string(on));
  return script.dtr_result;
}
FAKE_EXPORT int nsio_RTS(int, int on) {
  std::lock_guard lock(mutex);
  Note("RTS", std::to_string(on));
  return script.rts_result;
}
#ifndef FAKE_NSIO_INCOMPLETE
FAKE_EXPORT int nsio_lstatus(int) {
  std::lock_guard lock(mutex);
  ++counts["lstatus"];  // every turn of a worker: counted, not written down
  return line_status;
}
#endif
// Nothing comes from the port, and whatever goes to it is taken and dropped.
FAKE_EXPORT int nsio_read(int, char*, int) {
  return 0;
}
FAKE_EXPORT int nsio_write(int, const char*, int count) {
  return count;
}
