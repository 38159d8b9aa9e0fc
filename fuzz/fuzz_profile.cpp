// The profile-file reader and writer on arbitrary file contents, with a section, key and value
// that come from the input as well (a future caller may pass on what it was given): a write that
// is refused leaves the file exactly as it was; one that is taken reads back as the same line on
// its own would, and every other key reads as before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace {

// Takes the last n octets of text off as a string of their own.
std::string TakeTail(std::string& text, std::size_t n) {
  n = n < text.size() ? n : text.size();
  std::string tail = text.substr(text.size() - n);
  text.resize(text.size() - n);
  return tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string value = TakeTail(text, data[2] % 32);
  const std::string key = TakeTail(text, data[1] % 16);
  const std::string section = TakeTail(text, data[0] % 16);

  platform::ProfileFile f = platform::ProfileFile::Parse(text);
  std::vector<std::string> sections = {"System", "ChannelPh", "channel0", "", section};
  std::vector<std::string> keys = {"ChnlPort", "Debug", "top", "", key};
  std::vector<std::optional<std::string>> before;
  for (const std::string& s : sections)
    for (const std::string& k : keys) {
      before.push_back(f.Get(s, k));
      (void)f.GetString(s, k, "d", 1023);
      (void)f.GetInt(s, k, 7);
    }

  const std::string old_text = f.Text();
  if (!f.Set(section, key, value)) {
    if (platform::ProfileFile::Writable(section, key, value)) __builtin_trap();
    if (f.Text() != old_text) __builtin_trap();
    return 0;
  }
  if (!platform::ProfileFile::Writable(section, key, value)) __builtin_trap();
  const platform::ProfileFile again = platform::ProfileFile::Parse(f.Text());
  const platform::ProfileFile alone =
      platform::ProfileFile::Parse("[" + section + "]\n" + key + "=" + value + "\n");
  if (again.Get(section, key) != alone.Get(section, key)) __builtin_trap();
  std::size_t i = 0;
  for (const std::string& s : sections)
    for (const std::string& k : keys) {
      const bool written = platform::SameText(s, section) && platform::SameText(k, key);
      if (!written && again.Get(s, k) != before[i]) __builtin_trap();
      ++i;
    }
  // The fixed writes of the program read back as written.
  if (!f.Set("ChannelPh", "ChnlPort", "COM7") || !f.Set("New", "Key", "v")) __builtin_trap();
  const platform::ProfileFile fixed = platform::ProfileFile::Parse(f.Text());
  if (fixed.GetString("ChannelPh", "ChnlPort", "") != "COM7") __builtin_trap();
  if (fixed.GetString("New", "Key", "") != "v") __builtin_trap();
  // The check of a configuration walks every section and key line.
  for (const std::string& s : f.Sections()) {
    if (!f.HasSection(s)) __builtin_trap();
    for (const auto& [k, v] : f.Entries(s))
      if (!f.Get(s, k).has_value()) __builtin_trap();
  }
  return 0;
}
