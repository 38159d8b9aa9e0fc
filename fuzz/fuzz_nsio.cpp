// The IP serial library's Telnet receiver on arbitrary server bytes, split anywhere and sent again
// and again as a server that never reads would, and the escaping round trip: data sent through
// one session comes out of a receiving one unchanged while the sender switches between binary
// and NVT mode in the middle of the stream.
#include <cstdint>
#include <string>

#include "platform/nsio/comport.h"

namespace {

void Feed(nsio::ComPortSession& s, const std::string& bytes) {
  s.Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string Drain(nsio::ByteQueue& q) {
  std::string out(q.Data(), q.Size());
  q.Consume(q.Size());
  return out;
}

const std::string kDoBinary("\xff\xfd\x00", 3), kDontBinary("\xff\xfe\x00", 3),
    kWillBinary("\xff\xfb\x00", 3), kWontBinary("\xff\xfc\x00", 3);

// Our replies never grow past their bound, however long the server goes on without reading them.
void Receiver(const std::uint8_t* stream, std::size_t n, std::size_t split) {
  nsio::ComPortSession s;
  s.Start();
  Drain(s.Wire());
  s.Receive(stream, split);
  s.Receive(stream + split, n - split);
  std::size_t fed = n;
  std::size_t wire = s.Wire().Size();
  // Again while it makes us queue more, until it would have passed the bound twice over.
  while (n > 0 && fed < 2 * nsio::kWireLimit) {
    s.Receive(stream, n);
    fed += n;
    if (s.Wire().Size() == wire) break;
    wire = s.Wire().Size();
  }
  if (s.Wire().Size() > nsio::kWireLimit) __builtin_trap();
  if (s.Rx().Size() > fed) __builtin_trap();
  if (s.ModemLines() < 0 || s.ModemLines() > 15) __builtin_trap();
}

// The sender's mode flips after every segment; its WILL or WONT BINARY travels in the same
// stream as the data around it, and the receiver reads it all in two chunks.
void RoundTrip(const std::uint8_t* stream, std::size_t n, bool binary, std::size_t segment,
               std::size_t split) {
  nsio::ComPortSession from, to;
  from.Start();
  to.Start();
  Feed(from, binary ? kDoBinary : kDontBinary);
  Feed(to, binary ? kWillBinary : kWontBinary);
  if (from.SendsBinary() != binary || to.ReceivesBinary() != binary) __builtin_trap();
  Drain(from.Wire());

  std::string wire;
  for (std::size_t at = 0; at < n;) {
    const std::size_t end = std::min(n, at + segment);
    while (at < end) {
      at += from.Encode(reinterpret_cast<const char*>(stream) + at, end - at);
      wire += Drain(from.Wire());
    }
    Feed(from, from.SendsBinary() ? kDontBinary : kDoBinary);
    wire += Drain(from.Wire());
  }
  split %= wire.size() + 1;
  Feed(to, wire.substr(0, split));
  Feed(to, wire.substr(split));
  if (Drain(to.Rx()) != std::string(reinterpret_cast<const char*>(stream), n)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t* stream = data + 2;
  const std::size_t n = size - 2;
  Receiver(stream, n, data[1] % (n + 1));
  RoundTrip(stream, n, data[0] & 1, 1 + (data[0] >> 1) % 64, data[1] * 7u);
  return 0;
}
