// TSerial: a local serial port (termios) with one worker thread that sleeps until the port has
// bytes or room, the user side has something to send, or a deadline is due; it moves bytes
// between the port and the rings, copies the modem-status inputs into the line word, collects the
// driver's error counts and measures the throughput. The inputs are awaited where the driver can
// say when they change (TIOCMIWAIT, on a helper thread), else sampled every 50 ms; a pty has none.
// While bytes wait in the driver's output queue the worker looks again when it should have drained,
// and tells the user side once it holds kReleaseOctets or fewer: over a UART the engine hands a
// frame down only then. A queue the peer holds back (CTS off under RTS/CTS) is not looked at on a
// timer: the change of CTS wakes the worker, and where that cannot be waited for the looks back
// off.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/modemwait.h"
#include "platform/serialline.h"
#include "src/tdevice.h"

class TSerial : public TDevice {
 public:
  // The driver's output queue that counts as drained, in octets.
  static constexpr int kReleaseOctets = 16;
  // How often the inputs are looked at where the driver cannot say when they change.
  static constexpr int kLineSampleMs = 50;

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
  // One turn of the worker, in its steps, and what it waits for next.
  bool Turn(const TWaitSet& ready);
  void ModemStatus();
  void Receive(short events);
  void Transmit();
  void OutputQueue(bool timedOut);
  // The queue does not move and only CTS coming back will move it, which the line wait tells.
  bool HeldByCts() const;
  void Throughput();
  void Wants(TWaitSet& next);
  // The time the line needs to send octets at the port's speed, at most a second.
  std::chrono::microseconds SendTime(int octets) const;
  void TakeErrors(int place);
  // error is the errno that showed it, 0 for a hang-up.
  void PortGone(int place, int error);
  bool Fail(const char* message, int code);

  std::string path_;
  int fd_ = -1;
  int rx_queue_size_ = 0;
  int tx_queue_size_ = 0;
  bool gone_ = false;
  platform::ErrorCounters error_counters_;
  unsigned baud_ = 115200;

  // Whether the driver keeps an output queue: a UART's does (a port with modem-status lines, or
  // one whose queue was seen to hold bytes), a pty's never holds any. Under the device lock.
  bool queues_output_ = false;

  // Worker-only: whether the driver left bytes of the ring untaken, what its output queue held
  // after the last turn, and whether the user side waits to hear that it drained.
  bool tx_left_ = false;
  int out_queued_ = 0;
  bool drain_awaited_ = false;
  // Looks at the queue, due when it should have drained, that found it had not moved at all: each
  // doubles the time to the next look.
  int drain_stalls_ = 0;
  bool rtscts_ = false;  // the port's flow control is RTS/CTS

  // The inputs: whether the port has them at all, and the wait for their changes.
  bool has_lines_ = false;
  bool line_recheck_ = false;  // a change was seen: look once more at line_recheck_at_
  std::uint32_t line_recheck_at_ = 0;
  platform::ModemStatusWait line_wait_;

  // Throughput: bytes of the current window and rates of the last 8 windows of ~125 ms. Idle
  // (all rates 0, nothing counted) the worker keeps no window open: the next one starts with
  // the next bytes.
  std::uint32_t rx_bytes_ = 0, tx_bytes_ = 0;
  std::uint32_t rx_rates_[8] = {}, tx_rates_[8] = {};
  int window_ = 0;
  std::uint32_t window_start_ = 0;
  bool idle_ = true;

  TWorkerThread worker_;
};
