// The main window's polling cycle with everything real: the session on the simulated module,
// four virtual serial ports, and applications opening them with termios.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Main.h"
#include "app/StatusBar.h"
#include "app/Tcmuxport.h"
#include "src/tcmux.h"
#include "tests/gui/form_with_module.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Polling : public FormWithModule {};

struct Selection {
  const char* name;
  std::vector<std::string> module;
  std::string physical;
  QString mdmRunning, frameRunning;
  QString modemBar, frameBar;  // empty: the bar stays hidden
  QString mdmStopped, frameStopped;
  friend void PrintTo(const Selection& s, std::ostream* os) { *os << s.name; }
};

class Selections : public Polling, public ::testing::WithParamInterface<Selection> {};

TEST_P(Selections, TheRunningSessionSwitchesMenusAndSaysWhatItUses) {
  const Selection& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(row.module, row.physical));
  EXPECT_FALSE(form_->PS->isEnabled());
  {
    PortClient app(Port(0));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
    EXPECT_TRUE(Until([&] { return Panel(0).LabelStatus->text() == "St: Opened"; }));
    EXPECT_TRUE(form_->PS->isEnabled());
    EXPECT_FALSE(form_->ModemType1->isEnabled());
    EXPECT_FALSE(form_->FrameSize1->isEnabled());
    EXPECT_EQ(Status(3), row.mdmRunning);
    EXPECT_EQ(Status(4), row.frameRunning);
    EXPECT_EQ(form_->StatusBarModem->SimpleText(),
              row.modemBar.isEmpty() ? "Modem messages" : row.modemBar);
    EXPECT_EQ(form_->StatusBarModem->height() != 0, !row.modemBar.isEmpty());
    EXPECT_EQ(form_->StatusBarFrame->height() != 0, !row.frameBar.isEmpty());
    if (!row.frameBar.isEmpty()) {
      EXPECT_EQ(form_->StatusBarFrame->SimpleText(), row.frameBar);
    }
  }
  // The last application has gone: the session ends and the selection is applied again.
  ASSERT_TRUE(Stopped());
  EXPECT_FALSE(form_->Cmux->IsCmuxInited());
  EXPECT_TRUE(Until([&] { return Panel(0).LabelStatus->text() == "St: Idle"; }));
  EXPECT_FALSE(form_->PS->isEnabled());
  EXPECT_TRUE(form_->ModemType1->isEnabled());
  EXPECT_TRUE(form_->FrameSize1->isEnabled());
  EXPECT_EQ(Status(3), row.mdmStopped);
  EXPECT_EQ(Status(4), row.frameStopped);
  EXPECT_EQ(form_->StatusBarModem->height(), 0);
  EXPECT_EQ(form_->StatusBarFrame->height(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, Selections,
    ::testing::Values(
        Selection{"Autodetect",
                  {"--data", "at"},
                  "CmuxModemType=AUTODETECT\nCmuxMaxFrameSize=256\n",
                  "Mdm: CORVANE_MODE_1",
                  "Frame: 256",
                  "",
                  "",
                  "Mdm: AUTODETECT",
                  "Frame: 256"},
        Selection{"OtherTypeAndSmallerFrames",
                  {"--data", "at", "--n1-max", "127"},
                  "CmuxModemType=SIEMENS\nCmuxMaxFrameSize=1516\n",
                  "Mdm: CORVANE_MODE_1",
                  "Frame: 133",
                  "Modem type changed from SIEMENS to CORVANE_MODE_1",
                  "Frame resized from 1516 to 133",
                  "Mdm: SIEMENS",
                  "Frame: 1516"},
        Selection{"Forced",
                  {"--data", "at", "--profile", "corvane-mode-0"},
                  "CmuxModemType=SIEMENS\nForceCmuxModemType=1\nCmuxMaxFrameSize=128\n",
                  "Mdm: SIEMENS",
                  "Frame: 128",
                  "The detected modem type seems different from selected - forced to SIEMENS",
                  "",
                  "Mdm: SIEMENS",
                  "Frame: 128"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Polling, AFrameSizeChosenWhileTheSessionRunsIsUsedByTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}, "CmuxMaxFrameSize=256\n"));
  {
    PortClient app(Port(0));
    ASSERT_TRUE(app.Ok());
    ASSERT_TRUE(Running());
    form_->N321Click(form_->N641);
    EXPECT_EQ(Status(4), "Frame: Error");
    EXPECT_TRUE(form_->N641->isChecked());
    EXPECT_EQ(form_->Cmux->GetCmuxFrameSize(), 256);
  }
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(Status(4), "Frame: 64");
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  EXPECT_EQ(form_->Cmux->GetCmuxFrameSize(), 64);
  EXPECT_EQ(Status(4), "Frame: 64");
  EXPECT_EQ(form_->StatusBarFrame->height(), 0);
}

