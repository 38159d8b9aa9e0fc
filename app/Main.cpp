#include "app/Main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConfigCheck.h"
#include "app/Configurator.h"
#include "app/LinkHealth.h"
#include "app/Modal.h"
#include "app/ProgramLog.h"
#include "app/StatusBar.h"
#include "app/Tcmuxport.h"
#include "app/mailslot.h"
#include "app/stalelinks.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/instancelock.h"
#include "platform/mailslot.h"
#include "platform/profile.h"
#include "platform/reason.h"
#include "platform/serialline.h"
#include "src/tchannel.h"
#include "src/tcmux.h"
#include "src/tconfig.h"
#include "src/tmetrics.h"
#include "src/treport.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "3.0.4"
#endif

namespace {

constexpr int kSizeExtra = 42;  // the panels' widening at the first start
// Room for four port panels with their plots and margins of 8, before the panels exist.
constexpr int kVirtualWidth = 4 * TCmuxPort::kPanelWidth + 16;
constexpr int kPortTop = 24;
constexpr int kPortHeight = 240;
constexpr int kVirtualHeight = kPortTop + kPortHeight + 8;
constexpr int kPortPauseMs = 50;

QCheckBox* NewCheckBox(QWidget* parent, const char* name, const char* text) {
  auto* box = new QCheckBox(QString::fromLatin1(text), parent);
  box->setObjectName(QLatin1String(name));
  return box;
}

// Input lines are shown, not set: the refresh owns their state.
void DisplayOnly(QCheckBox* box) {
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  box->setFocusPolicy(Qt::NoFocus);
}

QAction* NewItem(QMenu* menu, const char* name, const char* caption, int tag = 0) {
  QAction* item = menu->addAction(QString::fromLatin1(caption));
  item->setObjectName(QLatin1String(name));
  item->setData(tag);
  return item;
}

QMenu* NewMenu(QMenuBar* bar, const char* name, const char* caption) {
  QMenu* menu = bar->addMenu(QString::fromLatin1(caption));
  menu->setObjectName(QLatin1String(name));
  return menu;
}

// SIGINT, SIGTERM, SIGHUP (the terminal closed, a logout) and SIGQUIT end the program through
// its shutdown: the handler only writes to a pipe, and the user-interface thread, watching the
// pipe, leaves the event loop. Unlike the window's close they are not refused while a port is
// open: a session manager or service manager that is refused follows with SIGKILL, which would
// leave the module in multiplexer mode. The shutdown closes the open DLCs and restores the
// module instead.
class ShutdownSignals {
 public:
  // Installed before anything starts: a signal during start-up waits in the pipe.
  ShutdownSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    write_end_ = pipe_[1];
    struct sigaction action {};
    action.sa_handler = &Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      // Started under nohup: the hangup is meant to pass unnoticed.
      if (kSignals[i] == SIGHUP && IgnoredAtStart(SIGHUP)) continue;
      installed_[i] = ::sigaction(kSignals[i], &action, &old_[i]) == 0;
    }
  }
  ~ShutdownSignals() {
    if (pipe_[0] < 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    write_end_ = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Once the application object exists; it owns the watcher.
  void Watch(QApplication& app) {
    if (pipe_[0] < 0) return;
    auto* notifier = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [this] {
      char drain[64];
      for (ssize_t n; (n = ::read(pipe_[0], drain, sizeof drain)) > 0;)
        if (signal_ == 0) signal_ = static_cast<unsigned char>(drain[0]);
      requested_ = true;
      // A dialog still open (the first-run configuration, a message) is cancelled, so that its
      // own loop returns as well.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
          dialog->reject();
      // Not quit(): that asks the windows first, and the main window refuses while a port is
      // open.
      QCoreApplication::exit(0);
    });
  }
  bool Requested() const { return requested_; }
  // The first signal that asked for the end, 0 for none.
  int Signal() const { return signal_; }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  static bool IgnoredAtStart(int signal) {
    struct sigaction now {};
    return ::sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
           now.sa_handler == SIG_IGN;
  }

  static void Handler(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (write_end_ >= 0) (void)!::write(write_end_, &byte, 1);
    errno = saved;
  }

  static inline volatile sig_atomic_t write_end_ = -1;
  int pipe_[2] = {-1, -1};
  struct sigaction old_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)] = {};
  bool requested_ = false;
  int signal_ = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

// The platform Qt is to use, chosen before it starts: without a display, or with one named that
// has no server behind it (Qt would end the program), the window lives off screen. True for a
// run without a window.
bool ChoosePlatform() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    const QByteArray x = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const std::string runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
    const bool reachable =
        (!x.isEmpty() && platform::XServerReachable(x.toStdString())) ||
        (!wayland.isEmpty() && platform::WaylandReachable(wayland.toStdString(), runtime));
    if (!reachable) {
      if (!x.isEmpty())
        programlog::Complain("No X server at DISPLAY " + x.toStdString() +
                             ": quillon runs without a window (offscreen platform)");
      else if (!wayland.isEmpty())
        programlog::Complain("No Wayland display at WAYLAND_DISPLAY " + wayland.toStdString() +
                             ": quillon runs without a window (offscreen platform)");
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
  }
  const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
  return chosen.startsWith("offscreen") || chosen.startsWith("minimal");
}

}  // namespace

std::string IniFileNameOf(const std::string& directory, const std::string& executablePath) {
  std::string name = std::filesystem::path(executablePath).filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  const bool slash = !directory.empty() && directory.back() == '/';
  return directory + (slash ? "" : "/") + name + ".ini";
}

std::string DefaultIniFileName() {
  std::error_code ec;
  std::string directory = std::filesystem::current_path(ec).string();
  if (ec) directory = ".";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) exe = "quillon";
  return IniFileNameOf(directory, exe);
}

