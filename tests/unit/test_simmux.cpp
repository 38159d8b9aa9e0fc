// The responding side of the multiplexer against a scripted initiator, on the wire's octets.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/simpeer.h"
#include "tools/modemsim/sha256.h"
#include "tools/modemsim/simmux.h"

using testing_support::Bytes;
using testing_support::Command;
using testing_support::Dm;
using testing_support::FromModule;
using testing_support::Mcc;
using testing_support::SimPeer;
using testing_support::Ua;
using testing_support::Uih;

namespace {

using Frames = std::vector<Bytes>;

// Drives one whole session as raw octets: switch with AT+CMUX, open DLC 0 and DLC 1, swap MSC,
// echo data, close both DLCs, and finally run AT commands again, which only works once DISC of DLC
// 0 has ended multiplexer mode.
TEST(SimMux, ASessionOnTheWire) {
  SimPeer peer(testing_support::DefaultOptions());
  // N1 is the fourth AT+CMUX parameter; EventsDescribeFramesAndStates shows the same line
  // producing "mux start n1=122".
  peer.Type("AT+CMUX=0,0,,122\r");
  // Both this frame and the reply are literal octets rather than helper output, so this step
  // checks the framing against fixed bytes. Frames() yields what the module sent since the
  // previous call, split into frames.
  peer.Send({0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});  // SABM DLC 0
  EXPECT_EQ(peer.Frames(), (Frames{{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}}));
  peer.Send(Command(1, FT_SABM | kPF));
  // UA, then the grant: RTC, RTR and DV on.
  EXPECT_EQ(peer.Frames(), (Frames{{0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9},
                                   {0xF9, 0x01, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x8D, 0x9A, 0xF9}}));
  // The initiator's own MSC is echoed in the response.
  peer.Send({0xF9, 0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x0D, 0xFB, 0xF9});
  // Only the type octet differs from the command just sent, so the signal octet in the response is
  // the initiator's own, not the module's.
  EXPECT_EQ(peer.Frames(), (Frames{{0xF9, 0x01, 0xEF, 0x09, 0xE1, 0x05, 0x07, 0x0D, 0x9A, 0xF9}}));
  peer.Send(Command(1, FT_UIH, {'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(peer.Frames(), Frames{Uih(1, "hello")});
  peer.Send(Command(1, FT_DISC | kPF));
  EXPECT_EQ(peer.Frames(), Frames{Ua(1)});
  // Closing DLC 1 leaves the multiplexer running; only that DLC is closed.
  EXPECT_FALSE(peer.Core().Mux()->IsOpen(1));
  peer.Send(Command(0, FT_DISC | kPF));
  EXPECT_EQ(peer.Frames(), Frames{Ua(0)});
  // DISC of DLC 0 ends multiplexer mode, so the next input is read as AT command lines again.
  EXPECT_FALSE(peer.Core().InMux());
  // The reply begins with the command line itself, so the module still echoes in command mode
  // after the session.
  EXPECT_EQ(peer.Type("AT#CMUXMODE=0\r"), "AT#CMUXMODE=0\r\r\nOK\r\n");
  EXPECT_EQ(peer.Type("AT+IPR=0\r"), "AT+IPR=0\r\r\nOK\r\n");
}

// Each case gets a fresh peer, so a message that leaves state behind cannot affect the next case.
// An empty answer means the message must be dropped without any reply.
TEST(SimMux, ControlMessagesAreAnswered) {
  struct {
    const char* what;
    Bytes message;
    Frames answer;
    bool reject_psc = false;
  } cases[] = {
      {"Test", {0x23, 0x0B, 'T', 'e', 's', 't', 'F'}, {Mcc({0x21, 0x0B, 'T', 'e', 's', 't', 'F'})}},
      {"PSC", {0x43, 0x03, 0x05}, {Mcc({0x41, 0x03, 0x01})}},
      {"PSC refused", {0x43, 0x03, 0x09}, {Mcc({0x41, 0x03, 0x00})}, true},
      {"PN (unknown here)", {0x83, 0x01}, {Mcc({0x11, 0x03, 0x83})}},
      {"NSC as a command", {0x13, 0x03, 0x83}, {Mcc({0x11, 0x03, 0x13})}},
      {"MSC with a break", {0xE3, 0x07, 0x07, 0x0C, 0x03}, {Mcc({0xE1, 0x07, 0x07, 0x0C, 0x03})}},
      {"two in one frame",
       {0x23, 0x03, 'x', 0x43, 0x01},
       {Mcc({0x21, 0x03, 'x'}), Mcc({0x41, 0x03, 0x01})}},
      {"MSC without a DLC", {0xE3, 0x05, 0x03, 0x0D}, {}},
      {"MSC too short", {0xE3, 0x03, 0x07}, {}},
      {"responses need no answer", {0x21, 0x03, 'x', 0xE1, 0x05, 0x07, 0x0D}, {}},
      {"cut short", {0x23, 0x0B, 'T'}, {}},
      {"type without EA", {0x22, 0x01}, {}},
      {"two-octet length", {0x23, 0x06, 0x01, 'a', 'b', 'c'}, {Mcc({0x21, 0x07, 'a', 'b', 'c'})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSimOptions o = testing_support::DefaultOptions();
    // Only the "PSC refused" case sets reject_psc; the field defaults to false.
    o.RejectPsc = c.reject_psc;
    SimPeer peer(o);
    peer.StartMux(122);
    // Control messages travel as UIH information on DLC 0.
    peer.Send(Command(0, FT_UIH, c.message));
    EXPECT_EQ(peer.Frames(), c.answer);
    // Dropped or unanswered messages must never end the multiplexer.
    EXPECT_TRUE(peer.Core().InMux());
  }
}

TEST(SimMux, OpeningAndClosingAnswers) {
  TSimOptions o = testing_support::DefaultOptions();
  // Refuse is indexed by DLC number.
  o.Refuse[2] = true;
  SimPeer peer(o);
  // AT+CMUX=0 gives no N1, so the default N1 applies.
  peer.Type("AT+CMUX=0\r");
  // While DLC 0 is not open, a data DLC's SABM is answered with DM.
  peer.Send(Command(1, FT_SABM | kPF));
  EXPECT_EQ(peer.Frames(), Frames{Dm(1)}) << "a data DLC before DLC 0";
  // This SABM has no P bit, so the expected UA is built with FromModule instead of Ua.
  peer.Send(Command(0, FT_SABM));
  EXPECT_EQ(peer.Frames(), Frames{testing_support::FromModule(0, FT_UA, {}, true)})
      << "F follows P";
  peer.Send(Command(2, FT_SABM | kPF));
  EXPECT_EQ(peer.Frames(), Frames{Dm(2)}) << "refused";
  // DLC 3 was never opened, so its DISC is answered with DM.
  peer.Send(Command(3, FT_DISC | kPF));
  EXPECT_EQ(peer.Frames(), Frames{Dm(3)}) << "DISC of a closed DLC";
  peer.Send(Command(3, FT_SABM | kPF));
  // UA plus the grant MSC.
  EXPECT_EQ(peer.Frames().size(), 2u);
  peer.Send(Command(3, FT_SABM | kPF));
  // A repeated SABM on an open DLC is confirmed with UA again, but no second grant MSC is sent.
  EXPECT_EQ(peer.Frames(), Frames{Ua(3)}) << "again while open: no second grant";
}

TEST(SimMux, FramesOutsideTheRulesAreDropped) {
  SimPeer peer(testing_support::DefaultOptions());
  // N1 of 31 lets the 32-octet UIH below exceed it by one.
  peer.StartMux(31);
  Bytes bad_fcs = Command(1, FT_SABM | kPF);
  // Octet 4 of an empty frame (flag, address, control, length, FCS, flag) is the FCS.
  bad_fcs[4] ^= 0x01;
  Bytes no_ea = Command(1, FT_SABM | kPF);
  // Clears the EA bit of the address octet. The FCS is then recomputed over address, control and
  // length, so EA is the only fault left.
  no_ea[1] &= 0xFE;
  no_ea[4] = CmuxComputeFcs(no_ea.data() + 1, 3);
  const Bytes cases[] = {
      bad_fcs,
      no_ea,
      Command(1, FT_UIH, Bytes(32, 'x')),  // longer than N1
      Command(1, FT_UIH, {'x'}),           // DLC not open
      Command(0, FT_UA | kPF),             // a response from the initiator
      Command(0, 0x8F),                    // no such frame type
      {'n', 'o', 'i', 's', 'e'},
  };
  for (const Bytes& in : cases) {
    // Each bad input is sent alone and must produce no frame at all.
    peer.Send(in);
    EXPECT_EQ(peer.Frames(), Frames{});
  }
  EXPECT_TRUE(peer.HasEvent("rx dropped: bad FCS"));
  EXPECT_TRUE(peer.HasEvent("rx dropped: 32 information octets, N1 is 31"));
  EXPECT_TRUE(peer.HasEvent("rx dropped: DLC 1 is not open"));
  // The five octets of "noise" lie outside any flag-delimited frame and are counted as skipped.
  EXPECT_TRUE(peer.HasEvent("rx skipped 5 octets outside frames"));
  // Still in step: the next good frame is answered.
  peer.Send(Command(1, FT_SABM | kPF));
  // UA plus grant shows that the parser resynchronised after the junk.
  EXPECT_EQ(peer.Frames().size(), 2u);
}

TEST(SimMux, EchoKeepsToN1AndToTheInitiatorsFlowControl) {
  SimPeer peer(testing_support::DefaultOptions());
  peer.StartMux(31);
  peer.Open(1);
  std::string data;
  // 100 octets cut into chunks of 31 give frames of 31, 31, 31 and 7, each within N1.
  for (int i = 0; i < 100; ++i) data += static_cast<char>('0' + i % 43);
  for (std::size_t at = 0; at < data.size(); at += 31)
    peer.Send(Command(
        1, FT_UIH,
        Bytes(data.begin() + long(at), data.begin() + long(std::min(at + 31, data.size())))));
  std::string echoed;
  for (const Bytes& f : peer.Frames()) {
    const TFrameView v = CmuxViewFrame(f.data());
    ASSERT_EQ(v.Address, 0x05);  // DLC 1, C/R 0
    ASSERT_LE(v.InfoLength, 31);
    // Joining the echoed information fields must rebuild the data in order, so no chunk was lost,
    // split wrongly or reordered.
    echoed.append(v.Info, v.Info + v.InfoLength);
  }
  EXPECT_EQ(echoed, data);

  // RTR off from the initiator holds the module's data back until it returns.
  peer.Send(Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x05}));
  // Only the MSC response comes back; the MSC itself carries no data.
  EXPECT_EQ(peer.Frames().size(), 1u);  // the MSC response
  peer.Send(Command(1, FT_UIH, {'a', 'b'}));
  // The echo of "ab" is held while the initiator's RTR is off.
  EXPECT_EQ(peer.Frames(), Frames{});
  peer.Send(Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x0D}));
  // The response comes first, then the held echo, once RTR is on again.
  EXPECT_EQ(peer.Frames(), (Frames{Mcc({0xE1, 0x05, 0x07, 0x0D}), Uih(1, "ab")}));
}

TEST(SimMux, ABacklogWithdrawsRtrUntilItDrains) {
  SimPeer peer(testing_support::DefaultOptions());
  peer.StartMux(1509);
  peer.Open(1);
  // With the initiator's RTR off, every echo stays queued in the module.
  peer.Send(Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x05}));  // the initiator reads nothing
  // Discards the MSC response so that later checks see only new frames.
  peer.Frames();
  // One frame more than fits under kBacklogHigh, so the backlog must cross it. If kBacklogHigh
  // were 10000, frames would be 6 + 1 = 7 and total 10563.
  const std::size_t frames = TSimMux::kBacklogHigh / 1509 + 1;
  const std::size_t total = frames * 1509;
  for (std::size_t i = 0; i < frames; ++i) peer.Send(Command(1, FT_UIH, Bytes(1509, 'q')));
  // Crossing the mark only withdraws the module's RTR; no echo leaves while the initiator's RTR is
  // off.
  EXPECT_EQ(peer.Frames(), Frames{Mcc({0xE3, 0x05, 0x07, 0x85})});
  // RTR on from the initiator releases the backlog.
  peer.Send(Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x0D}));
  std::size_t echoed = 0;
  bool granted_again = false;
  for (const Bytes& f : peer.Frames()) {
    const TFrameView v = CmuxViewFrame(f.data());
    // Only DLC 1 frames count toward the echoed total; MSC frames on DLC 0 are skipped.
    if (v.Address == 0x05) echoed += static_cast<std::size_t>(v.InfoLength);
    // The module's RTR grant must reappear once the backlog has drained.
    if (f == Mcc({0xE3, 0x05, 0x07, 0x8D})) granted_again = true;
  }
  EXPECT_EQ(echoed, total);
  EXPECT_TRUE(granted_again);
}

