// The module simulator on arbitrary octets from the initiator: frames whole, torn and damaged,
// control messages of every shape, in any pieces, with time passing and the module's own line
// changes, commands and sources; every frame it sends must be well formed and within N1.
#include <cstdint>
#include <string>
#include <vector>

#include "src/cmuxframe.h"
#include "tools/modemsim/simcore.h"

namespace {

// Checks what the module sent: whole frames with good FCS, information within N1. Stray
// octets appear only with the garbage fault.
struct Checker : TCmuxFrameParser::Handler {
  int n1 = 0;
  bool garbage = false;
  void OnWarning(TCmuxFrameParser::Warning w, std::uint8_t, int) override {
    if (w != TCmuxFrameParser::Warning::BadStart || !garbage) __builtin_trap();
  }
  bool OnFrame(const std::uint8_t* stored, int n, std::uint8_t, int) override {
    const TFrameView v = CmuxViewFrame(stored);
    if (v.InfoLength > n1) __builtin_trap();
    const int covered = n - 2 - ((v.Control & ~kPF) == FT_UIH ? v.InfoLength : 0);
    if (CmuxCheckFcs(stored + 1, covered, stored[n - 1])) __builtin_trap();
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  TSimOptions o;
  ApplySimProfile("corvane-mode-1", o);
  const std::uint8_t mode = data[0];
  o.Data.fill((mode & 3) == 0 ? TSimData::Echo : (mode & 3) == 1 ? TSimData::At : TSimData::Sink);
  o.Close = (mode & 4) ? TSimClose::Cld : TSimClose::Disc;
  o.Refuse[2] = mode & 8;
  o.RejectPsc = mode & 16;
  o.TestIntervalMs = (mode & 32) ? 50 : 0;
  if (mode & 64) o.FlowOff.push_back({1, 10, 30});
  if (mode & 128) {
    o.Garbage = 3;
    o.Lose = 5;
  }
  const std::uint8_t more = data[2];
  o.Mode0 = more & 1;
  o.GrantAfterMsc = more & 2;
  if (more & 4) {
    o.Data[2] = TSimData::Source;
    o.Data[3] = TSimData::Sink;
    o.Data[4] = TSimData::At;
    o.SourceRate = 2000;
  }
  if (more & 8) {
    o.Lines.push_back({1, 5, 0xCD, -1});
    o.Lines.push_back({1, 20, 0x8D, 0x03});
  }
  if (more & 16) {
    o.ModuleCommands.push_back({"cld", {0xC3, 0x01}, 5});
    o.ModuleCommands.push_back({"malformed", {0x23, 0x0B, 'x'}, 10});
    o.ModuleCommands.push_back({"hex:E30305", {0xE3, 0x03, 0x05}, 15});
  }
  if (more & 32) o.Banner = "RDY";
  const int n1 = 1 + data[1] % 200;
  TSimEvents events;
  if (data[1] & 0x80) events.Collect();  // the one-line descriptions of every frame too
  TSimCore core(o, events, 0);
  const std::string start = "AT+CMUX=0,0,," + std::to_string(n1) + "\r";
  core.Input(reinterpret_cast<const std::uint8_t*>(start.data()), start.size(), 0);
  for (std::string_view ok = core.Pending(); !ok.empty(); ok = core.Pending())
    core.Consumed(ok.size());

  Checker check;
  check.n1 = n1;
  check.garbage = mode & 128;
  TCmuxFrameParser parser;
  bool muxed = core.InMux();
  std::uint32_t now = 0;
  std::size_t i = 3;
  while (i < size) {
    const std::size_t n = std::min<std::size_t>(1 + data[i] % 32, size - i);
    core.Input(data + i, n, now);
    i += n;
    now += 7;
    core.Tick(now);
    for (;;) {
      const std::string_view out = core.Pending(data[i - 1] & 1);
      if (out.empty()) break;
      // Only the multiplexer's output is checked; command mode answers in text.
      if (muxed && core.InMux())
        parser.Feed(reinterpret_cast<const std::uint8_t*>(out.data()), static_cast<int>(out.size()),
                    check);
      core.Consumed(out.size());
    }
    if (!core.InMux()) {
      muxed = false;
      parser.Reset();
    }
  }
  return 0;
}
