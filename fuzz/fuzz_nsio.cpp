// The IP serial library's Telnet receiver on arbitrary server bytes, split anywhere, and the
// escaping round trip: data sent through one session comes out of a receiving one unchanged,
// in binary and in NVT mode.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool binary = data[0] & 1;
  const std::uint8_t* stream = data + 2;
  const std::size_t n = size - 2;
  const std::size_t split = data[1] % (n + 1);

  nsio::ComPortSession s;
  s.Start();
  Drain(s.Wire());
  s.Receive(stream, split);
  s.Receive(stream + split, n - split);
  // Every data byte and every reply has its own bytes in the input.
  if (s.Rx().Size() > n || s.Wire().Size() > n) __builtin_trap();
  if (s.ModemLines() < 0 || s.ModemLines() > 15) __builtin_trap();

  nsio::ComPortSession from, to;
  from.Start();
  to.Start();
  Feed(from, binary ? "\xff\xfd" + std::string(1, '\0') : "\xff\xfe" + std::string(1, '\0'));
  Feed(to, binary ? "\xff\xfb" + std::string(1, '\0') : "\xff\xfc" + std::string(1, '\0'));
  if (from.SendsBinary() != binary || to.ReceivesBinary() != binary) __builtin_trap();
  Drain(from.Wire());
  const std::string sent(reinterpret_cast<const char*>(stream), n);
  from.Encode(sent.data(), sent.size());
  Feed(to, Drain(from.Wire()));
  if (Drain(to.Rx()) != sent) __builtin_trap();
  return 0;
}
