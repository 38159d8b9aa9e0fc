// The capture file as Wireshark's TS 27.010 dissector reads it (through tshark): the record form
// on its own, then whole sessions against the module simulator, which captures its own end too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/cmuxframe.h"
#include "src/tcapture.h"
#include "src/tcmux.h"
#include "src/ttext.h"
#include "tests/support/echo.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"
#include "tests/support/pcapfile.h"
#include "tests/support/wirebook.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Yields the tshark path compiled in through TSHARK_BINARY, or an empty string when the macro is
// absent; TsharkTest::SetUp turns the empty result into a failed test, so tshark is never run
// without a program name.
std::string Tshark() {
#ifdef TSHARK_BINARY
  return TSHARK_BINARY;
#else
  return "";
#endif
}

// What the tests ask tshark about each frame, in this order.
enum Field { Protocols, Direction, Dlci, FrameType, ChecksumGood, ChecksumBad, Length, Malformed };
// Rows from Dissect are indexed by the Field enum, so this list must keep the enum's order; a new
// field goes into both at the same position.
const std::vector<std::string> kFields{"frame.protocols",
                                       "mux27010.direction",
                                       "mux27010.address.dlciaddress",
                                       "mux27010.control.frametype",
                                       "mux27010.checksum_correct",
                                       "mux27010.checksum_incorrect",
                                       "mux27010.length.framesize_ea",
                                       "_ws.malformed"};

// Returns one TsharkRow per capture record in file order, each holding one string per entry of
// kFields; the tests read a field that tshark did not show as an empty string.
std::vector<TsharkRow> Dissect(const std::string& file) {
  return TsharkFields(Tshark(), file, kFields);
}

// tshark shows a field that occurs twice in a frame once per occurrence.
std::string First(const std::string& field) {
  // Keeps the text up to the first comma: "a,b" gives "a". When there is no comma, find returns
  // npos and substr keeps the whole string.
  return field.substr(0, field.find(','));
}

// Fixture for every test that runs tshark; it fails the test before its body when no tshark path
// was compiled in.
class TsharkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test here, so no case body runs with an empty program path.
    ASSERT_FALSE(Tshark().empty()) << "tshark is not installed; scripts/deps installs it";
  }
};

// One frame handed to TCapture, together with the field values that tshark is expected to show for
// that record.
struct RecordForm {
  const char* what;
  Bytes frame;  // as handed over; a received one may stop at its FCS
  // The direction TCapture writes into the record; direction_shown is the text tshark prints for
  // it.
  TCapture::Direction direction;
  const char* direction_shown;
  int dlci;
  const char* type;
  // Chooses which of the two checksum fields must read "1"; the other one must be empty.
  bool good;
  int length;  // -1: one length octet (tshark shows no two-octet length)
};

// Passes the info pointer and size to CmuxBuildFrame; cr defaults to true, and the damaged
// received row passes false.
Bytes Built(int dlc, std::uint8_t control, const Bytes& info, bool cr = true) {
  return CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), cr);
}

// Inverts every bit of the second-to-last octet. On a built frame that ends in FCS and then the
// closing flag, this is the FCS. It must therefore run before Stored: the damaged received row
// applies Damaged and then Stored, not the other way round.
Bytes Damaged(Bytes frame) {
  frame[frame.size() - 2] ^= 0xFF;
  return frame;
}

// Drops the last octet, the closing flag, to give the form a received frame is stored in; the
// frame must not be empty.
Bytes Stored(Bytes frame) {
  frame.pop_back();
  return frame;
}

// Octets 0xF0, 0xF1, ... truncated to eight bits, so i = 16 gives 0x00. With n = 1509 the
// information length needs the two-octet length form, which the row expects tshark to print as
// 1509.
Bytes Pattern(int n) {
  Bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xF0 + i);
  return b;  // flags among them: the length alone tells where the information ends
}

