// A stand-in for the virtual-port library that fails where a test tells it to, for the failure
// paths of the virtual serial device that the real library never takes. Port events are fired by
// the test itself. Built a second time without one entry point.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/vspc/ftvspc.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
  int init_code = 0;             // FtVspcApiInitA fails with it when not 0
  int create_code = 0;           // FtVspcCreatePortA likewise
  int attach_code = 0;           // FtVspcAttachA likewise
  bool report = true;            // whether a created port is reported present
  bool event_in_detach = false;  // fire a port event from inside FtVspcDetach
};

Script script;
int last_code = 0;
FTVSPC_API_CALLBACK api_callback = nullptr;
FTVSPC_PORT_CALLBACK port_callback = nullptr;
void* port_context = nullptr;
std::map<std::string, int> calls;

int Failure(int code) {
  last_code = code;
  return 0;
}

}  // namespace

// Test controls.
FAKE_EXPORT void FakeVspcScript(int initCode, int createCode, int attachCode, int report,
                                int eventInDetach) {
  script = {initCode, createCode, attachCode, report != 0, eventInDetach != 0};
  calls.clear();
}
FAKE_EXPORT int FakeVspcCalls(const char* name) {
  return calls[name];
}
FAKE_EXPORT int FakeVspcEvent(int event, int value) {
  return port_callback ? port_callback(event, value, port_context) : -1;
}

FAKE_EXPORT int FtVspcApiInitA(FTVSPC_API_CALLBACK callback) {
  ++calls["FtVspcApiInitA"];
  api_callback = callback;
  return script.init_code ? Failure(script.init_code) : 1;
}
FAKE_EXPORT int FtVspcApiClose(void) {
  ++calls["FtVspcApiClose"];
  return 1;
}
FAKE_EXPORT int FtVspcCreatePortA(const char* name) {
  ++calls["FtVspcCreatePortA"];
  int number = FtVspcPortNumber(name);
  if (script.report && api_callback) api_callback(FTVSPC_API_PORT_PRESENT, &number);
  return script.create_code ? Failure(script.create_code) : 1;
}
FAKE_EXPORT int FtVspcRemovePortA(const char*) {
  ++calls["FtVspcRemovePortA"];
  return 1;
}
FAKE_EXPORT FTVSPC_HANDLE FtVspcAttachA(const char*, FTVSPC_PORT_CALLBACK callback, void* context) {
  ++calls["FtVspcAttachA"];
  if (script.attach_code) {
    Failure(script.attach_code);
    return nullptr;
  }
  port_callback = callback;
  port_context = context;
  return reinterpret_cast<FTVSPC_HANDLE>(1);
}
FAKE_EXPORT int FtVspcDetach(FTVSPC_HANDLE) {
  ++calls["FtVspcDetach"];
  // A library may deliver an event until the detach has returned.
  if (script.event_in_detach) FakeVspcEvent(FTVSPC_PORT_BAUDRATE, 9600);
  port_callback = nullptr;
  port_context = nullptr;
  return 1;
}
FAKE_EXPORT int FtVspcGetLastError(void) {
  return last_code;
}
FAKE_EXPORT int FtVspcGetErrorMessageA(int code, char* buffer, unsigned size) {
  std::snprintf(buffer, size, "fake message %d", code);
  return 1;
}

FAKE_EXPORT int FtVspcRead(FTVSPC_HANDLE, void*, unsigned, unsigned* count) {
  *count = 0;
  return 1;
}
FAKE_EXPORT int FtVspcWrite(FTVSPC_HANDLE, const void*, unsigned) {
  return 1;
}
FAKE_EXPORT int FtVspcGetInQueueBytes(FTVSPC_HANDLE, unsigned* count) {
  *count = 0;
  return 1;
}
FAKE_EXPORT int FtVspcSetBitrateEmulation(FTVSPC_HANDLE, int) {
  return 1;
}

// The rest only has to exist.
FAKE_EXPORT int FtVspcSetCts(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcSetDsr(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcSetDcd(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcSetRing(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetCts(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetDsr(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetDcd(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetRing(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcCreatePortByNum(int) {
  return 1;
}
FAKE_EXPORT int FtVspcCreatePortOverlappedA(const char*) {
  return 1;
}
FAKE_EXPORT int FtVspcCreatePortOverlappedByNumA(int) {
  return 1;
}
FAKE_EXPORT int FtVspcRemovePortByNum(int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetBitrateEmulation(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetBreak(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcSetBreak(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetParity(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcSetParity(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetOverrun(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcSetOverrun(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetFraming(FTVSPC_HANDLE, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcSetFraming(FTVSPC_HANDLE, int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetInfoA(char*, unsigned) {
  return 1;
}
FAKE_EXPORT int FtVspcEnumPhysical(void) {
  return 0;
}
FAKE_EXPORT int FtVspcGetPhysicalNum(int, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetPhysicalA(int, char*, unsigned) {
  return 1;
}
FAKE_EXPORT int FtVspcEnumVirtual(void) {
  return 0;
}
FAKE_EXPORT int FtVspcGetVirtualNum(int, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetVirtualA(int, char*, unsigned) {
  return 1;
}
FAKE_EXPORT int FtVspcGetPermanentByNum(int, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetPermanentA(const char*, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcSetPermanentByNum(int, int) {
  return 1;
}
FAKE_EXPORT int FtVspcSetPermanentA(const char*, int) {
  return 1;
}
FAKE_EXPORT int FtVspcGetQueryOpenByNum(int, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcGetQueryOpenA(const char*, int*) {
  return 1;
}
FAKE_EXPORT int FtVspcSetQueryOpenByNum(int, int) {
  return 1;
}
#ifndef FAKE_VSPC_INCOMPLETE
FAKE_EXPORT int FtVspcSetQueryOpenA(const char*, int) {
  return 1;
}
#endif
