// The --events file: one line per event, each stamped with the seconds since start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TSimEvents {
 public:
  TSimEvents();
  ~TSimEvents();
  TSimEvents(const TSimEvents&) = delete;
  TSimEvents& operator=(const TSimEvents&) = delete;

  // Opens (truncates) the file; false with a message when it cannot be written.
  bool Open(const std::string& path, std::string& error);
  // Keeps the lines in memory instead, for tests.
  void Collect() { collect_ = true; }

  bool On() const { return file_ != nullptr || collect_; }
  void Add(const std::string& line);
  void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::FILE* file_ = nullptr;
  bool collect_ = false;
  std::vector<std::string> lines_;
  std::uint32_t start_ms_ = 0;
};

// Text for the events: printable ASCII as it is, anything else as <XX>.
std::string SimPrintable(const std::uint8_t* data, std::size_t n, std::size_t most = 80);
std::string SimPrintable(const std::string& text, std::size_t most = 80);

// One line describing a frame (opening flag first, FCS last, no closing flag needed).
std::string SimDescribeFrame(const std::uint8_t* frame);
// Short name of a control message type ("MSC", "Test" ...), or "unknown".
const char* SimMessageName(std::uint8_t type);
