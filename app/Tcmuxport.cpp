#include "app/Tcmuxport.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "app/Elide.h"
#include "app/PortHistoryView.h"
#include "app/RatePlot.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/thread.h"
#include "src/tchannel.h"
#include "src/tcmux.h"
#include "src/tconfig.h"

namespace {

constexpr const char* kNotUsed = "not used";

QLabel* NewLabel(QWidget* parent, const char* name, const char* text, int left, int top,
                 int width) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QLatin1String(name));
  label->setGeometry(left, top, width, 19);
  return label;
}

// The line boxes only show what the bridge forwards.
QCheckBox* NewLineBox(QWidget* parent, const char* name, int left, int top) {
  auto* box = new QCheckBox(parent);
  box->setObjectName(QLatin1String(name));
  box->setEnabled(false);
  box->setGeometry(left, top, 18, 17);
  return box;
}

QString Decimal(std::uint32_t value) {
  return QString::number(value);
}

}  // namespace

TCmuxPort::TCmuxPort(const std::string& iniFileName, int index, TCmux* cmux, QWidget* parent,
                     bool taken)
    : QWidget(parent), Cmux(cmux), Index(index), buffer_(kChunk) {
  setObjectName(QStringLiteral("CmuxPort%1").arg(index));
  BuildComponents();
  resize(kPanelWidth, kHeight);
  setVisible(true);
  GroupBox->setTitle(QStringLiteral("Port %1").arg(index));

  // The records are large (the AT channel table alone is 64 KiB): off the stack.
  ModemType = std::make_unique<TConfig>(iniFileName.c_str(), "ChannelPh")->CmuxModemType;
  const std::string section = "Channel" + std::to_string(index);
  auto config = std::make_unique<TConfig>(iniFileName.c_str(), section.c_str());
  const bool absent = index > 0 && !platform::ProfileFile::Load(iniFileName).HasSection(section);
  if (std::strcmp(config->ChnlPort, kNotUsed) == 0 || absent) {
    State("NOT USED");
    return;
  }
  Display(DISPLAY_HOST, QString::fromUtf8(config->ChnlHost));
  Display(DISPLAY_PORT, QString::fromUtf8(config->ChnlPort));
  Display(DISPLAY_BPS, QString::fromUtf8(config->ChnlSpeed));
  if (taken) {
    State("Failure");
    return;
  }
  Channel = std::make_unique<TChannel>(*config);
  config.reset();
  if (Channel->IsInited()) {
    State("Idle");
    Usable = true;
    plotted_ = true;  // a port that carries nothing has nothing to plot
  } else {
    State("Failure");
    Channel.reset();
  }
}

// An open DLC stays with the session, which gives it back when it ends; it no longer wakes us.
TCmuxPort::~TCmuxPort() {
  StopBridging();
}

void TCmuxPort::StartBridging(std::atomic<bool>* flowOff, std::function<void(bool)> changed) {
  if (!Usable || bridge_.joinable()) return;
  flow_off_ = flowOff;
  changed_ = std::move(changed);
  stop_ = false;
  Channel->SetUserWaiter(&wake_);
  Channel->FollowVisits(true);
  if (CmuxChannel) CmuxChannel->SetUserWaiter(&wake_);
  if (Cmux && flow_off_) {
    Cmux->FollowBacklog(kFlowOffAbove, kFlowOnBelow);
    Cmux->AddWaiter(&wake_);
  }
  // The first pass looks at what happened before the waiters were set (an application that
  // opened its port while the panels were still being made).
  wake_.Set();
  if (!platform::StartThread(bridge_, "bridge", [this] { BridgeLoop(); })) {
    // Without its thread the port carries nothing: it says so instead of seeming idle.
    Channel->ReportError(4, "TCmuxPort::Bridge", "CreateThread Error");
    if (Cmux) Cmux->RemoveWaiter(&wake_);
    Channel->SetUserWaiter(nullptr);
    Channel->FollowVisits(false);
    Usable = false;
    State("Failure");
  }
}

