// The module simulator's command mode on arbitrary octets: any line, any length, in any
// pieces; in both roles, with echo on and off, and with answers chosen per command.
#include <cstdint>
#include <string>

#include "tools/modemsim/simat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  TSimOptions o;
  ApplySimProfile("corvane-mode-1", o);
  o.NoCmuxMode = data[0] & 1;
  o.NoCmuxQuery = data[0] & 2;
  o.N1Max = (data[0] & 4) ? 127 : 1509;
  o.N1Default = 31;
  if (data[0] & 16) {
    o.Replies.push_back({"AT+CGMR", TSimReply::Error, ""});
    o.Replies.push_back({"AT+IPR?", TSimReply::Silent, ""});
    o.Replies.push_back({"AT+CMUX=?", TSimReply::Answer, "\r\n+CMUX: (0),(0),(1-6),(10-100)\r\n"});
    o.Replies.push_back({"AT#CMUXMODE=", TSimReply::Error, ""});
    o.Delays.push_back({"AT+CGMM", 5});
    o.Delays.push_back({"AT+CMUX=", 5});
    o.CmuxQuery = "+CMUX: (0),(0),(1-6),(127)";
  }
  o.SpeedCheck = data[0] & 32;
  TSimEvents events;
  events.Collect();
  TSimAt at(o, events, (data[0] & 8) ? TSimAt::Role::Dlc : TSimAt::Role::Module, 1);
  at.SetLineSpeed([] { return 115200L; });
  std::string out;
  std::size_t i = 1;
  while (i < size) {
    // The next octet says how big the piece is.
    const std::size_t piece = 1 + data[i] % 64;
    const std::size_t n = std::min(piece, size - i);
    std::size_t done = 0;
    while (done < n) {
      if (at.Busy()) at.Release(out);
      const std::size_t used = at.Feed(data + i + done, n - done, out);
      if (used == 0 || used > n - done) __builtin_trap();
      done += used;
      if (at.MuxN1() != 0) {
        if (at.MuxN1() < 1 || at.MuxN1() > o.N1Max) __builtin_trap();
        at.Resume();
      }
    }
    i += n;
    out.clear();
  }
  return 0;
}
