// The process list, for the single-instance check: each process with the base name of its
// executable, lower-cased, as the Windows snapshot gives image names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

struct ProcessEntry {
  std::uint32_t ProcessId = 0;
  std::string ExeFile;  // base name of /proc/PID/exe, lower case
};

// Fills at most records.size() entries and returns how many it filled. Processes whose
// executable cannot be read (another user's, kernel threads) are left out; an unreadable
// procRoot gives 0.
std::size_t ListProcesses(std::span<ProcessEntry> records, const std::string& procRoot = "/proc");

}  // namespace platform