void TCmuxPort::StopBridging() {
  if (!bridge_.joinable()) return;
  stop_ = true;
  wake_.Set();
  bridge_.join();
  if (Cmux) Cmux->RemoveWaiter(&wake_);
  if (CmuxChannel) CmuxChannel->SetUserWaiter(nullptr);
  if (Channel) {
    Channel->SetUserWaiter(nullptr);
    Channel->FollowVisits(false);
  }
}

void TCmuxPort::BridgeLoop() {
  std::uint32_t last = platform::TickCount();
  for (;;) {
    wake_.Wait(NextDeadlineMs());
    if (stop_) break;
    FollowFlowOff();
    Bridge(platform::TickCount() - last, flow_off_ && flow_off_->load());
    // Counted from the end of the pass: a request for the DLC that failed after waiting for the
    // module is asked again a whole pause after that, not at once.
    last = platform::TickCount();
  }
}

// Nothing wakes a bridge on its own but these: the guard time of an escape attempt and the next
// request for a DLC that an application still waits for. Everything else is an event.
int TCmuxPort::NextDeadlineMs() {
  int next = -1;
  auto due = [&next](int ms) {
    ms = std::max(ms, 0);
    if (next < 0 || ms < next) next = ms;
  };
  if (!Opened) {
    if (retry_wait_ > 0 && (Channel->IsOpen() || Channel->RxCount() > 0)) due(retry_wait_);
  } else if (const int guard = Escape.DeadlineMs(); guard >= 0) {
    due(guard);
  }
  return next;
}

void TCmuxPort::FollowFlowOff() {
  if (!flow_off_ || !Cmux) return;
  const int level = Cmux->PhyRxBacklogLevel();
  if (level == 2) *flow_off_ = true;
  if (level == 0) *flow_off_ = false;
}

// The DLC's changes wake the bridge too, while it holds it.
void TCmuxPort::Watch(TChannel* dlc) {
  if (dlc && bridge_.joinable()) dlc->SetUserWaiter(&wake_);
}

void TCmuxPort::BuildComponents() {
  GroupBox = new QGroupBox(this);
  GroupBox->setObjectName(QStringLiteral("GroupBox"));
  // The group fills the panel.
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(GroupBox);
  QFont font = GroupBox->font();
  font.setPixelSize(15);
  GroupBox->setFont(font);

  QWidget* box = GroupBox;
  const int wide = kWidth - 13 - 4;
  LabelStatus = NewLabel(box, "LabelStatus", "St:", 13, 20, wide);
  LabelTx = NewLabel(box, "LabelTx", "Tx:", 13, 39, wide);
  LabelRx = NewLabel(box, "LabelRx", "Rx:", 13, 59, wide);
  LabelDSR = NewLabel(box, "LabelDSR", "DSR:", 13, 82, 38);
  CheckBoxDSR = NewLineBox(box, "CheckBoxDSR", 52, 85);
  LabelCTS = NewLabel(box, "LabelCTS", "CTS:", 13, 102, 38);
  CheckBoxCTS = NewLineBox(box, "CheckBoxCTS", 52, 104);
  LabelDCD = NewLabel(box, "LabelDCD", "DCD:", 13, 121, 38);
  CheckBoxDCD = NewLineBox(box, "CheckBoxDCD", 52, 124);
  LabelRI = NewLabel(box, "LabelRI", "RI:", 13, 141, 38);
  CheckBoxRI = NewLineBox(box, "CheckBoxRI", 52, 143);
  LabelDTR = NewLabel(box, "LabelDTR", "DTR:", 79, 82, 38);
  CheckBoxDTR = NewLineBox(box, "CheckBoxDTR", 117, 85);
  LabelRTS = NewLabel(box, "LabelRTS", "RTS:", 79, 102, 38);
  CheckBoxRTS = NewLineBox(box, "CheckBoxRTS", 117, 104);
  LabelHost = NewLabel(box, "LabelHost", "Host:", 13, 163, wide);
  LabelPort = NewLabel(box, "LabelPort", "Port:", 13, 182, wide);
  LabelBPS = NewLabel(box, "LabelBPS", "BPS:", 13, 202, wide);

  // Parts of an older layout: kept, never shown.
  LabelToModule = NewLabel(box, "LabelToModule", "To Module", 13, 240, 70);
  LabelFromModule = NewLabel(box, "LabelFromModule", "From Module", 84, 240, 70);
  Label1 = NewLabel(box, "Label1", "VTCP", 13, 260, 35);
  Label2 = NewLabel(box, "Label2", "VTCP", 84, 260, 35);
  Label3 = NewLabel(box, "Label3", "CMUX", 48, 260, 35);
  Label4 = NewLabel(box, "Label4", "CMUX", 119, 260, 35);
  QFont small = font;
  small.setPixelSize(11);
  for (QLabel* l : {LabelToModule, LabelFromModule, Label1, Label2, Label3, Label4}) {
    l->setFont(small);
    l->hide();
  }
  struct Bar {
    QProgressBar** bar;
    const char* name;
    int left;
  } bars[] = {{&ProgressBarFromChnl, "ProgressBarFromChnl", 13},
              {&ProgressBarToCmuxChnl, "ProgressBarToCmuxChnl", 48},
              {&ProgressBarToChnl, "ProgressBarToChnl", 84},
              {&ProgressBarFromCmuxChnl, "ProgressBarFromCmuxChnl", 119}};
  for (const Bar& b : bars) {
    *b.bar = new QProgressBar(box);
    (*b.bar)->setObjectName(QLatin1String(b.name));
    (*b.bar)->setOrientation(Qt::Vertical);
    (*b.bar)->setRange(0, 100);
    (*b.bar)->setGeometry(b.left, 280, 20, 300);
    (*b.bar)->hide();
  }
}

