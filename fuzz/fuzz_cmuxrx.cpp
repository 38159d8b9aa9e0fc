// The engine's receive side on arbitrary bytes from the module, in chunks of arbitrary size: it
// must stay inside its buffers, and a good frame that follows the garbage must still arrive.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "src/cmuxframe.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/tconfig.h"
#include "src/ttext.h"

namespace {

std::unique_ptr<TChannel> MakeChannel() {
  TConfig c;
  SetText(c.Name, "Fuzz");
  c.ChnlType = CHNL_CMUX;
  SetText(c.ChnlPort, "link");
  return std::make_unique<TChannel>(c);
}

void Feed(TCmuxProtocol& engine, TChannel& link, const std::uint8_t* p, std::size_t n) {
  link.RxPut(p, static_cast<int>(n));
  while (link.RxCount() > 0)
    if (engine.ProcessChannelRx()) break;
  link.RxFlush();
  link.TxFlush();  // whatever the engine answered
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<TChannel> link = MakeChannel();
  static std::unique_ptr<TChannel> dlc1 = MakeChannel();
  dlc1->Open();  // its user holds it, as the session's channels are held
  link->RxFlush();
  dlc1->RxFlush();

  TConfig cfg;
  SetText(cfg.Name, "Fuzz");
  cfg.CmuxModemType = DISK_DECODE;  // every DLC open from the start, nothing flushed
  TCmuxInterface itf;
  itf.Channel = link.get();
  itf.VChannel[0].Channel = dlc1.get();
  auto engine = std::make_unique<TCmuxProtocol>(&cfg, &itf);

  // The first octet of every chunk says how long the chunk is.
  std::size_t i = 0;
  while (i < size) {
    std::size_t chunk = 1 + data[i++] % 64;
    if (chunk > size - i) chunk = size - i;
    Feed(*engine, *link, data + i, chunk);
    i += chunk;
  }

  // Longer than any frame the length octets can announce: whatever the parser was in the middle
  // of ends, and it hunts for the next flag.
  std::vector<std::uint8_t> filler(32767 + 8, 0x00);
  Feed(*engine, *link, filler.data(), filler.size());
  dlc1->RxFlush();
  const std::uint8_t payload[] = {'o', 'k'};
  std::vector<std::uint8_t> good = CmuxBuildFrame(1, FT_UIH, payload, 2, false);
  Feed(*engine, *link, good.data(), good.size());
  char got[2] = {};
  if (dlc1->Read(got, 2, false) != 2 || std::memcmp(got, "ok", 2) != 0) __builtin_trap();
  return 0;
}
