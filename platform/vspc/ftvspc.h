/* The virtual-port library: virtual serial ports over Linux pseudo-terminals, with the calls the
 * virtual serial port device loads by name. A port is a pty whose slave is reached through a
 * symlink at the port's path; an application opening that path has opened the port.
 *
 * Results: calls returning int give nonzero on success and 0 on failure, with the reason in
 * FtVspcGetLastError (per thread) and FtVspcGetErrorMessageA. Port callbacks and API callbacks
 * come from the library's own watcher thread, never from inside a call of the caller. */
#ifndef QUILLON_PLATFORM_VSPC_FTVSPC_H
#define QUILLON_PLATFORM_VSPC_FTVSPC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FTVSPC_HANDLE;

/* API events: (event, pointer to the int port number). */
typedef void (*FTVSPC_API_CALLBACK)(int event, void* data);
/* Port events: (event, value, the context given to FtVspcAttachA); the result is ignored. */
typedef int (*FTVSPC_PORT_CALLBACK)(int event, int value, void* context);

enum {
  FTVSPC_API_PORT_PRESENT = 2, /* created, or asked to be created while it exists */
  FTVSPC_API_PORT_REMOVED = 3,
};

enum {
  FTVSPC_PORT_OPENED = 0,
  FTVSPC_PORT_CLOSED = 3, /* value: how many waiting bytes were written before the close */
  FTVSPC_PORT_DTR = 5,    /* value 1 or 0 */
  FTVSPC_PORT_RTS = 6,
  FTVSPC_PORT_BAUDRATE = 7,
  FTVSPC_PORT_HANDSHAKE = 22,   /* FTVSPC_HANDSHAKE_CTS when the application uses RTS/CTS, else 0 */
  FTVSPC_PORT_FLOWREPLACE = 30, /* FTVSPC_FLOWREPLACE_RTS when it does, else 0 */
};

enum {
  FTVSPC_HANDSHAKE_CTS = 0x08,
  FTVSPC_FLOWREPLACE_RTS = 0x80,
};

enum {
  FTVSPC_ERROR_NONE = 0,
  FTVSPC_ERROR_INVALID_PARAMETER = 1,
  FTVSPC_ERROR_NOT_INITIALISED = 2,
  FTVSPC_ERROR_ALREADY_INITIALISED = 3,
  FTVSPC_ERROR_NOT_SUPPORTED = 4,
  FTVSPC_ERROR_SYSTEM = 5,     /* the message names the system call's error */
  FTVSPC_ERROR_PATH_TAKEN = 6, /* something that is not a port link is at the port's path */
  FTVSPC_ERROR_NO_SUCH_PORT = 7,
  FTVSPC_ERROR_ALREADY_ATTACHED = 8,
  FTVSPC_ERROR_INVALID_HANDLE = 9,
  FTVSPC_ERROR_NOT_OPEN = 10,   /* no application holds the port */
  FTVSPC_ERROR_QUEUE_FULL = 11, /* the application reads too little: try again later */
  FTVSPC_ERROR_TOO_MANY_PORTS = 12,
  FTVSPC_ERROR_PORT_EXISTS = 100,
};

/* Interface and ports. A relative port name is a path in the current directory, an absolute one
 * is used as it stands. The ...ByNum calls mean the name "COM<number>". */
int FtVspcApiInitA(FTVSPC_API_CALLBACK callback);
int FtVspcApiClose(void); /* removes every port and its link */
int FtVspcCreatePortA(const char* name);
int FtVspcCreatePortByNum(int number);
int FtVspcCreatePortOverlappedA(const char* name); /* not supported */
int FtVspcCreatePortOverlappedByNumA(int number);  /* not supported */
int FtVspcRemovePortA(const char* name);
int FtVspcRemovePortByNum(int number);
/* NULL on failure. No port event reaches the callback after FtVspcDetach has returned. */
FTVSPC_HANDLE FtVspcAttachA(const char* name, FTVSPC_PORT_CALLBACK callback, void* context);
int FtVspcDetach(FTVSPC_HANDLE handle);

/* Data. Read and the count of waiting bytes never wait; Write queues all bytes or none. */
int FtVspcRead(FTVSPC_HANDLE handle, void* buffer, unsigned size, unsigned* count);
int FtVspcWrite(FTVSPC_HANDLE handle, const void* data, unsigned count);
int FtVspcGetInQueueBytes(FTVSPC_HANDLE handle, unsigned* count);

/* Not one of the vendor's calls: the port's descriptor, for poll() alone (never read or write
 * it: every read carries a status byte that the library takes). It is readable when the
 * application wrote bytes or changed its settings, writable when the port takes bytes again
 * (FtVspcWrite refused them with FTVSPC_ERROR_QUEUE_FULL), and hung up while no application holds
 * the port. Valid until the port is removed; -1 for an unknown handle. */
int FtVspcGetWaitHandle(FTVSPC_HANDLE handle);

/* Lines towards the application. A pty carries none: the values are kept and read back. */
int FtVspcSetCts(FTVSPC_HANDLE handle, int on);
int FtVspcSetDsr(FTVSPC_HANDLE handle, int on);
int FtVspcSetDcd(FTVSPC_HANDLE handle, int on);
int FtVspcSetRing(FTVSPC_HANDLE handle, int on);
int FtVspcGetCts(FTVSPC_HANDLE handle, int* on);
int FtVspcGetDsr(FTVSPC_HANDLE handle, int* on);
int FtVspcGetDcd(FTVSPC_HANDLE handle, int* on);
int FtVspcGetRing(FTVSPC_HANDLE handle, int* on);

/* Kept and read back: the pacing of a port follows the device's transmit chunk. */
int FtVspcSetBitrateEmulation(FTVSPC_HANDLE handle, int on);
int FtVspcGetBitrateEmulation(FTVSPC_HANDLE handle, int* on);

