// The engine against a module played by the test on the other end of a pty pair, with literal
// frames. Most cases step the engine from the test; the last ones run it on its own thread.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "tests/support/framepeer.h"
#include "tests/support/kitlog.h"
#include "tests/support/simuart.h"

using namespace testing_support;

namespace {

// Builds with C/R set, the form of the frames the engine itself sends, so engine output can be
// compared with Frame(dlc, control).
Bytes Frame(int dlc, std::uint8_t control, const Bytes& info = {}) {
  return CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), true);
}

class Engine : public ::testing::Test {
 protected:
  // A fresh link each time, so a case may build the engine more than once.
  void Make(int modemType = CORVANE_MODE_1, int dlcs = 1) {
    // Tears down any earlier engine and link first, in TearDown's order, before building new ones.
    TearDown();
    pty_ = std::make_unique<PtyPair>();
    // The peer works on the master end, and the engine's physical channel opens the slave path.
    peer_ = std::make_unique<FramePeer>(*pty_);
    ASSERT_TRUE(pty_->Ok());
    cfg_ = ChannelConfig(CHNL_RS232, pty_->SlavePath(), 4);
    cfg_.CmuxModemType = modemType;
    phy_ = std::make_unique<TChannel>(cfg_);
    ASSERT_TRUE(phy_->IsInited());
    // VChannel[i] carries DLC i + 1; OpenDlc(0) opens DLC 1.
    itf_.Channel = phy_.get();
    for (int i = 0; i < dlcs; ++i) {
      TConfig c = ChannelConfig(CHNL_CMUX, "dlc", 4);
      SetText(c.ChnlFlow, "N");
      dlc_[i] = std::make_unique<TChannel>(c);
      itf_.VChannel[i].Channel = dlc_[i].get();
    }
    // Built last, because it takes pointers to cfg_ and itf_, which must outlive it.
    engine_ = std::make_unique<TCmuxProtocol>(&cfg_, &itf_);
  }
  // The engine goes first, since it holds pointers to the DLC channels, the interface and the
  // physical channel; the pty goes last, since the peer reads from it.
  void TearDown() override {
    engine_.reset();
    for (auto& d : dlc_) d.reset();
    itf_ = TCmuxInterface{};
    phy_.reset();
    peer_.reset();
    pty_.reset();
  }

  // One call to Process. Its result is 0 while the session runs, and the tests check other values
  // for its ends. The 1 ms pause gives written octets time to reach the pty.
  int Step(int elapsed = 2) {
    int r = engine_->Process(elapsed);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r;
  }
  // Steps until the engine has sent a frame; fails the test when none comes.
  Bytes StepForFrame(int elapsed = 2) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (auto f = peer_->Next()) return *f;
      EXPECT_EQ(Step(elapsed), 0);
    }
    ADD_FAILURE() << "no frame from the engine";
    return {};
  }
  // A few steps and a pause long enough for anything sent to reach the peer.
  bool QuietFor(int steps, int elapsed = 2) {
    for (int i = 0; i < steps; ++i) EXPECT_EQ(Step(elapsed), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return peer_->Pending() == 0;
  }
  // Reads the engine's per-DLC state directly; index 0 is the control channel.
  int State(int dlc) const { return engine_->CmuxData.DLCIData[dlc].State; }

  void OpenControl() {
    // The engine's first frame is the SABM for DLC 0; it stays open only after the peer's UA.
    EXPECT_EQ(StepForFrame(), (Bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}));
    peer_->SendUA(0);
    StepUntilState(0, ST_OPEN);
  }
  void StepUntilState(int dlc, int state) {
    // Every step taken while waiting must return 0, so an engine that ends the session here fails
    // the case.
    ASSERT_TRUE(WaitUntil([&] { return Step() == 0 && State(dlc) == state; }));
  }
  // Opens DLC index + 1 and takes the MSC command the engine sends right after the UA.
  void OpenDlc(int index) {
    // Address octets follow dlc * 4 + 3: DLC 1 gives 0x07 and DLC 2 gives 0x0B.
    const int dlc = index + 1;
    dlc_[index]->Open();
    EXPECT_EQ(StepForFrame(), Frame(dlc, 0x3F));
    peer_->SendUA(dlc);
    StepUntilState(dlc, ST_OPEN);
    EXPECT_TRUE(dlc_[index]->IsOpen());
    EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0xE3, 0x05, Bytes::value_type(dlc * 4 + 3), 0x0D}));
  }
  // The module's MSC command for a DLC, and the engine's answer to it.
  void ModuleLines(int dlc, std::uint8_t v24) {
    // The engine must answer a module MSC command (0xE3) with 0xE1 and the same address and value
    // octets.
    peer_->SendControl({0xE3, 0x05, std::uint8_t(dlc * 4 + 3), v24});
    EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0xE1, 0x05, std::uint8_t(dlc * 4 + 3), v24}));
  }
  void ReadyWithOneDlc(int modemType = CORVANE_MODE_1) {
    // Opens the control channel and DLC 1, then has the module report 0x8D on DLC 1's lines.
    Make(modemType);
    OpenControl();
    OpenDlc(0);
    ModuleLines(1, 0x8D);
  }

  KitLog log_;
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<FramePeer> peer_;
  TConfig cfg_;
  TCmuxInterface itf_;
  std::unique_ptr<TChannel> phy_;
  // Room for two DLCs, the most that Make is asked for.
  std::unique_ptr<TChannel> dlc_[2];
  std::unique_ptr<TCmuxProtocol> engine_;
};

