// The engine's receive side on arbitrary bytes from the module, in chunks of arbitrary size: it
// must stay inside its buffers, whatever it writes back must be whole frames within N1, and a good
// frame that follows the garbage must still arrive. Then well-formed frames whose fields come from
// the input: each command message on DLC 0 gets exactly one answer (Test, MSC and any command the
// engine does not know; a power-saving command none), the module's own SABM or DISC one UA or DM,
// and nothing else is answered.
#include <array>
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

using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<TChannel> MakeChannel() {
  TConfig c;
  SetText(c.Name, "Fuzz");
  c.ChnlType = CHNL_CMUX;
  SetText(c.ChnlPort, "link");
  return std::make_unique<TChannel>(c);
}

// What the engine wrote: every byte must belong to a frame with a good FCS and an information
// field within N1. Returns the frames.
std::vector<Bytes> Written(TChannel& link, int maxInfo) {
  Bytes out(static_cast<std::size_t>(link.TxCount()));
  link.TxTake(out.data(), static_cast<int>(out.size()));
  struct Collect : TCmuxFrameParser::Handler {
    std::vector<Bytes> frames;
    bool stray = false;
    void OnWarning(TCmuxFrameParser::Warning, std::uint8_t, int) override { stray = true; }
    bool OnFrame(const std::uint8_t* stored, int n, std::uint8_t, int) override {
      frames.emplace_back(stored, stored + n);
      return false;
    }
  } collect;
  TCmuxFrameParser parser;
  parser.Feed(out.data(), static_cast<int>(out.size()), collect);
  if (collect.stray || parser.RxParserState != TCmuxFrameParser::HUNT) __builtin_trap();
  for (const Bytes& f : collect.frames) {
    const TFrameView v = CmuxViewFrame(f.data());
    if (v.InfoLength > maxInfo) __builtin_trap();
    const int covered = v.HeaderLength - 1 + ((v.Control & ~kPF) == FT_UIH ? 0 : v.InfoLength);
    if (CmuxCheckFcs(f.data() + 1, covered, v.Fcs)) __builtin_trap();
  }
  return collect.frames;
}

void Feed(TCmuxProtocol& engine, TChannel& link, const std::uint8_t* p, std::size_t n) {
  link.RxPut(p, static_cast<int>(n));
  while (link.RxCount() > 0)
    if (engine.ProcessChannelRx()) break;
  link.RxFlush();
}

// The answers the control messages of one information field on DLC 0 ask for, read as the
// multiplexer defines them: type octet and length octet, each with its EA bit, then the value; the
// first malformed message ends the field.
int AnswersAskedFor(const Bytes& info) {
  int answers = 0;
  for (std::size_t pos = 0; pos + 1 < info.size();) {
    const std::uint8_t type = info[pos], length = info[pos + 1];
    if (!(type & 1) || !(length & 1) || pos + 2 + (length >> 1) > info.size()) break;
    const std::size_t v = length >> 1;
    const bool command = type & 2;
    const std::uint8_t kind = type & 0xFC;
    // An MSC names a data DLC and its lines; one that does not ends the field.
    if (kind == MCC_MSC && (v < 2 || (info[pos + 2] >> 2) == 0)) break;
    if (command && kind != MCC_PSC) ++answers;
    // The module's close-down is answered and ends the session: nothing after it is read.
    if (command && kind == MCC_CLD) break;
    pos += 2 + v;
  }
  return answers;
}

// A fresh engine on the link and four data DLCs, whose channels (and their rings) are made once.
struct Engine {
  Engine() {
    static const std::unique_ptr<TChannel> shared_link = MakeChannel();
    static const std::array<std::unique_ptr<TChannel>, 4> shared_dlcs = {
        MakeChannel(), MakeChannel(), MakeChannel(), MakeChannel()};
    link = shared_link.get();
    link->RxFlush();
    link->TxFlush();
    for (std::size_t i = 0; i < dlcs.size(); ++i) {
      dlcs[i] = shared_dlcs[i].get();
      dlcs[i]->RxFlush();
      dlcs[i]->Open();  // its user holds it, as the session's channels are held
      itf.VChannel[i].Channel = dlcs[i];
    }
    cfg.CmuxModemType = DISK_DECODE;  // every DLC open from the start, nothing flushed
    SetText(cfg.Name, "Fuzz");
    itf.Channel = link;
    engine = std::make_unique<TCmuxProtocol>(&cfg, &itf);
  }
  TConfig cfg;
  TCmuxInterface itf;
  TChannel* link;
  std::array<TChannel*, 4> dlcs{};
  std::unique_ptr<TCmuxProtocol> engine;
};