// All rows are written into one capture, and then tshark's reading of record i is compared with
// rows[i].
TEST_F(TsharkTest, TheDissectorReadsEveryRecordForm) {
  const RecordForm rows[] = {
      {"SABM sent", wire::kSabm0, TCapture::ToModule, "0x00", 0, "0x2f", true, -1},
      {"UA received, stored without its closing flag", Stored(wire::kUa0), TCapture::FromModule,
       "0x01", 0, "0x63", true, -1},
      {"Test command", wire::kTest, TCapture::ToModule, "0x00", 0, "0xef", true, -1},
      {"MSC with a break", Built(0, FT_UIH, {0xE3, 0x07, 0x07, 0x8D, 0x03}), TCapture::ToModule,
       "0x00", 0, "0xef", true, -1},
      {"data with two length octets", Built(2, FT_UIH, Pattern(1509)), TCapture::ToModule, "0x00",
       2, "0xef", true, 1509},
      {"data received", Stored(wire::kUihOkDlc1), TCapture::FromModule, "0x01", 1, "0xef", true,
       -1},
      {"data with a damaged FCS", Stored(Damaged(Built(1, FT_UIH, {'O', 'K'}, false))),
       TCapture::FromModule, "0x01", 1, "0xef", false, -1},
      {"DISC with a damaged FCS", Damaged(Built(3, FT_DISC | kPF, {})), TCapture::ToModule, "0x00",
       3, "0x43", false, -1},
  };
  TempDir dir;
  const std::string file = dir.File("forms.pcap");
  {
    TCapture capture(file, nullptr);
    for (const RecordForm& r : rows) capture.Frame(r.frame.data(), r.direction);
  }
  const std::vector<TsharkRow> seen = Dissect(file);
  // One dissected row per record written; without this equality the index pairing below would
  // compare the wrong frames.
  ASSERT_EQ(seen.size(), std::size(rows));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const RecordForm& r = rows[i];
    const TsharkRow& s = seen[i];
    SCOPED_TRACE(r.what);
    // The field indexing below needs every column, so a short row stops the case here instead of
    // reading out of range.
    ASSERT_EQ(s.size(), kFields.size());
    EXPECT_EQ(s[Protocols], "mux27010");
    EXPECT_EQ(s[Direction], r.direction_shown);
    EXPECT_EQ(s[Dlci], std::to_string(r.dlci));
    EXPECT_EQ(First(s[FrameType]), r.type);
    // Exactly one of checksum_correct and checksum_incorrect may be set for a record.
    EXPECT_EQ(s[ChecksumGood], r.good ? "1" : "");
    EXPECT_EQ(s[ChecksumBad], r.good ? "" : "1");
    // Only the 1509-octet row expects a value ("1509"); a one-octet length leaves the field empty.
    EXPECT_EQ(s[Length], r.length < 0 ? "" : std::to_string(r.length));
    // An empty _ws.malformed means the dissector found nothing truncated or inconsistent in the
    // record.
    EXPECT_EQ(s[Malformed], "");
  }
}

// A session of the kit against modem-sim, with the frame trace on so that the capture can be held
// against it.
class CaptureSession : public TsharkTest {
 protected:
  // Points the simulator at the shared pty link, its event file and its own module.pcap, all in
  // the log directory; extra options are appended after these.
  void StartSim(std::vector<std::string> options) {
    std::vector<std::string> args{
        "--link", Link(), "--events", Dir().File("events"), "--capture", Dir().File("module.pcap")};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(sim_.Start(ModemSimBinary(), args)) << sim_.Stderr();
  }
  // The KitLog's temporary directory, so QUBO.log, the simulator's files and the kit's capture all
  // lie in one folder.
  const TempDir& Dir() const { return log_.Dir(); }
  std::string Link() const { return Dir().File("modem"); }

  // CmuxDebug = 1 turns on the frame trace that TraceDirections parses; capture is the CmuxCapture
  // path, which may be relative to the current directory.
  void MakeSession(const std::string& capture, int frameSize = 256) {
    TConfig c = ChannelConfig(CHNL_RS232, Link(), 4);
    SetText(c.Name, "Phy");
    c.CmuxModemType = AUTODETECT;
    c.CmuxMaxFrameSize = frameSize;
    c.CmuxDsrSensitivity = 1;  // a pty reads DSR as on
    c.CmuxDebug = 1;
    SetText(c.CmuxCapture, capture);
    // The session starts with the TCmux; channels are then taken from it with ChnlMalloc.
    cmux_ = std::make_unique<TCmux>(&c);
  }