int ProgramEntry(int argc, char** argv) {
  const TCommandLine line = ParseCommandLine(argc, argv);
  switch (line.What) {
    case TCommandLine::Action::Help:
      std::fputs(CommandLineUsage().c_str(), stdout);
      return 0;
    case TCommandLine::Action::Version: {
      char kit[32] = {};
      DevKitVersion(kit, sizeof kit);
      std::printf("quillon %s (device kit %s)\n", QUILLON_VERSION, kit);
      return 0;
    }
    case TCommandLine::Action::Bad:
      std::fprintf(stderr, "quillon: %s\n%s", line.Error.c_str(), CommandLineUsage().c_str());
      return kExitBadCommandLine;
    case TCommandLine::Action::Run:
      break;
  }
  // As if started there: the file, the lock and the relative port names all take the folder.
  if (!line.ConfigDir.empty() && ::chdir(line.ConfigDir.c_str()) != 0) {
    std::fprintf(stderr, "quillon: cannot use %s as the configuration folder: %s\n",
                 line.ConfigDir.c_str(), std::strerror(errno));
    return kExitCannotRun;
  }

  // A log line or message written to an output whose reader has gone must not end the program;
  // the write's error says so instead.
  ::signal(SIGPIPE, SIG_IGN);
  ShutdownSignals shutdown_signals;
  // The log runs from here, so that what the start has to say reaches it too; the start-up
  // starts it afresh with the configuration.
  DevKitStart("", 0);
  programlog::InstallQtMessages();
  // The program takes no options of Qt's (-platform, -style ...): Qt sees none.
  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : const_cast<char*>("quillon"), nullptr};
  const bool headless = ChoosePlatform();
  auto end = [](int code) {
    DevKitStop();
    return code;
  };

  // One instance per configuration folder, held by a lock file beside the INI file.
  const std::string ini = DefaultIniFileName();
  const std::string folder = std::filesystem::path(ini).parent_path().string();
  const std::string lockFile = ini.substr(0, ini.size() - 4) + ".lock";
  platform::InstanceLock instance(lockFile);
  if (instance.GetState() == platform::InstanceLock::State::Unavailable)
    programlog::Complain(lockFile + " cannot be locked (" + std::strerror(instance.Error()) +
                         "): a second start in this folder is not refused");
  if (instance.GetState() == platform::InstanceLock::State::Busy) {
    std::string text = "Quillon is already running in " + folder;
    if (instance.HolderPid() > 0) text += " (pid " + std::to_string(instance.HolderPid()) + ")";
    if (headless) {
      programlog::Fail(text);
      return end(kExitCannotRun);
    }
    QApplication app(qt_argc, qt_argv);
    app.setApplicationName(QStringLiteral("quillon"));
    TModal().Message(nullptr, app.applicationName(), QString::fromStdString(text));
    return end(kExitCannotRun);
  }

  // Links a killed instance left at the folder's ports go first, whatever follows.
  if (instance.GetState() == platform::InstanceLock::State::Held) RemoveStaleLinks(ini);

  // Without a window nobody can mend a configuration that leaves nothing to run: the program
  // says why and ends, instead of running on, doing nothing, as if it were well.
  if (headless) {
    const TConfigCheck check(ini);
    if (!check.Usable()) {
      for (const auto& problem : check.Problems()) {
        if (problem.Fatal)
          programlog::Fail(problem.Text);
        else
          programlog::Warning(problem.Text);
      }
      programlog::Fail("The configuration in " + folder + " cannot be used: quillon ends");
      return end(kExitCannotRun);
    }
  }
  QApplication app(qt_argc, qt_argv);
  app.setApplicationName(QStringLiteral("quillon"));
  // The window and the tray show the icon the desktop entry names.
  app.setWindowIcon(QIcon(QStringLiteral(":/quillon.png")));
  app.setDesktopFileName(QStringLiteral("quillon"));
  shutdown_signals.Watch(app);
  TModal modal;
  TFormMain form(nullptr, &modal);
  if (!shutdown_signals.Requested()) {
    // Without a display nobody sees the window: it is not painted off screen either.
    if (!headless) form.show();
    try {
      app.exec();
    } catch (const std::exception& e) {
      modal.Message(&form, app.applicationName(), QString::fromLocal8Bit(e.what()));
    }
  }
  programlog::Info(std::string("quillon ends: ") +
                   (shutdown_signals.Requested()
                        ? std::string(SignalName(shutdown_signals.Signal())) + " received"
                        : std::string("its window was closed")));
  form.Shutdown();
  return 0;
}

TFormMain::TFormMain(QWidget* owner, TModal* modal, std::string iniFileName)
    : QMainWindow(owner),
      own_modal_(modal ? nullptr : std::make_unique<TModal>()),
      modal_(modal ? *modal : *own_modal_) {
  setObjectName(QStringLiteral("FormMain"));
  setWindowTitle(QStringLiteral("Quillon"));
  // A fixed border with the system menu and minimize only.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  BuildComponents();
  BuildMenus();

  GroupBoxSerial->setVisible(false);
  GroupBoxSerial->resize(GroupBoxSerial->width(), 0);
  StatusBarMailslot->setVisible(false);
  StatusBarMailslot->resize(StatusBarMailslot->width(), 0);

  IniFileName = iniFileName.empty() ? DefaultIniFileName() : std::move(iniFileName);
  FormConfigure = new TFormConfigure(this, IniFileName, modal_);
  connect(TimerPolling, &QTimer::timeout, this, &TFormMain::TimerPollingTimer);
  // The module's DTR follows the box at once.
  connect(CheckBoxPhDtr, &QCheckBox::toggled, this, [this] { RequestRefresh(true); });
  for (QAction* item : {MenuAutodetect, MenuRA770, MenuOthers})
    connect(item, &QAction::triggered, this, [this, item] { MenuAutodetectClick(item); });
  for (QAction* item : {N321, N641, N1281, N2561, N5121, N10241, N15001, N15161})
    connect(item, &QAction::triggered, this, [this, item] { N321Click(item); });
  connect(Configure1, &QAction::triggered, this, &TFormMain::Configure1Click);
  connect(GoPS0, &QAction::triggered, this, &TFormMain::GoPS0Click);
  connect(GoPS5, &QAction::triggered, this, &TFormMain::GoPS5Click);
  connect(GoPS7, &QAction::triggered, this, &TFormMain::GoPS7Click);
  connect(GoPS9, &QAction::triggered, this, &TFormMain::GoPS9Click);
  connect(ExitPS, &QAction::triggered, this, &TFormMain::ExitPSClick);
  connect(TimerMinimize, &QTimer::timeout, this, &TFormMain::TimerMinimizeTimer);

  StartUp(false);
  if (notify_.WatchdogMs() > 0) {
    auto* watchdog = new QTimer(this);
    connect(watchdog, &QTimer::timeout, this, &TFormMain::FeedWatchdog);
    watchdog->start(std::max(notify_.WatchdogMs() / 4, 1));
  }
  // Minimising sends the window to the tray, once the tray is in use.
  app_minimize_ = !DisableTrayIcon;
}

