// The engine's frames and steps, with the link played by a DLC-style channel whose rings the test
// fills and empties directly, as the module would: deterministic, no threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "src/tchannel.h"
#include "src/tcmuxchnl.h"
#include "src/tcmuxprotocol.h"
#include "tests/support/framepeer.h"
#include "tests/support/kitlog.h"
#include "tests/support/wirebook.h"

using namespace testing_support;

namespace {

class EngineFrames : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = std::make_unique<ScopedCwd>(log_.Dir().Path()); }
  // A fresh engine on a fresh link, with two DLC channels (DLCs 1 and 2) that nobody opened yet.
  void Make(int cmuxDebug = 0, int debug = 4) {
    engine_.reset();
    TConfig c = ChannelConfig(CHNL_CMUX, "link", debug);
    c.CmuxDebug = cmuxDebug;
    c.CmuxModemType = CORVANE_MODE_1;
    c.CmuxDsrSensitivity = 0;  // the link is a bare ring: no DSR
    link_ = std::make_unique<TChannel>(c);
    itf_ = TCmuxInterface{};
    itf_.Channel = link_.get();
    for (int i = 0; i < 2; ++i) {
      dlc_[i] = std::make_unique<TChannel>(ChannelConfig(CHNL_CMUX, "dlc", debug));
      itf_.VChannel[i].Channel = dlc_[i].get();
    }
    out_.clear();
    engine_ = std::make_unique<TCmuxProtocol>(&c, &itf_);
  }
  void Receive(const Bytes& bytes) {
    link_->RxPut(bytes.data(), static_cast<int>(bytes.size()));
    while (link_->RxCount() > 0) engine_->ProcessChannelRx();
  }
  Bytes Sent() {
    Bytes out(static_cast<std::size_t>(link_->TxCount()));
    link_->TxTake(out.data(), static_cast<int>(out.size()));
    return out;
  }

  // The module's side: a frame it sends (commands carry C/R 0, responses C/R 1), and the engine's
  // frames as it wrote them, one at a time.
  void FromModule(int dlc, std::uint8_t control, const Bytes& info = {}, bool response = false) {
    const Bytes f =
        CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), response);
    link_->RxPut(f.data(), static_cast<int>(f.size()));
  }
  static Bytes Frame(int dlc, std::uint8_t control, const Bytes& info = {}) {
    return CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), true);
  }
  int Step(int elapsed = 2) { return engine_->Process(elapsed); }
  void CollectSent() {
    for (Bytes& f : SplitFrames(Sent())) out_.push_back(std::move(f));
  }
  // The next frame the engine wrote, stepping until there is one.
  Bytes StepForFrame(int elapsed = 2) {
    for (int i = 0; i < 100; ++i) {
      CollectSent();
      if (!out_.empty()) {
        Bytes f = std::move(out_.front());
        out_.pop_front();
        return f;
      }
      EXPECT_EQ(Step(elapsed), 0);
    }
    ADD_FAILURE() << "no frame from the engine";
    return {};
  }
  // Everything the engine wrote (and had not been taken yet) over a number of steps, the link
  // sending it as it goes.
  std::vector<Bytes> FramesOver(int steps, int elapsed = 2) {
    for (int i = 0; i < steps; ++i) {
      EXPECT_EQ(Step(elapsed), 0);
      CollectSent();
    }
    std::vector<Bytes> all(out_.begin(), out_.end());
    out_.clear();
    return all;
  }
  int State(int dlc) const { return engine_->CmuxData.DLCIData[dlc].State; }

  // The module's side of an exchange of the wire book.
  void FromModule(const Bytes& frame) {
    link_->RxPut(frame.data(), static_cast<int>(frame.size()));
  }

  void OpenControl() {
    EXPECT_EQ(StepForFrame(), wire::kOpenControl.ask);
    FromModule(wire::kOpenControl.answer);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(State(0), ST_OPEN);
  }
  // Opens DLC index + 1 as its user does and takes the MSC command that follows the UA; the
  // module then grants it (RTR).
  void OpenDlc(int index) {
    const int dlc = index + 1;
    dlc_[index]->Open();
    if (dlc == 1) {  // as the wire book has it
      EXPECT_EQ(StepForFrame(), wire::kOpenDlc1.ask);
      FromModule(wire::kOpenDlc1.answer);
      EXPECT_EQ(Step(), 0);
      EXPECT_EQ(State(dlc), ST_OPEN);
      EXPECT_TRUE(dlc_[index]->IsOpen());
      EXPECT_EQ(StepForFrame(), wire::kOurLinesDlc1.ask);
      FromModule(wire::kModuleGrantsDlc1.ask);
      EXPECT_EQ(StepForFrame(), wire::kModuleGrantsDlc1.answer);
      return;
    }
    EXPECT_EQ(StepForFrame(), Frame(dlc, FT_SABM | kPF));
    FromModule(dlc, FT_UA | kPF, {}, true);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(State(dlc), ST_OPEN);
    EXPECT_TRUE(dlc_[index]->IsOpen());
    EXPECT_EQ(StepForFrame(), Frame(0, FT_UIH, {0xE3, 0x05, std::uint8_t(dlc * 4 + 3), 0x0D}));
    ModuleLines(dlc, 0x8D);
  }
  // The module's MSC command for a DLC, and the engine's answer to it.
  void ModuleLines(int dlc, std::uint8_t v24) {
    FromModule(0, FT_UIH, {0xE3, 0x05, std::uint8_t(dlc * 4 + 3), v24});
    EXPECT_EQ(StepForFrame(), Frame(0, FT_UIH, {0xE1, 0x05, std::uint8_t(dlc * 4 + 3), v24}));
  }
  // Data from the module for a DLC, in frames of the builder's size, stepped until the engine has
  // read all of it from the link.
  void ModuleData(int dlc, int bytes) {
    for (int n = 0; n < bytes; n += kMaxInfoBuilt)
      FromModule(dlc, FT_UIH,
                 Bytes(static_cast<std::size_t>(std::min(kMaxInfoBuilt, bytes - n)), 'd'));
    for (int i = 0; i < 100 && link_->RxCount() > 0; ++i) EXPECT_EQ(Step(), 0);
    EXPECT_EQ(link_->RxCount(), 0);
  }
  std::string ReadDlc(int index) {
    char buf[256];
    const int n = dlc_[index]->Read(buf, sizeof buf, false);
    return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
  }

  KitLog log_;
  std::unique_ptr<ScopedCwd> cwd_;
  TCmuxInterface itf_;
  std::unique_ptr<TChannel> link_;
  std::unique_ptr<TChannel> dlc_[2];
  std::unique_ptr<TCmuxProtocol> engine_;
  std::deque<Bytes> out_;
};