TEST(SimMux, WaysBackToCommandMode) {
  {
    SCOPED_TRACE("close-down; what follows in the same read is a command line");
    SimPeer peer(testing_support::DefaultOptions());
    peer.StartMux(122);
    // A close-down message followed by "AT\r" in the same Send, so the octets after the frame
    // arrive together with it.
    Bytes in = Command(0, FT_UIH, {0xC3, 0x01});
    for (char c : std::string("AT\r")) in.push_back(static_cast<std::uint8_t>(c));
    peer.Send(in);
    // Take returns raw octets rather than frames, since the output mixes a frame with command-mode
    // text.
    const Bytes out = peer.Take();
    const Bytes cld = Mcc({0xC1, 0x01});
    ASSERT_GE(out.size(), cld.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(cld.size())), cld);
    // The AT line after the close-down is handled in command mode and answered in plain text.
    EXPECT_EQ(std::string(out.begin() + long(cld.size()), out.end()), "AT\r\r\nOK\r\n");
    EXPECT_FALSE(peer.Core().InMux());
  }
  {
    SCOPED_TRACE("a module that waits for the close-down after DISC of DLC 0");
    TSimOptions o = testing_support::DefaultOptions();
    // With Close set to Cld, DISC of DLC 0 closes the DLCs but keeps multiplexer mode until a
    // close-down arrives.
    o.Close = TSimClose::Cld;
    SimPeer peer(o);
    peer.StartMux(122);
    peer.Open(1);
    peer.Send(Command(0, FT_DISC | kPF));
    EXPECT_EQ(peer.Frames(), Frames{Ua(0)});
    EXPECT_TRUE(peer.Core().InMux());
    EXPECT_FALSE(peer.Core().Mux()->IsOpen(1));
    peer.Send(Command(0, FT_UIH, {0xC3, 0x01}));
    // DLC 0 is already closed, so the close-down is answered with DM on DLC 0, and only then does
    // multiplexer mode end.
    EXPECT_EQ(peer.Frames(), Frames{Dm(0)});
    EXPECT_FALSE(peer.Core().InMux());
    EXPECT_EQ(peer.Type("AT+IPR=0\r"), "AT+IPR=0\r\r\nOK\r\n");
  }
}

