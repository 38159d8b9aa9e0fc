// The window's refresh: what it shows of the panels, the session and the physical link, at once
// for a change of state and at the display rate for counters, and the mailslot's commands.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/LinkHealth.h"
#include "app/Main.h"
#include "app/ProgramLog.h"
#include "app/StatusBar.h"
#include "app/Tcmuxport.h"
#include "app/mailslot.h"
#include "platform/clock.h"
#include "src/tchannel.h"
#include "src/tcmux.h"
#include "src/tconfig.h"

void TFormMain::TimerPollingTimer() {
  TimerPolling->stop();
  // Without a session (a start that stopped at the dialog or at the channel type) the window
  // shows the start's failure and nothing else.
  if (shut_down_ || !Cmux) return;
  const std::int64_t now = platform::UnixMs();
  RefreshPanels(now);
  ShowThroughput();
  FollowSession();
  ReportServiceStatus();
  MirrorPhysicalLines();
  FollowLink(now);
  const bool falling = DrawPlots(now);
  LastTick = platform::TickCount();
  // The bytes per second fall to 0 over the second after the traffic: they are followed down,
  // on the status bar and on the plots, and so are the link's frames per second (in the tray's
  // tooltip too, shown or not); then nothing wakes the window until something changes.
  const bool framesFalling = LinkHealth->Frames().LastActive() >= now / 1000 - 1;
  if (traffic_shown_ || falling || framesFalling) TimerPolling->start();
}

void TFormMain::RequestRefresh(bool urgent) {
  std::atomic<bool>& posted = urgent ? urgent_posted_ : refresh_posted_;
  if (posted.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this, urgent] {
        if (urgent) {
          urgent_posted_ = false;
          TimerPollingTimer();
        } else {
          refresh_posted_ = false;
          if (!TimerPolling->isActive()) TimerPolling->start();
        }
      },
      Qt::QueuedConnection);
}

void TFormMain::RefreshPanels(std::int64_t atMs) {
  for (auto& panel : PortForms) {
    if (!panel) continue;
    panel->RefreshDisplay();
    panel->FollowTraffic(atMs);
  }
}

void TFormMain::FollowLink(std::int64_t atMs) {
  LinkHealth->Follow(Cmux->Statistics(), Cmux->IsEngineFailed(), atMs);
  ShowTrayTip();
}

// The plots show whole seconds, up to the one before now. Hidden in the tray or minimised the
// window draws nothing; the history goes on all the same.
bool TFormMain::DrawPlots(std::int64_t atMs) {
  if (!isVisible() || isMinimized()) return false;
  const std::int64_t last = atMs / 1000 - 1;
  bool falling = false;
  for (auto& panel : PortForms) {
    if (!panel) continue;
    panel->DrawPlots(last);
    // Bytes of this second or the one before are drawn, and the 0 after them, only later.
    falling = falling || panel->Traffic().LastActive() >= last;
  }
  if (LinkHealth->isVisible()) LinkHealth->Draw(last);
  return falling;
}

void TFormMain::ShowTrayTip() {
  if (!TrayWindow) return;
  const QString tip = QCoreApplication::applicationName() + QLatin1Char('\n') + LinkHealth->Text();
  if (TrayWindow->toolTip() != tip) TrayWindow->setToolTip(tip);
}

void TFormMain::ShowThroughput() {
  std::int32_t tx = 0, rx = 0;
  PhysicalChannel = Cmux && Cmux->PhyBitrate(&tx, &rx);
  traffic_shown_ = PhysicalChannel && (tx != 0 || rx != 0);
  if (!PhysicalChannel) return;
  StatusBar->SetPanelText(5, QStringLiteral("Rx: %1 Bps").arg(rx));
  StatusBar->SetPanelText(6, QStringLiteral("Tx: %1 Bps").arg(tx));
}

// The states 1 and 3 pass at once; a refresh goes on until the machine waits.
void TFormMain::FollowSession() {
  for (int step = 0; step < 4; ++step) {
    const std::int32_t before = InitState;
    FollowSessionStep();
    if (InitState == before) break;
  }
}

