// TCmuxPort: the panel of one virtual port. It owns the port's channel (normally a virtual serial
// port) and, while an application holds that port open, the DLC of the port from the session.
// Its bridge thread wakes when either side has something new; each pass of its Bridge follows the
// application's open and close, mirrors the modem lines both ways under two flow-control rules,
// moves the data both ways, turns "+++" into a break, and shows state, lines and byte totals.
#pragma once

#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/History.h"
#include "platform/event.h"
#include "src/tescapeguard.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class TChannel;
class TCmux;
class TFormPortHistory;
class TRatePlot;

class TCmuxPort : public QWidget {
  Q_OBJECT
 public:
  // The panel sits in parent (the main window's "Virtual Ports" group) and builds its channel
  // from section "Channel" + index of the INI file; without that section (but for the first
  // port) the port is not used. A port another section already names (taken) is not made.
  TCmuxPort(const std::string& iniFileName, int index, TCmux* cmux, QWidget* parent,
            bool taken = false);
  ~TCmuxPort() override;

  // Runs Bridge on a thread of its own from now on, woken by either of its channels (bytes, room,
  // lines, an open or a close) and by its own deadlines (the escape guard time, the next request
  // for a DLC). FlowOff is the process-wide flag the bridges keep from the physical link's
  // backlog; changed is told, from that thread, that the panel has something new to show (true
  // for a new state).
  void StartBridging(std::atomic<bool>* flowOff, std::function<void(bool)> changed);
  void StopBridging();
  // Shows what the bridge's thread has displayed since; on the window's thread.
  void RefreshDisplay();
  // Takes the bytes moved since the last look into the history of the last hour (atMs: now, Unix
  // time); on the window's thread, whether or not the panel is shown.
  void FollowTraffic(std::int64_t atMs);
  // Draws the plot, and the view of the hour while it is open, up to the second last (Unix time);
  // nothing while the window is minimised or hidden.
  void DrawPlots(std::int64_t last);
  // The view of the last hour, opened by a click on the plot.
  void ShowHistory();
  const TRateHistory& Traffic() const { return traffic_; }
  const TEventLog& Events() const { return events_; }
  TCmuxPort(const TCmuxPort&) = delete;
  TCmuxPort& operator=(const TCmuxPort&) = delete;

  // One pass: 0 normally; -1 not usable, -2 no channel, -3 no DLC from the session,
  // -4 a DLC that is not inited.
  int Bridge(std::uint32_t elapsedMs, bool flowOff);
  // False exactly when the escape sequence has just been recognised.
  bool ProcessEscapeSequence(const std::uint8_t* data, int size, std::uint32_t elapsedMs);

  enum TDisplayItem {
    DISPLAY_STATUS = 0,
    DISPLAY_TX = 1,
    DISPLAY_RX = 2,
    DISPLAY_DSR = 3,
    DISPLAY_CTS = 4,
    DISPLAY_DCD = 5,
    DISPLAY_RI = 6,
    DISPLAY_DTR = 7,
    DISPLAY_RTS = 8,
    DISPLAY_HOST = 9,
    DISPLAY_PORT = 10,
    DISPLAY_BPS = 11,
  };
  void Display(int item, const QString& text);

  // The backlog limits of both flow-control rules and the most moved per direction and call.
  static constexpr int kBacklogLow = 0x20000;
  static constexpr int kBacklogHigh = 0x40000;
  static constexpr int kRoomToApplication = 0x80000;
  static constexpr int kChunk = 0x10000;
  static constexpr std::int32_t kEscapeGuardMs = TEscapeGuard::kGuardMs;
  // After a failed request for the DLC the panel waits this long from its end before it asks
  // again, twice as long after each further failure, up to kRetryMostMs.
  static constexpr std::int32_t kRetryWaitMs = 1000;
  static constexpr std::int32_t kRetryMostMs = 30000;
  // The labels' column; the plot takes kPlotWidth beside it.
  static constexpr int kWidth = 159;
  static constexpr int kPlotWidth = 140;
  static constexpr int kPanelWidth = kWidth + kPlotWidth;
  static constexpr int kHeight = 607;
  // The physical link's receive backlog that sets FlowOff, and the one that clears it again: the
  // engine wakes the bridges when the backlog crosses either.
  static constexpr int kFlowOffAbove = 0x80000;
  static constexpr int kFlowOnBelow = 0x40000;

  std::unique_ptr<TChannel> Channel;
  TChannel* CmuxChannel = nullptr;  // the session's; given back with ChnlFree
  TCmux* Cmux;
  std::int32_t Index;
  std::int32_t Dsr = 0, Cts = 0, Dcd = 0, Ri = 0;
  std::int32_t Dtr = 0, Rts = 0;
  std::uint32_t TxTotal = 0;
  std::uint32_t RxTotal = 0;
  // The bytes moved each way since the panel was made: the bridge counts, the window reads.
  std::atomic<std::uint64_t> TxBytes{0};
  std::atomic<std::uint64_t> RxBytes{0};
  bool Usable = false;
  // Read and written by the window while the bridge's thread runs.
  std::atomic<bool> Opened{false};
  // The "+++" escape: its EscapeCount and EscapeGuard, and the '+' characters it holds.
  TEscapeGuard Escape;
  std::atomic<std::int32_t> ModemType{0};