TFormMain::~TFormMain() {
  Shutdown();
}

void TFormMain::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  closing_ = true;
  notify_.Stopping();
  TimerPolling->stop();
  TimerMinimize->stop();
  // Whatever the start-up built is undone here, before the kit stops: it still logs while it
  // closes. The bridges stop first; the session then gives back the DLCs they still held, closes
  // the multiplexer and restores the module, on a thread of its own while the window says so;
  // the panels go last.
  ListenToMailSlot(nullptr);
  ShowBarMessage(StatusBarMessages, QStringLiteral("Closing"));
  CloseSessionAside();
  DestroyPorts();
  closing_ = false;
  DevKitStop();
  SaveWindowPosition();
  if (TrayWindow) {
    TrayWindow->hide();
    delete TrayWindow;
    TrayWindow = nullptr;
  }
}

// Only into a file that exists: one made here, holding nothing but the position, would stop the
// next start from asking for the configuration. A window that stayed where the start put it
// (always so without a display) leaves the file as it was: a service may not even write to it.
void TFormMain::SaveWindowPosition() {
  if (!std::filesystem::exists(IniFileName) || pos() == placed_) return;
  const bool written =
      platform::ProfileWriteString(IniFileName, "System", "Top", std::to_string(y())) &&
      platform::ProfileWriteString(IniFileName, "System", "Left", std::to_string(x()));
  if (!written) programlog::Complain("The window's place cannot be written to " + IniFileName);
}

// The bridges and the session end on a thread of their own: they may wait for the module (an AT
// dialogue under way, the DLCs' close, the restore) for seconds, and the window goes on meanwhile.
void TFormMain::CloseSessionAside() {
  PhysicalChannel = false;
  metrics_.reset();
  std::unique_ptr<TCmux> session = std::move(Cmux);
  RunAside([this, &session] {
    for (auto& panel : PortForms)
      if (panel) panel->StopBridging();
    session.reset();
  });
}

void TFormMain::RunAside(const std::function<void()>& work) {
  QEventLoop loop;
  std::thread worker([&] {
    work();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // A signal that ends the program ends this loop as well: the work is then waited for as is.
  loop.exec();
  worker.join();
}

void TFormMain::DestroyPorts(bool pause) {
  // No bridge may still be at work on a channel that goes.
  for (auto& panel : PortForms)
    if (panel) panel->StopBridging();
  // The last usable port closes the virtual-port interface, after the others have let go of it.
  for (int i = 3; i >= 0; --i) {
    if (PortForms[i] && PortForms[i]->Usable) {
      PortForms[i]->Channel->SetCloseApi(true);
      break;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (!PortForms[i]) continue;
    PortForms[i].reset();
    if (pause) {
      platform::SleepMs(kPortPauseMs);
      QCoreApplication::processEvents();
    }
    PortPending[i] = true;
  }
}

// ---------------------------------------------------------------------------------------------
// The operator's commands and the window's close.

void TFormMain::Configure1Click() {
  if (starting_up_ || shut_down_) return;
  FormConfigure->move(GroupBoxVirtual->mapToGlobal(QPoint(0, 0)));
  if (modal_.Run(*FormConfigure) != QDialog::Accepted) return;
  TimerPolling->stop();
  starting_up_ = true;
  notify_.Reloading();
  // The session goes with its panels, giving back the DLCs they held and restoring the module.
  // Kept until the new one is made, it would outlive a start-up that stops early (a channel
  // type not supported) and keep the module in multiplexer mode with no panel to end it.
  ShowBarMessage(StatusBarMessages, QStringLiteral("Wait For Virtual Port Reconfiguration"));
  CloseSessionAside();
  DestroyPorts(true);
  ShowBarMessage(StatusBarMessages, QString());
  starting_up_ = false;
  StartUp(true);
}

void TFormMain::RequestPowerSaving(int mode) {
  if (Cmux) Cmux->SetPowerSaving(mode);
}
void TFormMain::GoPS0Click() {
  RequestPowerSaving(0);
}
void TFormMain::GoPS5Click() {
  RequestPowerSaving(5);
}
void TFormMain::GoPS7Click() {
  RequestPowerSaving(7);
}
void TFormMain::GoPS9Click() {
  RequestPowerSaving(9);
}
void TFormMain::ExitPSClick() {
  RequestPowerSaving(1);
}

void TFormMain::closeEvent(QCloseEvent* event) {
  FormClose(event);
}

void TFormMain::FormClose(QCloseEvent* event) {
  if (closing_) {
    event->ignore();  // the close under way ends the program
    return;
  }
  if (shut_down_) {
    event->accept();
    return;
  }
  if (starting_up_) {
    // The panels are being built; the close follows once they stand.
    close_pending_ = true;
    event->ignore();
    return;
  }
  for (const auto& panel : PortForms) {
    if (!panel || !panel->Opened) continue;
    event->ignore();
    modal_.Message(this, QCoreApplication::applicationName(),
                   QStringLiteral("Virtual Port Still Opened!!! Close Before Exit"));
    return;
  }
  Shutdown();
  event->accept();
}

// ---------------------------------------------------------------------------------------------
// The tray.

void TFormMain::CreateTray() {
  if (DisableTrayIcon || TrayWindow) return;
  TrayWindow = new QSystemTrayIcon(this);
  TrayWindow->setObjectName(QStringLiteral("TrayWindow"));
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
  TrayWindow->setIcon(icon);
  ShowTrayTip();
  connect(TrayWindow, &QSystemTrayIcon::activated, this, &TFormMain::TrayWndProc);
  TrayWindow->show();
}

void TFormMain::TimerMinimizeTimer() {
  TimerMinimize->stop();
  showMinimized();
}

void TFormMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Hidden once the state change is over: hiding in the middle of it confuses some window
  // managers.
  if (event->type() == QEvent::WindowStateChange && app_minimize_ && isMinimized())
    QTimer::singleShot(0, this, &TFormMain::AppMinimize);
  // Minimised, the plots drew nothing: back on the screen they catch up at once.
  if (event->type() == QEvent::WindowStateChange && !isMinimized()) RequestRefresh(true);
}

void TFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!event->spontaneous()) RequestRefresh(true);
}

