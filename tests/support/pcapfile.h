// Reads a classic pcap file back record by record, and asks tshark what it makes of one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace testing_support {

struct PcapRecord {
  std::uint32_t Seconds = 0;
  std::uint32_t Micros = 0;
  std::vector<std::uint8_t> Data;
};

struct PcapFile {
  bool Valid = false;  // the header is there and every record is whole
  std::uint32_t Magic = 0;
  std::uint32_t SnapLength = 0;
  std::uint32_t LinkType = 0;
  std::vector<PcapRecord> Records;
};

inline std::uint32_t Le32(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline PcapFile ParsePcap(const std::string& bytes) {
  PcapFile f;
  if (bytes.size() < 24) return f;
  f.Magic = Le32(bytes, 0);
  f.SnapLength = Le32(bytes, 16);
  f.LinkType = Le32(bytes, 20);
  std::size_t at = 24;
  while (at + 16 <= bytes.size()) {
    PcapRecord r;
    r.Seconds = Le32(bytes, at);
    r.Micros = Le32(bytes, at + 4);
    const std::uint32_t included = Le32(bytes, at + 8);
    if (Le32(bytes, at + 12) != included || at + 16 + included > bytes.size()) return f;
    r.Data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 16),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + 16 + included));
    f.Records.push_back(std::move(r));
    at += 16 + included;
  }
  f.Valid = at == bytes.size();
  return f;
}

inline PcapFile ReadPcap(const std::string& path) {
  return ParsePcap(TempDir::ReadFile(path));
}

// tshark's view of one frame: the fields asked for, in order.
using TsharkRow = std::vector<std::string>;

// Runs tshark on the file and splits its field output; empty when tshark could not run.
inline std::vector<TsharkRow> TsharkFields(const std::string& tshark, const std::string& file,
                                           const std::vector<std::string>& fields) {
  std::string command = "'" + tshark + "' -r '" + file + "' -T fields -E separator=/t";
  for (const std::string& f : fields) command += " -e " + f;
  command += " 2>/dev/null";
  std::vector<TsharkRow> rows;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return rows;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return {};
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    TsharkRow row;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace testing_support