TEST_F(EngineFrames, ParserWarningsNameTheOctetAndItsPosition) {
  Make();
  struct {
    Bytes in;
    const char* line;
  } cases[] = {
      {{0x41}, "** WARNING:  [ ] 0x41 0x01 Bad start of sequence"},
      {{0xF9, 0xF9}, "** WARNING:  [ ] 0xF9 0x02 2 consecutive F9"},
      {{0x03, 0x3F, 0x01, 0x1C, 0x00},
       "** WARNING:  [ ] 0x00 0x05Bad end of sequence, drop frame..."},
      {{0xF9, 0x03, 0x3F, 0x01, 0x1D, 0xF9}, "** WARNING:  [ ] 0xF9 0x06Bad FCS, drop frame..."},
  };
  for (const auto& c : cases) {
    Receive(c.in);
    EXPECT_TRUE(log_.Has(c.line)) << c.line;
  }
}

TEST_F(EngineFrames, SendFrameRefusesWhatItDoesNotBuild) {
  Make();
  EXPECT_TRUE(engine_->SendFrame(0, FT_UA | kPF, nullptr, 0));
  EXPECT_TRUE(engine_->SendFrame(0, FT_DM, nullptr, 0));
  EXPECT_TRUE(engine_->SendFrame(1, FT_UIH, nullptr, -1));
  EXPECT_TRUE(engine_->SendFrame(1, FT_UIH, nullptr, 32768));
  EXPECT_EQ(log_.Count("!-"), 0);  // all of these fail without a word
  EXPECT_TRUE(engine_->SendFrame(64, FT_UIH, nullptr, 0));
  EXPECT_TRUE(log_.Has("!-  [ ] 0x00 0x00Bad iDLCI"));
  EXPECT_TRUE(engine_->SendFrame(-1, FT_SABM | kPF, nullptr, 0));
  EXPECT_TRUE(engine_->SendQueueIn(-1, Frame(0, FT_DISC | kPF), 6, FT_DISC, -1, 100, 5));
  EXPECT_EQ(log_.Count("Bad iDLCI"), 3);
  EXPECT_TRUE(log_.Has("Bad iDLCI DISC"));
  EXPECT_FALSE(engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0));
  EXPECT_EQ(Sent(), (Bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}));
}

TEST_F(EngineFrames, MaxInfoLengthFollowsTheFrameSize) {
  Make();
  const std::pair<int, int> table[] = {{32, 26},   {64, 58},     {128, 122},   {256, 249},
                                       {512, 505}, {1024, 1017}, {1500, 1493}, {1516, 1509},
                                       {133, 127}, {134, 127},   {135, 128},   {7, 1}};
  for (auto [size, info] : table) {
    engine_->SetMaxFrameSize(size);
    EXPECT_EQ(engine_->MaxInfoLength, info) << size;
  }
  // Sizes that leave no room for information are refused like the ones out of range.
  const std::pair<int, const char*> refused[] = {
      {0, "[CTRL ST_NULL] 0x00 0x80 FrameSize [0] not supported - Value set to default [128]"},
      {1, "[CTRL ST_NULL] 0x01 0x80 FrameSize [1] not supported - Value set to default [128]"},
      {6, "[CTRL ST_NULL] 0x06 0x80 FrameSize [6] not supported - Value set to default [128]"},
      {1517,
       "[CTRL ST_NULL] 0x5ED 0x80 FrameSize [1517] not supported - Value set to default [128]"},
  };
  for (auto [size, line] : refused) {
    engine_->MaxInfoLength = 0;
    engine_->SetMaxFrameSize(size);
    EXPECT_EQ(engine_->MaxInfoLength, 122) << size;
    EXPECT_TRUE(log_.Has(std::string("** WARNING:  ") + line)) << line;
  }
}

TEST_F(EngineFrames, DlcTags) {
  Make();
  EXPECT_STREQ(engine_->DlcTag(0, 1, 2), "[CTRL ST_NULL] 0x01 0x02 ");
  engine_->CmuxData.DLCIData[2].State = ST_CLOSING_DOWN;
  EXPECT_STREQ(engine_->DlcTag(2, -1, 0x3A4), "[VCOM1 ST_CLOSING_DOWN] 0xFFFFFFFF 0x3A4 ");
  EXPECT_STREQ(engine_->DlcTag(9, 0, 0), "[VCOMDummy ST_NULL] 0x00 0x00 ");
  EXPECT_STREQ(engine_->DlcTag(64, 0xF9, 3), "[ ] 0xF9 0x03");
}

TEST_F(EngineFrames, TraceFileOnlyWhenAskedFor) {
  Make(0);
  engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0);
  Receive({0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9});
  EXPECT_FALSE(std::filesystem::exists("QUBO.log"));

  Make(1);
  engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0);
  Receive({0xF9, 0x07, 0x3F, 0x01, 0x00, 0xF9});  // a bad FCS is traced before it is dropped
  engine_.reset();  // the trace's writer is done with what it was given
  const std::string trace = log_.Dir().Read("QUBO.log");
  EXPECT_NE(trace.find("Tx\n"), std::string::npos);
  EXPECT_NE(trace.find("Ctrl: [0x3F] -> FrameType: SABM - P/F: 1\n"), std::string::npos);
  EXPECT_NE(trace.find("Rx\n"), std::string::npos);
  EXPECT_NE(trace.find("FCS:  [0x00]\n"), std::string::npos);
}