TEST_F(Polling, TheModulesLinesReachThePanelAndThePhysicalLinesShow) {
  // RI and DCD with DSR a moment after the grant; then only CTS (RTR) stays.
  ASSERT_NO_FATAL_FAILURE(
      Start({"--data", "at", "--lines", "1,300,0xCD", "--lines", "1,800,0x09"}));
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  TCmuxPort& p = Panel(0);
  ASSERT_TRUE(Until([&] { return p.CheckBoxRI->isChecked(); }));
  EXPECT_TRUE(p.CheckBoxDSR->isChecked());
  EXPECT_TRUE(p.CheckBoxDCD->isChecked());
  EXPECT_TRUE(p.CheckBoxCTS->isChecked());
  // The application's own lines, as a pty gives them while it is open.
  EXPECT_TRUE(p.CheckBoxDTR->isChecked());
  EXPECT_TRUE(p.CheckBoxRTS->isChecked());
  ASSERT_TRUE(Until([&] { return !p.CheckBoxDSR->isChecked(); }));
  EXPECT_FALSE(p.CheckBoxRI->isChecked());
  EXPECT_FALSE(p.CheckBoxDCD->isChecked());
  EXPECT_TRUE(p.CheckBoxCTS->isChecked());
  // A pty reads CTS, DSR and DCD as on and RI as off.
  EXPECT_TRUE(form_->CheckBoxPhCts->isChecked());
  EXPECT_TRUE(form_->CheckBoxPhDsr->isChecked());
  EXPECT_TRUE(form_->CheckBoxPhDcd->isChecked());
  EXPECT_FALSE(form_->CheckBoxPhRi->isChecked());
}

// The module's link vanishes under an application that holds its port, and comes back at the
// same path: the window says so both times, and the port carries on without being reopened.
TEST_F(Polling, AVanishedModuleIsWaitedForAndTheHeldPortCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}));
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(Running());
  ASSERT_TRUE(At(app));

  // Its link goes with it, as a USB adapter's node does: the pty it named is soon another's.
  sim_.Stop(SIGKILL);
  std::filesystem::remove(dir_.File("modem"));
  ASSERT_TRUE(Until([&] {
    return form_->StatusBarMessages->SimpleText() == "Module lost: waiting for it to return";
  }));
  EXPECT_NE(form_->StatusBarMessages->height(), 0);
  // The menus are back for the session that the module's return starts.
  EXPECT_TRUE(Until([&] { return form_->ModemType1->isEnabled(); }));
  EXPECT_FALSE(form_->PS->isEnabled());
  EXPECT_TRUE(Until([&] { return !Panel(0).CheckBoxDSR->isChecked(); }));

  ModemSimProcess back;
  ASSERT_NO_FATAL_FAILURE(StartModule({"--data", "at"}, back));
  ASSERT_TRUE(Until([&] {
    return form_->StatusBarMessages->SimpleText() == "Module back: multiplexer started again";
  }));
  ASSERT_TRUE(Until([&] { return Panel(0).LabelStatus->text() == "St: Opened"; }));
  EXPECT_TRUE(At(app));
  EXPECT_TRUE(form_->PS->isEnabled());

  // The session after that one is no news: the bar goes.
  app.Close();
  ASSERT_TRUE(Until([&] { return Panel(0).LabelStatus->text() == "St: Idle"; }));
  PortClient next(Port(0));
  ASSERT_TRUE(next.Ok());
  EXPECT_TRUE(At(next));
  EXPECT_TRUE(Until([&] { return form_->StatusBarMessages->height() == 0; }));
}