void TFormMain::AppMinimize() {
  if (isMinimized()) hide();
}

void TFormMain::TrayWndProc(QSystemTrayIcon::ActivationReason reason) {
  if (DisableTrayIcon || reason != QSystemTrayIcon::DoubleClick) return;
  showNormal();
  raise();
  activateWindow();
  for (auto& panel : PortForms) {
    if (!panel) continue;
    panel->raise();
    panel->show();
  }
}

void TFormMain::BuildComponents() {
  Client = new QWidget(this);
  Client->setObjectName(QStringLiteral("FormMainClient"));
  setCentralWidget(Client);

  GroupBoxVirtual = new QGroupBox(QStringLiteral("Virtual Ports"), Client);
  GroupBoxVirtual->setObjectName(QStringLiteral("GroupBoxVirtual"));
  QFont big = GroupBoxVirtual->font();
  big.setPixelSize(15);
  GroupBoxVirtual->setFont(big);

  GroupBoxSerial = new QGroupBox(QStringLiteral("Serial"), Client);
  GroupBoxSerial->setObjectName(QStringLiteral("GroupBoxSerial"));
  {
    auto* row = new QHBoxLayout(GroupBoxSerial);
    CheckBoxRTS = NewCheckBox(GroupBoxSerial, "CheckBoxRTS", "RTS");
    CheckBoxDTR = NewCheckBox(GroupBoxSerial, "CheckBoxDTR", "DTR");
    CheckBoxCTS = NewCheckBox(GroupBoxSerial, "CheckBoxCTS", "CTS");
    CheckBoxDSR = NewCheckBox(GroupBoxSerial, "CheckBoxDSR", "DSR");
    CheckBoxDCD = NewCheckBox(GroupBoxSerial, "CheckBoxDCD", "DCD");
    CheckBoxRI = NewCheckBox(GroupBoxSerial, "CheckBoxRI", "RI");
    for (QCheckBox* b :
         {CheckBoxRTS, CheckBoxDTR, CheckBoxCTS, CheckBoxDSR, CheckBoxDCD, CheckBoxRI})
      row->addWidget(b);
    row->addWidget(new QLabel(QStringLiteral("RxBuffer"), GroupBoxSerial));
    ProgressBarRxBuffer = new QProgressBar(GroupBoxSerial);
    ProgressBarRxBuffer->setObjectName(QStringLiteral("ProgressBarRxBuffer"));
    row->addWidget(ProgressBarRxBuffer);
    row->addWidget(new QLabel(QStringLiteral("TxBuffer"), GroupBoxSerial));
    ProgressBarTxBuffer = new QProgressBar(GroupBoxSerial);
    ProgressBarTxBuffer->setObjectName(QStringLiteral("ProgressBarTxBuffer"));
    row->addWidget(ProgressBarTxBuffer);
    for (QProgressBar* p : {ProgressBarRxBuffer, ProgressBarTxBuffer}) {
      p->setRange(0, 100);
      p->setTextVisible(false);
    }
  }

  GroupBoxLines = new QGroupBox(QStringLiteral("Physical Lines"), Client);
  GroupBoxLines->setObjectName(QStringLiteral("GroupBoxLines"));
  {
    auto* row = new QHBoxLayout(GroupBoxLines);
    // Compact enough that the group and the status bar fit under a 200-pixel port group in the
    // 260-pixel window of a start without configuration.
    row->setContentsMargins(8, 0, 8, 2);
    row->setSpacing(16);
    CheckBoxPhCts = NewCheckBox(GroupBoxLines, "CheckBoxPhCts", "CTS");
    CheckBoxPhDsr = NewCheckBox(GroupBoxLines, "CheckBoxPhDsr", "DSR");
    CheckBoxPhDcd = NewCheckBox(GroupBoxLines, "CheckBoxPhDcd", "DCD");
    CheckBoxPhRi = NewCheckBox(GroupBoxLines, "CheckBoxPhRi", "RI");
    CheckBoxPhDtr = NewCheckBox(GroupBoxLines, "CheckBoxPhDtr", "DTR");
    for (QCheckBox* b : {CheckBoxPhCts, CheckBoxPhDsr, CheckBoxPhDcd, CheckBoxPhRi}) {
      DisplayOnly(b);
      b->setToolTip(QStringLiteral("Line from the module"));
    }
    CheckBoxPhDtr->setToolTip(QStringLiteral("DTR towards the module"));
    for (QCheckBox* b :
         {CheckBoxPhCts, CheckBoxPhDsr, CheckBoxPhDcd, CheckBoxPhRi, CheckBoxPhDtr}) {
      b->setFixedHeight(std::max(b->fontMetrics().height(),
                                 b->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, b)) +
                        2);
      row->addWidget(b);
    }
    row->addStretch();
  }
  GroupBoxLines->resize(GroupBoxLines->width(), GroupBoxLines->sizeHint().height());

  LinkHealth = new TLinkHealth(Client);
  ShowLinkHealth(false);
  // The client grows with the window: its groups follow.
  Client->installEventFilter(this);

  StatusBar = new TStatusBar(Client, QStringLiteral("StatusBar"), {80, 80, 80, 120, 100, 100, 50});
  StatusBar->resize(StatusBar->width(), std::max(kBarHeight, fontMetrics().height() + 4));

  StatusBarModem = new TStatusBar(Client, QStringLiteral("StatusBarModem"));
  StatusBarFrame = new TStatusBar(Client, QStringLiteral("StatusBarFrame"));
  StatusBarMessages = new TStatusBar(Client, QStringLiteral("StatusBarMessages"));
  StatusBarMailslot = new TStatusBar(Client, QStringLiteral("StatusBarMailslot"));
  StatusBarModem->SetSimpleText(QStringLiteral("Modem messages"));
  StatusBarFrame->SetSimpleText(QStringLiteral("Frame messages"));
  StatusBarMessages->SetSimpleText(QStringLiteral("General messages"));
  for (TStatusBar* bar : {StatusBarModem, StatusBarFrame, StatusBarMessages}) {
    bar->SetSimplePanel(true);
    bar->resize(bar->width(), 0);
    bar->setVisible(false);
  }

  TimerPolling = new QTimer(this);
  TimerPolling->setObjectName(QStringLiteral("TimerPolling"));
  TimerPolling->setSingleShot(true);
  TimerPolling->setInterval(kDisplayMs);
  TimerMinimize = new QTimer(this);
  TimerMinimize->setObjectName(QStringLiteral("TimerMinimize"));
  TimerMinimize->setInterval(500);
}

