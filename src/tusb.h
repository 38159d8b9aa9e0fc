// TUsb: a module's own USB serial port (a CDC-ACM ttyACM, or any tty), opened by the path exactly
// as configured. A sibling of the serial port device with these differences: it learns which
// settings the driver takes and refuses the others, never reads the modem-status inputs, hands
// the driver up to 32 KiB at a time from a linear buffer, and measures no throughput. Its worker
// sleeps in poll() until the port has bytes or room or the user side has something to send. When
// the device is gone (unplugged, hung up) the worker reports it once and ends; the object stays
// usable until destroyed.
//
// Places in ThreadErrorLine: 585 the device was found gone while waiting for it, 606 receiving,
// 737 sending, 473 WaitTxEmpty.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/serialline.h"
#include "src/tdevice.h"

class TUsb : public TDevice {
 public:
  explicit TUsb(const char* portPath);
  ~TUsb() override;

  // A device that dropped off the bus is no longer open.
  bool IsOpen() override;
  int SetSpeed(const char* speed) override;
  int GetSpeed(char* buffer) override;
  int SetFormat(const char* format) override;
  int SetFlow(const char* flow) override;
  int SetLines(std::uint8_t bits) override;
  int ClearLines(std::uint8_t bits) override;
  int GetLines(std::uint32_t* lines) override;
  int WaitTxEmpty(int ms) override;

  static constexpr int kTxChunk = 0x8000;

 private:
  // The worker's turn, in its steps, and what it waits for next.
  bool Turn(const TWaitSet& ready);
  void Receive();
  void Transmit(short events);
  void Wants(TWaitSet& next);
  void TakeErrors(int place);
  // error is the errno that showed it, 0 for a hang-up.
  void DeviceGone(int place, int error);

  std::string path_;
  int fd_ = -1;
  platform::SerialSettable settable_;
  platform::ErrorCounters error_counters_;

  // Worker-only state. A chunk is taken from the ring whole and handed to the driver until it
  // has all of it, as one write that may take several calls.
  bool gone_ = false;
  std::array<std::uint8_t, kTxChunk> tx_chunk_{};
  int tx_length_ = 0;
  int tx_written_ = 0;

  TWorkerThread worker_;
};