// The plot is made when the panel is first shown: a window that nobody shows (a run without a
// display) never builds one.
void TCmuxPort::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (PlotRate || !plotted_) return;
  PlotRate = new TRatePlot(GroupBox, QStringLiteral("PlotRate"), QStringLiteral("Tx"),
                           QStringLiteral("Rx"), QStringLiteral("B/s"), 120, true);
  PlotRate->setToolTip(
      QStringLiteral("Bytes per second to the module (Tx) and to the application "
                     "(Rx) over the last two minutes; click for the last hour"));
  PlotRate->setCursor(Qt::PointingHandCursor);
  connect(PlotRate, &TRatePlot::Clicked, this, &TCmuxPort::ShowHistory);
  PlacePlot();
  PlotRate->show();
}

void TCmuxPort::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlacePlot();
}

// The labels keep their places; the plot takes the rest of the panel, however large it grows.
void TCmuxPort::PlacePlot() {
  if (!PlotRate) return;
  constexpr int left = kWidth - 2, top = 18;
  PlotRate->setGeometry(left, top, std::max(width() - left - 4, 0),
                        std::max(height() - top - 4, 0));
}

void TCmuxPort::Display(int item, const QString& text) {
  if (item < 0 || item >= static_cast<int>(shown_.size())) return;
  const bool remembered = item == DISPLAY_STATUS || (item >= DISPLAY_DSR && item <= DISPLAY_RTS);
  if (QThread::currentThread() == thread()) {
    if (remembered) {
      std::lock_guard lock(display_mutex_);
      Remember(item, text);
    }
    ShowItem(item, text);
    return;
  }
  // From the bridge's thread: the window shows it at its next refresh.
  {
    std::lock_guard lock(display_mutex_);
    shown_[static_cast<std::size_t>(item)] = text;
    shown_items_ |= 1u << item;
    if (remembered) Remember(item, text);
  }
  if (changed_) changed_(item == DISPLAY_STATUS);
}