// A trace file that takes nothing (a FIFO nobody reads) never holds up the engine's thread.
TEST_F(EngineFrames, ATraceNobodyReadsNeverHoldsUpTheEngine) {
  ASSERT_EQ(mkfifo("QUBO.log", 0600), 0);
  Make(3);
  std::atomic<bool> sent{false};
  std::thread engine([&] {
    engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0);
    sent = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return sent.load(); }, std::chrono::seconds(30)));
  // A writer waiting for a reader is let go, so that the test ends either way.
  const int reader = open("QUBO.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  engine.join();
  if (reader >= 0) close(reader);
  EXPECT_EQ(Sent().size(), 6u);
}

TEST_F(EngineFrames, AnUnwritableTraceLosesOnlyTheRecord) {
  std::filesystem::create_directory("QUBO.log");  // something that is not a writable file
  Make(3);
  EXPECT_FALSE(engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0));
  EXPECT_EQ(Sent().size(), 6u);
}

// The rows of the engine's answer tables that no other test reaches: each starts from the state it
// needs, then the module sends what the row says; the row gives the step's exit (0: twenty quiet
// steps) and the lines that say why.
TEST_F(EngineFrames, RowsOfTheAnswerTables) {
  auto opening = [&] { EXPECT_EQ(StepForFrame(), Frame(0, FT_SABM | kPF)); };
  auto closing = [&] {
    OpenControl();
    engine_->RequestCloseDown();
    EXPECT_EQ(StepForFrame(), Frame(0, FT_DISC | kPF));
  };
  auto closed_down = [&] {
    closing();
    FromModule(0, FT_UA | kPF, {}, true);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(State(0), ST_CLOSED_DOWN);
  };
  auto module = [](int dlc, std::uint8_t control, bool response, const Bytes& info = {}) {
    return CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), response);
  };
  struct Row {
    const char* what;
    std::function<void()> setup;
    Bytes from_module;
    int elapsed;
    int result;
    std::vector<std::string> lines;
    int state;  // of DLC 0 afterwards
    bool receive_only = false;
    bool link_sends = false;  // the link takes what the engine writes after each step
  };
  const Row rows[] = {
      {"UA without P/F while opening", opening, module(0, FT_UA, true), 2, 0, {}, ST_OPENING},
      {"UA without P/F while closing", closing, module(0, FT_UA, true), 2, 0, {}, ST_CLOSING},
      {"DM while closing",
       closing,
       module(0, FT_DM | kPF, true),
       2,
       -100,
       {"--  [CTRL ST_CLOSING] 0x01 0x0F RESPONSE Device already closed"},
       ST_CLOSED},
      {"a command after the close-down",
       closed_down,
       module(0, FT_SABM | kPF, false),
       2,
       -4,
       {"!-  [CTRL ST_CLOSED_DOWN] 0x00 0x2F COMMAND Bad state",
        "++  [CTRL ST_CLOSED] 0xFFFFFFFC 0x00 State changed to ST_CLOSED"},
       ST_CLOSED},
      {"a response after the close-down",
       closed_down,
       module(0, FT_DM | kPF, true),
       2,
       -4,
       {"!-  [CTRL ST_CLOSED_DOWN] 0x01 0x0F RESPONSE Bad state",
        "++  [CTRL ST_CLOSED] 0xFFFFFFFC 0x00 State changed to ST_CLOSED"},
       ST_CLOSED},
      {"SABM of DLC 0 unanswered, then stop",
       [&] {
         opening();
         EXPECT_TRUE(FramesOver(50).empty());  // SABM is not repeated
         engine_->RequestCloseDown();
       },
       {},
       2,
       -100,
       {"++  [CTRL ST_CLOSED_DOWN] 0x00 0x00 State changed to ST_CLOSED_DOWN",
        "++  [CTRL ST_CLOSED] 0xFFFFFF9C 0x00 State changed to ST_CLOSED",
        "++  [CTRL ST_CLOSED] 0xFFFFFF9C 0x00 Process exit"},
       ST_CLOSED},
      {"no room on the link for the queued DISC",
       [&] {
         OpenControl();
         const std::vector<char> filler(static_cast<std::size_t>(link_->TxFree() - 3), 'x');
         link_->Write(filler.data(), static_cast<int>(filler.size()), false);
         engine_->RequestCloseDown();
       },
       {},
       2,
       -5,
       {"!-  [CTRL ST_CLOSING] 0x01 0x00 No TxAvailable!",
        "++  [CTRL ST_CLOSED] 0xFFFFFFFB 0x00 State changed to ST_CLOSED"},
       ST_CLOSED},
      {"DISC of DLC 0 unanswered",
       closing,
       {},
       100,
       -5,
       {"** WARNING:  [CTRL ST_CLOSING] 0x00 0x00 Stucked",
        "++  [CTRL ST_CLOSED] 0xFFFFFFFB 0x00 State changed to ST_CLOSED",
        "++  [CTRL ST_CLOSED] 0xFFFFFFFB 0x00 Process exit"},
       ST_CLOSED,
       false,
       true},
      // The blocking of the step keeps 768 KiB free in every DLC ring, more than one read brings,
      // so only the receive stage alone can get here.
      {"data that does not fit the DLC's ring",
       [&] {
         OpenControl();
         OpenDlc(0);
         const Bytes filler(static_cast<std::size_t>(dlc_[0]->RxFree() - 3), 'x');
         dlc_[0]->RxPut(filler.data(), static_cast<int>(filler.size()));
       },
       module(1, FT_UIH, false, {'a', 'b', 'c', 'd', 'e'}),
       2,
       -4,
       {"!-  [VCOM0 ST_OPEN] 0x05 0x3A4 Tx error",
        "--  [VCOM0 ST_OPEN] 0x05 0x3A4 CmuxData.Interface->VChannel[0].Channel->RxAvailable() "
        "[0x00000000] - CmuxData.DLCIData[1].ChannelRxThreshold [0x0003FFFF]",
        "ProcessChannelRxFrame error"},
       ST_OPEN,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Make();
    row.setup();
    log_.Clear();
    link_->RxPut(row.from_module.data(), static_cast<int>(row.from_module.size()));
    int result = 0;
    if (row.receive_only) {
      result = engine_->ProcessChannelRx() ? -4 : 0;  // what the step makes of a failed receive
    } else {
      for (int i = 0; i < 20 && result == 0; ++i) {
        result = Step(row.elapsed);
        if (row.link_sends) Sent();
      }
    }
    EXPECT_EQ(result, row.result);
    for (const std::string& line : row.lines) EXPECT_TRUE(log_.Has(line)) << line;
    EXPECT_EQ(State(0), row.state) << DlcStateNames[State(0)];
  }
}

