// TMoxa: a serial port on a network serial server, reached through the IP serial library (the
// nsio_* calls), loaded at run time. The settings go to the server's port as a baud rate code
// and a mode byte; a worker moves bytes between the library and the rings and copies the port's
// input lines into the line word. It sleeps until the library's socket is ready or the user side
// has something to send (a library without nsio_waitfd is looked at every 8 ms instead). A
// connection the server closed or reset is a port that went away: once everything received has been
// read the worker reports it once (place 1 in ThreadErrorLine) and the device is no longer open.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/library.h"
#include "platform/nsio/nsio.h"
#include "src/tdevice.h"

// Shared with the worker thread, under the device lock.
struct TMoxaRecord {
  TBufferBlock* Buffer;
  std::int32_t PortId;  // -1 while not open
  std::int32_t Pause;
  nsio_read_fn Read;
  nsio_write_fn Write;
  nsio_lstatus_fn LStatus;
  nsio_waitfd_fn WaitFd;  // optional: ours has it, Moxa's does not
};

class TMoxa : public TDevice {
 public:
  // How long the library may take to reach the server and agree on port control.
  static constexpr int kOpenTimeoutMs = 3000;

  TMoxa(const char* dllFileName, const char* host, const char* port);
  ~TMoxa() override;

  bool IsOpen() override;
  int SetSpeed(const char* speed) override;
  // The session on a physical link tells the module this speed.
  int GetSpeed(char* buffer) override;
  int SetFormat(const char* format) override;
  int SetFlow(const char* flow) override;
  int SetLines(std::uint8_t bits) override;
  int ClearLines(std::uint8_t bits) override;
  int GetLines(std::uint32_t* lines) override { return CopyLineBits(lines); }
  int WaitTxEmpty(int) override { return 0; }

 private:
  bool LoadLibrary(const char* dllFileName);
  int Apply(const char* operation);
  int SendLines(std::uint8_t bits, int on);
  // One turn of the worker, in its steps, and what it waits for next.
  bool Turn(const TWaitSet& ready);
  void ModemStatus();
  void Receive();
  void Transmit();
  void ConnectionGone();
  void Wants(TWaitSet& next);

  std::unique_ptr<TMoxaRecord> record_;
  TWorkerThread worker_;
  platform::Library library_;
  nsio_init_fn init_ = nullptr;
  nsio_end_fn end_ = nullptr;
  nsio_open_fn open_ = nullptr;
  nsio_close_fn close_ = nullptr;
  nsio_ioctl_fn ioctl_ = nullptr;
  nsio_flowctrl_fn flowctrl_ = nullptr;
  nsio_read_fn read_ = nullptr;
  nsio_write_fn write_ = nullptr;
  nsio_line_fn dtr_ = nullptr;
  nsio_line_fn rts_ = nullptr;
  nsio_lstatus_fn lstatus_ = nullptr;
  std::int32_t mode_ = 3;        // N81
  std::int32_t baud_code_ = 16;  // 115200
  bool started_ = false;         // this device counts among those that started the library
  bool gone_ = false;            // the server ended the connection; under the lock
  bool tx_taken_ = false;        // worker-only: the library took all the last write offered
};