void TCmuxPort::RefreshDisplay() {
  std::array<QString, 12> items;
  unsigned which;
  std::vector<TEventLog::TEvent> moments;
  {
    std::lock_guard lock(display_mutex_);
    items = shown_;
    which = shown_items_;
    shown_items_ = 0;
    moments.swap(remembered_);
  }
  for (int i = 0; i < static_cast<int>(items.size()); ++i)
    if (which & (1u << i)) ShowItem(i, items[static_cast<std::size_t>(i)]);
  for (const TEventLog::TEvent& e : moments) events_.Add(e);
}

// An application came when the port leaves Idle, and has gone when it is Idle again; a line
// counts when it changes.
void TCmuxPort::Remember(int item, const QString& text) {
  const std::int64_t now = platform::UnixMs();
  auto add = [&](int kind, std::int64_t value) {
    // Beyond what a log keeps, the oldest moments would be dropped there anyway.
    if (remembered_.size() >= TEventLog::kMostEvents) remembered_.erase(remembered_.begin());
    remembered_.push_back({now, kind, value});
  };
  if (item == DISPLAY_STATUS) {
    const QLatin1String idle("Idle");
    if (text == remembered_state_) return;
    if (remembered_state_ == idle && text != idle) add(TFormPortHistory::EVENT_OPEN, 1);
    if (text == idle && !remembered_state_.isEmpty()) add(TFormPortHistory::EVENT_CLOSE, 0);
    remembered_state_ = text;
    return;
  }
  const int kind = item - DISPLAY_DSR;
  const std::int64_t value = text == QLatin1String("1") ? 1 : 0;
  std::int64_t& line = remembered_lines_[static_cast<std::size_t>(kind)];
  if (line == value) return;
  line = value;
  add(kind, value);
}

void TCmuxPort::FollowTraffic(std::int64_t atMs) {
  const std::uint64_t tx = tx_seen_.Take(TxBytes.load(std::memory_order_relaxed));
  const std::uint64_t rx = rx_seen_.Take(RxBytes.load(std::memory_order_relaxed));
  traffic_.Add(atMs / 1000, tx, rx);
}

void TCmuxPort::DrawPlots(std::int64_t last) {
  if (window()->isMinimized()) return;
  if (PlotRate && PlotRate->isVisible()) PlotRate->Draw(traffic_, last);
  if (FormHistory && FormHistory->isVisible()) FormHistory->Draw(traffic_, events_, last);
}

void TCmuxPort::ShowHistory() {
  // A window of its own that goes with the panel.
  if (!FormHistory) FormHistory = new TFormPortHistory(this, Index);
  FormHistory->show();
  FormHistory->Draw(traffic_, events_, platform::UnixMs() / 1000 - 1);
  FormHistory->raise();
  FormHistory->activateWindow();
}

void TCmuxPort::ShowItem(int item, const QString& text) {
  // A text longer than its label (a host, a path) loses its middle; the tooltip has it all.
  auto label = [&](QLabel* target, const char* prefix) {
    ShowElided(target, QLatin1String(prefix) + text);
  };
  auto line = [&](QCheckBox* target) { target->setChecked(text == QLatin1String("1")); };
  switch (item) {
    case DISPLAY_STATUS:
      return label(LabelStatus, "St: ");
    case DISPLAY_TX:
      return label(LabelTx, "Tx: ");
    case DISPLAY_RX:
      return label(LabelRx, "Rx: ");
    case DISPLAY_DSR:
      return line(CheckBoxDSR);
    case DISPLAY_CTS:
      return line(CheckBoxCTS);
    case DISPLAY_DCD:
      return line(CheckBoxDCD);
    case DISPLAY_RI:
      return line(CheckBoxRI);
    case DISPLAY_DTR:
      return line(CheckBoxDTR);
    case DISPLAY_RTS:
      return line(CheckBoxRTS);
    case DISPLAY_HOST:
      return label(LabelHost, "Host: ");
    case DISPLAY_PORT:
      return label(LabelPort, "Port: ");
    case DISPLAY_BPS:
      return label(LabelBPS, "BPS: ");
    default:
      return;
  }
}

