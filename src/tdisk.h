// TDisk: a file standing in for a peer. In read mode the channel receives the file's bytes (and
// whatever is appended later); in write mode everything written to the channel goes to the file.
// A file is always ready: the worker reads until the end or a full ring, then sleeps until the
// file grows (inotify) or the ring has room; in write mode it sleeps until there is data.
#pragma once

#include <cstdio>

#include "src/tdevice.h"

class TDisk : public TDevice {
 public:
  TDisk(const char* fileName, std::uint32_t mode);
  ~TDisk() override;

  bool IsOpen() override;
  int SetSpeed(const char*) override { return 0; }
  int SetFormat(const char*) override { return 0; }
  int SetFlow(const char*) override { return 0; }
  int SetLines(std::uint8_t bits) override { return RaiseLineBits(bits & 0x3Cu); }
  int ClearLines(std::uint8_t bits) override { return LowerLineBits(bits & 0x3Cu); }
  int GetLines(std::uint32_t* lines) override { return CopyLineBits(lines); }
  int WaitTxEmpty(int) override { return 0; }
  bool IsOpenRequested() override { return true; }
  int SetLinesRaw(std::uint32_t bits) override { return RaiseLineBits(bits); }
  int ClearLinesRaw(std::uint32_t bits) override { return LowerLineBits(bits); }
  int GetLinesRaw(std::uint32_t* lines) override { return CopyLineBits(lines); }

 private:
  bool Turn(const TWaitSet& ready);
  void ReadFile();
  void WriteFile();
  void Wants(TWaitSet& next);

  std::uint32_t mode_ = 0;
  std::FILE* file_ = nullptr;
  bool open_ = false;
  int grown_ = -1;          // inotify: the file was written to; -1 without it
  bool at_end_ = false;     // read mode: the last read reached the end of the file
  bool unwritten_ = false;  // write mode: the file took fewer bytes than offered
  TWorkerThread worker_;
};