TEST_F(Engine, ModuleStatusIsAnsweredAtOnceAndMirrored) {
  Make();
  OpenControl();
  OpenDlc(0);
  // A module MSC command for DLC 1, sent as raw octets. The expected answer is also literal, so
  // the FCS is checked as well as the content.
  peer_->SendRaw({0xF9, 0x01, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x0D, 0x9A, 0xF9});
  EXPECT_EQ(StepForFrame(), (Bytes{0xF9, 0x03, 0xEF, 0x09, 0xE1, 0x05, 0x07, 0x0D, 0xFB, 0xF9}));
  // The extra step is taken before the DLC's lines are read.
  EXPECT_EQ(Step(), 0);
  // Starting values that are the opposite of the expected ones, so a getter that writes nothing
  // fails.
  std::uint32_t cts = 0, dsr = 0, dcd = 1;
  dlc_[0]->GetCts(&cts);
  dlc_[0]->GetDsr(&dsr);
  dlc_[0]->GetDcd(&dcd);
  EXPECT_EQ(cts, 1u);
  EXPECT_EQ(dsr, 1u);
  EXPECT_EQ(dcd, 0u);
}

// Information per frame is capped at 122 octets here, so 300 octets leave in frames of 122, 122
// and 56. f[1] = 0x07 is DLC 1's address and f[2] = 0xEF is the UIH control that Frame uses.
TEST_F(Engine, DataBothWaysInFramesOfMaxInfoLength) {
  ReadyWithOneDlc();
  std::string data(300, '\0');
  for (int i = 0; i < 300; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(i);
  ASSERT_EQ(dlc_[0]->Write(data.data(), 300, false), 300);
  std::string sent;
  for (int expected : {122, 122, 56}) {
    Bytes f = StepForFrame();
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(f[1], 0x07);
    EXPECT_EQ(f[2], 0xEF);
    Bytes info = InfoOf(f);
    EXPECT_EQ(int(info.size()), expected);
    sent.append(info.begin(), info.end());
  }
  EXPECT_EQ(sent, data);

  peer_->Send(1, FT_UIH, {'h', 'e', 'l', 'l', 'o'});
  char buf[16];
  int n = 0;
  // Steps until the DLC's channel yields data; Read returning 0 keeps the loop going.
  ASSERT_TRUE(WaitUntil([&] {
    Step();
    return (n = dlc_[0]->Read(buf, 16, false)) > 0;
  }));
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "hello");
}

