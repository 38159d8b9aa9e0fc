// TCmux: the multiplexer session. It starts lazily: the first DLC request detects the module,
// fixes its speed and frame size with an AT dialogue, switches it into multiplexer mode and
// starts the engine's thread; the last release closes the multiplexer and restores the module.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/tcapture.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/treport.h"

namespace platform {
class PathWatch;
}
struct TConfig;

class TCmux : public TLibrary {
 public:
  explicit TCmux(const TConfig* config);
  ~TCmux();
  TCmux(const TCmux&) = delete;
  TCmux& operator=(const TCmux&) = delete;

  // The channel of DLC index + 1, open on the module; null on any failure.
  TChannel* ChnlMalloc(int index);
  void ChnlFree(TChannel* chnl);

  // Both return true for failure; CMUX_DeInit also when no session runs.
  bool CMUX_Init();
  bool CMUX_DeInit();

  bool IsCmuxInited() const { return Inited; }
  // The session runs, but its engine has ended on an error (the module or the link is gone);
  // result, when given, receives the engine's exit code.
  bool IsEngineFailed(int* result = nullptr) const;
  // Counts the sessions started: a window that looks now and then sees that a session ended and
  // another began in between.
  unsigned SessionNumber() const { return session_number_; }
  // A session ended because of the module (its link gone, its DSR dropped, its close-down, no
  // answer, frames it spoilt): from then until a session runs again the module is lost, and every
  // DLC of the ended session is closed under its user, so that the ports ask for the module anew.
  bool IsModuleLost() const { return module_lost_; }
  // Counts the times the module's link came into being again while no session ran after a loss
  // or a failed start (a USB adapter plugged in again, a by-id link made anew): whoever waits for
  // the module asks again at once rather than at the end of its pause. Only a link with a path
  // (a serial or USB port) is watched; the waiters are told as for any change.
  unsigned LinkReturns() const { return link_returns_; }
  // What a port's bridge passes, and the state it shows, for whoever watches; the bridge of
  // port index writes them. State is a text that lives as long as the program.
  static constexpr int kPorts = 4;
  struct TPortCounters {
    std::atomic<const char*> State{nullptr};
    std::atomic<std::uint64_t> ToModule{0};    // octets of the applications sent to the module
    std::atomic<std::uint64_t> FromModule{0};  // octets of the module given to the applications
    std::atomic<std::uint32_t> Opens{0};       // the applications' opens of the port
  };
  TPortCounters& PortCounters(int index) { return ports_[static_cast<std::size_t>(index)]; }

  // For a watchdog: while everyMs >= 0 a running engine steps at least that often, work or not;
  // EngineResponsive is false once a running engine has not stepped for withinMs (hung in a step,
  // or its thread stuck), true while none runs.
  void KeepEngineAwake(int everyMs);
  bool EngineResponsive(int withinMs) const;

  // What the sessions of this object have done, for whoever watches: the counters only grow.
  struct TStatistics {
    bool Running = false;  // a session runs and its engine has not ended
    int ModemType = 0;
    int FrameSize = 0;
    std::uint64_t SessionsStarted = 0;
    std::map<int, std::uint64_t> SessionsEnded;  // by the engine's exit code (-100: orderly)
    int LastExit = 0;
    std::int64_t LastExitAtMs = -1;             // Unix time of the last session's end
    std::int64_t SessionStartedAtMs = -1;       // Unix time the running session started
    std::array<std::uint64_t, 64> FramesIn{};   // good frames from the module, by DLC
    std::array<std::uint64_t, 64> FramesOut{};  // frames to the module, by DLC
    std::uint64_t FcsErrors = 0;
    std::uint64_t FramingErrors = 0;
    std::int64_t KeepAliveRttUs = -1;    // the last keep-alive's round trip
    std::int64_t SinceLastFrameMs = -1;  // since the last good frame from the module
    bool ModuleLost = false;
    // The link's input lines as LINE_ bits, and those that could be read; none without a link.
    std::uint32_t LinkLines = 0;
    std::uint32_t LinkLinesKnown = 0;
    struct TPort {
      const char* State = nullptr;  // the panel's state; null for a port without a bridge
      std::uint64_t ToModule = 0;
      std::uint64_t FromModule = 0;
      std::uint32_t Opens = 0;
    };
    std::array<TPort, kPorts> Ports{};
  };
  // Takes no lock the engine holds for long (the session lock only for the link's lines, as
  // between two steps): safe on any thread at any time.
  TStatistics Statistics() const;
  int SetPowerSaving(int mode);
  // The two setters are refused while a session runs; one whose engine has ended takes them for
  // the session that replaces it. Asked while a session starts, they are kept for the next one:
  // a session runs with the settings it started with.
  bool SetCmuxMaxFrameSize(int size);
  int GetCmuxFrameSize();
  TChannel* GetPhyChannel();
  // The physical link as the window shows it, each under the session lock so that the link
  // cannot go meanwhile: false (or -1) while there is none. known tells which input lines could
  // be read.
  bool PhyBitrate(std::int32_t* tx, std::int32_t* rx);
  bool PhyInputLines(std::uint32_t* lines, std::uint32_t* known);
  // Written to the link only when it changes (or the link is new).
  void PhyDtr(bool on);
  // Where the link's receive backlog stands against the levels of FollowBacklog: 0 below the
  // lower, 1 between, 2 above the upper. Taken without a lock: the bridges ask on every pass.
  int PhyRxBacklogLevel() const;
  // Told, from any thread, when a session starts or ends, its engine ends, the physical link's
  // input lines change, or its receive backlog rises above `above` or falls below `below`. Set
  // before the first session.
  void SetObserver(std::function<void()> changed);
  void FollowBacklog(int above, int below);
  // Events set along with the observer (a bridge that follows the backlog); each is removed
  // before it goes.
  void AddWaiter(platform::AutoResetEvent* waiter);
  void RemoveWaiter(platform::AutoResetEvent* waiter);
  int GetModemType();
  bool IsModemTypeForced();
  int SetModemType(int type);