// The log gets each change of state, so that a run without a window can be followed; the
// attempts that fail again every cycle are logged once.
void TCmuxPort::State(const char* text) {
  const QString state = QLatin1String(text);
  Display(DISPLAY_STATUS, state);
  if (Cmux && Index >= 0 && Index < TCmux::kPorts) Cmux->PortCounters(Index).State = text;
  const bool retry = state == QLatin1String("Opening") && state_.startsWith(QLatin1String("Error"));
  if (state == state_ || retry) return;
  state_ = state;
  if (Channel) Channel->ReportLog(1, "TCmuxPort::Bridge", "St: ", text);
}

int TCmuxPort::Bridge(std::uint32_t elapsedMs, bool flowOff) {
  if (!Usable) return -1;
  if (!Channel) return -2;
  if (Cmux && Index < TCmux::kPorts) Cmux->PortCounters(Index).Opens = Channel->Visit();
  if (!Opened) return Open(elapsedMs);
  // Every open is a new application, however soon it follows a close: the one the DLC serves has
  // gone when the port's visit is another, even while the port is held again.
  const bool gone = Channel->Visit() != visit_ || !Channel->IsOpen();
  if (!gone && !CmuxChannel->IsOpen()) {
    LoseDlc();
    return 0;
  }
  MirrorLinesToModule(flowOff);
  MirrorLinesToApplication();
  MoveToModule(elapsedMs, MineToSend());
  MoveToApplication();
  if (gone) Close();
  return 0;
}

int TCmuxPort::Open(std::uint32_t elapsedMs) {
  // An application that wrote and closed before we looked (a shell's redirection) still has its
  // bytes delivered: they open the DLC as the application would have.
  const bool held = Channel->IsOpen();
  const std::uint32_t visit = Channel->Visit();
  if (!held && Channel->RxCount() <= 0) {
    Channel->EndVisit(visit);  // nothing of it is left to send
    SayDroppedWhileAway();
    // The application has gone while its request failed or its DLC was lost.
    if (state_ == QLatin1String("Error")) State("Idle");
    retry_wait_ = 0;  // an application that opens the port afresh is served at once
    retry_next_ = kRetryWaitMs;
    return 0;
  }
  // A new application, or the module's link back in its place, is served at once.
  const unsigned returns = Cmux->LinkReturns();
  if (visit != failed_visit_ || returns != link_returns_seen_) {
    link_returns_seen_ = returns;
    retry_wait_ = 0;
    retry_next_ = kRetryWaitMs;
  }
  // A request that failed (no module, a module that does not answer or refuses the DLC) is not
  // repeated at once: each one brings the module up, opens the link and logs its failure again.
  // The pause grows while the requests keep failing.
  if (retry_wait_ > 0) {
    retry_wait_ = elapsedMs < static_cast<std::uint32_t>(retry_wait_)
                      ? retry_wait_ - static_cast<std::int32_t>(elapsedMs)
                      : 0;
    if (retry_wait_ > 0) {
      // Written during the pause after a loss: nobody takes it.
      if (held && Cmux->IsModuleLost()) DropWhileAway();
      return -3;
    }
  }
  // Refused while the session runs: the running session keeps its type.
  Cmux->SetModemType(ModemType);
  State("Opening");
  failed_visit_ = visit;
  CmuxChannel = Cmux->ChnlMalloc(Index);
  if (!CmuxChannel) {
    // Bytes nobody waits for any more are not kept for a module that may come back much later.
    if (!held && !Channel->IsOpen())
      DropLeftOver();
    else if (Cmux->IsModuleLost())
      DropWhileAway();
    return Failed(-3, "Error");
  }
  if (!CmuxChannel->IsInited()) {
    // Given back at once: kept, it would make every later request fail as already opened.
    Cmux->ChnlFree(CmuxChannel);
    CmuxChannel = nullptr;
    return Failed(-4, "Error, not inited");
  }
  retry_wait_ = 0;
  retry_next_ = kRetryWaitMs;
  SayDroppedWhileAway();
  // Bytes left by an application that came and went before the one holding the port now are
  // that application's: the DLC serves them first, as a visit of their own.
  visit_ = held && Channel->VisitRx(visit - 1) > 0 ? visit - 1 : visit;
  Watch(CmuxChannel);
  // What the application wrote while the DLC was being opened, and what the module sent on it
  // before it was watched, told nobody: the next pass moves it.
  wake_.Set();
  ModemType = Cmux->GetModemType();
  Opened = true;
  Escape.Reset();
  Dsr = Cts = Dcd = Ri = Dtr = Rts = 0;
  TxTotal = RxTotal = 0;
  Display(DISPLAY_TX, QString());
  Display(DISPLAY_RX, QString());
  Display(DISPLAY_HOST, QString());
  State("Opened");

  char speed[64] = "";
  if (Channel->GetSpeed(speed) != 0) speed[0] = '\0';
  // Only the speed changes. The rings are not flushed: the module may already have sent on the
  // fresh DLC.
  CmuxChannel->Configure(speed, "", "", false);
  Display(DISPLAY_BPS, QString::fromLatin1(speed));
  return 0;
}