TEST_F(EngineFrames, AClosedDlcEndsClosedWhateverTheMoment) {
  Make();
  OpenControl();
  // Closed before the engine saw the open: no SABM at all.
  dlc_[0]->Open();
  dlc_[0]->Close();
  EXPECT_TRUE(FramesOver(10).empty());

  // Closed while the SABM waits for its answer: the answer is followed by DISC.
  dlc_[0]->Open();
  EXPECT_EQ(StepForFrame(), Frame(1, FT_SABM | kPF));
  dlc_[0]->Close();
  FromModule(1, FT_UA | kPF, {}, true);
  const std::vector<Bytes> frames = FramesOver(10);
  EXPECT_NE(std::find(frames.begin(), frames.end(), Frame(1, FT_DISC | kPF)), frames.end());
  FromModule(1, FT_UA | kPF, {}, true);
  EXPECT_TRUE(FramesOver(2).empty());
  EXPECT_EQ(State(1), ST_NULL);
  EXPECT_FALSE(dlc_[0]->IsOpen());

  // Released (its channel gone) while the SABM waits: the DISC follows at once, and the late
  // answers to both change nothing.
  dlc_[1]->Open();
  EXPECT_EQ(StepForFrame(), Frame(2, FT_SABM | kPF));
  dlc_[1]->Close();
  itf_.VChannel[1].Channel = nullptr;
  EXPECT_EQ(StepForFrame(), Frame(2, FT_DISC | kPF));
  EXPECT_EQ(State(2), ST_NULL);
  FromModule(2, FT_UA | kPF, {}, true);
  FromModule(2, FT_UA | kPF, {}, true);
  EXPECT_TRUE(FramesOver(10).empty());
  EXPECT_EQ(State(2), ST_NULL);
}

TEST_F(EngineFrames, ADlcOpenedAgainInTheSameSessionStartsClean) {
  Make();
  OpenControl();
  OpenDlc(0);
  dlc_[0]->Write("one", 3, false);
  EXPECT_EQ(StepForFrame(), Frame(1, FT_UIH, {'o', 'n', 'e'}));
  FromModule(1, FT_UIH, {'O', 'N', 'E'});
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(ReadDlc(0), "ONE");

  // The module holds the DLC back with a frame still in its output queue. A UART's driver queue
  // holds frames back like this; a pty never does, so the frame is queued as the data step would.
  ModuleLines(1, 0x05);
  ASSERT_FALSE(engine_->SendFrame(1, FT_UIH, reinterpret_cast<const std::uint8_t*>("stale"), 5));
  // The user closes and the module takes nothing and answers nothing: the frame waits until the
  // module has held the DLC back for the drain's limit, then the engine drops it, says so, and
  // gives the DLC up.
  dlc_[0]->Close();
  int discs = 0;
  for (int i = 0; i < 200 && State(1) != ST_NULL; ++i)
    for (const Bytes& f : FramesOver(1, 100)) discs += f == Frame(1, FT_DISC | kPF);
  EXPECT_EQ(State(1), ST_NULL);
  EXPECT_EQ(discs, 6);
  EXPECT_FALSE(dlc_[0]->IsOpen());
  EXPECT_TRUE(log_.Has("5 octets of a closed port dropped: the module took none of them for 10 s"));

  // Opened again: SABM, and the new data is the first to leave.
  OpenDlc(0);
  dlc_[0]->Write("two", 3, false);
  EXPECT_EQ(StepForFrame(), Frame(1, FT_UIH, {'t', 'w', 'o'}));
  FromModule(1, FT_UIH, {'T', 'W', 'O'});
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(ReadDlc(0), "TWO");

  // Closed with an answer this time, and opened a third time.
  dlc_[0]->Close();
  EXPECT_EQ(StepForFrame(), Frame(1, FT_DISC | kPF));
  FromModule(1, FT_UA | kPF, {}, true);
  EXPECT_TRUE(FramesOver(2).empty());
  EXPECT_FALSE(dlc_[0]->IsOpen());
  OpenDlc(0);
  dlc_[0]->Write("three", 5, false);
  EXPECT_EQ(StepForFrame(), Frame(1, FT_UIH, {'t', 'h', 'r', 'e', 'e'}));
  EXPECT_FALSE(log_.Has("!-"));
}

TEST_F(EngineFrames, AReleasedDlcLeavesNoDiscBehind) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  dlc_[0]->Close();
  EXPECT_EQ(StepForFrame(), Frame(1, FT_DISC | kPF));
  // The module does not answer and the user's release stops waiting: the channel goes.
  itf_.VChannel[0].Channel = nullptr;
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(State(1), ST_NULL);
  EXPECT_TRUE(FramesOver(20, 100).empty());  // no DISC repeated for a DLC nobody holds
  dlc_[1]->Close();
  EXPECT_EQ(StepForFrame(), Frame(2, FT_DISC | kPF));
  EXPECT_FALSE(log_.Has("Stucked"));
}

