// The port panel on its own. Both of its channels are multiplexer-channel devices here, so the
// test plays the application (the virtual side's device end) and the module (the DLC's device
// end) directly and passes the elapsed time of every cycle itself.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/Tcmuxport.h"
#include "platform/clock.h"
#include "src/tchannel.h"
#include "src/tcmux.h"
#include "src/tconfig.h"
#include "src/tdevice.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"

using namespace testing_support;

namespace {

std::string Section(const std::string& body) {
  return "[Channel0]\n" + body;
}

// The application side of a port: a channel whose device end the test holds.
const char* kAppPort = "ChnlType=CMUX\nChnlServerMode=1\nChnlPort=app\n";

class Panel : public ::testing::Test {
 protected:
  std::unique_ptr<TCmuxPort> Make(const std::string& ini, int index = 0) {
    log_.Dir().Write("quillon.ini", ini);
    return std::make_unique<TCmuxPort>(log_.Dir().File("quillon.ini"), index, nullptr, &parent_);
  }

  KitLog log_;
  QWidget parent_;
};

struct Construction {
  const char* name;
  std::string section;
  const char* state;
  bool usable;
  friend void PrintTo(const Construction& c, std::ostream* os) { *os << c.name; }
};

class Constructions : public Panel, public ::testing::WithParamInterface<Construction> {};

TEST_P(Constructions, ShowTheirState) {
  const Construction& row = GetParam();
  auto port = Make("[ChannelPh]\n" + Section(row.section), 0);
  EXPECT_EQ(port->LabelStatus->text(), QString("St: ") + row.state);
  EXPECT_EQ(port->Usable, row.usable);
  EXPECT_EQ(port->Channel != nullptr, row.usable);
  EXPECT_EQ(port->Bridge(5, false), row.usable ? 0 : -1);
  EXPECT_FALSE(port->Opened);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, Constructions,
    ::testing::Values(Construction{"NotUsed", "ChnlPort=not used\n", "NOT USED", false},
                      // Only the exact words mean it; anything else is a port name.
                      Construction{"NotUsedInCapitals",
                                   "ChnlType=CMUX\nChnlServerMode=1\nChnlPort=NOT USED\n", "Idle",
                                   true},
                      Construction{"NoSection", "", "Failure", false},
                      Construction{"AUsablePort", kAppPort, "Idle", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Panel, EveryComponentCarriesItsNameAndPlace) {
  auto port = Make(
      "[ChannelPh]\nCmuxModemType=HSPA\n[Channel2]\nChnlType=CMUX\nChnlServerMode=1\n"
      "ChnlPort=app\nChnlHost=here\nChnlSpeed=9600\n",
      2);
  EXPECT_EQ(port->GroupBox->title(), "Port 2");
  EXPECT_EQ(port->ModemType, HSPA);
  EXPECT_EQ(port->size(), QSize(TCmuxPort::kPanelWidth, TCmuxPort::kHeight));
  parent_.show();
  EXPECT_EQ(port->GroupBox->geometry(), port->rect());
  EXPECT_EQ(port->LabelHost->text(), "Host: here");
  EXPECT_EQ(port->LabelPort->text(), "Port: app");
  EXPECT_EQ(port->LabelBPS->text(), "BPS: 9600");
  struct Shown {
    const char* name;
    QPoint at;
  } shown[] = {{"LabelStatus", {13, 20}},  {"LabelTx", {13, 39}},     {"LabelRx", {13, 59}},
               {"LabelDSR", {13, 82}},     {"CheckBoxDSR", {52, 85}}, {"LabelCTS", {13, 102}},
               {"CheckBoxCTS", {52, 104}}, {"LabelDCD", {13, 121}},   {"CheckBoxDCD", {52, 124}},
               {"LabelRI", {13, 141}},     {"CheckBoxRI", {52, 143}}, {"LabelDTR", {79, 82}},
               {"CheckBoxDTR", {117, 85}}, {"LabelRTS", {79, 102}},   {"CheckBoxRTS", {117, 104}},
               {"LabelHost", {13, 163}},   {"LabelPort", {13, 182}},  {"LabelBPS", {13, 202}}};
  for (const Shown& s : shown) {
    auto* w = port->findChild<QWidget*>(s.name);
    ASSERT_NE(w, nullptr) << s.name;
    EXPECT_EQ(w->pos(), s.at) << s.name;
    EXPECT_FALSE(w->isHidden()) << s.name;
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      EXPECT_FALSE(box->isEnabled()) << s.name;  // they only show
      EXPECT_TRUE(box->text().isEmpty()) << s.name;
    }
  }
  for (const char* name : {"LabelToModule", "LabelFromModule", "Label1", "Label2", "Label3",
                           "Label4", "ProgressBarFromChnl", "ProgressBarToCmuxChnl",
                           "ProgressBarToChnl", "ProgressBarFromCmuxChnl"}) {
    auto* w = port->findChild<QWidget*>(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_TRUE(w->isHidden()) << name;
  }
  EXPECT_EQ(port->ProgressBarToChnl->orientation(), Qt::Vertical);
}

TEST_F(Panel, DisplayItems) {
  auto port = Make("[ChannelPh]\n" + Section(kAppPort));
  struct Item {
    int item;
    QLabel* label;
    const char* shown;
  } labels[] = {{TCmuxPort::DISPLAY_STATUS, port->LabelStatus, "St: x"},
                {TCmuxPort::DISPLAY_TX, port->LabelTx, "Tx: x"},
                {TCmuxPort::DISPLAY_RX, port->LabelRx, "Rx: x"},
                {TCmuxPort::DISPLAY_HOST, port->LabelHost, "Host: x"},
                {TCmuxPort::DISPLAY_PORT, port->LabelPort, "Port: x"},
                {TCmuxPort::DISPLAY_BPS, port->LabelBPS, "BPS: x"}};
  for (const Item& i : labels) {
    port->Display(i.item, "x");
    EXPECT_EQ(i.label->text(), i.shown);
  }
  QCheckBox* boxes[] = {port->CheckBoxDSR, port->CheckBoxCTS, port->CheckBoxDCD,
                        port->CheckBoxRI,  port->CheckBoxDTR, port->CheckBoxRTS};
  for (int i = 0; i < 6; ++i) {
    port->Display(TCmuxPort::DISPLAY_DSR + i, "1");
    EXPECT_TRUE(boxes[i]->isChecked()) << i;
    port->Display(TCmuxPort::DISPLAY_DSR + i, "01");  // only "1" itself is on
    EXPECT_FALSE(boxes[i]->isChecked()) << i;
  }
}

// A panel whose DLC is open: the test holds the DLC's module end as well.
class Bridge : public Panel {
 protected:
  void Open(const char* modemType = "AUTODETECT", const std::string& more = "") {
    port_ = Make(std::string("[ChannelPh]\nCmuxModemType=") + modemType + "\n" +
                 Section(kAppPort + more));
    ASSERT_TRUE(port_->Usable);
    dlc_ = std::make_unique<TChannel>(ChannelConfig(CHNL_CMUX, "dlc"));
    dlc_->SetConnected(true);  // open on the module, as the session hands it over
    App().SetConnected(true);  // the application holds the port open
    port_->CmuxChannel = dlc_.get();
    port_->Opened = true;
  }
  TChannel& App() { return *port_->Channel; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(App().RxPut(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // Polling cycles of 5 ms for the given time.
  void Run(int ms, bool flowOff = false) {
    for (int t = 0; t < ms; t += 5) port_->Bridge(5, flowOff);
  }
  static std::string Take(TChannel& side, int most = 1 << 22) {
    std::string out(static_cast<std::size_t>(most), '\0');
    const int n = side.TxTake(out.data(), most);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }
  std::string ToModule() { return Take(*dlc_); }
  std::string ToApp(int most = 1 << 22) { return Take(App(), most); }
  std::uint32_t DlcLines() {
    std::uint32_t lines = 0;
    dlc_->GetLinesRaw(&lines);
    return lines;
  }
  void FillDlcTx(int free) {
    const std::string block(static_cast<std::size_t>(dlc_->TxFree() - free), 'f');
    ASSERT_EQ(dlc_->Write(block.data(), static_cast<int>(block.size()), false),
              static_cast<int>(block.size()));
  }

  std::unique_ptr<TCmuxPort> port_;
  std::unique_ptr<TChannel> dlc_;
};

struct Escape {
  const char* name;
  const char* modemType;
  // Silence (ms of polling cycles) before each write.
  std::vector<std::pair<int, std::string>> writes;
  std::string toModule;  // everything the module receives, in order
  bool brk;
  friend void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }
};

class EscapeTable : public Bridge, public ::testing::WithParamInterface<Escape> {};

TEST_P(EscapeTable, BreakOrData) {
  const Escape& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(row.modemType, "Debug=4\n"));  // the break is logged at 4
  std::string got;
  for (const auto& [silence, bytes] : row.writes) {
    Run(silence);
    got += ToModule();
    ASSERT_NO_FATAL_FAILURE(Write(bytes));
  }
  Run(1500);
  got += ToModule();
  EXPECT_EQ(got, row.toModule);
  EXPECT_EQ(dlc_->GetBreak(), row.brk);
  EXPECT_EQ(log_.Has("BREAK +++"), row.brk);
  EXPECT_EQ(port_->TxTotal, got.size());
  if (!got.empty()) {
    EXPECT_EQ(port_->LabelTx->text(), QString("Tx: %1").arg(got.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, EscapeTable,
    ::testing::Values(
        Escape{"AfterAndBeforeSilence", "AUTODETECT", {{1100, "+++"}}, "", true},
        Escape{"InSeparateWrites", "AUTODETECT", {{1100, "+"}, {300, "+"}, {300, "+"}}, "", true},
        Escape{"ThenDataAsUsual", "AUTODETECT", {{1100, "+++"}, {1100, "ok"}}, "ok", true},
        Escape{"WithoutSilenceBefore", "AUTODETECT", {{300, "+++"}}, "+++", false},
        Escape{"FourInOneWrite", "AUTODETECT", {{1100, "++++"}}, "++++", false},
        // A failed attempt forwards its held characters, ahead of what ended it.
        Escape{
            "DataWithinTheSecondAfter", "AUTODETECT", {{1100, "+++"}, {500, "x"}}, "+++x", false},
        Escape{
            "OnePlusThenALongerWrite", "AUTODETECT", {{1100, "+"}, {300, "abcd"}}, "+abcd", false},
        Escape{"OnePlusAlone", "AUTODETECT", {{1100, "+"}}, "+", false},
        Escape{"TooLongBetweenThePluses", "AUTODETECT", {{1100, "++"}, {1200, "+"}}, "+++", false},
        Escape{"HspaPassesThemThrough", "HSPA", {{1100, "+++"}}, "+++", false},
        Escape{"Hspa1509PassesThemThrough", "HSPA_1509", {{1100, "+++"}}, "+++", false}),
    [](const auto& info) { return info.param.name; });

// The bridge passes as its thread runs them: one for each write, after the real gap, and one
// when the escape guard says one is due; the guard time of a pass is counted once.
TEST_F(Bridge, EscapeAsTheEventLoopDrivesIt) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, std::string>> writes;
    std::string toModule;
    bool brk;
  } rows[] = {
      {"+++ then data 300 ms later", {{1100, "+++"}, {300, "ok"}}, "+++ok", false},
      {"three keystrokes", {{1100, "+"}, {300, "+"}, {300, "+"}}, "", true},
      {"a lone +", {{1100, "+"}}, "+", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Open());
    int since = 0;
    int looks = 0;
    auto pass = [&](int ms) {  // silence: the bridge wakes only at the guard's deadlines
      for (int due; (due = port_->Escape.DeadlineMs()) >= 0 && due - since <= ms && looks < 100;
           ++looks) {
        ms -= due - since;
        port_->Bridge(static_cast<std::uint32_t>(due), false);
        since = 0;
      }
      since += ms;
    };
    std::string got;
    for (const auto& [gap, bytes] : row.writes) {
      pass(gap);
      ASSERT_NO_FATAL_FAILURE(Write(bytes));
      port_->Bridge(static_cast<std::uint32_t>(since), false);
      since = 0;
      got += ToModule();
    }
    pass(1100);
    got += ToModule();
    EXPECT_EQ(got, row.toModule);
    EXPECT_EQ(dlc_->GetBreak(), row.brk);
    EXPECT_LE(looks, 3);  // never a pass that asks for the next at once
  }
}

TEST_F(Bridge, HeldPlusesGoAheadOfLaterDataEvenWhenTheDlcIsFull) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Run(1100);
  ASSERT_NO_FATAL_FAILURE(Write("++"));
  Run(10);
  EXPECT_EQ(port_->HeldEscape(), "++");
  ASSERT_NO_FATAL_FAILURE(FillDlcTx(1));
  ASSERT_NO_FATAL_FAILURE(Write("abcdef"));
  Run(50);  // no room for the held characters yet: the new bytes wait behind them
  EXPECT_EQ(App().RxCount(), 6);
  EXPECT_EQ(ToModule().find('+'), std::string::npos);  // the module takes what filled it
  Run(50);
  EXPECT_EQ(ToModule(), "++abcdef");
}

TEST_F(Bridge, RtsFollowsTheApplicationUnlessItsDataPilesUp) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Run(5);
  EXPECT_TRUE(DlcLines() & LINE_RTS);
  EXPECT_TRUE(port_->CheckBoxRTS->isChecked());
  EXPECT_TRUE(port_->CheckBoxDTR->isChecked());

  // The application reads slowly: the module's data piles up on the virtual side.
  const std::string waiting(300 * 1024, 'w');
  ASSERT_EQ(App().Write(waiting.data(), static_cast<int>(waiting.size()), false),
            static_cast<int>(waiting.size()));
  Run(5);
  EXPECT_FALSE(DlcLines() & LINE_RTS);
  EXPECT_FALSE(port_->CheckBoxRTS->isChecked());

  // As the application reads, RTS stays down between the two limits and comes back below the
  // lower one.
  bool previous = false;
  while (App().TxCount() > 0) {
    Take(App(), 16 * 1024);
    const int backlog = App().TxCount();
    port_->Bridge(5, false);
    const bool rts = DlcLines() & LINE_RTS;
    if (backlog > TCmuxPort::kBacklogHigh) {
      EXPECT_FALSE(rts) << backlog;
    } else if (backlog < TCmuxPort::kBacklogLow) {
      EXPECT_TRUE(rts) << backlog;
    } else {
      EXPECT_EQ(rts, previous) << backlog;
    }
    previous = rts;
  }
  EXPECT_TRUE(previous);
}

TEST_F(Bridge, TheApplicationsOwnBacklogLeavesRtsAlone) {
  // The module takes nothing while it cannot send (an echo does that): stopping it from sending
  // because of the application's data waiting for it would stop both directions for good.
  ASSERT_NO_FATAL_FAILURE(Open());
  dlc_->SetLinesRaw(LINE_CTS);
  Run(5);
  ASSERT_TRUE(port_->CheckBoxCTS->isChecked());
  ASSERT_NO_FATAL_FAILURE(FillDlcTx(0));
  ASSERT_NO_FATAL_FAILURE(Write(std::string(600 * 1024, 'a')));
  ASSERT_EQ(dlc_->RxPut("echo", 4), 4);
  Run(50);
  EXPECT_TRUE(DlcLines() & LINE_RTS);
  EXPECT_EQ(ToApp(), "echo");
  EXPECT_FALSE(port_->CheckBoxCTS->isChecked());  // the application is the one held back
}

TEST_F(Bridge, FlowOffDropsRtsEveryCycle) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Run(5);
  ASSERT_TRUE(DlcLines() & LINE_RTS);
  for (int cycle = 0; cycle < 3; ++cycle) {
    dlc_->SetRts(true);  // whatever set it meanwhile
    port_->Bridge(5, true);
    EXPECT_FALSE(DlcLines() & LINE_RTS);
    EXPECT_FALSE(port_->CheckBoxRTS->isChecked());
  }
  Run(5);
  EXPECT_TRUE(DlcLines() & LINE_RTS);
  EXPECT_TRUE(port_->CheckBoxRTS->isChecked());
}

TEST_F(Bridge, ModuleLinesReachThePanelAndCtsDropsWithTheModulesBacklog) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Step {
    std::uint32_t set, clear;
    bool cts, dsr, dcd, ri;
  } steps[] = {
      {LINE_CTS | LINE_DSR, 0, true, true, false, false},
      {LINE_DCD | LINE_RI, 0, true, true, true, true},
      {0, LINE_DCD, true, true, false, true},
      {0, LINE_RI | LINE_DSR, true, false, false, false},
  };
  for (const Step& s : steps) {
    dlc_->SetLinesRaw(s.set);
    dlc_->ClearLinesRaw(s.clear);
    Run(5);
    EXPECT_EQ(port_->CheckBoxCTS->isChecked(), s.cts);
    EXPECT_EQ(port_->CheckBoxDSR->isChecked(), s.dsr);
    EXPECT_EQ(port_->CheckBoxDCD->isChecked(), s.dcd);
    EXPECT_EQ(port_->CheckBoxRI->isChecked(), s.ri);
  }
  // Data towards the module piles up: CTS towards the application drops.
  ASSERT_NO_FATAL_FAILURE(FillDlcTx(1024 * 1024 - 1 - 300 * 1024));
  Run(5);
  EXPECT_FALSE(port_->CheckBoxCTS->isChecked());
  EXPECT_EQ(port_->Cts, 0);
  Take(*dlc_, 100 * 1024);  // between the limits: no change
  Run(5);
  EXPECT_FALSE(port_->CheckBoxCTS->isChecked());
  Take(*dlc_, 100 * 1024);
  Run(5);
  EXPECT_TRUE(port_->CheckBoxCTS->isChecked());
}

TEST_F(Bridge, AtMost64KiBEachWayPerCycle) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string up(200 * 1024, 'u'), down(200 * 1024, 'd');
  ASSERT_NO_FATAL_FAILURE(Write(up));
  ASSERT_EQ(dlc_->RxPut(down.data(), static_cast<int>(down.size())), static_cast<int>(down.size()));
  port_->Bridge(5, false);
  EXPECT_EQ(ToModule().size(), 65536u);
  EXPECT_EQ(ToApp().size(), 65536u);
  EXPECT_EQ(port_->LabelTx->text(), "Tx: 65536");
  EXPECT_EQ(port_->LabelRx->text(), "Rx: 65536");
  Run(20);
  EXPECT_EQ(ToModule().size() + 65536, up.size());
  EXPECT_EQ(ToApp().size() + 65536, down.size());
}

