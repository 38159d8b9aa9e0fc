#include "platform/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::size_t ListProcesses(std::span<ProcessEntry> records, const std::string& procRoot) {
  if (records.empty()) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return 0;
  std::size_t filled = 0;
  while (filled < records.size()) {
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    if (!AllDigits(e->d_name)) continue;
    const unsigned long pid = std::strtoul(e->d_name, nullptr, 10);
    if (pid > UINT32_MAX) continue;
    char target[4096];
    const std::string link = procRoot + "/" + e->d_name + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<std::size_t>(n));
    std::string base = path.substr(path.find_last_of('/') + 1);
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    records[filled].ProcessId = static_cast<std::uint32_t>(pid);
    records[filled].ExeFile = std::move(base);
    ++filled;
  }
  return filled;
}

}  // namespace platform