TEST_F(Engine, ClearedRtrHoldsDataBackUntilItReturns) {
  ReadyWithOneDlc();
  ModuleLines(1, 0x85);  // RTC and DV, no RTR
  dlc_[0]->Write("held", 4, false);
  // No frame reaches the peer while RTR is clear. TxCount() == 4 shows the data still waits in the
  // DLC's channel, and CTS reads off.
  EXPECT_TRUE(QuietFor(20));
  EXPECT_EQ(dlc_[0]->TxCount(), 4);
  std::uint32_t cts = 1;
  dlc_[0]->GetCts(&cts);
  EXPECT_EQ(cts, 0u);
  ModuleLines(1, 0x8D);
  // Restoring 0x8D releases the held octets as one frame.
  EXPECT_EQ(StepForFrame(), Frame(1, 0xEF, {'h', 'e', 'l', 'd'}));
}

// Over a UART the driver's queue holds data frames back: one leaves only while the driver holds
// 16 octets or fewer, counting what is on its way to the driver, however many more the step's
// turns would allow. Here the line sends nothing until the test lets the driver empty.
TEST_F(Engine, NoDataFrameIsReleasedPastTheDriversQueue) {
  ReadyWithOneDlc();
  // The slave descriptor that SimUartAttach takes over.
  const int fd = OpenDescriptorOf(pty_->SlavePath());
  ASSERT_GE(fd, 0);
  SimUartAttach(fd, 0);
  // A pty has no modem lines to tell it for a UART: the port learns that its driver queues
  // output once the driver has held some.
  ASSERT_EQ(dlc_[0]->Write("x", 1, false), 1);
  // Steps until WaitTxEmpty(0) reports octets held in the driver.
  ASSERT_TRUE(WaitUntil([&] { return Step() == 0 && phy_->WaitTxEmpty(0) > 0; }));
  // Draining lets the primer frame out to the peer.
  SimUartDrain();
  const auto primer = peer_->Next(1000);
  ASSERT_TRUE(primer);
  ASSERT_EQ(InfoOf(*primer), Bytes{'x'});
  std::string bulk(5000, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i % 251);
  ASSERT_EQ(dlc_[0]->Write(bulk.data(), 5000, false), 5000);
  std::string received;
  auto collect = [&] {
    while (auto f = peer_->Next()) {
      const Bytes info = InfoOf(*f);
      received.append(info.begin(), info.end());
    }
  };
  // Once the driver holds more than 16 octets, no data frame may leave.
  ASSERT_TRUE(WaitUntil([&] { return Step() == 0 && SimUartQueued() > 16; }));
  // Nothing is left in the physical channel, so whatever the engine released has reached the
  // driver.
  ASSERT_TRUE(WaitUntil([&] { return phy_->TxCount() == 0; }));
  collect();
  // The first batch must be only part of the 5000 octets.
  const std::size_t first = received.size();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, bulk.size());
  // Twenty more steps release nothing while the driver is not drained; the physical channel stays
  // empty and the peer gets nothing new.
  EXPECT_TRUE(QuietFor(20));
  EXPECT_EQ(phy_->TxCount(), 0);
  EXPECT_EQ(received.size(), first);

  // Each drain frees the driver, and the next step may release more; this repeats until every
  // octet has arrived. The final equality checks the order too.
  ASSERT_TRUE(WaitUntil([&] {
    SimUartDrain();
    Step();
    collect();
    return received.size() >= bulk.size();
  }));
  // Detached before the checks, so a failure does not leave the UART attached.
  SimUartDetach();
  EXPECT_EQ(received, bulk);
}

TEST_F(Engine, LineChangesAndBreakBecomeMscCommands) {
  ReadyWithOneDlc();
  dlc_[0]->SetRts(false);
  // Clearing RTS turns the 0x0D that OpenDlc sent into 0x05, the same value without the 0x08 bit.
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0xE3, 0x05, 0x07, 0x05}));
  dlc_[0]->SetBreak(true);
  // A break gives a longer MSC (length 0x07) with one more octet. The break state reads false once
  // it is sent, so one SetBreak(true) gives one command.
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0xE3, 0x07, 0x07, 0x04, 0x03}));
  EXPECT_FALSE(dlc_[0]->GetBreak());
}