TEST(SimMux, DataModes) {
  {
    TSimOptions o = testing_support::DefaultOptions();
    // Fills every DLC with the At mode, so DLC 2 answers AT command lines inside UIH frames.
    o.Data.fill(TSimData::At);
    SimPeer peer(o);
    peer.StartMux(122);
    peer.Open(2);
    peer.Send(Command(2, FT_UIH, {'A', 'T', '\r'}));
    EXPECT_EQ(peer.Frames(), Frames{Uih(2, "AT\r\r\nOK\r\n")});
    peer.Send(Command(2, FT_UIH, {'A', 'T', 'I', '\r'}));
    // The identity answer names the DLC it was asked on.
    EXPECT_EQ(peer.Frames(), Frames{Uih(2, "ATI\r\r\nCorvane CM910 DLC2\r\n\r\nOK\r\n")});
  }
  {
    TSimOptions o = testing_support::DefaultOptions();
    o.Data.fill(TSimData::Sink);
    SimPeer peer(o);
    TSha256 expect;
    // Two sessions open DLC 3 in turn; the sink totals across both, 2 x 100 = 200 octets, hashed
    // as 100 'a' followed by 100 'b'.
    for (int session = 0; session < 2; ++session) {
      peer.StartMux(122);
      peer.Open(3);
      const Bytes chunk(100, static_cast<std::uint8_t>('a' + session));
      peer.Send(Command(3, FT_UIH, chunk));
      expect.Update(chunk.data(), chunk.size());
      EXPECT_EQ(peer.Frames(), Frames{});
      peer.Send(Command(0, FT_DISC | kPF));
      // Drains the UA frames so that the next session starts from an empty output.
      peer.Frames();
    }
    EXPECT_EQ(peer.Core().SinkReport(),
              std::vector<std::string>{"dlc 3: 200 octets, sha256 " + expect.Hex()});
  }
}

