// Faults on request: what leaves the module when frames are lost, damaged or padded with noise,
// when it hangs, and when it withdraws RTR for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/simpeer.h"
#include "tools/modemsim/simcore.h"

using testing_support::Bytes;
using testing_support::Command;
using testing_support::Mcc;
using testing_support::SimPeer;
using testing_support::Uih;

namespace {

using Frames = std::vector<Bytes>;

// Four echoed data frames on DLC 1, with faults counted on DLC 1 only: its UA is frame 1, the
// echoes are frames 2 to 5.
Bytes EchoFour(TSimOptions o) {
  o.FaultDlc = 1;
  SimPeer peer(o);
  peer.StartMux(122);
  peer.Open(1);
  Bytes out;
  for (const char* word : {"one", "two", "three", "four"}) {
    peer.Send(Command(1, FT_UIH, Bytes(word, word + std::strlen(word))));
    const Bytes got = peer.Take(true);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

Bytes Join(const Frames& frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(SimCore, LoseCorruptAndGarbageHitEveryKthFrame) {
  TSimOptions lose = testing_support::DefaultOptions();
  lose.Lose = 2;
  EXPECT_EQ(EchoFour(lose), Join({Uih(1, "two"), Uih(1, "four")}));

  TSimOptions corrupt = testing_support::DefaultOptions();
  corrupt.Corrupt = 3;
  Bytes bad = Uih(1, "two");
  bad[bad.size() - 2] ^= 0xFF;
  EXPECT_EQ(EchoFour(corrupt), Join({Uih(1, "one"), bad, Uih(1, "three"), Uih(1, "four")}));
  EXPECT_TRUE(CmuxCheckFcs(bad.data() + 1, 3, bad[bad.size() - 2]));

  TSimOptions garbage = testing_support::DefaultOptions();
  garbage.Garbage = 2;
  const Bytes out = EchoFour(garbage);
  const Bytes clean = Join({Uih(1, "one"), Uih(1, "two"), Uih(1, "three"), Uih(1, "four")});
  EXPECT_GT(out.size(), clean.size());
  // Stray octets before "one" and "three", none of them a flag.
  EXPECT_NE(out[0], kFlag);
  EXPECT_EQ(std::count(out.begin(), out.end(), kFlag), 8);
  const Bytes tail = Uih(1, "four");
  EXPECT_EQ(Bytes(out.end() - long(tail.size()), out.end()), tail);
}

TEST(SimCore, AHungModuleAnswersNothingMore) {
  TSimOptions o = testing_support::DefaultOptions();
  o.HangAfter = 2;
  o.TestIntervalMs = 100;
  SimPeer peer(o);
  peer.StartMux(122);  // frame 1
  peer.Open(1);        // frame 2: answered with UA and the grant
  peer.Send(Command(1, FT_UIH, {'x'}));
  peer.Send(Command(1, FT_DISC | kPF));
  peer.Advance(1000);
  EXPECT_EQ(peer.Frames(), Frames{});
  EXPECT_TRUE(peer.Core().Hung());
  EXPECT_TRUE(peer.Core().InMux());
  EXPECT_TRUE(peer.HasEvent("fault: hang after 2 frames received"));
}

TEST(SimCore, FlowOffWithdrawsRtrForAWhile) {
  TSimOptions o = testing_support::DefaultOptions();
  o.FlowOff.push_back({1, 100, 200});
  SimPeer peer(o);
  peer.StartMux(122);
  peer.Open(1);
  peer.Advance(99);
  EXPECT_EQ(peer.Frames(), Frames{});
  peer.Advance(1);
  EXPECT_EQ(peer.Frames(), Frames{Mcc({0xE3, 0x05, 0x07, 0x85})});
  peer.Send(Command(1, FT_UIH, {'x'}));
  EXPECT_EQ(peer.Frames(), Frames{Uih(1, "x")});
  EXPECT_TRUE(peer.HasEvent("dlc 1: data received while RTR is off"));
  EXPECT_EQ(peer.Core().Tick(1000 + 150), 150);  // time left until RTR returns
  peer.Advance(199);
  EXPECT_EQ(peer.Frames(), Frames{});
  peer.Advance(1);
  EXPECT_EQ(peer.Frames(), Frames{Mcc({0xE3, 0x05, 0x07, 0x8D})});
  peer.Advance(10000);
  EXPECT_EQ(peer.Frames(), Frames{});  // once per opening
}

TEST(SimCore, AnyByteStreamLeavesItAnswering) {
  // Frames torn apart, flags doubled, lengths out of range: afterwards it still answers.
  SimPeer peer(testing_support::DefaultOptions());
  peer.StartMux(122);
  const Bytes junk[] = {
      {0xF9, 0xF9, 0xF9},
      {0xF9, 0x07, 0xEF, 0xFE, 0xFF},  // a two-octet length far above N1, never finished
      Bytes(70000, 0x00),
      {0xF9},
  };
  for (const Bytes& j : junk) peer.Send(j);
  peer.Send(Command(0, FT_UIH, {0x23, 0x03, 'k'}));
  peer.Send(Command(0, FT_UIH, {0x23, 0x03, 'k'}));
  const Frames got = peer.Frames();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Mcc({0x21, 0x03, 'k'}));
}

}  // namespace