TEST_F(Engine, KeepAliveTestAndEcho) {
  ReadyWithOneDlc();
  // One step of TestCountdown - 10 leaves the countdown above zero, so nothing is sent yet.
  EXPECT_TRUE(QuietFor(1, engine_->TestCountdown - 10));
  // The next 10 bring the countdown to zero, and the engine sends its Test command.
  EXPECT_EQ(Step(10), 0);
  EXPECT_EQ(StepForFrame(),
            (Bytes{0xF9, 0x03, 0xEF, 0x0F, 0x23, 0x0B, 0x54, 0x65, 0x73, 0x74, 0x46, 0x1F, 0xF9}));
  EXPECT_TRUE(engine_->WaitingTestResponse);
  // A response with the same five information octets as the command ends the wait.
  peer_->SendControl({0x21, 0x0B, 'T', 'e', 's', 't', 'F'});
  ASSERT_TRUE(WaitUntil([&] { return Step() == 0 && !engine_->WaitingTestResponse; }));

  // A Test command from the module is answered with a Test response carrying the same octets.
  peer_->SendControl({0x23, 0x07, 0x01, 0xFF, 0x80});
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0x21, 0x07, 0x01, 0xFF, 0x80}));
}

TEST_F(Engine, HspaWaitsForTheModulesTestBeforeItsOwn) {
  ReadyWithOneDlc(HSPA);
  // With HSPA the engine sends no Test of its own, even after two full intervals.
  EXPECT_TRUE(QuietFor(2, TCmuxProtocol::TestInterval));
  peer_->SendControl({0x23, 0x03, 'x'});
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0x21, 0x03, 'x'}));
  // Echoing the module's Test reloaded the countdown, so it is still near a full interval.
  EXPECT_GT(engine_->TestCountdown, TCmuxProtocol::TestInterval - 10);  // the echo reloaded it
  // A full interval with no module Test lets the engine send its own command, whose first
  // information octet is 0x23.
  EXPECT_EQ(Step(TCmuxProtocol::TestInterval), 0);
  EXPECT_EQ(InfoOf(StepForFrame())[0], 0x23);
}

TEST_F(Engine, ControlMessagesItDoesNotSupportGetNsc) {
  ReadyWithOneDlc();
  peer_->SendControl({0x93, 0x03, 0x07});  // a port negotiation (RPN) for DLC 1
  // A command the engine does not support is answered with an NSC (0x11) naming the rejected type.
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0x11, 0x03, 0x91}));
  peer_->SendControl({0x87, 0x01, 0x43, 0x03, 0x05});  // an unknown one, then a PSC command
  // The unknown type is rejected in the same way. The PSC that follows it in the same frame is
  // still handled, as the log check below shows, and nothing more is sent.
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0x11, 0x03, 0x85}));
  EXPECT_TRUE(QuietFor(5));
  EXPECT_TRUE(log_.Has("Received PowerSaving Command from module"));
}

TEST_F(Engine, PowerSaving) {
  ReadyWithOneDlc();
  // The call returns false, and the engine still sends PSC with the value 9.
  EXPECT_FALSE(engine_->TriggerPowerSaving(9));
  EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0x43, 0x03, 0x09}));
  // Three responses follow: accept, refuse, and one with a wrong length. The wait is for the last
  // one's log line; the first two must be logged by then.
  peer_->SendControl({0x41, 0x03, 0x01});
  peer_->SendControl({0x41, 0x03, 0x00});
  peer_->SendControl({0x41, 0x05, 0x01, 0x01});
  ASSERT_TRUE(WaitUntil([&] {
    Step();
    return log_.Has("MsgLength != 1");
  }));
  EXPECT_TRUE(log_.Has("Module accept the power saving command"));
  EXPECT_TRUE(log_.Has("pMsg[MsgIndex] != 1 Module can't go in power saving"));
}