TEST_F(Bridge, DataToTheApplicationWaitsForRoomOnItsSide) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string waiting(600 * 1024, 'w');
  ASSERT_EQ(App().Write(waiting.data(), static_cast<int>(waiting.size()), false),
            static_cast<int>(waiting.size()));
  ASSERT_EQ(dlc_->RxPut("hello", 5), 5);
  Run(20);
  EXPECT_EQ(dlc_->RxCount(), 5);  // the slow application's side has less than 512 KiB free
  EXPECT_EQ(ToApp(100 * 1024).size(), 100u * 1024);
  Run(5);
  EXPECT_EQ(dlc_->RxCount(), 0);
  EXPECT_EQ(ToApp().substr(500 * 1024), "hello");
}

TEST_F(Bridge, TotalsWrapAround) {
  ASSERT_NO_FATAL_FAILURE(Open());
  port_->TxTotal = 0xFFFFFFF0u;
  port_->RxTotal = 0xFFFFFFFFu;
  ASSERT_NO_FATAL_FAILURE(Write(std::string(32, 'x')));
  ASSERT_EQ(dlc_->RxPut("yy", 2), 2);
  Run(5);
  EXPECT_EQ(port_->TxTotal, 16u);
  EXPECT_EQ(port_->RxTotal, 1u);
  EXPECT_EQ(port_->LabelTx->text(), "Tx: 16");
  EXPECT_EQ(port_->LabelRx->text(), "Rx: 1");
}

