/*
 * Checks the CMUX frame codec against itself and against known octets. CmuxBuildFrame turns a DLC,
 * a control octet, information and a C/R bit into wire octets. TCmuxFrameParser is fed those
 * octets, possibly split across calls, and reports each frame or warning to a Handler, and
 * CmuxViewFrame reads the fields back from a stored frame. FcsGood recomputes the check sequence
 * over what the FCS covers. The trace tests render frames with CmuxTraceRecord at several levels
 * and compare the text once Untimed has replaced the clock time.
 */
#include <gtest/gtest.h>

#include <regex>

#include "src/cmuxframe.h"
#include "tests/support/wirebook.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace wire = testing_support::wire;

// Collects what the parser reports, in order.
struct Recorder : TCmuxFrameParser::Handler {
  // Warnings and frames share one list in arrival order, so a test can check how they interleave;
  // a frame appears as the word "frame".
  std::vector<std::string> events;
  std::vector<Bytes> frames;
  // Returned from OnFrame; when true the parser stops after this frame, as
  // AStoppedReadDiscardsTheRest expects.
  bool stop_on_frame = false;
  void OnWarning(TCmuxFrameParser::Warning w, std::uint8_t octet, int position) override {
    // Indexed by the numeric Warning value, so a warning renders as e.g. "flags F9@2": the kind,
    // the octet in hex, and the 1-based position of the octet in the fed input.
    static const char* names[] = {"start", "flags", "length", "end"};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02X@%d", names[int(w)], octet, position);
    events.push_back(buf);
  }
  // The stored frame starts with the opening flag and ends with the FCS; the closing flag is not
  // part of it, as the cut test expects.
  bool OnFrame(const std::uint8_t* stored, int n, std::uint8_t, int) override {
    frames.emplace_back(stored, stored + n);
    events.push_back("frame");
    return stop_on_frame;
  }
};

// Recomputes the FCS over the octets after the opening flag and before the FCS, leaving out the
// information of a UIH, whose FCS covers the header only. For the stored SABM F9 03 3F 01 1C,
// covered = 5 - 2 = 3 (03 3F 01) and the FCS is 1C. CmuxCheckFcs gives zero when they agree, hence
// the negation.
bool FcsGood(const Bytes& stored) {
  const TFrameView v = CmuxViewFrame(stored.data());
  int covered = static_cast<int>(stored.size()) - 2;
  // Clearing the kPF bits lets the type match FT_UIH whether or not that bit is set.
  if ((v.Control & ~kPF) == FT_UIH) covered -= v.InfoLength;
  return !CmuxCheckFcs(stored.data() + 1, covered, stored.back());
}

// Every page of the wire book is what the builder makes of its meaning, and what the parser and
// the header view make of its octets.
TEST(CmuxFrame, TheWireBookIsWhatTheCodecBuildsAndReads) {
  std::vector<wire::Page> pages = wire::Book();
  const Bytes two_hundred = wire::UihTwoHundredXDlc2();
  // A 200-octet UIH on DLC 2, long enough to need two length octets.
  pages.push_back({"UIH 200 2", two_hundred, 2, 0xEF, true, std::string(200, 'x')});
  for (const wire::Page& page : pages) {
    SCOPED_TRACE(page.name);
    const auto* info = reinterpret_cast<const std::uint8_t*>(page.info.data());
    const int length = static_cast<int>(page.info.size());
    // Building from the page's meaning must reproduce its octets exactly.
    EXPECT_EQ(CmuxBuildFrame(page.dlc, page.control, info, length, page.cr), page.octets);

    Recorder r;
    TCmuxFrameParser parser;
    parser.Feed(page.octets.data(), static_cast<int>(page.octets.size()), r);
    // Exactly one frame and no warnings; the checks below read r.frames[0].
    ASSERT_EQ(r.events, std::vector<std::string>{"frame"});
    const TFrameView v = CmuxViewFrame(r.frames[0].data());
    EXPECT_EQ(v.Address, page.octets[1]);
    // The address octet holds the DLC in its upper six bits and C/R in bit 1.
    EXPECT_EQ(v.Address >> 2, page.dlc);
    EXPECT_EQ((v.Address & 0x02) != 0, page.cr);
    EXPECT_EQ(v.Control, page.control);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Info), v.InfoLength), page.info);
    // On the wire the FCS is the octet just before the closing flag.
    EXPECT_EQ(v.Fcs, page.octets[page.octets.size() - 2]);
    EXPECT_TRUE(FcsGood(r.frames[0]));
  }
}