void TFormMain::BuildMenus() {
  MainMenu1 = menuBar();
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));

  Setup = NewMenu(MainMenu1, "Setup", "Setup");
  Configure1 = NewItem(Setup, "Configure1", "Configure");

  ModemType1 = NewMenu(MainMenu1, "ModemType1", "Modem Type");
  // One checked at most; a type or size that no item carries leaves all unchecked.
  auto* modemTypes = new QActionGroup(ModemType1);
  modemTypes->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  MenuAutodetect = NewItem(ModemType1, "MenuAutodetect", "Autodetect", AUTODETECT);
  MenuRA770 = NewItem(ModemType1, "MenuRA770", "RA770", HSPA);
  MenuOthers = NewItem(ModemType1, "MenuOthers", "Others", CORVANE_MODE_1);
  for (QAction* item : {MenuAutodetect, MenuRA770, MenuOthers}) {
    item->setCheckable(true);
    modemTypes->addAction(item);
  }
  MenuAutodetect->setChecked(true);

  FrameSize1 = NewMenu(MainMenu1, "FrameSize1", "Frame Size");
  FrameSize1->menuAction()->setToolTip(
      QStringLiteral("Frame Size includes all data between start and end flasgs"));
  FrameSize1->menuAction()->setStatusTip(FrameSize1->menuAction()->toolTip());
  FrameSize1->setToolTipsVisible(true);
  auto* frameSizes = new QActionGroup(FrameSize1);
  frameSizes->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  struct Size {
    QAction** item;
    const char* name;
    int size;
  } sizes[] = {{&N321, "N321", 32},       {&N641, "N641", 64},      {&N1281, "N1281", 128},
               {&N2561, "N2561", 256},    {&N5121, "N5121", 512},   {&N10241, "N10241", 1024},
               {&N15001, "N15001", 1500}, {&N15161, "N15161", 1516}};
  for (const Size& s : sizes) {
    *s.item = NewItem(FrameSize1, s.name, QByteArray::number(s.size).constData(), s.size);
    (*s.item)->setCheckable(true);
    (*s.item)->setToolTip(FrameSize1->menuAction()->toolTip());
    frameSizes->addAction(*s.item);
  }

  PS = NewMenu(MainMenu1, "PS", "PS");
  GoPS0 = NewItem(PS, "GoPS0", "PS 0");
  GoPS5 = NewItem(PS, "GoPS5", "PS 5");
  GoPS7 = NewItem(PS, "GoPS7", "PS 7");
  GoPS9 = NewItem(PS, "GoPS9", "PS 9");
  N1 = PS->addSeparator();
  N1->setObjectName(QStringLiteral("N1"));
  ExitPS = NewItem(PS, "ExitPS", "Exit PS");
  // Power saving needs a running session; none runs yet.
  PS->setEnabled(false);

  About = MainMenu1->addAction(QStringLiteral("About"));
  About->setObjectName(QStringLiteral("About"));
}

int TFormMain::ClientWidth() const {
  return Client->width();
}
int TFormMain::ClientHeight() const {
  return Client->height();
}

void TFormMain::SetClientSize(int width, int height) {
  // What the operator added is measured on the window, whose size is the one set here, rather
  // than on the client, which the window's layout places.
  const QSize added =
      natural_window_.isEmpty() ? QSize(0, 0) : (size() - natural_window_).expandedTo(QSize(0, 0));
  natural_ = QSize(std::max(width, 0), std::max(height, 0));
  natural_window_ = QSize(natural_.width(), natural_.height() + MainMenu1->heightForWidth(width));
  Client->setMinimumSize(natural_);
  setMinimumSize(natural_window_);
  // The client is sized at once, not when the window's layout next runs: the bars below are
  // placed from its height right away.
  Client->resize(natural_ + added);
  resize(natural_window_ + added);
  LayoutClient();
}

// The bars and groups at the bottom keep their heights; whatever the window has beyond the size
// its layout needs goes to the port group, shared by the four panels.
void TFormMain::LayoutClient() {
  AlignBottomControls();
  if (natural_group_.isNull()) return;  // not laid out yet
  const QSize added = (Client->size() - natural_).expandedTo(QSize(0, 0));
  const QRect group = natural_group_.adjusted(0, 0, added.width(), added.height());
  GroupBoxVirtual->setGeometry(group);
  if (!PortForms[0]) return;
  const int panelWidth = (group.width() - 16) / 4;
  const int panelHeight = group.height() - kPortTop - 8;
  for (int j = 0; j < 4; ++j)
    if (PortForms[j])
      PortForms[j]->setGeometry(panelWidth * j + 8, kPortTop, panelWidth, panelHeight);
}

