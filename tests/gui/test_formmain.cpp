/*
 * Tests the main window against the ini file it reads at start and writes at shutdown. The fixture
 * keeps the file in a TempDir and gives the window a ScriptedModal, which answers dialogs and says
 * whether the desktop has a tray. Start writes the file and then builds the window.
 * StartWithoutFile builds over whatever is already there, so a missing file makes the window open
 * the configuration dialog through the modal. Tests then check status panels and widths,
 * placement, menu checks, the port panels, the message bars and the tray, and call StartUp or
 * StartUpFirstHalf directly to run the configuration again on a live window.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "app/Configurator.h"
#include "app/LinkHealth.h"
#include "app/Main.h"
#include "app/StatusBar.h"
#include "app/Tcmuxport.h"
#include "platform/profile.h"
#include "src/tcmux.h"
#include "tests/gui/scripted_modal.h"
#include "tests/support/tempdir.h"

using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

// Shared by several tests, with each value showing up in its own place. Left and Top become the
// window's x and y, EnableBitrate=1 gives the two throughput panels, and the modem type and frame
// size decide which menu items are checked.
const char* kSample =
    "[System]\n"
    "Top=120\n"
    "Left=150\n"
    "DisableTrayIcon=1\n"
    "EnableBitrate=1\n"
    "[ChannelPh]\n"
    "ChnlType=RS232\n"
    "ChnlPort=ttyUSB0\n"
    "ChnlSpeed=460800\n"
    "CmuxModemType=HSPA\n"
    "CmuxMaxFrameSize=1500\n";

// Reads every panel, so the panel count is compared along with the texts.
QStringList Panels(const TStatusBar* bar) {
  QStringList texts;
  for (int i = 0; i < bar->PanelCount(); ++i) texts << bar->PanelText(i);
  return texts;
}

// Reads every panel, so zero-width panels and their number are compared too.
std::vector<int> Widths(const TStatusBar* bar) {
  std::vector<int> widths;
  for (int i = 0; i < bar->PanelCount(); ++i) widths.push_back(bar->PanelWidth(i));
  return widths;
}

class FormMain : public ::testing::Test {
 protected:
  // Overwrites the file on each call, so a loop can start a fresh window per row over a new text.
  std::unique_ptr<TFormMain> Start(const std::string& ini) {
    dir.Write("quillon.ini", ini);
    return StartWithoutFile();
  }
  std::unique_ptr<TFormMain> StartWithoutFile() {
    auto form = std::make_unique<TFormMain>(nullptr, &modal, dir.File("quillon.ini"));
    form->show();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return form;
  }

  TempDir dir;
  ScriptedModal modal;
};

TEST_F(FormMain, ShowsThePhysicalLinkOfTheSampleFile) {
  auto form = Start(kSample);
  EXPECT_EQ(form->windowTitle(), "CorvaneSerialPortMux 3.0.4 - BVX_2.0.35");
  EXPECT_EQ(Panels(form->StatusBar),
            QStringList({"Type: RS232", "Port: ttyUSB0", "Speed: 460800", "Mdm: HSPA",
                         "Frame: 1500", "Rx: 0 Bps", "Tx: 0 Bps"}));
  // With throughput on there are seven panels, and the Rx and Tx panels are 100 and 50 wide.
  EXPECT_EQ(Widths(form->StatusBar), (std::vector<int>{122, 122, 122, 162, 142, 100, 50}));
  // The window is placed at (Left, Top) = (150, 120).
  EXPECT_EQ(form->pos(), QPoint(150, 120));
  EXPECT_TRUE(form->DisableTrayIcon);
  EXPECT_EQ(form->SelectedModemType, HSPA);
  EXPECT_EQ(form->SelectedFrameSize, 1500);
  // The start applies the configured selection as if chosen from the menus.
  EXPECT_EQ(form->DetectedModemType, HSPA);
  EXPECT_TRUE(form->ModemType1->isEnabled());  // no session yet: the menus are the operator's
  EXPECT_TRUE(form->CheckBoxPhDtr->isChecked());
  // The display is refreshed a few times a second while something changes, never on a period.
  EXPECT_TRUE(form->TimerPolling->isSingleShot());
  EXPECT_EQ(form->TimerPolling->interval(), 200);
  EXPECT_FALSE(form->TimerMinimize->isActive());
  EXPECT_TRUE(modal.dialogs.empty());
  // The window is laid out without overlaps: lines and status below the port group.
  EXPECT_GE(form->GroupBoxLines->y(), form->GroupBoxVirtual->geometry().bottom());
  // bottom() is y + height - 1, so this equality puts the bar flush with the lower edge of the
  // client area.
  EXPECT_EQ(form->StatusBar->geometry().bottom(), form->ClientHeight() - 1);
  EXPECT_LE(form->StatusBar->PanelsWidth(), form->ClientWidth());
  EXPECT_FALSE(form->GroupBoxSerial->isVisible());
  EXPECT_FALSE(form->StatusBarMailslot->isVisible());
  // It starts at the least size its layout needs, and may grow from there.
  EXPECT_EQ(form->size(), form->minimumSize());
  EXPECT_GT(form->maximumWidth(), form->width());
  EXPECT_GT(form->maximumHeight(), form->height());
}

TEST_F(FormMain, ThroughputPanelsFollowEnableBitrate) {
  // With throughput off, or with an empty value, there are eight panels: Rx and Tx are kept at
  // width 0 and a spare panel of 50 follows. With it on, there are seven.
  struct Case {
    const char* value;
    std::vector<int> widths;
  } cases[] = {
      {"0", {122, 122, 122, 162, 142, 0, 0, 50}},
      {"1", {122, 122, 122, 162, 142, 100, 50}},
      {"", {122, 122, 122, 162, 142, 0, 0, 50}},  // read as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto form = Start(std::string("[System]\nEnableBitrate=") + c.value +
                      "\n[ChannelPh]\nChnlType=RS232\n");
    EXPECT_EQ(Widths(form->StatusBar), c.widths);
    // A reconfiguration neither widens again nor adds another spare panel.
    form->StartUp(true);
    EXPECT_EQ(Widths(form->StatusBar), c.widths);
  }
}

TEST_F(FormMain, ChannelTypesOtherThanSerialSpiAndNetworkSerialShowTbi) {
  struct Case {
    const char* type;
    const char* panel0;
  } cases[] = {
      {"RS232", "Type: RS232"},
      {"IMCSPI", "Type: IMCSPI"},
      {"MOXA5610", "Type: MOXA5610"},
      {"TCP", "TBI"},
      {"UDP", "TBI"},
      {"VTCP", "TBI"},
      {"USB", "TBI"},
      {"VSERIAL", "TBI"},
      {"CMUX", "TBI"},
      {"DISK", "TBI"},
      {"rs232", "Type: RS232"},  // an unknown name counts as RS232
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto form = Start(std::string("[ChannelPh]\nChnlType=") + c.type + "\nChnlPort=ttyS1\n");
    EXPECT_EQ(form->StatusBar->PanelText(0), c.panel0);
    if (QString(c.panel0) == "TBI") {
      for (int i = 1; i <= 6; ++i) EXPECT_EQ(form->StatusBar->PanelText(i), "") << i;
      EXPECT_EQ(form->StartUpFirstHalf(true), nullptr);
    } else {
      EXPECT_EQ(form->StatusBar->PanelText(1), "Port: ttyS1");
    }
  }
}

TEST_F(FormMain, SerialBufferSizeIsAtLeast1024) {
  struct Case {
    const char* line;
    int expected;
  } cases[] = {{"SerialBufferSize=100", 1024},
               {"SerialBufferSize=-5", 1024},
               {"SerialBufferSize=1024", 1024},
               {"SerialBufferSize=4096", 4096},
               {"", 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto form = Start(std::string("[ChannelPh]\nChnlType=RS232\n") + c.line + "\n");
    // Runs only the first half of the start, which hands back the configuration it read so the
    // test can check it.
    auto config = form->StartUpFirstHalf(true);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->SerialBufferSize, c.expected);
  }
}

TEST_F(FormMain, CancelledFirstRunDialogShowsTheFailureDisplay) {
  // There is no file, so the start shows the configuration dialog exactly once. The modal's
  // default answer does not apply it.
  auto form = StartWithoutFile();
  ASSERT_EQ(modal.dialogs.size(), 1u);
  EXPECT_EQ(modal.dialogs[0], form->FormConfigure);
  EXPECT_EQ(Panels(form->StatusBar).mid(0, 7),
            QStringList({"Type: Error", "Port: Error", "Speed: Error", "Mdm: Error", "Frame: Error",
                         "Rx: Error", "Tx: Error"}));
  // The failure display has a fixed client size of 420 by 260 and a 400 by 200 port group, and
  // polling stays off.
  EXPECT_EQ(form->ClientWidth(), 420);
  EXPECT_EQ(form->ClientHeight(), 260);
  EXPECT_EQ(form->GroupBoxVirtual->size(), QSize(400, 200));
  EXPECT_GE(form->GroupBoxLines->y(), form->GroupBoxVirtual->geometry().bottom());
  EXPECT_FALSE(form->TimerPolling->isActive());
  EXPECT_FALSE(fs::exists(dir.File("quillon.ini")));
  // Nor does the shutdown make one that holds only the window's position: the next start
  // asks again.
  form.reset();
  EXPECT_FALSE(fs::exists(dir.File("quillon.ini")));
}

TEST_F(FormMain, TheShutdownWritesThePositionThatTheNextStartTakes) {
  auto form = Start(kSample);
  // move() takes (x, y), so the shutdown must store Left=230 and Top=170.
  form->move(230, 170);
  form.reset();
  const platform::ProfileFile ini = platform::ProfileFile::Load(dir.File("quillon.ini"));
  EXPECT_EQ(ini.GetInt("System", "Top", -1), 170);
  EXPECT_EQ(ini.GetInt("System", "Left", -1), 230);
  EXPECT_EQ(ini.GetInt("System", "DisableTrayIcon", -1), 1);  // the rest as it was
  EXPECT_EQ(ini.GetString("ChannelPh", "ChnlPort", ""), "ttyUSB0");
  // There is still a file on disk, so this start reads it and does not ask through the dialog.
  form = StartWithoutFile();
  EXPECT_EQ(form->pos(), QPoint(230, 170));
}

// One desktop setup per row. PrintTo makes gtest name a row by name instead of dumping its bytes.
struct Tray {
  const char* name;
  const char* disable;  // DisableTrayIcon in the file
  bool desktopHasOne;
  bool used;
  friend void PrintTo(const Tray& t, std::ostream* os) { *os << t.name; }
};

// Reuses the FormMain fixture with a Tray row as its parameter.
class Trays : public FormMain, public ::testing::WithParamInterface<Tray> {};

TEST_P(Trays, TheWindowGoesThereOnlyWhereOneIsInUse) {
  // Only the first row gets a tray: the desktop has one and DisableTrayIcon is 0. When the desktop
  // has no tray, the flag is set as if the file had switched it off.
  const Tray& row = GetParam();
  modal.tray = row.desktopHasOne;
  auto form = Start(std::string("[System]\nDisableTrayIcon=") + row.disable +
                    "\n[ChannelPh]\nChnlType=RS232\n");
  EXPECT_EQ(form->DisableTrayIcon, !row.used);
  EXPECT_EQ(form->TrayWindow != nullptr, row.used);
  EXPECT_EQ(form->TimerMinimize->isActive(), row.used);
  if (!row.used) {
    form->showMinimized();
    // Event processing is run twice so that the window-state changes caused by showMinimized are
    // handled before the check.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(form->isHidden());  // the only window stays within reach
    return;
  }
  // Half a second after the start it leaves for the tray.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->isHidden(); }, 10000));
  form->TrayWndProc(QSystemTrayIcon::Trigger);  // only a double-click brings it back
  EXPECT_TRUE(form->isHidden());
  form->TrayWndProc(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(form->isHidden());
  EXPECT_FALSE(form->isMinimized());
  // Coming back from the tray shows the port panels again along with the window.
  for (const auto& panel : form->PortForms) EXPECT_TRUE(panel->isVisible());
  form->showMinimized();  // and minimised it goes back
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->isHidden(); }, 10000));
}

// The lambda makes each row's name part of the test's name, so those names must be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Desktops, Trays,
                         ::testing::Values(Tray{"InUse", "0", true, true},
                                           Tray{"SwitchedOff", "1", true, false},
                                           Tray{"NoneOnTheDesktop", "0", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FormMain, FirstRunDialogAppliedStartsFromTheNewFile) {
  // Replaces the scripted reply: it types into V1, clicks Apply and returns the dialog's result,
  // so the start goes on from the file the dialog wrote.
  modal.answer = [](QDialog& d) {
    auto& dialog = static_cast<TFormConfigure&>(d);
    dialog.show();
    QLineEdit* edit = dialog.ComboBoxV1->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, "COM10");
    QTest::mouseClick(dialog.ButtonApply, Qt::LeftButton);
    return dialog.result();
  };
  auto form = StartWithoutFile();
  ASSERT_EQ(modal.dialogs.size(), 1u);
  EXPECT_TRUE(fs::exists(dir.File("quillon.ini")));
  // The new file holds only the dialog's keys, so the modem type and frame size fall back to
  // AUTODETECT and 128.
  EXPECT_EQ(
      Panels(form->StatusBar).mid(0, 5),
      QStringList({"Type: RS232", "Port: COM1", "Speed: 115200", "Mdm: AUTODETECT", "Frame: 128"}));
}

TEST_F(FormMain, ReconfigurationKeepsTheOperatorsSelection) {
  auto form = Start(kSample);
  // The file changes under a running window. The port and the missing speed (115200) follow the
  // new file, but the modem type and frame size stay at the operator's HSPA and 1500.
  dir.Write("quillon.ini",
            "[ChannelPh]\nChnlType=RS232\nChnlPort=ttyS3\nCmuxModemType=SIEMENS\n"
            "CmuxMaxFrameSize=64\n");
  form->StartUp(true);
  EXPECT_EQ(
      Panels(form->StatusBar).mid(0, 5),
      QStringList({"Type: RS232", "Port: ttyS3", "Speed: 115200", "Mdm: HSPA", "Frame: 1500"}));
}

TEST_F(FormMain, AStartThatStoppedAtTheDialogTakesTheSelectionLater) {
  auto form = StartWithoutFile();
  // The first start stopped at the dialog, so there is no selection yet, and this later start
  // takes the modem type from the file and 128 as the frame size.
  dir.Write("quillon.ini", "[ChannelPh]\nChnlType=RS232\nCmuxModemType=SIEMENS\n");
  form->StartUp(true);
  EXPECT_EQ(form->SelectedModemType, SIEMENS);
  EXPECT_EQ(form->SelectedFrameSize, 128);
  EXPECT_EQ(form->StatusBar->PanelText(3), "Mdm: SIEMENS");
}

TEST_F(FormMain, DamagedFilesGiveDefaults) {
  std::string garbage;
  // 4096 bytes made by a fixed formula, so every run reads the same damaged file.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    std::string name;
    std::string text;
    QPoint pos;
    QString port;
  } cases[] = {
      {"binary", garbage, {100, 100}, "Port: unknown"},
      {"no equals signs",
       "[System]\nTop 300\nLeft\n[ChannelPh]\nChnlPort ttyS9\n",
       {100, 100},
       "Port: unknown"},
      {"huge numbers",
       "[System]\nTop=99999999999999999999\nLeft=-99999999999\n[ChannelPh]\n",
       {100, 100},
       "Port: unknown"},
      {"off every screen",
       "[System]\nTop=20000\nLeft=20000\n[ChannelPh]\n",
       {100, 100},
       "Port: unknown"},
      {"huge text",
       "[ChannelPh]\nChnlPort=" + std::string(100000, 'x') + "\n",
       {100, 100},
       "Port: " + QString(1022, 'x')},
      {"binary after a good start", std::string(kSample) + garbage, {150, 120}, "Port: ttyUSB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = Start(c.text);
    EXPECT_EQ(form->pos(), c.pos);
    EXPECT_EQ(form->StatusBar->PanelText(1), c.port);
    EXPECT_TRUE(modal.dialogs.empty());
  }
}

TEST_F(FormMain, MessageBarsGrowTheWindowOnceAndStackAtTheBottom) {
  auto form = Start(kSample);
  const int base = form->ClientHeight();
  // The first message on a bar grows the client area by kBarHeight. The second message on the same
  // bar only replaces the text.
  form->ShowBarMessage(form->StatusBarModem, "Modem type changed");
  form->ShowBarMessage(form->StatusBarModem, "Modem type changed again");
  EXPECT_EQ(form->ClientHeight(), base + TFormMain::kBarHeight);
  EXPECT_EQ(form->StatusBarModem->height(), TFormMain::kBarHeight);
  EXPECT_EQ(form->StatusBarModem->SimpleText(), "Modem type changed again");
  EXPECT_EQ(form->StatusBarModem->Color(), QColor(Qt::yellow));
  EXPECT_TRUE(form->StatusBarModem->isVisible());

  form->ShowBarMessage(form->StatusBarMessages, "General");
  form->ShowBarMessage(form->StatusBarFrame, "Frame resized");
  EXPECT_EQ(form->ClientHeight(), base + 3 * TFormMain::kBarHeight);
  // Messages at the very bottom, Frame above it, Modem above that, the status panels on top.
  EXPECT_EQ(form->StatusBarMessages->geometry().bottom(), form->ClientHeight() - 1);
  EXPECT_EQ(form->StatusBarFrame->geometry().bottom() + 1, form->StatusBarMessages->y());
  EXPECT_EQ(form->StatusBarModem->geometry().bottom() + 1, form->StatusBarFrame->y());
  EXPECT_EQ(form->StatusBar->geometry().bottom() + 1, form->StatusBarModem->y());
  EXPECT_EQ(form->GroupBoxLines->geometry().bottom() + 1, form->StatusBar->y());

  // An empty message hides its bar and gives back its height, so after all three the client area
  // is its base height again.
  for (TStatusBar* bar : {form->StatusBarModem, form->StatusBarFrame, form->StatusBarMessages}) {
    form->ShowBarMessage(bar, "");
    EXPECT_EQ(bar->height(), 0);
    EXPECT_FALSE(bar->isVisible());
  }
  EXPECT_EQ(form->ClientHeight(), base);
  EXPECT_EQ(form->StatusBar->geometry().bottom(), base - 1);
  // Clearing a bar that is not shown changes nothing.
  form->ShowBarMessage(form->StatusBarFrame, "");
  EXPECT_EQ(form->ClientHeight(), base);
}

TEST_F(FormMain, EveryComponentCarriesItsName) {
  auto form = Start(kSample);
  const char* names[] = {"GroupBoxVirtual",
                         "StatusBar",
                         "GroupBoxSerial",
                         "CheckBoxRTS",
                         "CheckBoxDTR",
                         "CheckBoxCTS",
                         "CheckBoxDSR",
                         "CheckBoxDCD",
                         "CheckBoxRI",
                         "ProgressBarRxBuffer",
                         "ProgressBarTxBuffer",
                         "GroupBoxLines",
                         "CheckBoxPhCts",
                         "CheckBoxPhDsr",
                         "CheckBoxPhDcd",
                         "CheckBoxPhRi",
                         "CheckBoxPhDtr",
                         "StatusBarModem",
                         "StatusBarFrame",
                         "StatusBarMessages",
                         "StatusBarMailslot",
                         "TimerPolling",
                         "TimerMinimize",
                         "MainMenu1",
                         "Setup",
                         "ModemType1",
                         "FrameSize1",
                         "PS",
                         "FormConfigure"};
  EXPECT_EQ(form->objectName(), "FormMain");
  for (const char* name : names) EXPECT_NE(form->findChild<QObject*>(name), nullptr) << name;
  EXPECT_EQ(form->GroupBoxVirtual->title(), "Virtual Ports");
  EXPECT_EQ(form->GroupBoxLines->title(), "Physical Lines");
  // The port group uses a 15-pixel font, and the physical line boxes must sit in strictly
  // increasing x order.
  EXPECT_EQ(form->GroupBoxVirtual->font().pixelSize(), 15);
  // Physical lines left to right.
  const QCheckBox* lines[] = {form->CheckBoxPhCts, form->CheckBoxPhDsr, form->CheckBoxPhDcd,
                              form->CheckBoxPhRi, form->CheckBoxPhDtr};
  const char* captions[] = {"CTS", "DSR", "DCD", "RI", "DTR"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i]->text(), captions[i]);
    if (i > 0) {
      EXPECT_GT(lines[i]->x(), lines[i - 1]->x());
    }
  }
  // 0x100000 is 1048576.
  EXPECT_EQ(form->ProgressBarRxBuffer->maximum(), 0x100000);
}

TEST_F(FormMain, MenusCarryTheirCaptionsAndTags) {
  auto form = Start(kSample);
  struct Item {
    const char* name;
    const char* caption;
    int tag;
  } items[] = {
      {"Configure1", "Configure", 0},
      {"MenuAutodetect", "Autodetect", 6},
      {"MenuRA770", "RA770", 2},
      {"MenuOthers", "Others", 0},
      {"N321", "32", 32},
      {"N641", "64", 64},
      {"N1281", "128", 128},
      {"N2561", "256", 256},
      {"N5121", "512", 512},
      {"N10241", "1024", 1024},
      {"N15001", "1500", 1500},
      {"N15161", "1516", 1516},
      {"GoPS0", "PS 0", 0},
      {"GoPS5", "PS 5", 0},
      {"GoPS7", "PS 7", 0},
      {"GoPS9", "PS 9", 0},
      {"ExitPS", "Exit PS", 0},
      {"About", "About", 0},
  };
  for (const Item& item : items) {
    const QAction* action = form->findChild<QAction*>(item.name);
    ASSERT_NE(action, nullptr) << item.name;
    EXPECT_EQ(action->text(), item.caption) << item.name;
    EXPECT_EQ(action->data().toInt(), item.tag) << item.name;
  }
  // The sample's HSPA and 1500.
  EXPECT_TRUE(form->MenuRA770->isChecked());
  EXPECT_FALSE(form->MenuAutodetect->isChecked());
  EXPECT_TRUE(form->N15001->isChecked());
  EXPECT_TRUE(form->N1->isSeparator());
  QStringList menus;
  for (QAction* a : form->MainMenu1->actions()) menus << a->text();
  EXPECT_EQ(menus, QStringList({"Setup", "Modem Type", "Frame Size", "PS", "About"}));
  EXPECT_EQ(form->FrameSize1->menuAction()->toolTip(),
            "Frame Size includes all data between start and end flasgs");
}

TEST_F(FormMain, FourPortPanelsSitInTheVirtualPortsGroup) {
  auto form = Start(std::string(kSample) +
                    "[Channel0]\nChnlType=CMUX\nChnlServerMode=1\nChnlPort=a\n"
                    "[Channel1]\nChnlPort=not used\n");
  // There are always four panels, with or without sections. Panel j sits at x = w*j + 8, so for j
  // = 2 that is 2w + 8, with y 24 and height 240. The group is 4w + 16 wide, which leaves 8 on
  // each side.
  const int w = TCmuxPort::kPanelWidth;
  for (int j = 0; j < 4; ++j) {
    const TCmuxPort* panel = form->PortForms[j].get();
    ASSERT_NE(panel, nullptr) << j;
    EXPECT_FALSE(form->PortPending[j]);
    EXPECT_EQ(panel->parentWidget(), form->GroupBoxVirtual);
    EXPECT_EQ(panel->geometry(), QRect(w * j + 8, 24, w, 240)) << j;
    EXPECT_EQ(panel->ModemType, HSPA);  // the selection, whatever the file says
  }
  // [Channel0] with a port gives Idle, while a "not used" port and a missing section both give NOT
  // USED.
  EXPECT_EQ(form->PortForms[0]->LabelStatus->text(), "St: Idle");
  EXPECT_EQ(form->PortForms[1]->LabelStatus->text(), "St: NOT USED");
  EXPECT_EQ(form->PortForms[2]->LabelStatus->text(), "St: NOT USED");  // no section
  EXPECT_EQ(form->GroupBoxVirtual->geometry(), QRect(8, 0, 4 * w + 16, 24 + 240 + 8));
  EXPECT_GE(form->ClientWidth(), 4 * w + 32);
  // 272 is the group's 24 + 240 + 8, and the other rows and an 8-pixel margin are stacked beneath
  // it.
  EXPECT_EQ(form->ClientHeight(), 272 + form->StatusBar->height() + form->LinkHealth->height() +
                                      form->GroupBoxLines->height() + 8);
  EXPECT_NE(form->Cmux, nullptr);
  EXPECT_FALSE(form->Cmux->IsCmuxInited());  // nothing is sent until a port opens
}

TEST_F(FormMain, ModemTypeAndFrameSizeItemsSelect) {
  auto form = Start(kSample);
  // The modem type items behave as one exclusive group: choosing another item unchecks the one
  // before. The choice sets both the selected and the detected type and passes it to every port
  // panel.
  form->MenuRA770->trigger();
  form->MenuOthers->trigger();
  EXPECT_TRUE(form->MenuOthers->isChecked());
  EXPECT_FALSE(form->MenuRA770->isChecked());
  EXPECT_FALSE(form->MenuAutodetect->isChecked());
  EXPECT_EQ(form->SelectedModemType, CORVANE_MODE_1);
  EXPECT_EQ(form->DetectedModemType, CORVANE_MODE_1);
  for (const auto& panel : form->PortForms) EXPECT_EQ(panel->ModemType, CORVANE_MODE_1);
  EXPECT_EQ(form->StatusBar->PanelText(3), "Mdm: CORVANE_MODE_1");

  form->N15161->trigger();
  EXPECT_TRUE(form->N15161->isChecked());
  EXPECT_FALSE(form->N15001->isChecked());
  EXPECT_EQ(form->SelectedFrameSize, 1516);
  EXPECT_EQ(form->StatusBar->PanelText(4), "Frame: 1516");
  // A size no item carries leaves every item unchecked.
  QAction other;
  // The handler works from the action's data. A tag of 300 matches no item, so every frame size
  // item ends up unchecked.
  other.setData(300);
  form->N321Click(&other);
  for (QAction* item : form->FrameSize1->actions()) EXPECT_FALSE(item->isChecked());
}

TEST(IniFileName, IsTheExecutableNameInTheDirectory) {
  // The ini name is the executable's base name without its extension plus ".ini", placed in the
  // given directory, so quillon.bin gives quillon.ini.
  EXPECT_EQ(IniFileNameOf("/home/op", "/usr/bin/quillon"), "/home/op/quillon.ini");
  EXPECT_EQ(IniFileNameOf("/home/op", "/opt/q/quillon.bin"), "/home/op/quillon.ini");
  EXPECT_EQ(IniFileNameOf("/", "quillon"), "/quillon.ini");
  TempDir dir;
  // With the working directory set to the scratch directory, the default name is built from the
  // test binary's own name.
  ScopedCwd cwd(dir.Path());
  EXPECT_EQ(DefaultIniFileName(), fs::current_path().string() + "/test_formmain.ini");
}

}  // namespace