// The answer to a module's Test echoes its pattern in a frame within N1, however long the pattern
// the module sent: a frame longer than N1 the module may refuse.
TEST_F(EngineFrames, ATestCommandIsAnsweredWithinN1) {
  Make();
  OpenControl();
  for (int pattern : {5, engine_->MaxInfoLength - 2, engine_->MaxInfoLength, 127}) {
    SCOPED_TRACE(pattern);
    Bytes test = {0x23, static_cast<std::uint8_t>(pattern * 2 + 1)};
    for (int i = 0; i < pattern; ++i) test.push_back(static_cast<std::uint8_t>('a' + i % 26));
    FromModule(0, FT_UIH, test);
    const Bytes answer = StepForFrame();
    const TFrameView v = CmuxViewFrame(answer.data());
    EXPECT_LE(v.InfoLength, engine_->MaxInfoLength);
    const int echoed = std::min(pattern, engine_->MaxInfoLength - 2);
    ASSERT_EQ(v.InfoLength, 2 + echoed);
    EXPECT_EQ(v.Info[0], 0x21);  // the response
    EXPECT_EQ(v.Info[1], echoed * 2 + 1);
    EXPECT_TRUE(std::equal(v.Info + 2, v.Info + v.InfoLength, test.begin() + 2));
  }
}

// The keep-alive Test goes every TestInterval; an answer keeps the session, silence for the
// answer time after a Test ends it, so a module that stopped answering is given up.
TEST_F(EngineFrames, AnUnansweredKeepAliveEndsTheSession) {
  Make();
  OpenControl();
  const Bytes test = {0x23, 0x0B, 'T', 'e', 's', 't', 'F'};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_LE(engine_->NextWakeMs(), TCmuxProtocol::TestInterval);
    EXPECT_EQ(Step(TCmuxProtocol::TestInterval), 0);
    EXPECT_EQ(StepForFrame(), Frame(0, FT_UIH, test));
    EXPECT_LE(engine_->NextWakeMs(), TCmuxProtocol::TestAnswerMs);
    EXPECT_EQ(Step(TCmuxProtocol::TestAnswerMs - 10), 0);
    FromModule(0, FT_UIH, {0x21, 0x0B, 'T', 'e', 's', 't', 'F'});
    EXPECT_EQ(Step(20), 0);
  }
  EXPECT_FALSE(log_.Has("Keep-alive Test unanswered"));
  EXPECT_EQ(Step(TCmuxProtocol::TestInterval), 0);
  EXPECT_EQ(StepForFrame(), Frame(0, FT_UIH, test));
  EXPECT_EQ(Step(TCmuxProtocol::TestAnswerMs - 10), 0);
  EXPECT_EQ(Step(10), -13);
  EXPECT_TRUE(log_.Has("Keep-alive Test unanswered: the module is gone"));
}

// A module that closes down by itself (its CLD command) is answered, and the session ends as
// with its DISC of DLC 0.
TEST_F(EngineFrames, TheModulesCloseDownIsAnsweredAndEndsTheSession) {
  Make();
  OpenControl();
  OpenDlc(0);
  FromModule(0, FT_UIH, {0xC3, 0x01});
  EXPECT_EQ(Step(), -12);
  CollectSent();
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.front(), Frame(0, FT_UIH, {0xC1, 0x01}));
  EXPECT_FALSE(dlc_[0]->IsOpen());
  EXPECT_TRUE(log_.Has("COMMAND CLD: the module closed the multiplexer"));
}

TEST_F(EngineFrames, AStuckDiscIsReportedOnceAndHoldsNoOtherDlcBack) {
  Make();
  OpenControl();
  OpenDlc(1);
  // A DISC for DLC 1, which no channel holds, so nothing in the steps gives it up.
  itf_.VChannel[0].Channel = nullptr;
  ASSERT_FALSE(engine_->SendFrame(1, FT_DISC | kPF, nullptr, 0));
  EXPECT_EQ(FramesOver(20, 100).size(), 6u);  // the first DISC and five repetitions
  EXPECT_EQ(log_.Count("Stucked"), 1);
  dlc_[1]->Close();
  EXPECT_EQ(StepForFrame(100), Frame(2, FT_DISC | kPF));
  EXPECT_EQ(log_.Count("Stucked"), 1);
}

// While the link is not read, the module's flow control goes unheard: data waits (a module that
// withdrew RTR meanwhile would drop it), and leaves once reading goes on.
TEST_F(EngineFrames, AFullDlcRingStopsReadingTheLinkUntilItDrains) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  ModuleData(1, 300000);  // more than 256 KiB waiting in DLC 1's ring
  EXPECT_EQ(Step(), 0);
  EXPECT_TRUE(log_.Has("ToBlockRx = true"));
  FromModule(1, FT_UIH, {'n', 'e', 'x', 't'});
  const int waiting = link_->RxCount();
  ASSERT_EQ(dlc_[1]->Write("AT\r", 3, false), 3);
  EXPECT_TRUE(FramesOver(20).empty());
  EXPECT_EQ(link_->RxCount(), waiting);  // not read

  std::vector<char> buf(200000);
  ASSERT_EQ(dlc_[0]->Read(buf.data(), 200000, false), 200000);
  EXPECT_TRUE(FramesOver(20).empty());
  EXPECT_EQ(link_->RxCount(), waiting);  // 100,000 octets still waiting: more than 64 KiB

  ASSERT_EQ(dlc_[0]->Read(buf.data(), 40000, false), 40000);
  EXPECT_EQ(FramesOver(1), std::vector<Bytes>{Frame(2, FT_UIH, {'A', 'T', '\r'})});
  EXPECT_EQ(link_->RxCount(), 0);
  EXPECT_EQ(dlc_[0]->RxCount(), 60000 + 4);
  EXPECT_TRUE(log_.Has("ToBlockRx = false"));
}