void TFormMain::PlaceGroup(const QRect& group) {
  natural_group_ = group;
  GroupBoxVirtual->setGeometry(group);
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Client && event->type() == QEvent::Resize) LayoutClient();
  return QMainWindow::eventFilter(watched, event);
}

void TFormMain::ShowLinkHealth(bool shown) {
  LinkHealth->resize(LinkHealth->width(), shown ? TLinkHealth::kHeight : 0);
  LinkHealth->setVisible(shown);
}

// Bottom-aligned controls stack upwards from the client's bottom edge, each over the full width.
void TFormMain::AlignBottomControls() {
  int y = ClientHeight();
  for (QWidget* w : std::initializer_list<QWidget*>{StatusBarMessages, StatusBarFrame,
                                                    StatusBarModem, StatusBarMailslot, StatusBar,
                                                    GroupBoxSerial, GroupBoxLines, LinkHealth}) {
    const int h = w->height();
    y -= h;
    w->setGeometry(0, y, ClientWidth(), h);
  }
}

QPoint TFormMain::OnScreen(int left, int top) const {
  // Keep the coordinates sane for the window system, and bring back a window whose place
  // lies on no screen (a damaged file, a monitor that is gone): it would be out of reach.
  left = std::clamp(left, -32000, 32000);
  top = std::clamp(top, -32000, 32000);
  if (QGuiApplication::screenAt(QPoint(left + 16, top + 8)) == nullptr) return QPoint(100, 100);
  return QPoint(left, top);
}

void TFormMain::StartUp(bool reconfigure) {
  starting_up_ = true;
  std::unique_ptr<TConfig> config = StartUpFirstHalf(reconfigure);
  if (config) StartUpSecondHalf(reconfigure, std::move(config));
  starting_up_ = false;
  if (close_pending_) {
    close_pending_ = false;
    QTimer::singleShot(0, this, &QWidget::close);
  }
}

std::unique_ptr<TConfig> TFormMain::StartUpFirstHalf(bool reconfigure) {
  CheckBoxPhDtr->setChecked(true);
  DevKitStart("", 0);

  char version[32] = {};
  DevKitVersion(version, sizeof version);
  setWindowTitle(QStringLiteral("CorvaneSerialPortMux %1 - BVX_%2")
                     .arg(QLatin1String(QUILLON_VERSION), QString::fromLatin1(version)));

  for (TStatusBar* bar : {StatusBarModem, StatusBarFrame, StatusBarMessages}) {
    bar->resize(bar->width(), 0);
    bar->setVisible(false);
  }
  // Until a session is made there is no link to watch.
  ShowLinkHealth(false);
  AlignBottomControls();
  ModemTypeForced = false;

  if (!reconfigure) {
    const platform::ProfileFile ini = platform::ProfileFile::Load(IniFileName);
    const int top = ini.GetInt("System", "Top", 100);
    const int left = ini.GetInt("System", "Left", 100);
    // A desktop without a tray is treated as if the tray were switched off: hidden there, the
    // only window would be out of reach.
    DisableTrayIcon = ini.GetInt("System", "DisableTrayIcon", 0) != 0 || !modal_.TrayAvailable();
    EnableBitrate = ini.GetInt("System", "EnableBitrate", 0) != 0;
    move(OnScreen(left, top));
    placed_ = pos();
    for (int i = 0; i <= 4; ++i) StatusBar->SetPanelWidth(i, StatusBar->PanelWidth(i) + kSizeExtra);
  }

  if (!EnableBitrate) {
    // One spare panel, once: a reconfiguration must not add another each time.
    if (StatusBar->PanelCount() == 7) StatusBar->AddPanel(50);
    StatusBar->SetPanelWidth(5, 0);
    StatusBar->SetPanelWidth(6, 0);
  }
  LayoutWindow();

  if (!std::filesystem::exists(IniFileName)) {
    programlog::Complain(IniFileName +
                         " does not exist: the configuration dialog asks for the ports");
    FormConfigure->move(GroupBoxVirtual->mapToGlobal(QPoint(0, 0)));
    if (modal_.Run(*FormConfigure) != QDialog::Accepted) {
      ShowFailure();
      return nullptr;
    }
  }

  // The record is large (its AT channel table alone is 64 KiB): keep it off the stack.
  auto config = std::make_unique<TConfig>(IniFileName.c_str(), "ChannelPh");
  if (config->SerialBufferSize < 1024) config->SerialBufferSize = 1024;
  // The whole file, read once: what is wrong in it is said before anything is built on it (and
  // after the record above, whose Verbose turns the time stamps on).
  ReportVersion();
  const TConfigCheck check(IniFileName);
  for (const auto& problem : check.Problems()) {
    if (problem.Fatal)
      programlog::Error(problem.Text);
    else
      programlog::Warning(problem.Text);
  }
  for (int i = 0; i < 4; ++i) ports_taken_[static_cast<std::size_t>(i)] = check.PortTaken(i);
  // The menu, the status bar, the module and the engine all take the size the engine can use.
  config->CmuxMaxFrameSize = TConfigCheck::FrameSize(config->CmuxMaxFrameSize);

  if (!reconfigure || !selection_taken_) {
    SelectedModemType = config->CmuxModemType;
    SelectedFrameSize = config->CmuxMaxFrameSize;
    selection_taken_ = true;
  }

  // A module behind a network serial server is reached through the IP serial device.
  if (!TConfigCheck::ModuleLinkType(config->ChnlType)) {
    StatusBar->SetPanelText(0, QStringLiteral("TBI"));
    for (int i = 1; i <= 6; ++i) StatusBar->SetPanelText(i, QString());
    return nullptr;
  }
  StatusBar->SetPanelText(
      0, QStringLiteral("Type: %1").arg(QLatin1String(ChannelTypeNames[config->ChnlType])));
  StatusBar->SetPanelText(1, QStringLiteral("Port: %1").arg(QString::fromUtf8(config->ChnlPort)));
  StatusBar->SetPanelText(2, QStringLiteral("Speed: %1").arg(QString::fromUtf8(config->ChnlSpeed)));
  StatusBar->SetPanelText(
      3, QStringLiteral("Mdm: %1").arg(QLatin1String(ModemTypeName(SelectedModemType))));
  StatusBar->SetPanelText(4, QStringLiteral("Frame: %1").arg(SelectedFrameSize));
  StatusBar->SetPanelText(5, QStringLiteral("Rx: 0 Bps"));
  StatusBar->SetPanelText(6, QStringLiteral("Tx: 0 Bps"));
  return config;
}

