// Payloads for links that carry Telnet underneath: every byte value, runs of 0xFF and sequences
// that look like Telnet commands, so that any escaping slip shows; and where two payloads differ.
#pragma once

#include <random>
#include <string>

namespace testing_support {

inline std::string TelnetLookingPayload(std::size_t size, unsigned seed) {
  using namespace std::string_literals;
  std::string s = "\xff\xff\xff\r\n\r\0\r\xff\xfa\x2c\x01\xff\xf0\xff\xfb\x2c"s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  std::mt19937 rng(seed);
  while (s.size() < size) s.push_back(static_cast<char>(rng() % 3 == 0 ? 0xFF : rng()));
  s.resize(size);
  return s;
}

inline std::string FirstDifference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) +
         " (got " + std::to_string(got.size()) + ")";
}

}  // namespace testing_support