int TCmuxPort::Failed(int result, const char* state) {
  State(state);
  retry_wait_ = retry_next_;
  retry_next_ = std::min(retry_next_ * 2, kRetryMostMs);
  return result;
}

void TCmuxPort::DropLeftOver() {
  const int n = Channel->RxCount();
  Channel->RxFlush();
  Channel->EndVisit(Channel->Visit());  // its application has gone: a server may take the next
  if (n > 0)
    Channel->ReportWarning(4, "TCmuxPort::Bridge", std::to_string(n),
                           " octets of an application that has closed the port dropped: no DLC");
  State("Idle");
}

void TCmuxPort::DropWhileAway() {
  const int n = Channel->RxCount();
  if (n <= 0) return;
  Channel->RxFlush();
  away_dropped_ += static_cast<std::uint64_t>(n);
}

void TCmuxPort::SayDroppedWhileAway() {
  if (away_dropped_ == 0) return;
  Channel->ReportWarning(4, "TCmuxPort::Bridge", std::to_string(away_dropped_),
                         " octets the application wrote while the module was away dropped");
  away_dropped_ = 0;
}

void TCmuxPort::Close() {
  // An escape attempt cut short by the close is no escape: its '+' characters are data.
  Escape.Abandon();
  ForwardReleased();
  // Everything the application wrote before its close goes to the module, as from a serial port,
  // however long the module takes for it: the DLC's ring empties as the engine sends, and the
  // engine sends it all before the DLC's close. Only a DLC that takes nothing for as long as the
  // engine waits for one has the rest dropped.
  // The DLC wakes the bridge as the engine takes from it (and StopBridging does).
  const std::uint32_t patience = kRetryMostMs;
  std::uint32_t moved_at = platform::TickCount();
  for (;;) {
    const int mine = MineToSend();
    if (mine <= 0 || !CmuxChannel->IsOpen()) break;
    const int n = std::min({mine, CmuxChannel->TxFree(), kChunk});
    if (n > 0 && ForwardReleased()) {
      const int got = Channel->Read(buffer_.data(), n, false);
      if (got <= 0) break;
      Forward(buffer_.data(), got);
      moved_at = platform::TickCount();
      continue;
    }
    const std::uint32_t waited = platform::TickCount() - moved_at;
    if (waited >= patience || stop_) break;
    if (bridge_.joinable())
      wake_.Wait(static_cast<int>(patience - waited));
    else
      CmuxChannel->AwaitDeviceChange(static_cast<int>(patience - waited));
  }
  if (const int left = MineToSend(); left > 0) {
    std::vector<std::uint8_t> drop(static_cast<std::size_t>(left));
    Channel->Read(drop.data(), left, false);
    Channel->ReportWarning(4, "TCmuxPort::Bridge", std::to_string(left),
                           " octets of an application that has closed the port dropped: the "
                           "module took none for 30 s");
  }
  // The module hears the application go as a serial port's peer would: DTR drops, whether or
  // not another application has the port already.
  CmuxChannel->SetRts(true);
  if (Dtr != 0 || Channel->Visit() != visit_) {
    Dtr = 0;
    CmuxChannel->SetDtr(false);
    Display(DISPLAY_DTR, QStringLiteral("0"));
  }
  for (int item : {DISPLAY_CTS, DISPLAY_DSR, DISPLAY_DCD, DISPLAY_RI})
    Display(item, QStringLiteral("0"));
  Display(DISPLAY_HOST, QString());
  // What was meant for it is not for the next application; what the next one wrote stays.
  if (Channel->Visit() == visit_) Channel->TxFlush();
  State("Closing");
  GiveBack();
  Channel->EndVisit(visit_);
  State("Idle");
  Opened = false;
  // A next application that is already there is served in the next pass.
  wake_.Set();
}