// Room for the four port panels, and for every status panel so that none is cut off; the last
// panel gets some more for the longer texts it shows later.
void TFormMain::LayoutWindow() {
  const int width = std::max(kVirtualWidth + 16, StatusBar->PanelsWidth() + 50);
  PlaceGroup(QRect(8, 0, width - 16, kVirtualHeight));
  SetClientSize(width, kVirtualHeight + LinkHealth->height() + GroupBoxLines->height() +
                           StatusBar->height() + 8);
}

void TFormMain::ShowFailure() {
  const char* texts[] = {"Type: Error",  "Port: Error", "Speed: Error", "Mdm: Error",
                         "Frame: Error", "Rx: Error",   "Tx: Error"};
  for (int i = 0; i < 7; ++i) StatusBar->SetPanelText(i, QLatin1String(texts[i]));
  PlaceGroup(QRect(GroupBoxVirtual->pos(), QSize(400, 200)));
  SetClientSize(420, 260);
}

void TFormMain::ShowBarMessage(TStatusBar* bar, const QString& text) {
  bar->SetSimpleText(text);
  if (!text.isEmpty()) {
    if (bar->height() == 0) {
      bar->resize(bar->width(), kBarHeight);
      SetClientSize(natural_.width(), natural_.height() + kBarHeight);
    }
    bar->SetColor(Qt::yellow);
  } else {
    bar->SetColor(QApplication::palette().color(QPalette::Button));
    const int h = bar->height();
    bar->resize(bar->width(), 0);
    SetClientSize(natural_.width(), natural_.height() - h);
  }
  AlignBottomControls();
  bar->setVisible(bar->height() > 0);
}

// ---------------------------------------------------------------------------------------------
// The session and the port panels.

void TFormMain::StartUpSecondHalf(bool reconfigure, std::unique_ptr<TConfig> config) {
  if (Cmux) {
    // The panels hold the old session and its DLCs: they go with it (the reconfiguration has
    // normally destroyed them already).
    DestroyPorts();
    PhysicalChannel = false;
    metrics_.reset();
    Cmux.reset();
  }
  Cmux = std::make_unique<TCmux>(config.get());
  Cmux->SetObserver([this] { RequestRefresh(true); });
  // A new session object counts from 0; the history of the link stays.
  LinkHealth->Forget();
  if (notify_.WatchdogMs() > 0) Cmux->KeepEngineAwake(std::max(notify_.WatchdogMs() / 4, 1));
  session_reported_ = 0;
  config.reset();
  // Commands are taken from here on: a port can be in use as soon as its panel is made.
  ListenToMailSlot(nullptr);
  // Instances on one host take their commands apart when their files name different mailslots.
  std::string mailslot =
      platform::ProfileFile::Load(IniFileName).GetString("System", "MailslotName", "");
  if (mailslot.empty()) mailslot = QCoreApplication::applicationName().toStdString();
  auto slot = std::make_unique<TMailSlot>(mailslot);
  if (!slot->Valid())
    programlog::Complain("The mailslot " + platform::MailslotPath(mailslot) + " cannot be made (" +
                         std::strerror(slot->Error()) + "): no commands can be received");
  ListenToMailSlot(std::move(slot));
  // Also after a reconfiguration: the new session takes the size the menu and the status bar
  // show, as the panels take the selected modem type. The file's own is read at the first start.
  ClickTag(&TFormMain::N321Click, SelectedFrameSize);
  if (reconfigure)
    ShowBarMessage(StatusBarMessages, QStringLiteral("Wait For Virtual Port Reconfiguration"));

  // Each panel appears on its own, with time for the window to repaint in between.
  auto pause = [] {
    platform::SleepMs(kPortPauseMs);
    QCoreApplication::processEvents();
  };
  int width = 8;
  for (int j = 0; j < 4; ++j) {
    if (!PortPending[j]) continue;
    pause();
    PortForms[j] = std::make_unique<TCmuxPort>(IniFileName, j, Cmux.get(), GroupBoxVirtual,
                                               ports_taken_[static_cast<std::size_t>(j)]);
    PortPending[j] = false;
    TCmuxPort& panel = *PortForms[j];
    panel.ModemType = SelectedModemType;
    pause();
    panel.setGeometry(panel.width() * j + 8, kPortTop, panel.width(), kPortHeight);
    width += panel.width();
    panel.StartBridging(&FlowOff, [this](bool urgent) { RequestRefresh(urgent); });
  }

  width += 8;
  const int height = kPortTop + (PortForms[0] ? PortForms[0]->height() : kPortHeight) + 8;
  PlaceGroup(QRect(8, 0, width, height));
  ShowLinkHealth(true);
  const int clientHeight = height + GroupBoxSerial->height() + StatusBar->height() +
                           StatusBarMailslot->height() + LinkHealth->height() +
                           GroupBoxLines->height() + 8 + StatusBarMessages->height();
  // Wide enough for every status panel as well, so that none is cut off.
  SetClientSize(std::max(width + 16, StatusBar->PanelsWidth() + 50), clientHeight);
  for (QProgressBar* bar : {ProgressBarTxBuffer, ProgressBarRxBuffer}) {
    bar->setMaximumWidth(std::max(width - ProgressBarTxBuffer->x() - 10, 0));
    bar->setRange(0, 0x100000);
    bar->setValue(0);
  }

  StatusBarMailslot->SetSimplePanel(true);
  if (reconfigure) ShowBarMessage(StatusBarMessages, QString());
  CreateTray();
  if (!reconfigure) ClickTag(&TFormMain::MenuAutodetectClick, SelectedModemType);
  LastTick = platform::TickCount();
  RequestRefresh(true);
  if (!DisableTrayIcon) TimerMinimize->start();
  ReportStartUp(mailslot);
  ServeMetrics();
  // Every configured port exists now (a reconfiguration said RELOADING=1 before).
  notify_.Ready();
  ReportServiceStatus();
}