// The panel with a real session against the simulated module; the test still plays the
// application, and the polling runs in real time.
class WithModule : public Panel {
 protected:
  void Start(std::vector<std::string> simOptions, const std::string& phy = "") {
    std::vector<std::string> args{"--link", Link(), "--events", log_.Dir().File("events")};
    args.insert(args.end(), simOptions.begin(), simOptions.end());
    ASSERT_TRUE(sim_.Start(ModemSimBinary(), args)) << sim_.Stderr();
    port_ = Make("[ChannelPh]\nChnlType=RS232\nChnlPort=" + Link() +
                 "\nCmuxDsrSensitivity=0\nCmuxMaxFrameSize=256\n" + phy + Section(kAppPort));
    ASSERT_TRUE(port_->Usable);
  }
  std::string Link() const { return log_.Dir().File("modem"); }
  std::string Events() const { return log_.Dir().Read("events"); }
  void MakeSession() {
    auto config = std::make_unique<TConfig>(log_.Dir().File("quillon.ini").c_str(), "ChannelPh");
    cmux_ = std::make_unique<TCmux>(config.get());
    port_->Cmux = cmux_.get();
  }
  TChannel& App() { return *port_->Channel; }
  // Polling cycles with their real elapsed time, until the condition holds.
  bool PollUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Poll(5);
    }
    return true;
  }
  void Poll(int ms) {
    const std::uint32_t start = platform::TickCount();
    do {
      const std::uint32_t now = platform::TickCount();
      port_->Bridge(now - last_, false);
      last_ = now;
      platform::SleepMs(5);
    } while (platform::TickCount() - start < static_cast<std::uint32_t>(ms));
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(App().RxPut(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // What the module echoed to the application so far.
  std::string Echoed() {
    char buf[4096];
    const int n = App().TxTake(buf, sizeof buf);
    echoed_.append(buf, static_cast<std::size_t>(std::max(n, 0)));
    return echoed_;
  }
  bool Opened() {
    return PollUntil([&] { return port_->Opened.load(); });
  }

  ModemSimProcess sim_;
  std::unique_ptr<TCmuxPort> port_;
  std::unique_ptr<TCmux> cmux_;
  std::uint32_t last_ = platform::TickCount();
  std::string echoed_;
};

TEST_F(WithModule, OpensTheDlcWhenTheApplicationOpensAndGivesItBackWhenItCloses) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo", "--lines", "1,200,0xCD"}));
  MakeSession();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second round is a quick reopen
    echoed_.clear();
    App().SetConnected(true);
    ASSERT_TRUE(Opened()) << log_.Text();
    EXPECT_EQ(port_->LabelStatus->text(), "St: Opened");
    EXPECT_TRUE(cmux_->IsCmuxInited());
    EXPECT_EQ(port_->LabelBPS->text(), "BPS: 115200");  // the application's speed
    ASSERT_NO_FATAL_FAILURE(Write("hello"));
    ASSERT_TRUE(PollUntil([&] { return Echoed() == "hello"; })) << echoed_;
    EXPECT_EQ(port_->LabelTx->text(), "Tx: 5");
    EXPECT_EQ(port_->LabelRx->text(), "Rx: 5");
    // The module's lines: DSR, CTS and DCD with the grant, RI a little later.
    ASSERT_TRUE(PollUntil([&] { return port_->CheckBoxRI->isChecked(); }));
    EXPECT_TRUE(port_->CheckBoxDSR->isChecked());
    EXPECT_TRUE(port_->CheckBoxCTS->isChecked());
    EXPECT_TRUE(port_->CheckBoxDCD->isChecked());

    App().SetConnected(false);
    Poll(5);
    EXPECT_FALSE(port_->Opened);
    EXPECT_EQ(port_->LabelStatus->text(), "St: Idle");
    EXPECT_EQ(port_->CmuxChannel, nullptr);
    EXPECT_FALSE(cmux_->IsCmuxInited());  // the last DLC ended the session
    for (QCheckBox* box :
         {port_->CheckBoxCTS, port_->CheckBoxDSR, port_->CheckBoxDCD, port_->CheckBoxRI})
      EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    EXPECT_EQ(port_->LabelHost->text(), "Host: ");
    EXPECT_EQ(port_->LabelTx->text(), "Tx: 5");                         // until the next open
    EXPECT_NE(Events().rfind("at< AT#CMUXMODE=0"), std::string::npos);  // restored
  }
  // Every state in its order, once per round.
  const std::string log = log_.Text();
  std::size_t at = log.find("St: Idle");
  for (int round = 0; round < 2; ++round) {
    for (const char* state : {"St: Opening", "St: Opened", "St: Closing", "St: Idle"}) {
      at = log.find(state, at);
      ASSERT_NE(at, std::string::npos) << state << "\n" << log;
      ++at;
    }
  }
}