// What the application the DLC serves wrote and the DLC has not taken yet: the port tells it
// apart from what a next application wrote.
int TCmuxPort::MineToSend() {
  return Channel->VisitRx(visit_);
}

void TCmuxPort::LoseDlc() {
  Channel->ReportWarning(4, "TCmuxPort::Bridge", "The DLC was closed by the module",
                         ": asked for again while the application holds the port");
  for (int item : {DISPLAY_CTS, DISPLAY_DSR, DISPLAY_DCD, DISPLAY_RI})
    Display(item, QStringLiteral("0"));
  Cts = Dsr = Dcd = Ri = 0;
  for (auto set : {&TChannel::SetCts, &TChannel::SetDsr, &TChannel::SetDcd, &TChannel::SetRi})
    (Channel.get()->*set)(false);
  GiveBack();
  Opened = false;
  failed_visit_ = visit_;
  Failed(0, "Error");
}

void TCmuxPort::GiveBack() {
  CmuxChannel->SetUserWaiter(nullptr);
  if (Cmux) Cmux->ChnlFree(CmuxChannel);
  CmuxChannel = nullptr;
}

void TCmuxPort::MirrorLinesToModule(bool flowOff) {
  std::uint32_t value = 0;
  if (flowOff) {
    Rts = 0;
    CmuxChannel->SetRts(false);
    Display(DISPLAY_RTS, QStringLiteral("0"));
  } else {
    // The backlog that RTS can relieve: the module's data still waiting for the application.
    // (The application's own data waiting for the module does not stop the module sending: a
    // module that stops taking data while it cannot send, an echo, would never get either
    // direction going again.)
    const int backlog = Channel->TxCount();
    if (backlog < kBacklogLow) {
      if (!Channel->GetRts(&value) && static_cast<std::int32_t>(value) != Rts) {
        Rts = static_cast<std::int32_t>(value);
        CmuxChannel->SetRts(value != 0);
        Display(DISPLAY_RTS, Decimal(value));
      }
    } else if (backlog > kBacklogHigh) {
      Rts = 0;
      CmuxChannel->SetRts(false);
      Display(DISPLAY_RTS, QStringLiteral("0"));
    }
  }
  MirrorDtr();
}

void TCmuxPort::MirrorDtr() {
  std::uint32_t value = 0;
  if (!Channel->GetDtr(&value) && static_cast<std::int32_t>(value) != Dtr) {
    Dtr = static_cast<std::int32_t>(value);
    CmuxChannel->SetDtr(value != 0);
    Display(DISPLAY_DTR, Decimal(value));
  }
}

void TCmuxPort::MirrorLine(bool (TChannel::*get)(std::uint32_t*), bool (TChannel::*set)(bool),
                           std::int32_t& stored, int item) {
  std::uint32_t value = 0;
  if ((CmuxChannel->*get)(&value) || static_cast<std::int32_t>(value) == stored) return;
  stored = static_cast<std::int32_t>(value);
  (Channel.get()->*set)(value != 0);
  Display(item, Decimal(value));
}