// What the module does on its own or differently when asked to: frames on the wire, step by
// step, from DLC 0 open on.
TEST(SimMux, ModuleSideOptions) {
  // An empty send sends nothing, and an advance of 0 moves no time; back is the set of frames
  // expected after both.
  struct Step {
    Bytes send;
    std::uint32_t advance;
    Frames back;
  };
  const Bytes sabm1 = Command(1, FT_SABM | kPF), disc1 = Command(1, FT_DISC | kPF);
  const Bytes grant1 = Mcc({0xE3, 0x05, 0x07, 0x8D});
  const Bytes stream = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  TSha256 stream_sum, abc_sum;
  stream_sum.Update(stream.data(), stream.size());
  abc_sum.Update(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  struct {
    const char* option;
    std::function<void(TSimOptions&)> set;
    std::vector<Step> steps;
    // A DLC's report appears only once it has closed.
    std::vector<std::string> reports = {};  // of the DLCs that closed
  } cases[] = {
      {"--lines",
       [](TSimOptions& o) {
         o.Lines.push_back({1, 100, 0xCD, -1});  // RI on
         // Entries are DLC, AFTER, V24 and BREAK; -1 above means no break, while 0x03 here adds a
         // break octet to the MSC.
         o.Lines.push_back({1, 200, 0x8D, 0x03});
       },
       {{sabm1, 0, {Ua(1), grant1}},
        {{}, 99, {}},
        {{}, 1, {Mcc({0xE3, 0x05, 0x07, 0xCD})}},
        {{}, 100, {Mcc({0xE3, 0x07, 0x07, 0x8C, 0x03})}}}},
      {"--send-cmd",
       [](TSimOptions& o) {
         // Entries are a name, a message and AFTER. The first two are both due at 10 ms and leave
         // together; the malformed one follows 10 ms later, after the initiator's NSC reply to the
         // unknown command.
         o.ModuleCommands.push_back({"cld", {0xC3, 0x01}, 10});
         o.ModuleCommands.push_back({"unknown", {0xF3, 0x01}, 10});
         o.ModuleCommands.push_back({"malformed", {0x23, 0x0B, 'x'}, 20});
       },
       {{{}, 10, {Mcc({0xC3, 0x01}), Mcc({0xF3, 0x01})}},
        {Command(0, FT_UIH, {0x11, 0x03, 0xF3}), 10, {Mcc({0x23, 0x0B, 'x'})}},
        {{}, 1000, {}}}},  // once per session
      {"--mode0",
       [](TSimOptions& o) { o.Mode0 = true; },
       {{sabm1, 0, {Ua(1), FromModule(0, FT_UIH, {0xE3, 0x05, 0x07, 0x8D}, true)}},
        {Command(1, FT_UIH, {'h', 'i'}), 0, {FromModule(1, FT_UIH, {'h', 'i'}, true)}},
        {Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x0D}),
         0,
         {FromModule(0, FT_UIH, {0xE1, 0x05, 0x07, 0x8D}, true)}}}},
      {"--grant-after-msc",
       [](TSimOptions& o) { o.GrantAfterMsc = true; },
       {{sabm1, 0, {Ua(1)}},
        {Command(1, FT_UIH, {'x'}), 0, {Uih(1, "x")}},
        {Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x0D}),
         0,
         {Mcc({0xE1, 0x05, 0x07, 0x0D}), grant1}}}},
      {"--data 1=source --source-rate 1000",
       [](TSimOptions& o) {
         // At 1000 octets per second, 10 ms gives 10 octets; once RTR is off, the next 20 ms give
         // none, so the report counts 10.
         o.Data[1] = TSimData::Source;
         o.SourceRate = 1000;
       },
       {{sabm1, 0, {Ua(1), grant1}},
        {{}, 10, {FromModule(1, FT_UIH, stream, false)}},
        {Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x05}), 20, {Mcc({0xE1, 0x05, 0x07, 0x05})}},
        {disc1, 0, {Ua(1)}}},
       {"source dlc 1: 10 octets, sha256 " + stream_sum.Hex()}},
      {"--ignore-rtr",
       [](TSimOptions& o) {
         o.Data[1] = TSimData::Source;
         o.SourceRate = 1000;
         // With IgnoreRtr the source keeps sending after the initiator's RTR-off MSC.
         o.IgnoreRtr = true;
       },
       {{sabm1, 0, {Ua(1), grant1}},
        {Command(0, FT_UIH, {0xE3, 0x05, 0x07, 0x05}), 0, {Mcc({0xE1, 0x05, 0x07, 0x05})}},
        {{}, 10, {FromModule(1, FT_UIH, stream, false)}},  // sent though RTR is off
        {disc1, 0, {Ua(1)}}},
       {"source dlc 1: 10 octets, sha256 " + stream_sum.Hex()}},
      {"--data 1=sink",
       [](TSimOptions& o) { o.Data[1] = TSimData::Sink; },
       {{sabm1, 0, {Ua(1), grant1}},
        {Command(1, FT_UIH, {'a', 'b', 'c'}), 0, {}},
        {Command(0, FT_DISC | kPF), 0, {Ua(0)}}},
       {"sink dlc 1: 3 octets, sha256 " + abc_sum.Hex()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TSimOptions o = testing_support::DefaultOptions();
    // Options are applied over the defaults before the peer is built, so they are in force from
    // the start.
    c.set(o);
    SimPeer peer(o);
    peer.StartMux(122);
    int step = 0;
    for (const Step& s : c.steps) {
      if (!s.send.empty()) peer.Send(s.send);
      if (s.advance) peer.Advance(s.advance);
      // The step counter labels which step failed.
      EXPECT_EQ(peer.Frames(), s.back) << "step " << step++;
    }
    // TakeReports lists the reports of the DLCs that closed during the case.
    EXPECT_EQ(peer.Core().TakeReports(), c.reports);
  }
}