TEST_F(Engine, RefusedDlcWaitsForTheNextOpen) {
  Make();
  OpenControl();
  dlc_[0]->Open();
  EXPECT_EQ(StepForFrame(), Frame(1, 0x3F));
  peer_->SendDM(1);
  // A DM answering the SABM marks the DLC refused; the engine then sends nothing and leaves the
  // DLC in ST_NULL.
  ASSERT_TRUE(WaitUntil([&] { return Step() == 0 && dlc_[0]->IsRefused(); }));
  EXPECT_TRUE(QuietFor(10));
  EXPECT_EQ(State(1), ST_NULL);
  // A new Open clears the refusal and sends a SABM again.
  dlc_[0]->Open();
  EXPECT_FALSE(dlc_[0]->IsRefused());
  EXPECT_EQ(StepForFrame(), Frame(1, 0x3F));
}

TEST_F(Engine, UnansweredDiscIsRepeatedThenGivenUp) {
  ReadyWithOneDlc();
  // The DISC is never answered, so the engine repeats it until it gives up.
  dlc_[0]->Close();
  int discs = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Steps of 10 until the DLC reaches ST_NULL or 20 seconds pass; every frame seen must be DLC 1's
  // DISC.
  while (State(1) != ST_NULL && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(Step(10), 0);
    while (auto f = peer_->Next()) {
      EXPECT_EQ(*f, Frame(1, 0x53));
      ++discs;
    }
  }
  EXPECT_EQ(State(1), ST_NULL);
  EXPECT_EQ(discs, 6);  // the first DISC and five repetitions
  EXPECT_TRUE(log_.Has("Stucked"));
  EXPECT_FALSE(dlc_[0]->IsOpen());
}

