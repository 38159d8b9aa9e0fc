// TTrace: the frame trace, every multiplexer frame the engine sends or receives decoded field by
// field (CmuxTraceRecord) into a text file, "QUBO.log". The engine's thread only hands the frame
// over with its time; a writer thread of its own decodes and writes it into the file, which it
// keeps open (TRecordQueue). The file is bounded: a record that would take it past its limit
// first moves it aside to the same name with ".1" (replacing the one there) and starts it anew,
// so the trace holds at most twice the limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/trecordqueue.h"

class TTrace : public TRecordQueue {
 public:
  static constexpr std::uint64_t kMiB = 1 << 20;

  // Starts the file empty. detail as CmuxDebug: 1 header fields, 2 control messages too, 3 and
  // more the information octets too. maxBytes: the limit of one file, at least 1 MiB.
  TTrace(std::string fileName, int detail, std::uint64_t maxBytes, Warn warn);
  ~TTrace() override;

  // frame starts with the opening flag and holds at least the header, the information field and
  // the FCS.
  void Frame(const std::uint8_t* frame, bool received);

 private:
  void Begin() override;
  void WriteBatch(const std::vector<std::uint8_t>& batch, std::uint64_t records) override;
  void Open();
  // Writes text, moving a file that it would take past its limit aside first.
  bool Write(const std::string& text);

  const int detail_;
  const std::uint64_t max_bytes_;
  // The writer's own.
  int fd_ = -1;
  bool regular_ = false;  // only a regular file is moved aside
  std::uint64_t size_ = 0;
};