void TFormMain::FollowSessionStep() {
  switch (InitState) {
    case 0:
      // A session is reported once: one whose engine has ended stays as the menus left it, and
      // the session that replaces it is reported as a new one. It is reported once the port
      // that started it holds its DLC, with the modem type it runs.
      if (Cmux && Cmux->IsCmuxInited() && Cmux->SessionNumber() != session_reported_ &&
          std::any_of(PortForms.begin(), PortForms.end(),
                      [](const auto& panel) { return panel && panel->Opened; })) {
        session_reported_ = Cmux->SessionNumber();
        ReportRunningSession();
        InitState = 1;
      }
      break;
    case 1:
      PS->setEnabled(true);
      ModemType1->setEnabled(false);
      FrameSize1->setEnabled(false);
      InitState = 2;
      break;
    case 2:
      // Ended, replaced by another in between, or with its engine gone: the menus come back, so
      // that the operator's choices reach the session that the next open starts.
      if (ReportFailedEngine() || !Cmux || !Cmux->IsCmuxInited() ||
          Cmux->SessionNumber() != session_reported_)
        InitState = 3;
      break;
    default:
      PS->setEnabled(false);
      ModemType1->setEnabled(true);
      FrameSize1->setEnabled(true);
      if (DetectedModemType != SelectedModemType)
        ClickTag(&TFormMain::MenuAutodetectClick, SelectedModemType);
      if (CurrentFrameSize != SelectedFrameSize || frame_size_pending_)
        ClickTag(&TFormMain::N321Click, SelectedFrameSize);
      if (StatusBarModem->height() != 0) ShowBarMessage(StatusBarModem, QString());
      if (StatusBarFrame->height() != 0) ShowBarMessage(StatusBarFrame, QString());
      ModemTypeForced = false;
      InitState = 0;
      break;
  }
}

// Once per session: the modem type and frame size in use, and how they differ from the choice.
void TFormMain::ReportRunningSession() {
  auto name = [](int type) { return QLatin1String(ModemTypeName(type)); };
  // A new session makes the failure of an earlier one history.
  // The module's return is news for the one session that follows its loss.
  if (module_lost_shown_)
    ShowBarMessage(StatusBarMessages, QStringLiteral("Module back: multiplexer started again"));
  else if (engine_failure_shown_ || module_back_shown_)
    ShowBarMessage(StatusBarMessages, QString());
  module_back_shown_ = module_lost_shown_;
  engine_failure_shown_ = module_lost_shown_ = false;
  ModemTypeForced = false;
  for (const auto& panel : PortForms) {
    if (!panel || !panel->Opened || panel->ModemType == DetectedModemType) continue;
    DetectedModemType = panel->ModemType;
    StatusBar->SetPanelText(3, QStringLiteral("Mdm: %1").arg(name(DetectedModemType)));
    if (SelectedModemType != DetectedModemType && SelectedModemType != AUTODETECT)
      ShowBarMessage(StatusBarModem, QStringLiteral("Modem type changed from %1 to %2")
                                         .arg(name(SelectedModemType), name(DetectedModemType)));
  }
  const int frameSize = Cmux->GetCmuxFrameSize();
  if (frameSize != CurrentFrameSize) {
    CurrentFrameSize = frameSize;
    StatusBar->SetPanelText(4, QStringLiteral("Frame: %1").arg(frameSize));
    if (SelectedFrameSize != frameSize)
      ShowBarMessage(
          StatusBarFrame,
          QStringLiteral("Frame resized from %1 to %2").arg(SelectedFrameSize).arg(frameSize));
  }
  ModemTypeForced = Cmux->IsModemTypeForced();
  if (ModemTypeForced)
    ShowBarMessage(
        StatusBarModem,
        QStringLiteral("The detected modem type seems different from selected - forced to %1")
            .arg(name(SelectedModemType)));
}

// A module lost is waited for while the applications hold their ports; the ports of a session
// whose engine has ended on a fault of its own stay open but carry nothing until their
// applications close them. The operator has to know either; the text stays until the next
// session.
bool TFormMain::ReportFailedEngine() {
  if (!Cmux) return false;
  if (Cmux->IsModuleLost()) {
    if (!module_lost_shown_)
      ShowBarMessage(StatusBarMessages, QStringLiteral("Module lost: waiting for it to return"));
    module_lost_shown_ = true;
    return true;
  }
  int result = 0;
  if (!Cmux->IsEngineFailed(&result)) return false;
  engine_failure_shown_ = true;
  ShowBarMessage(
      StatusBarMessages,
      QStringLiteral("Multiplexer ended on error [%1] - close and reopen the virtual ports")
          .arg(result));
  return true;
}