// The module's flow control may wait behind much of its data: the link is read to its end before
// anything is sent, so a DLC whose RTR was withdrawn there sends nothing more.
TEST_F(EngineFrames, TheLinkIsReadToItsEndBeforeAnythingIsSent) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  for (int n = 0; n < 200000; n += kMaxInfoBuilt)  // several reads' worth, short of blocking
    FromModule(1, FT_UIH, Bytes(static_cast<std::size_t>(kMaxInfoBuilt), 'd'));
  FromModule(0, FT_UIH, {0xE3, 0x05, 2 * 4 + 3, 0x85});  // DLC 2: RTR withdrawn
  ASSERT_EQ(dlc_[1]->Write("AT\r", 3, false), 3);
  EXPECT_EQ(FramesOver(1), std::vector<Bytes>{Frame(0, FT_UIH, {0xE1, 0x05, 2 * 4 + 3, 0x85})});
  EXPECT_EQ(link_->RxCount(), 0);
  EXPECT_EQ(dlc_[1]->TxCount(), 3);
}

TEST_F(EngineFrames, ANewSessionAfterABlockedOneStartsUnblocked) {
  Make();
  OpenControl();
  OpenDlc(0);
  ModuleData(1, 300000);
  EXPECT_EQ(Step(), 0);
  ASSERT_TRUE(log_.Has("ToBlockRx = true"));
  Make();  // the session ends blocked, and the next one starts
  EXPECT_EQ(Step(), 0);
  const std::string text = log_.Text();
  const std::size_t unblocked = text.rfind("ToBlockRx = false");
  ASSERT_NE(unblocked, std::string::npos);
  EXPECT_GT(unblocked, text.rfind("ToBlockRx = true"));
  EXPECT_LT(unblocked, text.rfind("Created"));
}

// Within a step the open DLCs take turns while the link takes frames: a busy DLC sends all it
// has in one step, and a short command on another DLC leaves in the first turn, right behind the
// busy DLC's first frame. A DLC the module holds back (no RTR) sends nothing meanwhile.
TEST_F(EngineFrames, DlcsTakeTurnsWithinAStep) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  ModuleLines(2, 0x85);  // DLC 2: no RTR
  std::string bulk(2000, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i % 251);
  auto dataOf = [](const std::vector<Bytes>& frames) {
    std::string data;
    for (const Bytes& f : frames) {
      const Bytes info = InfoOf(f);
      data.append(info.begin(), info.end());
    }
    return data;
  };
  ASSERT_EQ(dlc_[0]->Write(bulk.data(), 2000, false), 2000);
  ASSERT_EQ(dlc_[1]->Write("AT\r", 3, false), 3);

  // Sixteen frames of 122 and one of 48, all of DLC 1, nothing of DLC 2.
  std::vector<Bytes> frames = FramesOver(1);
  ASSERT_EQ(frames.size(), 17u);
  for (const Bytes& f : frames) EXPECT_EQ(f[1], 0x07);  // DLC 1
  EXPECT_EQ(dataOf(frames), bulk);
  EXPECT_EQ(dlc_[1]->TxCount(), 3);

  // Granted again while DLC 1 is busy once more: the command leaves in the first turn.
  ModuleLines(2, 0x8D);
  ASSERT_EQ(dlc_[0]->Write(bulk.data(), 2000, false), 2000);
  frames = FramesOver(1);
  ASSERT_EQ(frames.size(), 18u);
  const auto at = std::find(frames.begin(), frames.end(), Frame(2, FT_UIH, {'A', 'T', '\r'}));
  ASSERT_NE(at, frames.end());
  EXPECT_LE(at - frames.begin(), 1);  // before or right behind the busy DLC's first frame
  frames.erase(at);
  EXPECT_EQ(dataOf(frames), bulk);
  EXPECT_FALSE(log_.Has("!-"));
}

// Building stops once more than about a sixteenth of the link's ring waits, however much the
// step's turns would still allow; what is left goes in the steps after the ring drained.
TEST_F(EngineFrames, NoFrameIsBuiltPastTheLinksRoom) {
  Make();
  OpenControl();
  OpenDlc(0);
  const std::vector<char> filler(
      static_cast<std::size_t>(link_->TxFree() - engine_->TxThreshold - 200), 'x');
  link_->Write(filler.data(), static_cast<int>(filler.size()), false);
  const std::string bulk(1000, 'b');
  ASSERT_EQ(dlc_[0]->Write(bulk.data(), 1000, false), 1000);
  EXPECT_EQ(Step(), 0);
  // 200 octets of room: a frame of 128 leaves 72, still not below the threshold, and the second
  // goes below it.
  EXPECT_EQ(link_->TxCount(), static_cast<int>(filler.size()) + 2 * 128);
  EXPECT_EQ(dlc_[0]->TxCount(), 1000 - 2 * 122);
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(dlc_[0]->TxCount(), 1000 - 2 * 122);
  link_->TxFlush();
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(dlc_[0]->TxCount(), 0);
}

// A DLC the module refused rests until its user asks again; the engine does not step for it
// meanwhile, nor log it again.
TEST_F(EngineFrames, ARefusedDlcItsUserStillWantsGivesTheEngineNoWork) {
  Make();
  OpenControl();
  dlc_[0]->Open();
  EXPECT_EQ(StepForFrame(), Frame(1, FT_SABM | kPF));
  FromModule(1, FT_DM | kPF, {}, true);
  EXPECT_TRUE(FramesOver(3).empty());
  ASSERT_TRUE(dlc_[0]->IsRefused());
  ASSERT_TRUE(dlc_[0]->IsOpenRequested());
  log_.Clear();
  EXPECT_TRUE(FramesOver(5).empty());
  EXPECT_NE(engine_->NextWakeMs(), 0);
  EXPECT_FALSE(log_.Has("State changed"));
}