TEST_F(Engine, CloseDownClosesDataChannelsFirst) {
  // Runs the same close-down for both modem types; only SIEMENS adds a close-down command after
  // DLC 0's UA.
  for (int modem : {CORVANE_MODE_1, SIEMENS}) {
    SCOPED_TRACE(ModemTypeName(modem));
    Make(modem, 2);
    OpenControl();
    OpenDlc(0);
    OpenDlc(1);
    engine_->RequestCloseDown();
    EXPECT_EQ(Step(), 0);  // both DISCs are queued in this step and written in the next
    EXPECT_EQ(Step(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Both data DLCs get their DISC, DLC 1 first, and DLC 0 gets nothing yet.
    EXPECT_EQ(peer_->Next(), Frame(1, 0x53));
    EXPECT_EQ(peer_->Next(), Frame(2, 0x53));
    EXPECT_EQ(peer_->Next(), std::nullopt);
    peer_->SendUA(1);
    EXPECT_TRUE(QuietFor(10));  // DLC 0 waits for the other one
    peer_->SendUA(2);
    // Once both data DLCs have their UA, the DISC for DLC 0 follows.
    EXPECT_EQ(StepForFrame(), Frame(0, 0x53));
    EXPECT_FALSE(dlc_[0]->IsOpen());
    peer_->SendUA(0);
    int result = 0;
    if (modem == SIEMENS) {
      // After DLC 0's UA, SIEMENS sends the close-down MCC and needs the module's DM before it
      // ends.
      EXPECT_EQ(StepForFrame(), Frame(0, 0xEF, {0xC3, 0x01}));
      peer_->SendDM(0);
    }
    ASSERT_TRUE(WaitUntil([&] { return (result = Step()) != 0; }));
    // -100 is the result of a completed close-down.
    EXPECT_EQ(result, -100);
  }
}

TEST_F(Engine, DsrOffEndsTheSession) {
  Make();
  // With DSR sensitivity on, the engine checks the physical channel's DSR on each step.
  engine_->CmuxDsrSensitivity = 1;
  EXPECT_EQ(Step(), 0);  // a pty's inputs read as on
  TConfig c = ChannelConfig(CHNL_CMUX, "dlc");
  TChannel no_dsr(c);  // a link whose DSR is off
  // The engine reads the link through itf_, so swapping the channel changes what it sees; the
  // result -2 ends the session for DSR off.
  itf_.Channel = &no_dsr;
  EXPECT_EQ(Step(), -2);
  // Restored before no_dsr leaves scope, so the engine never keeps a pointer to a destroyed
  // channel.
  itf_.Channel = phy_.get();
}

TEST_F(Engine, MalformedControlMessagesEndTheSession) {
  struct {
    Bytes message;
    const char* error;
  } cases[] = {
      {{0xE2, 0x05, 0x07, 0x0D}, "MCC type not supported"},
      {{0xE3, 0x04, 0x07, 0x0D}, "MCC length not supported"},
      {{0xE3, 0x09, 0x07, 0x0D}, "MCC not enough data"},
      {{0xC3}, "MCC not enough data"},  // a close-down cut short, as some modules send it
      {{0xE3, 0x03, 0x07}, "Bad length"},
      {{0xE3, 0x05, 0x03, 0x0D}, "Bad DLCI"},
  };
  // Each case builds a fresh engine, since the previous message ended its session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Make();
    OpenControl();
    // Cleared after the opening, so the error text found belongs to this message.
    log_.Clear();
    peer_->SendControl(c.message);
    int result = 0;
    ASSERT_TRUE(WaitUntil([&] { return (result = Step()) != 0; }));
    // -4 ends the session; the message's own error and the frame error must both be logged.
    EXPECT_EQ(result, -4);
    EXPECT_TRUE(log_.Has(c.error));
    EXPECT_TRUE(log_.Has("ProcessChannelRxFrame error"));
  }
}

TEST_F(Engine, UihResponsesAreRefusedUnlessTheModemSendsThem) {
  ReadyWithOneDlc();
  // A UIH with the response C/R setting on DLC 1: for CORVANE_MODE_1 it ends the session with -4.
  peer_->Send(1, FT_UIH, {'x'}, true);
  int result = 0;
  ASSERT_TRUE(WaitUntil([&] { return (result = Step()) != 0; }));
  EXPECT_EQ(result, -4);
  EXPECT_TRUE(log_.Has("RESPONSE not allowed in UIH frame (07.10, 5.3.5)"));

  // Make tears down the ended engine first. CORVANE_MODE_0 takes the same frame and delivers its
  // octet.
  ReadyWithOneDlc(CORVANE_MODE_0);
  peer_->Send(1, FT_UIH, {'x'}, true);
  char c = 0;
  ASSERT_TRUE(WaitUntil([&] { return Step() == 0 && dlc_[0]->Read(&c, 1, false) == 1; }));
  EXPECT_EQ(c, 'x');
}

// -------------------------------------------------------------------------------------------
// On the engine's own thread.

class EngineThread : public ::testing::Test {
 protected:
  // The thread takes its configuration from session_.Config; debug_ must be set before Start. The
  // physical channel and one DLC channel are wired into the session's interface before the thread
  // starts.
  void Start() {
    ASSERT_TRUE(pty_.Ok());
    TConfig c = ChannelConfig(CHNL_RS232, pty_.SlavePath(), 4);
    c.CmuxModemType = CORVANE_MODE_1;
    c.Debug = debug_;
    session_.Config = std::make_unique<TConfig>(c);
    phy_ = std::make_unique<TChannel>(c);
    ASSERT_TRUE(phy_->IsInited());
    TConfig d = ChannelConfig(CHNL_CMUX, "dlc", 1);
    dlc_ = std::make_unique<TChannel>(d);
    session_.Interface.Channel = phy_.get();
    session_.Interface.VChannel[0].Channel = dlc_.get();
    session_.FrameSize = 1516;
    // From here the engine runs on its own thread; the test talks to it only through the channels
    // and the session's request fields and Wake.
    thread_ = std::thread(CmuxThread, &session_);
  }
  void TearDown() override {
    // Setting StopRequest and waking the thread makes it return; join only if Start got far enough
    // to start it.
    session_.StopRequest = true;
    session_.Wake.Set();
    if (thread_.joinable()) thread_.join();
  }

  int debug_ = 4;
  KitLog log_;
  PtyPair pty_;
  // Declared before phy_ and dlc_ and destroyed after them, but TearDown has already joined the
  // thread that uses all three.
  TCmuxSession session_;
  std::unique_ptr<TChannel> phy_, dlc_;
  std::thread thread_;
};

// The module: answers SABM and DISC with UA, MSC commands with their response, grants DLC 1,
// collects DLC 1's data and sends its own as fast as the link takes it. Everything it sends
// goes through one queue, so frames never interleave.
struct AutoModule {
  explicit AutoModule(PtyPair& p) : pty(p) {}
  PtyPair& pty;
  // Built after pty, which is declared first, so the reference it gets is already bound.
  FramePeer peer{pty};
  // The octets the module sends on DLC 1, and sent, how many of them are queued so far.
  std::string to_send;
  std::size_t sent = 0;
  std::string received;
  // A copy of received.size() that the test thread can read while the module thread appends to
  // received.
  std::atomic<std::size_t> received_count{0};
  // Set by the SABM for DLC 1; the module sends no data before it.
  bool granted = false;
  // Octets of built frames not yet written. One queue keeps frames whole and in order.
  Bytes pending;

  // Appends a whole frame to pending; response becomes the frame's C/R argument.
  void Queue(int dlc, std::uint8_t control, const Bytes& info, bool response) {
    Bytes f = CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), response);
    pending.insert(pending.end(), f.begin(), f.end());
  }
  // True when something moved.
  bool Turn() {
    bool moved = false;
    // Next(0) returns only frames already available, so a turn never waits.
    while (auto f = peer.Next(0)) {
      moved = true;
      const TFrameView v = CmuxViewFrame(f->data());
      const int dlc = v.Address >> 2;
      const std::uint8_t type = v.Control & ~kPF;
      if (type == FT_SABM || type == FT_DISC) {
        Queue(dlc, FT_UA | kPF, {}, true);
        // Opening DLC 1 is followed by the module's MSC on DLC 0 reporting 0x8D for DLC 1, which
        // lets the engine send data.
        if (type == FT_SABM && dlc == 1) {
          Queue(0, FT_UIH, {0xE3, 0x05, 0x07, 0x8D}, false);
          granted = true;
        }
      } else if (type == FT_UIH && dlc == 0 && v.InfoLength >= 4 && v.Info[0] == 0xE3) {
        // An MSC command on DLC 0 is answered with the 0xE1 response, copying its address and
        // value octets.
        Queue(0, FT_UIH, {0xE1, 0x05, v.Info[2], v.Info[3]}, false);
      } else if (type == FT_UIH && dlc == 1) {
        received.append(reinterpret_cast<const char*>(v.Info),
                        static_cast<std::size_t>(v.InfoLength));
        received_count = received.size();
      }
    }
    // At most 1000 octets per turn, and only while under 4096 octets wait unwritten, so a slow
    // link keeps the backlog bounded.
    if (granted && sent < to_send.size() && pending.size() < 4096) {
      const std::size_t n = std::min<std::size_t>(1000, to_send.size() - sent);
      Queue(1, FT_UIH, Bytes(to_send.begin() + long(sent), to_send.begin() + long(sent + n)),
            false);
      sent += n;
    }
    while (!pending.empty()) {
      // A write that takes nothing or fails ends this turn. A partial write removes only the
      // octets that went, and the rest waits for the next turn.
      ssize_t w = write(pty.Master(), pending.data(), pending.size());
      if (w <= 0) break;
      pending.erase(pending.begin(), pending.begin() + w);
      moved = true;
    }
    return moved;
  }
};