void Garbage(const std::uint8_t* data, std::size_t size) {
  Engine e;
  // The first octet of every chunk says how long the chunk is.
  std::size_t i = 0;
  while (i < size) {
    std::size_t chunk = 1 + data[i++] % 64;
    if (chunk > size - i) chunk = size - i;
    Feed(*e.engine, *e.link, data + i, chunk);
    Written(*e.link, e.engine->MaxInfoLength);
    i += chunk;
  }

  // Longer than any frame the length octets can announce: whatever the parser was in the middle
  // of ends, and it hunts for the next flag.
  std::vector<std::uint8_t> filler(32767 + 8, 0x00);
  Feed(*e.engine, *e.link, filler.data(), filler.size());
  e.dlcs[0]->RxFlush();
  const std::uint8_t payload[] = {'o', 'k'};
  std::vector<std::uint8_t> good = CmuxBuildFrame(1, FT_UIH, payload, 2, false);
  Feed(*e.engine, *e.link, good.data(), good.size());
  char got[2] = {};
  if (e.dlcs[0]->Read(got, 2, false) != 2 || std::memcmp(got, "ok", 2) != 0) __builtin_trap();
}

// Frames built from the input: an octet for the DLC (0 to 4) and direction, one for the frame
// type, one for the information length, then the information.
void Frames(const std::uint8_t* data, std::size_t size) {
  Engine e;
  static const std::uint8_t kTypes[] = {FT_UIH,        FT_UIH,      FT_UIH,      FT_SABM | kPF,
                                        FT_DISC | kPF, FT_UA | kPF, FT_DM | kPF, FT_UI};
  std::size_t i = 0;
  while (i + 3 <= size) {
    const int dlc = data[i] % 5;
    const bool command = (data[i] & 0x80) == 0;  // from the module, C/R 0 is a command
    const std::uint8_t type = kTypes[data[i + 1] % 8];
    std::size_t length = data[i + 2];
    i += 3;
    if (length > size - i) length = size - i;
    const Bytes info(data + i, data + i + length);
    i += length;
    const Bytes frame =
        CmuxBuildFrame(dlc, type, info.data(), static_cast<int>(info.size()), !command);
    Feed(*e.engine, *e.link, frame.data(), frame.size());
    const std::vector<Bytes> out = Written(*e.link, e.engine->MaxInfoLength);
    // Whatever its frame's C/R bit says, each message of a UIH frame on DLC 0 says itself whether
    // it is a command.
    const bool asks = dlc == 0 && type == FT_UIH;
    // The module's own SABM or DISC is answered with one UA or DM on its DLC.
    const bool link_command = command && (type == (FT_SABM | kPF) || type == (FT_DISC | kPF));
    const int answers = asks ? AnswersAskedFor(info) : link_command ? 1 : 0;
    if (static_cast<int>(out.size()) != answers) __builtin_trap();
    for (const Bytes& f : out) {
      const TFrameView v = CmuxViewFrame(f.data());
      if (link_command) {
        // A response of the initiator: C/R 0, the final bit set as the command's poll bit was.
        if (v.Address != dlc * 4 + 1 || v.InfoLength != 0) __builtin_trap();
        if (v.Control != (FT_UA | kPF) && v.Control != (FT_DM | kPF)) __builtin_trap();
        continue;
      }
      // Answers go on DLC 0 as responses of the initiator (C/R 1), in UIH frames.
      if (v.Address != 0x03 || v.Control != FT_UIH || v.InfoLength < 2) __builtin_trap();
      if (v.Info[0] & 2) __builtin_trap();  // a response, not a command
    }
    for (auto& d : e.dlcs) d->RxFlush();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Garbage(data, size);
  Frames(data, size);
  return 0;
}