// The module's flow control both ways it can say it: the FC bit of its MSC holds back one DLC,
// as RTR off does, and FCoff holds back every DLC until FCon. Commands still go, nothing is
// lost, and each of FCoff and FCon is acknowledged with its own response.
TEST_F(EngineFrames, TheModulesFlowControlHoldsDataBackUntilItIsLifted) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  ModuleLines(1, 0x8F);  // DLC 1: RTR on, FC set
  ASSERT_EQ(dlc_[0]->Write("one", 3, false), 3);
  ASSERT_EQ(dlc_[1]->Write("two", 3, false), 3);
  EXPECT_EQ(FramesOver(3), std::vector<Bytes>{Frame(2, FT_UIH, {'t', 'w', 'o'})});
  std::uint32_t lines = 0;
  dlc_[0]->GetLinesRaw(&lines);
  EXPECT_FALSE(lines & LINE_CTS);  // the application's CTS says it too
  ModuleLines(1, 0x8D);
  EXPECT_EQ(FramesOver(1), std::vector<Bytes>{Frame(1, FT_UIH, {'o', 'n', 'e'})});

  FromModule(0, FT_UIH, {MCC_FCOFF | 3, 0x01});
  EXPECT_EQ(StepForFrame(), Frame(0, FT_UIH, {MCC_FCOFF | 1, 0x01}));
  ASSERT_EQ(dlc_[0]->Write("three", 5, false), 5);
  ASSERT_EQ(dlc_[1]->Write("four", 4, false), 4);
  dlc_[1]->SetRts(false);
  // Only the line change goes; no data frame of either DLC.
  EXPECT_EQ(FramesOver(5), std::vector<Bytes>{Frame(0, FT_UIH, {0xE3, 0x05, 2 * 4 + 3, 0x05})});
  FromModule(0, FT_UIH, {MCC_FCON | 3, 0x01});
  const std::vector<Bytes> after = FramesOver(2);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], Frame(0, FT_UIH, {MCC_FCON | 1, 0x01}));
  EXPECT_EQ(after[1], Frame(1, FT_UIH, {'t', 'h', 'r', 'e', 'e'}));
  EXPECT_EQ(after[2], Frame(2, FT_UIH, {'f', 'o', 'u', 'r'}));
  EXPECT_TRUE(log_.Has("FCoff: no data to the module"));
  EXPECT_TRUE(log_.Has("FCon: data to the module again"));
}

// The module may close or open a DLC itself: DISC of an open DLC is answered with UA and the DLC
// closes as if its carrier were lost (its lines drop, its user sees it closed, the engine does
// not open it again unasked); SABM is answered with UA where the DLC is open and DM where it is
// not; DISC of DLC 0 ends the session.
TEST_F(EngineFrames, TheModulesOwnDiscAndSabmAreAnswered) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  FromModule(wire::kModuleSabm1);
  EXPECT_EQ(StepForFrame(), wire::kUaAnswerDlc1);
  EXPECT_EQ(State(1), ST_OPEN);
  FromModule(3, FT_SABM | kPF);
  EXPECT_EQ(StepForFrame(), wire::kDmAnswerDlc3);

  FromModule(wire::kModuleDisc1);
  EXPECT_EQ(StepForFrame(), wire::kUaAnswerDlc1);
  EXPECT_EQ(State(1), ST_NULL);
  EXPECT_FALSE(dlc_[0]->IsOpen());
  std::uint32_t lines = 0;
  dlc_[0]->GetLinesRaw(&lines);
  EXPECT_EQ(lines & (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI), 0u);
  EXPECT_TRUE(FramesOver(5).empty());  // no SABM of its own accord
  EXPECT_TRUE(log_.Has("COMMAND DISC: the module closed the DLC"));
  FromModule(1, FT_DISC | kPF);
  EXPECT_EQ(StepForFrame(), CmuxBuildFrame(1, FT_DM | kPF, nullptr, 0, false));

  // Its user asks again: it opens again.
  dlc_[0]->Close();
  EXPECT_EQ(Step(), 0);
  OpenDlc(0);

  FromModule(0, FT_DISC | kPF);
  EXPECT_EQ(Step(), -12);
  CollectSent();
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.front(), CmuxBuildFrame(0, FT_UA | kPF, nullptr, 0, false));
  EXPECT_FALSE(dlc_[0]->IsOpen());
  EXPECT_FALSE(dlc_[1]->IsOpen());
  EXPECT_TRUE(log_.Has("COMMAND DISC: the module closed the multiplexer"));
}

// A DISC's answer time runs once the link has sent it, not while it waits behind other frames on
// a slow link: however long that takes, the module's answer closes the DLC.
TEST_F(EngineFrames, AnAnswerTimeRunsOnceTheFrameHasLeft) {
  Make();
  OpenControl();
  OpenDlc(0);
  OpenDlc(1);
  const std::vector<char> backlog(60000, 'x');  // minutes of a slow line
  link_->Write(backlog.data(), static_cast<int>(backlog.size()), false);
  dlc_[0]->Close();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Step(100), 0);  // ten seconds, nothing sent
  EXPECT_EQ(State(1), ST_CLOSING);
  EXPECT_FALSE(log_.Has("Stucked"));
  EXPECT_GT(engine_->NextWakeMs(), 1000);  // no answer time to wake for
  std::vector<char> sent(static_cast<std::size_t>(link_->TxCount()));
  link_->TxTake(sent.data(), static_cast<int>(sent.size()));  // the line catches up
  FromModule(1, FT_UA | kPF, {}, true);
  EXPECT_EQ(Step(2), 0);
  EXPECT_EQ(State(1), ST_NULL);
  EXPECT_FALSE(log_.Has("Stucked"));

  // Unanswered once it has left, it is repeated and given up as before.
  dlc_[1]->Close();
  int discs = 0;
  for (int i = 0; i < 20 && State(2) != ST_NULL; ++i)
    for (const Bytes& f : FramesOver(1, 100)) discs += f == Frame(2, FT_DISC | kPF);
  EXPECT_EQ(discs, 6);
  EXPECT_EQ(State(2), ST_NULL);
}