TEST(SimMux, TestCommandsOnTheInterval) {
  TSimOptions o = testing_support::DefaultOptions();
  // A test command is due every 1000 ms after the multiplexer starts, so the first comes at 1000
  // and the next at 2000.
  o.TestIntervalMs = 1000;
  SimPeer peer(o);
  peer.StartMux(122);
  peer.Advance(999);
  EXPECT_EQ(peer.Frames(), Frames{});
  peer.Advance(1);
  const Frames want{Mcc({0x23, 0x0F, 'S', 'i', 'm', 'T', 'e', 's', 't'})};
  EXPECT_EQ(peer.Frames(), want);
  peer.Advance(1000);
  // The same payload is sent each time.
  EXPECT_EQ(peer.Frames(), want);
}

TEST(SimMux, EventsDescribeFramesAndStates) {
  SimPeer peer(testing_support::DefaultOptions());
  peer.StartMux(122);
  peer.Open(1);
  const std::vector<std::string> want = {
      "at< AT+CMUX=0,0,,122",
      "at> OK",
      "mux start n1=122",
      "rx SABM dlc=0 cr=1 pf=1 len=0",
      "dlc 0 open",
      "tx UA dlc=0 cr=1 pf=1 len=0",
      "rx SABM dlc=1 cr=1 pf=1 len=0",
      "dlc 1 open",
      "dlc 1 module lines RTR=1",
      "tx UA dlc=1 cr=1 pf=1 len=0",
      "tx UIH dlc=0 cr=0 pf=0 len=4 MSC cmd dlc=1 v24=0x8D",
  };
  // The events show the order: a received frame is logged, then the state change, then the answer
  // sent, and the grant MSC follows the UA of DLC 1.
  EXPECT_EQ(peer.Events(), want);
}

}  // namespace