void TCmuxPort::MirrorLinesToApplication() {
  const int backlog = CmuxChannel->TxCount();
  if (backlog < kBacklogLow) {
    MirrorLine(&TChannel::GetCts, &TChannel::SetCts, Cts, DISPLAY_CTS);
  } else if (backlog > kBacklogHigh) {
    Cts = 0;
    Channel->SetCts(false);
    Display(DISPLAY_CTS, QStringLiteral("0"));
  }
  MirrorLine(&TChannel::GetDsr, &TChannel::SetDsr, Dsr, DISPLAY_DSR);
  MirrorLine(&TChannel::GetDcd, &TChannel::SetDcd, Dcd, DISPLAY_DCD);
  MirrorLine(&TChannel::GetRi, &TChannel::SetRi, Ri, DISPLAY_RI);
}

// One look of the escape guard per pass, with the bytes the pass moved or with none: its time is
// the time between passes, counted once.
int TCmuxPort::MoveToModule(std::uint32_t elapsedMs, int mine) {
  // Room is kept for the '+' characters that may have to go ahead of the new bytes.
  const int room =
      CmuxChannel->TxFree() - static_cast<int>(Escape.Released().size() + Escape.Held().size());
  std::uint8_t* buffer = buffer_.data();
  int n = 0;
  if (mine > 0 && room > 0) {
    // What the limit of a pass leaves behind is moved by the next pass: no event would come.
    if (mine > kChunk && room > kChunk) wake_.Set();
    n = std::max(Channel->Read(buffer, std::min({mine, room, kChunk}), false), 0);
  }
  if (!ProcessEscapeSequence(buffer, n, elapsedMs)) CmuxChannel->SetBreak(true);
  ForwardReleased();
  // Bytes of an escape attempt stay held until it succeeds or fails.
  if (n > 0 && Escape.Forwards()) {
    Forward(buffer, n);
    return n;
  }
  return 0;
}

void TCmuxPort::MoveToApplication() {
  int n = CmuxChannel->RxCount();
  if (n <= 0 || Channel->TxFree() <= kRoomToApplication) return;
  if (n > kChunk) wake_.Set();  // the next pass takes the rest
  n = std::min(n, kChunk);
  n = CmuxChannel->Read(buffer_.data(), n, false);
  if (n <= 0) return;
  Channel->Write(buffer_.data(), n, false);
  RxTotal += static_cast<std::uint32_t>(n);
  RxBytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  if (Cmux && Index < TCmux::kPorts)
    Cmux->PortCounters(Index).FromModule += static_cast<std::uint64_t>(n);
  Display(DISPLAY_RX, Decimal(RxTotal));
}

void TCmuxPort::Forward(const std::uint8_t* data, int n) {
  if (n <= 0) return;
  const int written = CmuxChannel->Write(data, n, false);
  TxTotal += static_cast<std::uint32_t>(std::max(written, 0));
  TxBytes.fetch_add(static_cast<std::uint64_t>(std::max(written, 0)), std::memory_order_relaxed);
  if (Cmux && Index < TCmux::kPorts)
    Cmux->PortCounters(Index).ToModule += static_cast<std::uint64_t>(std::max(written, 0));
  Display(DISPLAY_TX, Decimal(TxTotal));
}

bool TCmuxPort::ForwardReleased() {
  std::string& released = Escape.Released();
  if (released.empty()) return true;
  const int n = std::min(static_cast<int>(released.size()), CmuxChannel->TxFree());
  if (n <= 0) return false;
  Forward(reinterpret_cast<const std::uint8_t*>(released.data()), n);
  released.erase(0, static_cast<std::size_t>(n));
  return released.empty();
}

// "+++" alone, after a second without data and followed by a second without data, is a break;
// anything else is data. The guard time runs on the time between the bridge's passes, and the
// bridge wakes when it is due.
bool TCmuxPort::ProcessEscapeSequence(const std::uint8_t* data, int size, std::uint32_t elapsedMs) {
  if (ModemType == HSPA || ModemType == HSPA_1509) return true;
  if (Escape.Feed(data, size, elapsedMs)) return true;
  if (Channel) Channel->ReportInfo(4, "TCmuxPort::ProcessEscapeSequence", "BREAK +++");
  return false;
}
