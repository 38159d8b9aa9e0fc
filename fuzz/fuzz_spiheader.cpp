// The header of a frame the module sends over SPI, any four octets: a size larger than a frame's
// payload is refused, any other is taken as it stands, the lines are the module's four and each is
// on exactly when its bit is clear, and the octets the header does not use change nothing. Our own
// header, for the size and lines the input gives, reads back as that size, its unused parts clear.
#include <cstdint>
#include <cstring>

#include "src/timcspi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSpiHeader) return 0;
  const int field = data[0] | ((data[1] & 0x0F) << 8);
  const auto header = DecodeSpiHeader(data);
  if (header.has_value() != (field <= TIMCSpi::kMaxPayload)) __builtin_trap();
  if (header) {
    if (header->Size != field) __builtin_trap();
    const struct {
      std::uint8_t bit;
      std::uint32_t line;
    } lines[] = {{0x10, LINE_RI}, {0x20, LINE_DCD}, {0x40, LINE_CTS}, {0x80, LINE_DSR}};
    std::uint32_t expected = 0;
    for (const auto& l : lines)
      if (!(data[3] & l.bit)) expected |= l.line;
    if (header->Lines != expected) __builtin_trap();
    std::uint8_t other[kSpiHeader];
    std::memcpy(other, data, kSpiHeader);
    other[1] ^= 0xF0;
    other[2] ^= 0xFF;
    other[3] ^= 0x0F;
    const auto same = DecodeSpiHeader(other);
    if (!same || same->Size != header->Size || same->Lines != header->Lines) __builtin_trap();
  }

  const int n = field % (TIMCSpi::kMaxPayload + 1);
  const std::uint32_t ours = data[2];
  std::uint8_t built[kSpiHeader];
  EncodeSpiHeader(built, n, ours);
  const auto back = DecodeSpiHeader(built);
  if (!back || back->Size != n) __builtin_trap();
  if ((built[1] & 0xF0) != 0 || built[2] != 0 || (built[3] & 0x3F) != 0) __builtin_trap();
  if (((built[3] & 0x40) == 0) != ((ours & LINE_RTS) != 0)) __builtin_trap();
  if (((built[3] & 0x80) == 0) != ((ours & LINE_DTR) != 0)) __builtin_trap();
  return 0;
}