// One message per cycle; what else waits is taken by the next ones.
void TFormMain::ListenToMailSlot(std::unique_ptr<TMailSlot> slot) {
  delete mailslot_notifier_;
  mailslot_notifier_ = nullptr;
  MailSlot = std::move(slot);
  if (!MailSlot || !MailSlot->Valid()) return;
  // A message wakes the window; each is taken on its own, and one still waiting wakes it again.
  mailslot_notifier_ = new QSocketNotifier(MailSlot->Handle(), QSocketNotifier::Read, this);
  connect(mailslot_notifier_, &QSocketNotifier::activated, this, &TFormMain::ReadMailSlot);
}

void TFormMain::ReadMailSlot() {
  std::string text;
  if (!MailSlot || MailSlot->Read(text) <= 0) return;
  const QDateTime now = QDateTime::currentDateTime();
  const QLocale locale;
  QString status = QStringLiteral("[%1 %2] ")
                       .arg(locale.toString(now.date(), QLocale::ShortFormat),
                            locale.toString(now.time(), QLocale::LongFormat));
  if (text == "CFUN9") {
    // Power saving is asked of a running module; a session started later would drop the request.
    if (Cmux && Cmux->IsCmuxInited() && !Cmux->IsEngineFailed(nullptr)) {
      RequestPowerSaving(9);
      status += QLatin1String("CFUN9");
    } else {
      status += QLatin1String("CFUN9 ignored: no session running");
      programlog::Warning("CFUN9 ignored: no session running");
    }
  } else {
    status += QLatin1String("Bad command: ") +
              QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  }
  StatusBarMailslot->SetSimpleText(status);
  // The bar stays hidden; the log tells a run without a window what came.
  if (Cmux)
    Cmux->ReportLog(1, "TFormMain::TimerPollingTimer", "Mailslot ", status.toLatin1().constData());
}

void TFormMain::ReportServiceStatus() {
  if (!notify_.Listening() || !Cmux) return;
  int ports = 0, open = 0;
  for (const auto& panel : PortForms) {
    if (!panel || !panel->Usable) continue;
    ++ports;
    if (panel->Opened) ++open;
  }
  const std::string counted = std::to_string(open) + " of " + std::to_string(ports) + " ports open";
  int result = 0;
  if (Cmux->IsModuleLost())
    notify_.Status("Module lost, waiting");
  else if (Cmux->IsEngineFailed(&result))
    notify_.Status("Multiplexer ended on error [" + std::to_string(result) + "], " + counted);
  else if (Cmux->IsCmuxInited())
    notify_.Status("Multiplexer running, " + std::string(ModemTypeName(Cmux->GetModemType())) +
                   " module, " + counted);
  else
    notify_.Status("No session, " + counted);
}

void TFormMain::FeedWatchdog() {
  if (!Cmux || Cmux->EngineResponsive(notify_.WatchdogMs() / 2)) notify_.Watchdog();
}

void TFormMain::MirrorPhysicalLines() {
  if (!PhysicalChannel || !Cmux) return;
  Cmux->PhyDtr(CheckBoxPhDtr->isChecked());
  std::uint32_t lines = 0, known = 0;
  if (!Cmux->PhyInputLines(&lines, &known)) {
    // The session ended meanwhile: nothing drives the lines.
    for (QCheckBox* box : {CheckBoxPhCts, CheckBoxPhDsr, CheckBoxPhDcd, CheckBoxPhRi})
      box->setChecked(false);
    return;
  }
  const std::pair<QCheckBox*, std::uint32_t> inputs[] = {{CheckBoxPhCts, LINE_CTS},
                                                         {CheckBoxPhDsr, LINE_DSR},
                                                         {CheckBoxPhDcd, LINE_DCD},
                                                         {CheckBoxPhRi, LINE_RI}};
  // A read that fails leaves its box as it is.
  for (auto [box, bit] : inputs)
    if (known & bit) box->setChecked((lines & bit) != 0);
}