// A port that still holds the DLC of a failed session keeps the session counted as running; the
// session that follows the module's return runs with what the operator chose meanwhile, and the
// window follows it as any new session, its loss included.
TEST_F(Polling, ARestartedSessionIsFollowedAsANewOne) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "at"}));
  const QString lost = "Module lost: waiting for it to return";
  PortClient holder(Port(1));
  ASSERT_TRUE(holder.Ok());
  ASSERT_TRUE(Running());
  EXPECT_EQ(Status(3), "Mdm: CORVANE_MODE_1");
  sim_.Stop(SIGKILL);
  std::filesystem::remove(dir_.File("modem"));
  ASSERT_TRUE(Until([&] { return form_->StatusBarMessages->SimpleText() == lost; }));
  ASSERT_TRUE(Until([&] { return form_->ModemType1->isEnabled(); }));
  form_->MenuRA770->trigger();

  ModemSimProcess back;
  ASSERT_NO_FATAL_FAILURE(StartModule({"--profile", "hspa", "--data", "at"}, back));
  PortClient app(Port(0));
  ASSERT_TRUE(app.Ok());
  ASSERT_TRUE(At(app));
  ASSERT_TRUE(Until([&] {
    return form_->StatusBarMessages->SimpleText() == "Module back: multiplexer started again";
  }));
  EXPECT_EQ(Status(3), "Mdm: HSPA");
  EXPECT_TRUE(form_->PS->isEnabled());
  EXPECT_FALSE(form_->ModemType1->isEnabled());

  back.Stop(SIGKILL);
  ASSERT_TRUE(Until([&] { return form_->StatusBarMessages->SimpleText() == lost; }));
}

TEST_F(Polling, ABacklogOnThePhysicalLinkHoldsRtsOfEveryOpenPort) {
  // A module that keeps sending whatever RTR says, to an application that does not read for a
  // while: the data piles up in the physical link's ring until FlowOff drops RTS on every open
  // port. Unpaced ports, so that the application can catch up afterwards.
  ASSERT_NO_FATAL_FAILURE(
      Start({"--data", "1=source,2=echo", "--source-rate", "400000", "--ignore-rtr"}, "",
            "SpeedEmulation=0\n"));
  PortClient reader(Port(0)), other(Port(1));
  ASSERT_TRUE(reader.Ok() && other.Ok());
  ASSERT_TRUE(Until([&] { return Panel(1).Opened.load(); }));
  ASSERT_TRUE(Until([&] { return form_->FlowOff.load(); }, 60s));
  // The panels show it at the window's next refresh.
  EXPECT_TRUE(Until(
      [&] { return !Panel(0).CheckBoxRTS->isChecked() && !Panel(1).CheckBoxRTS->isChecked(); }));
  EXPECT_GT(form_->Cmux->GetPhyChannel()->RxCount(), 0x40000);

  // The application reads again: FlowOff clears, RTS comes back, and nothing was lost.
  std::string got;
  bool rtsBack = false;
  ASSERT_TRUE(Until(
      [&] {
        reader.ReadSome(0);
        got += reader.Drain(0);
        rtsBack = rtsBack || (!form_->FlowOff && Panel(1).CheckBoxRTS->isChecked());
        return rtsBack && got.size() > 2 * 1024 * 1024;
      },
      60s))
      << got.size() << " bytes, FlowOff " << form_->FlowOff;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(static_cast<std::uint8_t>(got[i]), i % 251) << "octet " << i;
  EXPECT_FALSE(form_->Cmux->IsEngineFailed());
}

}  // namespace
