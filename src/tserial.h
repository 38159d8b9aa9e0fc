// TSerial: a local serial port (termios), polled by one worker thread every 8 ms, sooner when
// there is data to send, that moves bytes between the port and the rings, copies the modem-status
// inputs into the line word, collects the driver's error counts and measures the throughput.
#pragma once

#include <cstdint>

#include "platform/serialline.h"
#include "src/tdevice.h"

class TSerial : public TDevice {
 public:
  TSerial(const char* portName, int bufferSize);
  ~TSerial() override;

  // A port that went away is no longer open.
  bool IsOpen() override;
  int SetSpeed(const char* speed) override;
  int GetSpeed(char* buffer) override;
  int SetFormat(const char* format) override;
  int SetFlow(const char* flow) override;
  int SetLines(std::uint8_t bits) override;
  int ClearLines(std::uint8_t bits) override;
  int GetLines(std::uint32_t* lines) override;
  int WaitTxEmpty(int ms) override;
  int GetBitrate(std::int32_t* tx, std::int32_t* rx) override;

 private:
  // One turn of the worker, in its steps.
  void Turn();
  void ModemStatus();
  void Receive();
  void Transmit();
  void Throughput();
  void TakeErrors(int place);
  void PortGone(int place);
  bool Fail(const char* message, int code);

  int fd_ = -1;
  int rx_queue_size_ = 0;
  int tx_queue_size_ = 0;
  bool gone_ = false;
  platform::ErrorCounters error_counters_;

  // Throughput: bytes of the current window and rates of the last 8 windows of ~125 ms.
  std::uint32_t rx_bytes_ = 0, tx_bytes_ = 0;
  std::uint32_t rx_rates_[8] = {}, tx_rates_[8] = {};
  int window_ = 0;
  std::uint32_t window_ms_ = 0;
  std::uint32_t last_tick_ = 0;

  TWorkerThread worker_;
};