TEST(CmuxFrame, ParsesFieldFramesAndSplitsAtEveryBoundary) {
  const Bytes frames[] = {
      {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9},
      {0xF9, 0x03, 0xEF, 0x05, 0xC3, 0x01, 0xF2, 0xF9},  // close-down
      {0xF9, 0x03, 0xEF, 0x03, 0xC3, 0x16, 0xF9},        // close-down without a length octet
      {0xF9, 0x03, 0xEF, 0x0F, 0x23, 0x0B, 0x54, 0x65, 0x73, 0x74, 0x46, 0x1F, 0xF9},
  };
  for (const Bytes& f : frames) {
    // Splits each frame into two Feed calls at every position, empty halves included, so the
    // parser must carry its state between calls.
    for (std::size_t cut = 0; cut <= f.size(); ++cut) {
      TCmuxFrameParser p;
      Recorder r;
      p.Feed(f.data(), static_cast<int>(cut), r);
      p.Feed(f.data() + cut, static_cast<int>(f.size() - cut), r);
      ASSERT_EQ(r.events, std::vector<std::string>{"frame"}) << "cut at " << cut;
      EXPECT_EQ(r.frames[0], Bytes(f.begin(), f.end() - 1));
      EXPECT_TRUE(FcsGood(r.frames[0]));
    }
  }
}

TEST(CmuxFrame, ParserWarnings) {
  struct {
    Bytes in;
    std::vector<std::string> events;
  } cases[] = {
      {{0xF9, 0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}, {"flags F9@2", "frame"}},
      {{0x41, 0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}, {"start 41@1", "frame"}},
      // Two frames sharing a flag: the second one's octets are hunted through.
      {{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9},
       {"frame", "start 07@7", "start 3F@8", "start 01@9", "start DE@10"}},
      {{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0x00}, {"end 00@6"}},
  };
  // Positions count octets from 1: the second flag of F9 F9 is reported at 2, an octet other than
  // a flag where a frame should start is a start warning, and a wrong closing octet (00 at 6) is
  // an end warning and yields no frame.
  for (const auto& c : cases) {
    TCmuxFrameParser p;
    Recorder r;
    p.Feed(c.in.data(), static_cast<int>(c.in.size()), r);
    EXPECT_EQ(r.events, c.events);
  }
}

TEST(CmuxFrame, AStoppedReadDiscardsTheRest) {
  const Bytes two = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9, 0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};
  TCmuxFrameParser p;
  Recorder r;
  r.stop_on_frame = true;
  // OnFrame returning true stops the read: Feed returns true and the second frame in the same
  // buffer is not delivered.
  EXPECT_TRUE(p.Feed(two.data(), static_cast<int>(two.size()), r));
  EXPECT_EQ(r.frames.size(), 1u);
}

TEST(CmuxFrame, CorruptionIsCaughtWhereTheFcsCoversIt) {
  // UIH: the FCS covers the header only, so damaged data still passes; other types fail.
  const std::uint8_t data[] = {1, 2, 3};
  Bytes uih = CmuxBuildFrame(1, 0xEF, data, 3, false);
  Bytes ui = CmuxBuildFrame(1, 0x03, data, 3, false);
  // Index 5 is the second information octet, since the information starts at index 4 after flag,
  // address, control and length.
  uih[5] ^= 0xFF;
  ui[5] ^= 0xFF;
  // The closing flag is dropped to give the stored form FcsGood expects.
  EXPECT_TRUE(FcsGood(Bytes(uih.begin(), uih.end() - 1)));
  EXPECT_FALSE(FcsGood(Bytes(ui.begin(), ui.end() - 1)));
}