  QGroupBox* GroupBox;
  QLabel* LabelStatus;
  QLabel* LabelTx;
  QLabel* LabelRx;
  QLabel* LabelDSR;
  QCheckBox* CheckBoxDSR;
  QLabel* LabelCTS;
  QCheckBox* CheckBoxCTS;
  QLabel* LabelDCD;
  QCheckBox* CheckBoxDCD;
  QLabel* LabelRI;
  QCheckBox* CheckBoxRI;
  QLabel* LabelDTR;
  QCheckBox* CheckBoxDTR;
  QLabel* LabelRTS;
  QCheckBox* CheckBoxRTS;
  QLabel* LabelHost;
  QLabel* LabelPort;
  QLabel* LabelBPS;
  QLabel* LabelToModule;
  QLabel* LabelFromModule;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QProgressBar* ProgressBarFromChnl;
  QProgressBar* ProgressBarToCmuxChnl;
  QProgressBar* ProgressBarToChnl;
  QProgressBar* ProgressBarFromCmuxChnl;
  // Bytes per second each way over the last two minutes, beside the counters; made when the
  // panel of a port that carries data is first shown.
  TRatePlot* PlotRate = nullptr;
  TFormPortHistory* FormHistory = nullptr;

  // The '+' characters of an escape attempt that are still held back; tests look at them.
  const std::string& HeldEscape() const { return Escape.Held(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildComponents();
  void PlacePlot();
  void ShowItem(int item, const QString& text);
  // Keeps what a display item tells of the lines and of the application's comings and goings,
  // with the moment; under display_mutex_.
  void Remember(int item, const QString& text);
  void BridgeLoop();
  int NextDeadlineMs();
  void FollowFlowOff();
  void Watch(TChannel* dlc);
  void State(const char* text);
  int Open(std::uint32_t elapsedMs);
  int Failed(int result, const char* state);
  // The application has gone: what it wrote still goes to the module, then the DLC is given back.
  void Close();
  // The DLC was closed under the application (by the module): given back, asked for again later.
  void LoseDlc();
  void GiveBack();
  void DropLeftOver();
  // While the module is away what the application writes goes nowhere: a module that restarted
  // must not get stale commands.
  void DropWhileAway();
  void SayDroppedWhileAway();
  void MirrorLinesToModule(bool flowOff);
  void MirrorDtr();
  void MirrorLinesToApplication();
  // One line from the DLC to the port: stored, set and shown when it changed.
  void MirrorLine(bool (TChannel::*get)(std::uint32_t*), bool (TChannel::*set)(bool),
                  std::int32_t& stored, int item);
  // Moves at most mine bytes, those of the application the DLC serves.
  int MoveToModule(std::uint32_t elapsedMs, int mine);
  int MineToSend();
  void MoveToApplication();
  // Forwards the '+' characters of a failed escape attempt; false while they do not fit.
  bool ForwardReleased();
  void Forward(const std::uint8_t* data, int n);

  std::vector<std::uint8_t> buffer_;
  QString state_;
  // The application the open DLC serves: its visit of the port (TChannel::Visit).
  std::uint32_t visit_ = 0;
  // Time left before the next request for the DLC (0 asks at once), the pause after the next
  // failure, and the visit that the last request failed for: a new application is served at once.
  std::int32_t retry_wait_ = 0;
  std::int32_t retry_next_ = kRetryWaitMs;
  std::uint32_t failed_visit_ = 0;
  // The session's count of the link's returns last seen: a return asks again at once.
  unsigned link_returns_seen_ = 0;
  // What the applications wrote while the module was away, dropped: said once, when it returns
  // or the application goes.
  std::uint64_t away_dropped_ = 0;

  // The bridge's own thread, when it has one, and what it displayed for the window to show.
  platform::AutoResetEvent wake_;
  std::thread bridge_;
  std::atomic<bool> stop_{false};
  std::atomic<bool>* flow_off_ = nullptr;
  std::function<void(bool)> changed_;
  std::mutex display_mutex_;
  std::array<QString, 12> shown_;
  unsigned shown_items_ = 0;  // bits of the items displayed since the last refresh
  // Moments remembered since the last refresh, and the last state and lines they saw.
  std::vector<TEventLog::TEvent> remembered_;
  QString remembered_state_;
  std::array<std::int64_t, TEventLog::kLevels> remembered_lines_{};

  bool plotted_ = false;  // the port was made: its panel gets a plot
  // The last hour, kept by the window's thread.
  TRateHistory traffic_;
  TEventLog events_;
  TTotalFollower tx_seen_;
  TTotalFollower rx_seen_;
};
