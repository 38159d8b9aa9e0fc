// The IP serial library: a serial port on a network serial server, reached over Telnet with the
// COM port control option (RFC 2217). The IP serial device loads it at run time, so every call
// is plain C. A port may be used from two threads at once (a worker reading and writing, the
// owner changing settings). A call holds the port only for bounded work, whatever the server
// sends: it takes at most 256 KiB or 20 ms from the socket, and a setting change lets go of the
// port while it waits for the answer. A server that makes us queue more than 16 KiB of replies
// beyond the data it has not read is dropped as broken (NSIO_CLOSED from then on).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define NSIO_API __attribute__((visibility("default")))

// Results: 0 or a count for success, one of these for failure.
enum {
  NSIO_OK = 0,
  NSIO_BADPORT = -1,    // no open port with this id
  NSIO_BADPARAM = -2,   // an argument out of range (address, TCP port, code, mode, size)
  NSIO_NOCONNECT = -3,  // the server refused, was unreachable or did not accept in time
  NSIO_NEGOTIATE = -4,  // connected, but the server refused COM port control or hung up
  NSIO_TIMEOUT = -5,    // the server did not answer a setting in time
  NSIO_REFUSED = -6,    // the server answered a setting with another value than asked
  NSIO_CLOSED = -7,     // the connection is gone
};

// Mode byte of nsio_ioctl: data bits, stop bits and parity added together.
enum {
  NSIO_BIT_5 = 0,
  NSIO_BIT_6 = 1,
  NSIO_BIT_7 = 2,
  NSIO_BIT_8 = 3,
  NSIO_STOP_1 = 0,
  NSIO_STOP_2 = 4,
  NSIO_P_NONE = 0,
  NSIO_P_EVEN = 8,
  NSIO_P_ODD = 16,
  NSIO_P_MARK = 24,
  NSIO_P_SPACE = 32,
};

// Flow bits of nsio_flowctrl: either hardware bits or software bits, or none.
enum { NSIO_F_CTS = 1, NSIO_F_RTS = 2, NSIO_F_TXXON = 4, NSIO_F_RXXON = 8 };

// Line bits of nsio_lstatus.
enum { NSIO_S_CTS = 1, NSIO_S_DSR = 2, NSIO_S_RI = 4, NSIO_S_DCD = 8 };

// Both only keep the calls symmetric: ports work without them; nsio_end closes every open port.
NSIO_API int nsio_init(void);
NSIO_API int nsio_end(void);

// Connects to a numeric IPv4 or IPv6 address and TCP port, agrees on COM port control, binary
// transmission both ways and suppress-go-ahead, and waits until the server has answered a
// question about its port, all within timeoutMs (<= 0: 3000). The port id (>= 1), or
// NSIO_BADPARAM, NSIO_NOCONNECT, NSIO_NEGOTIATE.
NSIO_API int nsio_open(const char* address, int tcpPort, int timeoutMs);
NSIO_API int nsio_close(int port);

// Baud rate code 0..19 (50, 75, 110, 134, 150, 300, 600, 1200, 1800, 2400, 4800, 7200, 9600,
// 19200, 38400, 57600, 115200, 230400, 460800, 921600) and mode byte. Waits for the server's
// answers: 0 when it confirmed all four values.
NSIO_API int nsio_ioctl(int port, int baudCode, int mode);
// Flow bits as above; waits for the server's answer: 0 when it confirmed the flow control.
NSIO_API int nsio_flowctrl(int port, int mode);
// on: 1 raise, 0 drop. Sent without waiting (a server on a port without modem lines never
// answers): 0 once the request is on its way.
NSIO_API int nsio_DTR(int port, int on);
NSIO_API int nsio_RTS(int port, int on);

// Line bits from the server's last modem-state notification (0 before the first one), or a
// failure once the connection is gone.
NSIO_API int nsio_lstatus(int port);

// Never wait. nsio_read: bytes copied (0 when none); NSIO_CLOSED once the connection is gone and
// everything received has been read. nsio_write: bytes accepted (0 while the server holds the
// flow or the send buffer is full).
NSIO_API int nsio_read(int port, char* buffer, int size);
NSIO_API int nsio_write(int port, const char* buffer, int count);

// Ours, not among Moxa's calls: what a caller that moves the port's data waits for before its
// next nsio_read or nsio_write is worth making. Returns 1 with the socket in *fd and the poll()
// events in *events (POLLIN, and POLLOUT while bytes wait for the server to take them); 0 when
// received bytes, or the end of the connection, already wait for nsio_read; or NSIO_BADPORT.
// The descriptor is for poll() alone and valid until nsio_close.
NSIO_API int nsio_waitfd(int port, int* fd, short* events);

// The entry points as the loader resolves them.
typedef int (*nsio_init_fn)(void);
typedef int (*nsio_end_fn)(void);
typedef int (*nsio_open_fn)(const char*, int, int);
typedef int (*nsio_close_fn)(int);
typedef int (*nsio_ioctl_fn)(int, int, int);
typedef int (*nsio_flowctrl_fn)(int, int);
typedef int (*nsio_line_fn)(int, int);
typedef int (*nsio_lstatus_fn)(int);
typedef int (*nsio_read_fn)(int, char*, int);
typedef int (*nsio_write_fn)(int, const char*, int);
typedef int (*nsio_waitfd_fn)(int, int*, short*);

#ifdef __cplusplus
}
#endif
