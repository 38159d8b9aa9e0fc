// TCmuxChnl: the device behind the channel of one DLC. The user side opens, writes, reads and sets
// its lines like any other link; the multiplexer engine plays the device side through TxTake,
// RxPut and the raw line operations. No worker thread, no handle.
#pragma once

#include <atomic>

#include "src/tdevice.h"

class TCmuxChnl : public TDevice {
 public:
  TCmuxChnl();

  int Open() override;
  int Close() override;
  bool IsOpen() override { return connected_; }
  bool IsRefused() override { return refused_; }
  int SetSpeed(const char* speed) override;
  int GetSpeed(char* buffer) override;
  int SetFormat(const char*) override { return 0; }
  int SetFlow(const char*) override { return 0; }
  // Lines carries both directions: the user's RTS and DTR, the module's CTS, DSR, DCD and RI.
  int SetLines(std::uint8_t bits) override { return RaiseLineBits(bits & 3u); }
  int ClearLines(std::uint8_t bits) override { return LowerLineBits(bits & 3u); }
  int GetLines(std::uint32_t* lines) override { return CopyLineBits(lines); }
  int WaitTxEmpty(int) override { return 0; }  // a DLC has no driver queue
  int SetConnected(bool connected) override;
  bool IsOpenRequested() override { return open_requested_; }
  int SetRefused() override;
  int SetLinesRaw(std::uint32_t bits) override { return RaiseLineBits(bits); }
  int ClearLinesRaw(std::uint32_t bits) override { return LowerLineBits(bits); }
  int GetLinesRaw(std::uint32_t* lines) override { return CopyLineBits(lines); }

 private:
  // Each flag is written by one side and read by the other.
  std::atomic<bool> connected_{false};
  std::atomic<bool> open_requested_{false};
  std::atomic<bool> refused_{false};
};