// The application holds its port while its module goes away and comes back: the port shows the
// module's lines off, drops what the application writes meanwhile (stale commands must not reach
// a module that restarted) and carries on by itself once the module is back.
struct Loss {
  const char* name;
  std::vector<std::string> module;
  bool restart;  // the module's process ends and another makes its link anew
  friend void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }
};

class ModuleLoss : public WithModule, public ::testing::WithParamInterface<Loss> {};

TEST_P(ModuleLoss, TheHeldPortCarriesOnWhenTheModuleIsBack) {
  const Loss& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(row.module));
  MakeSession();
  App().SetConnected(true);
  ASSERT_TRUE(Opened()) << log_.Text();
  ASSERT_NO_FATAL_FAILURE(Write("before"));
  ASSERT_TRUE(PollUntil([&] { return Echoed() == "before"; })) << echoed_;
  ASSERT_TRUE(PollUntil([&] { return port_->CheckBoxDSR->isChecked(); }));

  if (row.restart) {
    // Its link goes with it, as a USB adapter's node does: the pty it named is soon another's.
    sim_.Stop(SIGKILL);
    std::filesystem::remove(Link());
  }
  ASSERT_TRUE(PollUntil([&] { return cmux_->IsModuleLost() && !port_->Opened; })) << log_.Text();
  EXPECT_TRUE(log_.Has("Module lost: waiting for it to return")) << log_.Text();
  for (QCheckBox* box :
       {port_->CheckBoxCTS, port_->CheckBoxDSR, port_->CheckBoxDCD, port_->CheckBoxRI})
    EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
  std::uint32_t dsr = 1;
  ASSERT_FALSE(App().GetDsr(&dsr));
  EXPECT_EQ(dsr, 0u);
  ASSERT_NO_FATAL_FAILURE(Write("stale"));
  Poll(50);
  EXPECT_EQ(App().RxCount(), 0);

  ModemSimProcess back;
  if (row.restart) {
    std::vector<std::string> args{"--link", Link(), "--data", "echo"};
    ASSERT_TRUE(back.Start(ModemSimBinary(), args)) << back.Stderr();
  }
  ASSERT_TRUE(Opened()) << log_.Text();
  EXPECT_FALSE(cmux_->IsModuleLost());
  EXPECT_TRUE(log_.Has("Module back: multiplexer started again")) << log_.Text();
  EXPECT_EQ(log_.Count("5 octets the application wrote while the module was away dropped"), 1)
      << log_.Text();
  ASSERT_NO_FATAL_FAILURE(Write("after"));
  ASSERT_TRUE(PollUntil([&] { return Echoed() == "beforeafter"; })) << echoed_;
  App().SetConnected(false);
  Poll(5);
  EXPECT_FALSE(cmux_->IsCmuxInited());
}

