// Fixed-size, zero-terminated text fields: the records of the kit are plain and copyable byte
// for byte, so their texts live in arrays with a fixed limit.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies at most N - 1 characters of src into dst and terminates it.
template <std::size_t N>
void SetText(char (&dst)[N], std::string_view src) {
  std::size_t n = src.size() < N - 1 ? src.size() : N - 1;
  if (n > 0) std::memmove(dst, src.data(), n);
  dst[n] = '\0';
}

// Copies at most size - 1 characters into a caller's buffer of size bytes.
inline void CopyText(char* dst, std::size_t size, std::string_view src) {
  if (size == 0) return;
  std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
  if (n > 0) std::memmove(dst, src.data(), n);
  dst[n] = '\0';
}

// How the log shows a byte that is not plain text: "<LF>", "<CR>" or "<XX>" in upper-case hex.
// Returns the length written to piece.
inline int ShowByte(unsigned char c, char (&piece)[8]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char* named = c == 0x0A ? "<LF>" : c == 0x0D ? "<CR>" : nullptr;
  if (named) {
    std::memcpy(piece, named, 5);
  } else {
    const char hex[] = {'<', kHex[c >> 4], kHex[c & 15], '>', '\0'};
    std::memcpy(piece, hex, sizeof hex);
  }
  return 4;
}
