// The AT line reader of a channel on arbitrary received bytes: searches, line reads, plain reads
// and terminator changes in any order must stay inside their buffers and keep the ring sane.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/tchannel.h"
#include "src/tconfig.h"
#include "src/ttext.h"

namespace {

TChannel& Channel(bool limited) {
  static std::unique_ptr<TChannel> channels[2];
  auto& c = channels[limited ? 1 : 0];
  if (!c) {
    TConfig cfg;
    SetText(cfg.Name, "Fuzz");
    cfg.ChnlType = CHNL_CMUX;
    SetText(cfg.ChnlPort, "dlc");
    cfg.ChnlRxQueLimit = limited ? 7 : 0;
    c = std::make_unique<TChannel>(cfg);
  }
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  TChannel& ch = Channel(data[0] & 1);
  ch.RxFlush();
  ch.SetLnTerminator("\r", "\r\n");
  std::size_t i = 1;
  auto take = [&](std::size_t n) {
    n = std::min(n, size - i);
    std::string s(reinterpret_cast<const char*>(data + i), n);
    i += n;
    return s;
  };
  while (i < size) {
    const std::uint8_t op = data[i++];
    const std::size_t k = i < size ? data[i++] : 0;
    switch (op % 5) {
      case 0: {
        std::string bytes = take(k);
        ch.RxPut(bytes.data(), static_cast<int>(bytes.size()));
        break;
      }
      case 1: {
        std::string text = take(k % 8);
        int r = ch.Got(text, false);
        if (r >= 0 && r + static_cast<int>(text.size()) > ch.RxCount() && (data[0] & 1) == 0)
          __builtin_trap();
        break;
      }
      case 2: {
        std::vector<char> buf(k);
        int r = ch.LnRead(buf.data(), static_cast<int>(k));
        if (r > static_cast<int>(k)) __builtin_trap();
        break;
      }
      case 3: {
        std::vector<char> buf(k);
        if (ch.Read(buf.data(), static_cast<int>(k), false) > static_cast<int>(k)) __builtin_trap();
        break;
      }
      default: {
        std::string t = take(1 + k % 3);
        ch.SetLnTerminator("", t.c_str());
        break;
      }
    }
    const int count = ch.RxCount();
    if (count < 0 || count > 0xFFFFF) __builtin_trap();
  }
  return 0;
}