INSTANTIATE_TEST_SUITE_P(Losses, ModuleLoss,
                         ::testing::Values(Loss{"LinkGoneAndMadeAgain", {"--data", "echo"}, true},
                                           Loss{"TheModulesOwnCloseDown",
                                                {"--data", "echo", "--send-frame", "disc,0,1500"},
                                                false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WithModule, TheModulesFirstBytesOnAFreshDlcArrive) {
  // A module that starts sending as soon as the DLC is up: nothing of it may be flushed away
  // while the panel sets the DLC's speed.
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "source", "--source-rate", "50000"}));
  MakeSession();
  App().SetConnected(true);
  ASSERT_TRUE(Opened()) << log_.Text();
  ASSERT_TRUE(PollUntil([&] { return Echoed().size() >= 2000; }));
  for (std::size_t i = 0; i < echoed_.size(); ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(echoed_[i]), i % 251) << "octet " << i;
  App().SetConnected(false);
  Poll(5);
}

struct Escaped {
  const char* name;
  const char* profile;
  const char* echoed;  // what came back from the module for "+++" and then "ok"
  bool brk;
  friend void PrintTo(const Escaped& e, std::ostream* os) { *os << e.name; }
};

class EscapeWithModule : public WithModule, public ::testing::WithParamInterface<Escaped> {};