TEST(CmuxFrame, BuildAndParseAreInverse) {
  const std::uint8_t types[] = {0x3F, 0x53, 0xEF, 0x03, 0x13};
  // Lengths 127 and 128 sit either side of the change from one length octet to two.
  for (int length : {0, 1, 127, 128, 1509, 32767}) {
    Bytes info(static_cast<std::size_t>(length));
    // The pattern depends on position and length, so shifted or misplaced octets are caught.
    for (int i = 0; i < length; ++i)
      info[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + length);
    for (int dlc = 0; dlc < 64; ++dlc) {
      for (std::uint8_t control : types) {
        Bytes f = CmuxBuildFrame(dlc, control, info.data(), length, dlc % 2 == 0);
        // The overhead is 6 octets (two flags, address, control, one length octet, FCS), plus a
        // second length octet above 127.
        ASSERT_EQ(f.size(), std::size_t(length + (length > 127 ? 7 : 6)));
        TCmuxFrameParser p;
        Recorder r;
        p.Feed(f.data(), static_cast<int>(f.size()), r);
        ASSERT_EQ(r.frames.size(), 1u);
        const TFrameView v = CmuxViewFrame(r.frames[0].data());
        // The EA bit is always set and C/R is set here for even DLCs: DLC 2 gives 2*4+1+2 = 11.
        EXPECT_EQ(v.Address, dlc * 4 + 1 + (dlc % 2 == 0 ? 2 : 0));
        EXPECT_EQ(v.Control, control);
        ASSERT_EQ(v.InfoLength, length);
        EXPECT_TRUE(std::equal(info.begin(), info.end(), v.Info));
        EXPECT_TRUE(FcsGood(r.frames[0]));
      }
    }
  }
  // One length octet holds the length shifted left with EA set, so 127 gives 0xFF; for 128 the
  // first octet carries the low seven bits with EA clear (0x00) and the second 128 >> 7 = 1.
  EXPECT_EQ(CmuxBuildFrame(1, 0xEF, nullptr, 127, true)[3], 0xFF);
  Bytes l128 = CmuxBuildFrame(1, 0xEF, nullptr, 128, true);
  EXPECT_EQ(l128[3], 0x00);
  EXPECT_EQ(l128[4], 0x01);
}

// Replaces the clock time of a record header, whose hour may be space-padded, with [T]: "[
// 1:00:00] " becomes "[T] ".
std::string Untimed(std::string record) {
  return std::regex_replace(record, std::regex(R"(\[[ \d]\d:\d\d:\d\d\] )"), "[T] ");
}

// The header of a record for a sent frame (second argument false), as Untimed leaves it.
const char* kHeadTx =
    "\n================================================================================\n"
    "[T] Tx\n"
    "--------------------------------------------------------------------------------\n"
    "Frame:\n";
const char* kRule =
    "--------------------------------------------------------------------------------\n";

TEST(CmuxTrace, SabmAtLevelOne) {
  const Bytes f = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};
  // Level 1 shows only the header fields; length octet 0x01 is EA 1 with length 0.
  EXPECT_EQ(Untimed(CmuxTraceRecord(f.data(), false, 1)),
            std::string(kHeadTx) +
                "Addr: [0x03] -> EA: 1 - C/R: 1 - DLCI: 0\n"
                "Ctrl: [0x3F] -> FrameType: SABM - P/F: 1\n"
                "Len1: [0x01] -> EA: 1 - InfoLen: 0\n"
                "FCS:  [0x1C]\n" +
                kRule + "\n");
}

TEST(CmuxTrace, MscWithBreak) {
  const std::uint8_t msg[] = {0xE3, 0x07, 0x07, 0x0C, 0x03};
  const Bytes f = CmuxBuildFrame(0, 0xEF, msg, 5, true);
  // Level 2 decodes control messages on DLC 0: type 0xE3 shows as 0xE0 with EA and C/R split out,
  // length 0x07 as 3, and address 0x07 as DLCI 1. A sent MSC names the DTR and RTS lines, and the
  // octet after the signals is shown as the break.
  const std::string r = Untimed(CmuxTraceRecord(f.data(), false, 2));
  EXPECT_TRUE(
      r.ends_with(std::string(kRule) +
                  "Information:\n"
                  "Type: [0xE0] -> Type: Modem Status Command - EA: 1 - C/R: 1\n"
                  "Len: [0x07] -> EA: 1 - Len: 3\n"
                  "Addr: [0x07] -> EA: 1 - DLCI: 1\n"
                  "V.24: [0x0C] -> EA: 0 - FC: 0 DTR: 1 - RTS: 1 - Sent Command with my lines\n"
                  "Break: [0x03]\n"))
      << r;
}

