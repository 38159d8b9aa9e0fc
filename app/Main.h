// The program entry and the main window TFormMain: the single-instance check, the INI file's
// place, the start-up sequence that reads the settings and shows the physical link, the message
// bars at the bottom, the menus and their commands, the tray, the mailslot and the shutdown.
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QSystemTrayIcon>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/httpserver.h"
#include "platform/servicenotify.h"
#include "src/tconfig.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QSocketNotifier;
class QTimer;
class TChannel;
class TCmux;
class TCmuxPort;
class TFormConfigure;
class TLinkHealth;
class TMailSlot;
class TModal;
class TStatusBar;

// The command line (see CommandLineUsage); returns 0 after a normal end, 1 when the program
// cannot run (a configuration it cannot use, the folder taken by another instance), 2 for a bad
// command line.
int ProgramEntry(int argc, char** argv);

// The INI file: the directory given + "/" + the executable's file name with its extension,
// if any, replaced by ".ini".
std::string IniFileNameOf(const std::string& directory, const std::string& executablePath);
// The same for the current directory and this process's executable.
std::string DefaultIniFileName();

class TFormMain : public QMainWindow {
  Q_OBJECT
 public:
  // An empty iniFileName means the one of DefaultIniFileName; modal (not owned) answers the
  // dialogs, by default the operator.
  explicit TFormMain(QWidget* owner, TModal* modal = nullptr, std::string iniFileName = {});
  ~TFormMain() override;

  // reconfigure is false at the first start and true after Setup > Configure.
  void StartUp(bool reconfigure);
  // The one way the program ends, whether the window closes or a signal asks: undoes what the
  // start-up built and stops the kit. Runs once; the destructor calls it too.
  void Shutdown();
  // The settings and the physical link's status; gives the physical channel's configuration,
  // or none where the start-up stops (dialog cancelled, a channel type not supported).
  std::unique_ptr<TConfig> StartUpFirstHalf(bool reconfigure);
  // The session, the port panels and the timers on the physical channel's configuration.
  void StartUpSecondHalf(bool reconfigure, std::unique_ptr<TConfig> config);
  // Shows text on one of the message bars, or hides the bar when text is empty.
  void ShowBarMessage(TStatusBar* bar, const QString& text);

  // One refresh of what the window shows: the panels, the throughput, the session's state, the
  // physical lines. It runs when something changed (at once for a change
  // of state), at most every kDisplayMs for counters, and while the bytes per second fall to 0;
  // the bridges, the engine and the devices run on threads of their own.
  void TimerPollingTimer();
  // From any thread: the window has something new to show; urgent for a change of state.
  void RequestRefresh(bool urgent);
  // Takes one mailslot message and carries it out; the mailslot's notifier calls it.
  void ReadMailSlot();
  // The Modem Type and Frame Size handlers; they use only the sender's tag (its data), so the
  // start-up and the refresh call them with a temporary item.
  void MenuAutodetectClick(const QAction* sender);
  void N321Click(const QAction* sender);

  // Setup > Configure: the dialog, and after Apply the session and the panels built anew from
  // the file it wrote.
  void Configure1Click();
  // The PS menu: power-saving requests 0, 5, 7, 9 and 1 (leave power saving) to the module.
  void GoPS0Click();
  void GoPS5Click();
  void GoPS7Click();
  void GoPS9Click();
  void ExitPSClick();
  // The window's close: refused while an application holds a virtual port open.
  void FormClose(QCloseEvent* event);

  // The tray: the window goes there half a second after a start-up, and while it is in use a
  // minimised window goes there too; a double-click on the icon brings it back.
  void TimerMinimizeTimer();
  void AppMinimize();
  void TrayWndProc(QSystemTrayIcon::ActivationReason reason);

  // The form's client area: below the menu, inside the border.
  int ClientWidth() const;
  int ClientHeight() const;
  // The size the layout needs: the least the window takes. What the operator added by
  // enlarging the window is kept, and goes to the port panels and their plots.
  void SetClientSize(int width, int height);

  static constexpr int kBarHeight = 19;
  static constexpr int kDisplayMs = 200;

  std::string IniFileName;
  std::int32_t SelectedModemType = 0;
  std::int32_t DetectedModemType = 7;
  std::int32_t SelectedFrameSize = 0;
  std::int32_t CurrentFrameSize = 0;
  std::uint32_t LastTick = 0;
  bool DisableTrayIcon = false;
  bool EnableBitrate = false;
  std::int32_t InitState = 3;
  bool ModemTypeForced = false;
  // The physical link has more received data waiting than the engine takes: every open port
  // drops RTS towards the module. Kept across reconfigurations; the bridges keep it.
  std::atomic<bool> FlowOff{false};

  std::unique_ptr<TCmux> Cmux;
  std::array<std::unique_ptr<TCmuxPort>, 4> PortForms;
  std::array<bool, 4> PortPending{true, true, true, true};
  // Whether a session had a physical link at the last refresh (the link itself stays the
  // session's, which may end it at any time on a bridge's thread).
  bool PhysicalChannel = false;
  std::unique_ptr<TMailSlot> MailSlot;
  // The tray icon; it receives the icon's clicks itself. Made by the first start-up that gets
  // that far with the tray in use.
  QSystemTrayIcon* TrayWindow = nullptr;