void TFormMain::ServeMetrics() {
  metrics_.reset();
  const platform::ProfileFile ini = platform::ProfileFile::Load(IniFileName);
  const int port = ini.GetInt("System", "MetricsPort", 0);
  if (port == 0) return;
  const std::string host = ini.GetString("System", "MetricsHost", "127.0.0.1");
  if (port < 0 || port > 65535) {
    programlog::Complain("MetricsPort=" + std::to_string(port) +
                         " is no TCP port: no metrics are served");
    return;
  }
  // The server's thread asks the session only for its snapshot, which waits for no module.
  TCmux* session = Cmux.get();
  auto server = std::make_unique<platform::HttpServer>();
  const std::string failure =
      server->Start(host, port, [session](const std::string& path) -> platform::HttpServer::Answer {
        if (path != "/metrics") return {404, "text/plain; charset=utf-8", "Only /metrics\n"};
        return {200, "text/plain; version=0.0.4; charset=utf-8",
                MetricsText(session->Statistics(), QUILLON_VERSION)};
      });
  if (!failure.empty()) {
    programlog::Complain(failure + ": no metrics are served");
    return;
  }
  programlog::Info("metrics: http://" +
                   (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(server->Port()) + "/metrics");
  metrics_ = std::move(server);
}

// A few lines that say what runs where: enough to find the ports and the mailslot, and to see at
// once a module's port that cannot work.
void TFormMain::ReportVersion() {
  char kit[32] = {};
  DevKitVersion(kit, sizeof kit);
  programlog::Info("quillon " QUILLON_VERSION " (device kit " + std::string(kit) + ") in " +
                   std::filesystem::path(IniFileName).parent_path().string() + ", " +
                   (TModal::Headless()
                        ? "without a window"
                        : "with its window on " + QGuiApplication::platformName().toStdString()));
}

void TFormMain::ReportStartUp(const std::string& mailslot) {
  namespace fs = std::filesystem;
  const platform::ProfileFile ini = platform::ProfileFile::Load(IniFileName);
  const std::uint32_t type = TConfigCheck::ChannelType(ini.GetString("ChannelPh", "ChnlType", ""));
  const std::string port = ini.GetString("ChannelPh", "ChnlPort", "unknown");
  std::string module = "module: " + std::string(ChannelTypeNames[type]) + " " + port;
  if (type == CHNL_RS232) {
    const std::string path = platform::SerialDevicePath(port);
    if (path != port) module += " (" + path + ")";
    module += " at " + ini.GetString("ChannelPh", "ChnlSpeed", "115200");
    // Said once here; an application's requests then say it again only when it changes.
    if (const std::string problem = platform::DeviceProblem(path); !problem.empty()) {
      programlog::Warning(module + ": " + problem);
      module.clear();
    }
  } else if (type == CHNL_MOXA5610) {
    module += " on " + ini.GetString("ChannelPh", "ChnlHost", "");
  }
  if (!module.empty()) programlog::Info(module);
  for (int i = 0; i < 4; ++i) {
    const std::string section = "Channel" + std::to_string(i);
    const TCmuxPort* panel = PortForms[static_cast<std::size_t>(i)].get();
    std::string text = "port " + std::to_string(i) + ": ";
    const std::string name = ini.GetString(section, "ChnlPort", "");
    if (!panel || !panel->Usable) {
      QString state = panel ? panel->LabelStatus->text() : QStringLiteral("none");
      if (state.startsWith(QLatin1String("St: "))) state.remove(0, 4);
      text += state.toStdString();
      if (!name.empty() && name != "not used") text += " (" + name + ")";
    } else if (ini.GetString(section, "ChnlType", "") == "VSERIAL") {
      std::error_code ec;
      const fs::path link = fs::absolute(name, ec);
      const fs::path pty = fs::read_symlink(link, ec);
      text += link.string() + (ec ? "" : " -> " + pty.string());
    } else {
      text += ini.GetString(section, "ChnlType", "RS232") + " " + name;
    }
    programlog::Info(text);
  }
  programlog::Info("mailslot: " + platform::MailslotPath(mailslot) +
                   (MailSlot && MailSlot->Valid() ? "" : " (not made)"));
}

void TFormMain::ClickTag(void (TFormMain::*handler)(const QAction*), int tag) {
  QAction item;
  item.setData(tag);
  (this->*handler)(&item);
}

void TFormMain::MenuAutodetectClick(const QAction* sender) {
  SelectedModemType = sender->data().toInt();
  DetectedModemType = SelectedModemType;
  for (QAction* item : ModemType1->actions())
    item->setChecked(item->data().toInt() == SelectedModemType);
  for (auto& panel : PortForms)
    if (panel) panel->ModemType = SelectedModemType;
  StatusBar->SetPanelText(
      3, QStringLiteral("Mdm: %1").arg(QLatin1String(ModemTypeName(SelectedModemType))));
}

void TFormMain::N321Click(const QAction* sender) {
  SelectedFrameSize = sender->data().toInt();
  CurrentFrameSize = SelectedFrameSize;
  for (QAction* item : FrameSize1->actions())
    item->setChecked(item->data().toInt() == SelectedFrameSize);
  if (!Cmux) return;
  // A running session keeps its size; the refresh applies the choice once it has stopped.
  frame_size_pending_ = Cmux->SetCmuxMaxFrameSize(SelectedFrameSize);
  if (frame_size_pending_)
    StatusBar->SetPanelText(4, QStringLiteral("Frame: Error"));
  else
    StatusBar->SetPanelText(4, QStringLiteral("Frame: %1").arg(SelectedFrameSize));
}
