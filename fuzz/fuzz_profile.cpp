// The profile-file reader and writer on arbitrary file contents.
#include <cstdint>
#include <string>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::ProfileFile f = platform::ProfileFile::Parse(text);
  for (const char* section : {"System", "ChannelPh", "channel0", ""}) {
    for (const char* key : {"ChnlPort", "Debug", "top", ""}) {
      (void)f.GetString(section, key, "d", 1023);
      (void)f.GetInt(section, key, 7);
    }
  }
  // The check of a configuration walks every section and key line.
  for (const std::string& section : f.Sections()) {
    if (!f.HasSection(section)) __builtin_trap();
    for (const auto& [key, value] : f.Entries(section))
      if (f.Get(section, key).has_value() != true) __builtin_trap();
  }
  f.Set("ChannelPh", "ChnlPort", "COM7");
  f.Set("New", "Key", "v");
  // A written file reads back what was written.
  platform::ProfileFile again = platform::ProfileFile::Parse(f.Text());
  if (again.GetString("ChannelPh", "ChnlPort", "") != "COM7") __builtin_trap();
  if (again.GetString("New", "Key", "") != "v") __builtin_trap();
  return 0;
}