// A break and a drop of DTR follow the data written before them, as a serial port sends them;
// what is written after the break follows it.
TEST_F(EngineFrames, ABreakAndDtrFollowTheDataWrittenBeforeThem) {
  Make();
  OpenControl();
  OpenDlc(0);
  ModuleLines(1, 0x85);  // held back: the data waits
  ASSERT_EQ(dlc_[0]->Write("before", 6, false), 6);
  dlc_[0]->SetBreak(true);
  ASSERT_EQ(dlc_[0]->Write("after", 5, false), 5);
  dlc_[0]->SetDtr(false);
  EXPECT_TRUE(FramesOver(3).empty());
  ModuleLines(1, 0x8D);
  const std::vector<Bytes> frames = FramesOver(3);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], Frame(1, FT_UIH, {'b', 'e', 'f', 'o', 'r', 'e'}));
  EXPECT_EQ(frames[1], Frame(0, FT_UIH, {0xE3, 0x07, 1 * 4 + 3, 0x0C, 0x03}));
  EXPECT_EQ(frames[2], Frame(1, FT_UIH, {'a', 'f', 't', 'e', 'r'}));
  EXPECT_EQ(frames[3], Frame(0, FT_UIH, {0xE3, 0x05, 1 * 4 + 3, 0x09}));
}

// A DLC its user let go sends all the user wrote, however long the module takes for it: only a
// module that takes nothing for the drain's limit has the rest dropped, with a word.
TEST_F(EngineFrames, AReleasedDlcSendsAllItsUserWrote) {
  Make();
  OpenControl();
  OpenDlc(0);
  // A slow line: the link's ring holds as much as the engine fills it to, and sends one frame's
  // worth a second, far longer than any fixed limit for the drain would allow.
  const Bytes filler(static_cast<std::size_t>(link_->TxFree() - engine_->TxThreshold - 100), 'x');
  link_->Write(filler.data(), static_cast<int>(filler.size()), false);
  const std::string bulk(20000, 'b');
  ASSERT_EQ(dlc_[0]->Write(bulk.data(), static_cast<int>(bulk.size()), false), 20000);
  dlc_[0]->Close();
  Bytes line;
  const Bytes disc = Frame(1, FT_DISC | kPF);
  // The module answers the keep-alive Tests as they reach it.
  const Bytes test = Frame(0, FT_UIH, {0x23, 0x0B, 'T', 'e', 's', 't', 'F'});
  std::size_t tests = 0;
  for (int i = 0;
       i < 2000 && std::search(line.begin(), line.end(), disc.begin(), disc.end()) == line.end();
       ++i) {
    ASSERT_EQ(Step(1000), 0);
    Bytes sent(static_cast<std::size_t>(std::min(link_->TxCount(), 128)));
    link_->TxTake(sent.data(), static_cast<int>(sent.size()));
    line.insert(line.end(), sent.begin(), sent.end());
    std::size_t seen = 0;
    for (auto at = line.begin();
         (at = std::search(at, line.end(), test.begin(), test.end())) != line.end(); ++at)
      ++seen;
    for (; tests < seen; ++tests) FromModule(0, FT_UIH, {0x21, 0x0B, 'T', 'e', 's', 't', 'F'});
  }
  line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(filler.size()));
  std::string got;
  bool closed = false;
  for (const Bytes& f : SplitFrames(line)) {
    closed = closed || f == disc;
    if (f[1] == 0x07 && f[2] == FT_UIH) {
      const Bytes info = InfoOf(f);
      got.append(info.begin(), info.end());
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.size(), bulk.size());
  EXPECT_TRUE(got == bulk);
  EXPECT_FALSE(log_.Has("dropped"));
  // What the module still sends on it is dropped, not held against the whole link.
  FromModule(1, FT_UIH, Bytes(100, 'm'));
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(link_->RxCount(), 0);
  EXPECT_EQ(dlc_[0]->RxCount(), 0);
}

TEST(TCmuxChnl, DeviceOfOneDlc) {
  TCmuxChnl d;
  std::uint32_t lines = 0;
  d.GetLines(&lines);
  EXPECT_EQ(lines, LINE_RTS | LINE_DTR);
  EXPECT_FALSE(d.IsOpen());
  EXPECT_FALSE(d.IsRefused());
  d.ClearLines(0xFF);
  d.SetLines(0xFF);
  d.GetLines(&lines);
  EXPECT_EQ(lines, 3u);
  d.SetLinesRaw(0x3C);
  d.GetLinesRaw(&lines);
  EXPECT_EQ(lines, 0x3Fu);
  d.SetRefused();
  EXPECT_TRUE(d.IsRefused());
  d.Open();
  EXPECT_FALSE(d.IsRefused());
  EXPECT_TRUE(d.IsOpenRequested());
  std::int32_t tx = 0, rx = 0;
  EXPECT_EQ(d.GetBitrate(&tx, &rx), -1);
  EXPECT_EQ(d.ClassCode(), DEV_CMUXCHNL);
}

TEST(TxTimeout, ShortDataWaitsForTheTimeoutAfterADataFrame) {
  KitLog log;
  TConfig c = ChannelConfig(CHNL_CMUX, "link");
  c.CmuxModemType = DISK_DECODE;  // every DLC open from the start
  c.CmuxTxTimeout = 60000;
  c.CmuxDsrSensitivity = 0;
  TChannel link(c), dlc(c);
  TCmuxInterface itf;
  itf.Channel = &link;
  itf.VChannel[0].Channel = &dlc;
  dlc.Open();
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    TCmuxProtocol engine(&c, &itf);
    engine.CmuxData.DLCIData[1].HisLines = V24_RTR;
    dlc.Write("first", 5, false);
    ASSERT_EQ(engine.Process(2), 0);
    EXPECT_EQ(dlc.TxCount(), 0);  // nothing to wait for yet in this session

    dlc.Write("short", 5, false);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(engine.Process(2), 0);
    EXPECT_EQ(dlc.TxCount(), 5);  // held back
    engine.LastTxTick -= 60000;   // as if the time-out had passed
    ASSERT_EQ(engine.Process(2), 0);
    EXPECT_EQ(dlc.TxCount(), 0);

    std::string full(122, 'f');
    dlc.Write(full.data(), 122, false);
    ASSERT_EQ(engine.Process(2), 0);
    EXPECT_EQ(dlc.TxCount(), 0);  // a full frame leaves at once
    link.TxFlush();
  }
}

}  // namespace