TEST_P(EscapeWithModule, PlusesWithGuardTimes) {
  const Escaped& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({"--profile", row.profile, "--data", "echo"}));
  MakeSession();
  App().SetConnected(true);
  ASSERT_TRUE(Opened()) << log_.Text();
  Poll(1200);
  ASSERT_NO_FATAL_FAILURE(Write("+++"));
  Poll(1500);
  ASSERT_NO_FATAL_FAILURE(Write("ok"));
  ASSERT_TRUE(PollUntil([&] { return Echoed().find("ok") != std::string::npos; })) << echoed_;
  EXPECT_EQ(echoed_, row.echoed);
  bool sawBreak = false;  // the program's MSC for DLC 1 with a break octet
  std::istringstream events(Events());
  for (std::string line; std::getline(events, line);)
    sawBreak = sawBreak || (line.find(" rx ") != std::string::npos &&
                            line.find("MSC cmd dlc=1 ") != std::string::npos &&
                            line.find(" break=") != std::string::npos);
  EXPECT_EQ(sawBreak, row.brk) << Events();
  App().SetConnected(false);
  Poll(5);
  EXPECT_FALSE(cmux_->IsCmuxInited());
}

INSTANTIATE_TEST_SUITE_P(Modules, EscapeWithModule,
                         ::testing::Values(Escaped{"BreakNotData", "corvane-mode-1", "ok", true},
                                           Escaped{"HspaTakesThemAsData", "hspa", "+++ok", false}),
                         [](const auto& info) { return info.param.name; });

