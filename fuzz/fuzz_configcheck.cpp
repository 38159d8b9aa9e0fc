// The check of a configuration at start on arbitrary file contents: it reads every section and
// key and parses speeds, frame sizes and paths.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ConfigCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("fuzz-configcheck-" + std::to_string(::getpid()) + ".ini"))
                                      .string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const TConfigCheck check(path);
  for (const auto& problem : check.Problems())
    if (problem.Text.empty()) __builtin_trap();
  for (int i = 0; i < 4; ++i) (void)check.PortTaken(i);
  std::filesystem::remove(path);
  return 0;
}