TEST(CmuxTrace, ReceivedMscCommand) {
  const std::uint8_t msg[] = {0xE3, 0x05, 0x07, 0x8D};
  const Bytes f = CmuxBuildFrame(0, 0xEF, msg, 4, false);
  // A received MSC names the other side's lines: 0x8D has EA (bit 0), DSR (bit 2), CTS (bit 3) and
  // DCD (bit 7) set, with FC and RI clear.
  EXPECT_NE(CmuxTraceRecord(f.data(), true, 2)
                .find("V.24: [0x8D] -> EA: 1 - FC: 0 DSR: 1 - CTS: 1 - RI: 0 - DCD: 1 - Received "
                      "command with his lines\n\n"),
            std::string::npos);
}

TEST(CmuxTrace, DataFrameAtLevelsTwoAndThree) {
  const std::uint8_t data[] = {'A', 'T', 0x0D, 0x80, 0xFF};
  const Bytes f = CmuxBuildFrame(1, 0xEF, data, 5, true);
  // On a data channel, level 2 shows only the Information heading; level 3 adds the octets, with
  // 0x0D as <CR> and 0x80 and 0xFF as dots, and closes with \r\n.
  EXPECT_TRUE(Untimed(CmuxTraceRecord(f.data(), false, 2))
                  .ends_with(std::string(kRule) + "Information:\n\n"));
  EXPECT_TRUE(Untimed(CmuxTraceRecord(f.data(), false, 3))
                  .ends_with(std::string(kRule) + "Information:\nAT<CR>..\r\n\n"));
}

// What the module or an application sends is shown, never acted on: an escape sequence would
// reach the terminal of whoever views the file, a line end would forge a record of its own.
TEST(CmuxTrace, ControlOctetsOfTheInformationAppearAsTheLogShowsThem) {
  struct {
    const char* what;
    int dlc;
    std::string info;
    const char* shown;
  } cases[] = {
      {"clear screen", 1, "\x1b[2J", "<1B>[2J"},
      {"window title", 2, "\x1b]0;owned\x07", "<1B>]0;owned<07>"},
      {"a forged record", 1, "x\r\n====\n[ 1:00:00] Rx\n", "x<CR><LF>====<LF>[ 1:00:00] Rx<LF>"},
      {"DEL and an 8-bit CSI", 3,
       "\x7f\x9b"
       "2J",
       "<7F>.2J"},
      {"an unknown control message", 0, "\x9b\x9b\x1b", "<9B><9B><1B>"},
  };
  // On data channels DEL becomes <7F> and 0x9B a dot, while on DLC 0 each octet of the unknown
  // message is shown in hex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* info = reinterpret_cast<const std::uint8_t*>(c.info.data());
    const Bytes f = CmuxBuildFrame(c.dlc, 0xEF, info, static_cast<int>(c.info.size()), true);
    const std::string r = CmuxTraceRecord(f.data(), false, 3);
    EXPECT_TRUE(r.ends_with(std::string(c.shown) + "\r\n\n")) << r;
    // Apart from the record's own line ends, nothing below 0x20 is left.
    for (char ch : r.substr(0, r.size() - 3))
      EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << int(ch);
  }
}

TEST(CmuxTrace, LongLengthOctetsAndShortMessages) {
  Bytes info(200, 'x');
  info[0] = 0x23;
  info[1] = 0x85;  // a control message length octet of 0x81 or above
  const Bytes f = CmuxBuildFrame(0, 0xEF, info.data(), 200, true);
  const std::string r = CmuxTraceRecord(f.data(), true, 2);
  // 200 needs two length octets: 200 << 1 = 0x190, so the first is 0x90 with EA clear and the
  // second is 200 >> 7 = 1. The message's own length octet 0x85 reads as EA 1, length 66.
  EXPECT_NE(r.find("Len1: [0x90] -> EA: 0\nLen2: [0x01] -> InfoLen: 200\n"), std::string::npos);
  EXPECT_NE(r.find("Len: [0x85] -> EA: 1 - Len: 66\n"), std::string::npos);
  const Bytes cld = {0xF9, 0x03, 0xEF, 0x03, 0xC3, 0x16, 0xF9};
  // A close-down message of a single type octet, with no length octet, is still decoded by its
  // type.
  const std::string c = CmuxTraceRecord(cld.data(), true, 3);
  EXPECT_NE(c.find("Type: [0xC0] -> Type: Multiplexer Close Down - EA: 1 - C/R: 1\n\xC3\r\n\n"),
            std::string::npos);
}

}  // namespace