// The log says a failure once per change, so the attempts are told apart by a module's port
// that fails another way each time: missing, then a plain file in its place, then missing again.
TEST_F(WithModule, WithoutTheModuleTheRequestIsRepeatedAfterAGrowingPause) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  sim_.Stop();  // the link is gone with it
  MakeSession();
  const std::string missing = "cannot open " + Link() + ": No such file or directory";
  const std::string plain = Link() + " is not a serial port";
  App().SetConnected(true);
  EXPECT_EQ(port_->Bridge(5, false), -3);
  EXPECT_EQ(log_.Count(missing), 1);
  log_.Dir().Write("modem", "");
  // A second of 5 ms cycles: the panel shows the error and waits.
  for (int elapsed = 5; elapsed < TCmuxPort::kRetryWaitMs; elapsed += 5) {
    ASSERT_EQ(port_->Bridge(5, false), -3);
    ASSERT_EQ(port_->LabelStatus->text(), "St: Error");
  }
  EXPECT_EQ(log_.Count(plain), 0);
  EXPECT_EQ(port_->Bridge(5, false), -3);  // the second is over: asked again
  EXPECT_EQ(log_.Count(plain), 1);
  std::filesystem::remove(Link());
  // Failed again: two seconds from its end now.
  EXPECT_EQ(port_->Bridge(1995, false), -3);
  EXPECT_EQ(log_.Count(missing), 1);
  EXPECT_EQ(port_->Bridge(5, false), -3);
  EXPECT_EQ(log_.Count(missing), 2);
  // The log has each change once, not every attempt.
  EXPECT_EQ(log_.Count("St: Opening"), 1);
  EXPECT_EQ(log_.Count("St: Error"), 1);
  EXPECT_EQ(log_.Count("Can not init Cmux channel"), 1);

  // An application that opens the port again is served at once (here the port fails another
  // way again, so that the log shows the attempt).
  App().SetConnected(false);
  EXPECT_EQ(port_->Bridge(5, false), 0);
  EXPECT_FALSE(port_->Opened);
  log_.Dir().Write("modem", "");
  App().SetConnected(true);
  EXPECT_EQ(port_->Bridge(5, false), -3);
  EXPECT_EQ(log_.Count(plain), 2);
  std::filesystem::remove(Link());

  // The module is back: within the next second the port opens.
  ModemSimProcess back;
  ASSERT_TRUE(back.Start(ModemSimBinary(), {"--link", Link()})) << back.Stderr();
  ASSERT_TRUE(Opened()) << log_.Text();
  EXPECT_EQ(port_->LabelStatus->text(), "St: Opened");
  App().SetConnected(false);
  Poll(5);
  EXPECT_FALSE(cmux_->IsCmuxInited());
}

}  // namespace