  // The directions of the frame trace's records, in order: true for a received frame.
  std::vector<bool> TraceDirections() const {
    // Scans the log for each "] " marker and takes the three characters after it. Only an entry
    // that ends in exactly "Rx" or "Tx" and a newline counts: "...] Rx\n" pushes true. A shorter
    // tail near the end of the text matches neither.
    std::vector<bool> out;
    const std::string text = Dir().Read("QUBO.log");
    // Searching again from at + 1 finds the next marker after the current one, so no entry is
    // counted twice.
    for (std::size_t at = text.find("] "); at != std::string::npos; at = text.find("] ", at + 1)) {
      const std::string what = text.substr(at + 2, 3);
      if (what == "Rx\n" || what == "Tx\n") out.push_back(what == "Rx\n");
    }
    return out;
  }

  // Records of one direction (their direction octet included), in order.
  static std::vector<Bytes> Records(const PcapFile& f, std::uint8_t direction) {
    std::vector<Bytes> out;
    for (const PcapRecord& r : f.Records)
      if (r.Data.size() > 2 && r.Data[1] == direction) out.push_back(r.Data);
    return out;
  }

  // Declared first, so it is destroyed last, after both the simulator process and the session, and
  // their final lines still reach it.
  KitLog log_;
  ModemSimProcess sim_;
  std::unique_ptr<TCmux> cmux_;
};

// A linear congruential generator. Each character takes bits 16 and up of the new state, truncated
// to a char. The same seed always gives the same string, so a failing run repeats exactly.
std::string Random(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& ch : s) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 16);
  }
  return s;
}

// Echoes two channels through the simulator, then holds the kit's capture against its own trace
// and against the simulator's capture of the module's end.
TEST_F(CaptureSession, EveryFrameOfBothEndsDecodesWithItsDirectionAndAGoodChecksum) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  ScopedCwd here(Dir().Path());  // a relative name lies in the current folder, as the trace does
  // Leaves text that is not a capture under the capture's name; the tshark checks below pass only
  // if the session replaced this content instead of appending to it.
  Dir().Write("link.pcap", "an older capture");
  MakeSession("link.pcap");
  // The data-frame counts below expect these two channels on DLCI 1 and 2.
  TChannel* first = cmux_->ChnlMalloc(0);
  TChannel* second = cmux_->ChnlMalloc(1);
  ASSERT_NE(first, nullptr) << log_.Text();
  ASSERT_NE(second, nullptr) << log_.Text();
  const std::string a = Random(20000, 1), b = Random(20000, 2);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both 20000-octet strings.
  EXPECT_TRUE(EchoThrough(*first, a) == a);
  EXPECT_TRUE(EchoThrough(*second, b) == b);
  cmux_->ChnlFree(first);
  cmux_->ChnlFree(second);
  // Freeing the last channel must end the multiplexer, so the capture is complete before it is
  // read.
  ASSERT_FALSE(cmux_->IsCmuxInited());
  // Stopping the simulator with exit code 0 also leaves module.pcap complete for the comparison
  // below.
  ASSERT_EQ(sim_.Stop(), 0) << sim_.Stderr();

  const std::vector<bool> trace = TraceDirections();
  const std::vector<TsharkRow> seen = Dissect(Dir().File("link.pcap"));
  // A floor on the trace length, so that a near-empty trace cannot pass the per-frame checks.
  ASSERT_GT(trace.size(), 40u);
  // One capture record per trace entry; record i is then checked against trace entry i.
  ASSERT_EQ(seen.size(), trace.size());
  int data_frames[2][2] = {};  // by DLC 1 or 2 and direction
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const TsharkRow& s = seen[i];
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    ASSERT_EQ(s.size(), kFields.size());
    EXPECT_EQ(s[Protocols], "mux27010");
    // A received frame must show direction 0x01 and a sent one 0x00.
    EXPECT_EQ(s[Direction], trace[i] ? "0x01" : "0x00");
    EXPECT_EQ(s[ChecksumGood], "1");
    EXPECT_EQ(s[Malformed], "");
    const int dlci = std::stoi(s[Dlci]);
    // Counts only UIH frames (type 0xef) on DLCI 1 or 2, indexed by dlci - 1 and then by received
    // (1) or sent (0).
    if ((dlci == 1 || dlci == 2) && First(s[FrameType]) == "0xef")
      ++data_frames[dlci - 1][trace[i] ? 1 : 0];
  }
  // Echo data crosses each DLC in both directions, so every cell must be non-zero.
  for (auto& dlc : data_frames) {
    EXPECT_GT(dlc[0], 0);
    EXPECT_GT(dlc[1], 0);
  }

  // Both ends saw the same frames: what one sent, the other received, octet for octet.
  const PcapFile ours = ReadPcap(Dir().File("link.pcap"));
  const PcapFile module = ReadPcap(Dir().File("module.pcap"));
  ASSERT_TRUE(ours.Valid);
  ASSERT_TRUE(module.Valid);
  // Both captures label a frame by its direction relative to the module, so the frames the kit
  // sent must equal, in order, the ones the module received, and the reverse.
  EXPECT_EQ(Records(ours, TCapture::ToModule), Records(module, TCapture::ToModule));
  EXPECT_EQ(Records(ours, TCapture::FromModule), Records(module, TCapture::FromModule));
  // Every record in the module's capture must also be one that tshark can read.
  EXPECT_EQ(Dissect(Dir().File("module.pcap")).size(), module.Records.size());
}