TEST_F(EngineThread, SlowReaderLosesNothingInEitherDirection) {
  debug_ = 3;  // the blocking is logged at this level, every frame one level up
  Start();
  const std::size_t kBytes = 3 * 1024 * 1024;
  // Fixed seeds give the same 3 MiB in each direction on every run.
  std::mt19937 rng(5);
  std::string down(kBytes, '\0'), up(kBytes, '\0');
  for (auto& ch : down) ch = static_cast<char>(rng());
  for (auto& ch : up) ch = static_cast<char>(rng());

  std::atomic<bool> done{false};
  AutoModule module(pty_);
  module.to_send = down;
  std::thread module_thread([&] {
    while (!done)
      if (!module.Turn()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  dlc_->Open();
  ASSERT_TRUE(WaitUntil([&] { return dlc_->IsOpen(); }));
  std::string got;
  std::size_t written = 0;
  std::vector<char> buf(65536);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  bool reading = false;
  auto reading_from = end;
  // Runs until both directions are complete or 150 seconds pass.
  while ((got.size() < down.size() || written < up.size()) &&
         std::chrono::steady_clock::now() < end) {
    if (written < up.size()) {
      // At most 50000 octets per call. Write may take fewer or return a negative value, which
      // counts as none.
      int w =
          dlc_->Write(up.data() + written,
                      static_cast<int>(std::min<std::size_t>(50000, up.size() - written)), false);
      written += static_cast<std::size_t>(std::max(w, 0));
    }
    // The reader stops at first, until the DLC's ring is full enough for the engine to stop
    // reading the link, and a little longer.
    if (!reading && dlc_->RxCount() > 0x40000) {
      reading_from = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      reading = true;
    }
    // Reading starts only 300 ms after that mark.
    if (reading && std::chrono::steady_clock::now() > reading_from) {
      int n = dlc_->Read(buf.data(), static_cast<int>(buf.size()), false);
      if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The downlink may finish before the module has the whole uplink; this waits up to 60 seconds
  // more for it.
  ASSERT_TRUE(
      WaitUntil([&] { return module.received_count >= up.size(); }, std::chrono::seconds(60)))
      << "delivered " << got.size() << " of " << down.size() << ", sent " << written
      << ", module got " << module.received_count;
  // The module thread is stopped before module.received is compared, since that thread writes it.
  done = true;
  module_thread.join();

  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
  EXPECT_EQ(module.received.size(), up.size());
  EXPECT_TRUE(module.received == up);
  // The engine must have blocked reception from the link at least once.
  EXPECT_TRUE(log_.Has("ToBlockRx = true"));
  EXPECT_FALSE(log_.Has("Tx error"));
  // On failure, prints up to 20 WARNING lines from the log to stderr.
  if (HasFailure()) {
    std::string all = log_.Text();
    std::size_t pos = 0;
    int shown = 0;
    while ((pos = all.find("WARNING", pos)) != std::string::npos && shown++ < 20) {
      std::size_t e = all.find('\n', pos);
      std::cerr << all.substr(pos, e - pos) << "\n";
      pos = e;
    }
  }
}

TEST_F(EngineThread, StopRequestClosesDownWithMinus100) {
  Start();
  std::atomic<bool> done{false};
  AutoModule module(pty_);
  std::thread module_thread([&] {
    while (!done) {
      module.Turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  dlc_->Open();
  ASSERT_TRUE(WaitUntil([&] { return dlc_->IsOpen(); }));
  // A power-saving request with value 5; the thread sets the field to -1 once it has handled it.
  session_.PowerSavingRequest = 5;
  session_.Wake.Set();
  ASSERT_TRUE(WaitUntil([&] { return session_.PowerSavingRequest == -1; }));
  session_.StopRequest = true;
  session_.Wake.Set();
  // Joining here, before TearDown, lets the checks see the session after the thread has returned.
  thread_.join();
  done = true;
  module_thread.join();
  EXPECT_EQ(session_.Protocol, nullptr);
  EXPECT_FALSE(dlc_->IsOpen());
  // 0xFFFFFF9C is -100 printed as 32-bit two's complement: the close-down result that Process
  // returns.
  EXPECT_TRUE(log_.Has("[CTRL ST_CLOSED] 0xFFFFFF9C 0x00 Process exit"));
}

}  // namespace
