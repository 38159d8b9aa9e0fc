// TCapture: the multiplexer frames of a link as a pcap file that Wireshark and tshark decode with
// their TS 27.010 dissector ("mux27010"). The file's link-layer header type is LINKTYPE_MUX27010
// (236); each record holds that type's header, of which only its size octet (0: no PPP chunks are
// described) and the direction octet are used, then the frame from flag to flag.
//
// The thread that hands frames over never waits for the file: records go into a bounded queue
// that a writer thread of its own empties (TRecordQueue). A record that finds the queue full, or
// that the file refuses, is lost and counted; the owner is told once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/trecordqueue.h"

class TCapture : public TRecordQueue {
 public:
  // As the dissector names them: 0 "Application => Module", 1 "Module => Application".
  enum Direction : std::uint8_t { ToModule = 0, FromModule = 1 };

  static constexpr std::uint32_t kLinkType = 236;
  // Large enough for the longest frame the parser admits with its record header.
  static constexpr std::uint32_t kSnapLength = 262144;

  // Starts the writer, which empties the file and writes its header before the first record.
  // warn receives the lines for the log, on the thread that handed over a frame or destroys the
  // capture: once when records start being lost, and the count at the end.
  TCapture(std::string fileName, Warn warn);
  // Writes what is queued, then ends the writer.
  ~TCapture() override;

  // frame starts with the opening flag and holds at least the header, the information field and
  // the FCS; the closing flag is written after the FCS, since a frame only counts as one once its
  // closing flag came.
  void Frame(const std::uint8_t* frame, Direction direction);

 private:
  void Begin() override;
  void WriteBatch(const std::vector<std::uint8_t>& batch, std::uint64_t records) override;
  bool OpenFile();
  bool WriteHeader();

  // The writer's own.
  int fd_ = -1;
  bool header_written_ = false;
  std::uint64_t file_size_ = 0;
};