TEST_F(CaptureSession, ADamagedFrameIsCapturedAsItCameWithAWrongChecksum) {
  // The fault options make the simulator damage frames on DLC 1 only; each one must show up as a
  // received DLC 1 record with a bad checksum.
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo", "--fault-dlc", "1", "--corrupt", "2"}));
  ScopedCwd here(Dir().Path());
  MakeSession("link.pcap");
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  // Each attempt sends another ping and drains the channel, so several damaged frames may arrive
  // before the drop message appears; this is why the count is compared later and not assumed to be
  // one.
  ASSERT_TRUE(WaitUntil([&] {
    dlc->Write("ping", 4, false);
    char buf[256];
    dlc->Read(buf, sizeof buf, false);
    return log_.Has("Bad FCS, drop frame...");
  })) << log_.Text();
  cmux_->ChnlFree(dlc);
  ASSERT_FALSE(cmux_->IsCmuxInited());

  const std::vector<bool> trace = TraceDirections();
  const std::vector<TsharkRow> seen = Dissect(Dir().File("link.pcap"));
  // A frame dropped for its FCS is still traced and captured, so the two counts still agree.
  ASSERT_EQ(seen.size(), trace.size());
  int bad = 0;
  for (const TsharkRow& s : seen) {
    ASSERT_EQ(s.size(), kFields.size());
    // Only records tshark marks as checksum_incorrect are checked: each must be received and on
    // DLCI 1.
    if (s[ChecksumBad] != "1") continue;
    ++bad;
    EXPECT_EQ(s[Direction], "0x01");
    EXPECT_EQ(s[Dlci], "1");
  }
  EXPECT_GT(bad, 0);
  // Each logged drop corresponds to exactly one captured record with a bad FCS.
  EXPECT_EQ(bad, log_.Count("Bad FCS, drop frame..."));
}

// A capture file that takes nothing (a full disk) costs the capture, not the link.
TEST_F(CaptureSession, AFullDiskLosesCaptureRecordsNeverLinkData) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  ScopedCwd here(Dir().Path());
  // Writes to /dev/full always fail with "No space left on device". The 1516 frame size and the
  // 100000-octet streams make the session long, so every record is lost.
  MakeSession("/dev/full", 1516);
  TChannel* first = cmux_->ChnlMalloc(0);
  TChannel* second = cmux_->ChnlMalloc(1);
  ASSERT_NE(first, nullptr) << log_.Text();
  ASSERT_NE(second, nullptr) << log_.Text();
  const std::string a = Random(100000, 3), b = Random(100000, 4);
  EXPECT_TRUE(EchoThrough(*first, a) == a);
  EXPECT_TRUE(EchoThrough(*second, b) == b);
  cmux_->ChnlFree(first);
  cmux_->ChnlFree(second);
  ASSERT_FALSE(cmux_->IsCmuxInited());

  // The number of traced frames, which is also the number of records the capture tried to write.
  const std::string frames = std::to_string(TraceDirections().size());
  // The loss is reported once, not once per record.
  EXPECT_EQ(log_.Count("records are being lost (No space left on device)"), 1) << log_.Text();
  // The closing summary counts every traced frame as lost: N of N.
  EXPECT_EQ(log_.Count("Capture file /dev/full: " + frames + " of " + frames + " records lost"), 1)
      << log_.Text();
}

}  // namespace