  QWidget* Client;
  QGroupBox* GroupBoxVirtual;
  TStatusBar* StatusBar;
  QGroupBox* GroupBoxSerial;
  QCheckBox* CheckBoxRTS;
  QCheckBox* CheckBoxDTR;
  QCheckBox* CheckBoxCTS;
  QCheckBox* CheckBoxDSR;
  QCheckBox* CheckBoxDCD;
  QCheckBox* CheckBoxRI;
  QProgressBar* ProgressBarRxBuffer;
  QProgressBar* ProgressBarTxBuffer;
  QGroupBox* GroupBoxLines;
  // How the link fares, above the physical lines: shown while there is a session to watch.
  TLinkHealth* LinkHealth;
  QCheckBox* CheckBoxPhCts;
  QCheckBox* CheckBoxPhDsr;
  QCheckBox* CheckBoxPhDcd;
  QCheckBox* CheckBoxPhRi;
  QCheckBox* CheckBoxPhDtr;
  TStatusBar* StatusBarModem;
  TStatusBar* StatusBarFrame;
  TStatusBar* StatusBarMessages;
  TStatusBar* StatusBarMailslot;
  QTimer* TimerPolling;
  QTimer* TimerMinimize;
  QMenuBar* MainMenu1;
  QMenu* Setup;
  QAction* Configure1;
  QMenu* ModemType1;
  QAction* MenuAutodetect;
  QAction* MenuRA770;
  QAction* MenuOthers;
  QMenu* FrameSize1;
  QAction* N321;
  QAction* N641;
  QAction* N1281;
  QAction* N2561;
  QAction* N5121;
  QAction* N10241;
  QAction* N15001;
  QAction* N15161;
  QMenu* PS;
  QAction* GoPS0;
  QAction* GoPS5;
  QAction* GoPS7;
  QAction* GoPS9;
  QAction* N1;
  QAction* ExitPS;
  QAction* About;
  TFormConfigure* FormConfigure;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildComponents();
  void BuildMenus();
  void AlignBottomControls();
  // Places the port group and the panels in the client as large as it is.
  void LayoutClient();
  // The port group as the layout wants it at the least size of the window.
  void PlaceGroup(const QRect& group);
  void LayoutWindow();
  void ShowLinkHealth(bool shown);
  void ShowFailure();
  QPoint OnScreen(int left, int top) const;
  // With pause, each panel goes on its own with time for the window to repaint.
  void DestroyPorts(bool pause = false);
  // Stops the bridges and ends the session on another thread while the window goes on.
  void CloseSessionAside();
  void RunAside(const std::function<void()>& work);
  void CreateTray();
  void RequestPowerSaving(int mode);
  void SaveWindowPosition();
  // The start-up summary in the log: version and folder first, then the module's port, each
  // virtual port and the mailslot once they are made.
  void ReportVersion();
  void ReportStartUp(const std::string& mailslot);
  void RefreshPanels(std::int64_t atMs);
  void FollowLink(std::int64_t atMs);
  // Draws what changed on the plots; true while one still has a fall to 0 to show.
  bool DrawPlots(std::int64_t atMs);
  void ShowTrayTip();
  void ShowThroughput();
  void FollowSession();
  void FollowSessionStep();
  // The mailslot's notifier goes with the mailslot it watches.
  void ListenToMailSlot(std::unique_ptr<TMailSlot> slot);
  void ReportRunningSession();
  // Shows the failure of the session's engine, or the module's loss; true for either.
  bool ReportFailedEngine();
  void MirrorPhysicalLines();
  // systemd's view of the service: its status line, and the watchdog fed while the window and a
  // running engine both still step.
  void ReportServiceStatus();
  void FeedWatchdog();
  // The session's figures over HTTP where MetricsPort asks for them; stopped before the session
  // goes.
  void ServeMetrics();
  // Runs a menu handler as if the item with this tag had been clicked.
  void ClickTag(void (TFormMain::*handler)(const QAction*), int tag);

  std::unique_ptr<TModal> own_modal_;
  TModal& modal_;
  // The configuration's modem type and frame size are taken once; a start that stopped at the
  // dialog has not taken them yet, so the first reconfiguration does.
  bool selection_taken_ = false;
  // Where the first start put the window: the end writes the place only when it moved.
  QPoint placed_{-1, -1};
  // The virtual ports that the configuration's check found named by an earlier port too.
  std::array<bool, 4> ports_taken_{};
  bool shut_down_ = false;
  bool closing_ = false;  // the shutdown waits for the session to end
  // A start-up is running: it processes window events while it builds the panels, and neither
  // a close nor another reconfiguration may pull them away under it.
  bool starting_up_ = false;
  bool close_pending_ = false;
  bool app_minimize_ = false;
  bool engine_failure_shown_ = false;
  platform::ServiceNotify notify_;
  std::unique_ptr<platform::HttpServer> metrics_;
  // The module was lost: the next session says it is back, and the one after that says nothing.
  bool module_lost_shown_ = false;
  bool module_back_shown_ = false;
  // The session the window last reported (TCmux::SessionNumber), 0 for none.
  unsigned session_reported_ = 0;
  // A frame size chosen while the session ran, which it could not take yet.
  bool frame_size_pending_ = false;
  // Refreshes asked for from other threads and not yet run; the throughput still falling.
  std::atomic<bool> refresh_posted_{false};
  std::atomic<bool> urgent_posted_{false};
  bool traffic_shown_ = false;
  QSocketNotifier* mailslot_notifier_ = nullptr;
  // The client's size as the layout wants it, and the port group's place in it.
  QSize natural_{0, 0};
  QSize natural_window_{0, 0};
  QRect natural_group_;
};
