// The framed record decoder on arbitrary bytes from a "VTCP" peer, in chunks of arbitrary size and
// into outputs of arbitrary room: it never writes past its output, never stores more than arrived,
// and never touches the lines its own end drives. A record it encodes decodes to the same payload.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "src/tsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool server = data[0] & 1;
  const std::uint32_t own =
      (LINE_RTS | LINE_DTR | LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI) & ~PeerLineBits(server);
  std::uint32_t lines = 0xFFFFFF00u | (data[0] & own);
  const std::uint32_t kept = lines & ~PeerLineBits(server);

  // Each chunk: one byte of room for the output, one byte of length, then that many bytes.
  TRecordDecoder decoder;
  std::size_t i = 1;
  while (i + 2 <= size) {
    const std::size_t room = data[i];
    std::size_t chunk = data[i + 1];
    i += 2;
    if (chunk > size - i) chunk = size - i;
    std::size_t at = 0;
    do {
      // Exactly room bytes on the heap, so that a write past them is caught.
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[room == 0 ? 1 : room]);
      std::size_t consumed = 0;
      const int stored =
          decoder.Decode({data + i + at, chunk - at}, {out.get(), room}, lines, server, consumed);
      if (stored < 0 || static_cast<std::size_t>(stored) > room || consumed > chunk - at ||
          static_cast<std::size_t>(stored) > consumed)
        __builtin_trap();
      if (consumed == 0 && room > 0 && at < chunk) __builtin_trap();  // it must make progress
      at += consumed;
      if (room == 0) break;  // no room: the rest of this chunk is dropped
    } while (at < chunk);
    if ((lines & ~PeerLineBits(server)) != kept) __builtin_trap();
    i += chunk;
  }

  std::vector<std::uint8_t> record;
  EncodeRecord(record, REC_DATA, {data, size});
  TRecordDecoder fresh;
  std::vector<std::uint8_t> out(size);
  std::size_t consumed = 0;
  const int n = fresh.Decode(record, out, lines, server, consumed);
  const std::size_t expect = size < kRecordMaxPayload ? size : kRecordMaxPayload;
  if (static_cast<std::size_t>(n) != expect || std::memcmp(out.data(), data, expect) != 0)
    __builtin_trap();
  return 0;
}