  int DetectModemType(int selected);
  int QueryCmuxFrameSize();
  int IsInAutobauding();
  int ExtractCmuxMode(const char* line, int length);

  std::atomic<bool> Inited{false};
  bool CmuxModeSupported = false;
  std::int32_t ModuleMaxFrameSize = 0;
  std::atomic<bool> FrameSizeNegotiable{false};
  std::int32_t FrameSize = 0;
  bool WasAutobauding = false;
  std::atomic<bool> ModemTypeForced{false};
  std::int32_t PreInitCmuxMode = 0;

 private:
  bool InitFailed(std::string_view message, std::string_view suffix = {},
                  bool inMultiplexer = false);
  bool SelectModemType();
  bool SetCmuxMode();
  bool SetBaudRate();
  bool StartCmux();
  void LeaveMultiplexer();
  void Notify();
  void ReleaseCapture();
  // The restore dialogue for a module of the given type.
  void RestoreModule(int type);
  bool EngineGone() const { return engine_ended_.load(); }
  void EndDeadSession();
  void TakePendingSettings();
  // The end of a session the module caused (on the engine's thread), and its return.
  static bool EndedByModule(int result);
  void ModuleLost();
  void ModuleBack();
  // The link's path is watched while no session runs after a loss or a failed start.
  void WatchLink();
  void StopWatchingLink();

  // One AT exchange: flush what came before, send the command, wait for the answer.
  bool Command(std::string_view command, std::string_view answer, int timeoutMs);
  void Send(std::string_view command);
  // Waits for either of two answers; 1 for the first, 2 for the second, 0 for neither within
  // a bound of our own.
  int PollEither(std::string_view first, std::string_view second);
  // The first line that does not contain text (the echo); empty when none came in time.
  std::string ReadAnswerLine(std::string_view echo);
  void DiscardReceived();

  std::unique_ptr<TCmuxSession> session_;
  std::unique_ptr<TChannel> phy_;
  std::array<std::unique_ptr<TChannel>, 63> dlcs_;
  std::unique_ptr<TCapture> capture_;
  std::thread thread_;
  // Held while a session starts or ends, and while a DLC is added or taken away: the callers
  // (one bridge per port) may come at once.
  std::recursive_mutex start_mutex_;
  std::function<void()> observer_;
  std::mutex waiters_mutex_;
  std::vector<platform::AutoResetEvent*> waiters_;
  std::atomic<bool> engine_ended_{false};
  std::atomic<int> engine_result_{0};
  std::atomic<unsigned> session_number_{0};
  // The type the running session was started as; a dead session's setting may already be the
  // next one's.
  int running_type_ = 0;
  // Under the session lock: a session is being started; settings asked for meanwhile (-1: none)
  // wait for the next start.
  bool starting_ = false;
  int pending_type_ = -1;
  int pending_frame_size_ = -1;
  int starting_type_ = 0;  // the type the start was asked for
  // The DTR last written to the current link, -1 for none yet.
  int phy_dtr_ = -1;
  TCmuxCounters counters_;
  mutable std::mutex statistics_mutex_;
  std::map<int, std::uint64_t> sessions_ended_;
  int last_exit_ = 0;
  std::int64_t last_exit_at_ms_ = -1;
  std::int64_t started_at_ms_ = -1;
  int started_type_ = 0;
  int started_frame_size_ = 0;
  // A waiting application asks for a session every second: a start that fails as the one before
  // says nothing new.
  TRepeatFilter start_repeats_;
  // The module sent nothing at all to the first command of the detection.
  bool module_silent_ = false;
  std::atomic<bool> module_lost_{false};
  std::atomic<unsigned> link_returns_{0};
  std::mutex watch_mutex_;
  std::unique_ptr<platform::PathWatch> link_watch_;
  std::array<TPortCounters, kPorts> ports_;
};