/* Line conditions a pty cannot carry: the getters give 0, setting one is not supported. */
int FtVspcGetBreak(FTVSPC_HANDLE handle, int* on);
int FtVspcSetBreak(FTVSPC_HANDLE handle, int on);
int FtVspcGetParity(FTVSPC_HANDLE handle, int* on);
int FtVspcSetParity(FTVSPC_HANDLE handle, int on);
int FtVspcGetOverrun(FTVSPC_HANDLE handle, int* on);
int FtVspcSetOverrun(FTVSPC_HANDLE handle, int on);
int FtVspcGetFraming(FTVSPC_HANDLE handle, int* on);
int FtVspcSetFraming(FTVSPC_HANDLE handle, int on);

/* Errors and information. The message of the calling thread's last error code names the path or
 * system error behind it; other codes give their general text. */
int FtVspcGetLastError(void);
int FtVspcGetErrorMessageA(int code, char* buffer, unsigned size);
int FtVspcGetInfoA(char* buffer, unsigned size);

/* Port lists: Enum... gives the number of ports (-1 on failure), the others read entry index.
 * Physical ports are not listed by this library. */
int FtVspcEnumPhysical(void);
int FtVspcGetPhysicalNum(int index, int* number);
int FtVspcGetPhysicalA(int index, char* name, unsigned size);
int FtVspcEnumVirtual(void);
int FtVspcGetVirtualNum(int index, int* number);
int FtVspcGetVirtualA(int index, char* name, unsigned size); /* the link's path */

/* Ports that outlive the process, and ports whose opening the owner must allow: neither exists
 * here. The getters give 0; setting 0 succeeds, setting 1 is not supported. */
int FtVspcGetPermanentByNum(int number, int* on);
int FtVspcGetPermanentA(const char* name, int* on);
int FtVspcSetPermanentByNum(int number, int on);
int FtVspcSetPermanentA(const char* name, int on);
int FtVspcGetQueryOpenByNum(int number, int* on);
int FtVspcGetQueryOpenA(const char* name, int* on);
int FtVspcSetQueryOpenByNum(int number, int on);
int FtVspcSetQueryOpenA(const char* name, int on);

/* Not one of the device's calls: removes every link this process created, and nothing else.
 * Safe inside a signal handler, for a host that ends on a signal without running destructors. */
void FtVspcRemoveLinks(void);

#ifdef __cplusplus
}
#endif

/* Every entry point the device resolves, for X-macro use. */
/* clang-format off */
#define FTVSPC_ENTRY_POINTS(X)                                                                    \
  X(FtVspcApiInitA) X(FtVspcApiClose) X(FtVspcCreatePortA) X(FtVspcRemovePortA) X(FtVspcAttachA)  \
  X(FtVspcDetach) X(FtVspcRead) X(FtVspcWrite) X(FtVspcGetInQueueBytes) X(FtVspcSetCts)           \
  X(FtVspcSetDsr) X(FtVspcSetDcd) X(FtVspcSetRing) X(FtVspcSetBitrateEmulation)                   \
  X(FtVspcGetLastError) X(FtVspcGetErrorMessageA) X(FtVspcCreatePortByNum)                        \
  X(FtVspcCreatePortOverlappedByNumA) X(FtVspcCreatePortOverlappedA) X(FtVspcRemovePortByNum)     \
  X(FtVspcGetCts) X(FtVspcGetDcd) X(FtVspcGetDsr) X(FtVspcGetRing) X(FtVspcGetBitrateEmulation)   \
  X(FtVspcGetBreak) X(FtVspcSetBreak) X(FtVspcGetParity) X(FtVspcSetParity) X(FtVspcGetOverrun)   \
  X(FtVspcSetOverrun) X(FtVspcGetFraming) X(FtVspcSetFraming) X(FtVspcGetInfoA)                   \
  X(FtVspcEnumPhysical) X(FtVspcGetPhysicalNum) X(FtVspcGetPhysicalA) X(FtVspcEnumVirtual)        \
  X(FtVspcGetVirtualNum) X(FtVspcGetVirtualA) X(FtVspcGetPermanentByNum) X(FtVspcGetPermanentA)   \
  X(FtVspcSetPermanentByNum) X(FtVspcSetPermanentA) X(FtVspcGetQueryOpenByNum)                    \
  X(FtVspcGetQueryOpenA) X(FtVspcSetQueryOpenByNum) X(FtVspcSetQueryOpenA)
/* clang-format on */

#ifdef __cplusplus
/* A pointer to each entry point, for a caller that loads the library at run time. */
struct FtVspcEntryPoints {
#define FTVSPC_POINTER(name) decltype(&::name) name = nullptr;
  FTVSPC_ENTRY_POINTS(FTVSPC_POINTER)
#undef FTVSPC_POINTER
};
#endif

/* The number of a port name, the same for the library's events and the device's table: the
 * number after "COM" for names of that form, else the digits that end the name (after its last
 * '/'), else 0. */
static inline int FtVspcPortNumber(const char* name) {
  const char* base = name;
  for (const char* p = name; *p; ++p)
    if (*p == '/') base = p + 1;
  const char* digits = base;
  if ((base[0] == 'C' || base[0] == 'c') && (base[1] == 'O' || base[1] == 'o') &&
      (base[2] == 'M' || base[2] == 'm')) {
    digits = base + 3;
  } else {
    const char* end = base;
    while (*end) ++end;
    digits = end;
    while (digits > base && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  }
  int n = 0;
  for (int i = 0; i < 9 && digits[i] >= '0' && digits[i] <= '9'; ++i)
    n = n * 10 + (digits[i] - '0');
  return n;
}

#endif
