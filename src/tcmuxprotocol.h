// TCmuxProtocol: the TS 27.010 engine of one multiplexer session, always the initiator. Each step
// (Process) retransmits what waits for an answer, parses what the module sent, and moves every DLC
// through opening, data and modem-status exchange, closing and the close-down of the multiplexer.
// It runs only on the session's worker thread (CmuxThread), under the session lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "src/cmuxframe.h"
#include "src/treport.h"

class TCapture;
class TChannel;
class TTrace;
struct TConfig;
class TCmuxProtocol;

// What the engines of a session count, for whoever watches (the window, the metrics): written by
// the engine's thread, read by any thread without a lock; kept across sessions, so each counter
// only grows.
struct TCmuxCounters {
  std::array<std::atomic<std::uint64_t>, 64> FramesIn{};   // good frames from the module, by DLC
  std::array<std::atomic<std::uint64_t>, 64> FramesOut{};  // frames to the module, by DLC
  std::atomic<std::uint64_t> FcsErrors{0};                 // frames dropped for their FCS
  std::atomic<std::uint64_t> FramingErrors{0};   // frames cut short, too long or without an end
  std::atomic<std::int64_t> KeepAliveRttUs{-1};  // the last Test command's round trip
  std::atomic<std::int64_t> LastFrameInNs{-1};   // steady clock of the last good frame
};

// The channels the engine works on: the physical link and one channel per allocated DLC
// (entry i is DLC i + 1).
struct TCmuxInterface {
  struct Entry {
    TChannel* Channel = nullptr;
  };
  TChannel* Channel = nullptr;
  Entry VChannel[63];
  // Where the link's frames are captured as well, when the session has a capture file.
  TCapture* Capture = nullptr;
  // Where the engine counts what passes, when someone watches.
  TCmuxCounters* Counters = nullptr;
};

// The block a session shares with its worker thread and engine.
struct TCmuxSession {
  std::unique_ptr<TConfig> Config;
  TCmuxInterface Interface;
  std::recursive_mutex SessionLock;
  std::atomic<bool> StopRequest{false};
  std::atomic<int> PowerSavingRequest{-1};
  std::int32_t FrameSize = 0;  // 0: none was negotiated
  TCmuxProtocol* Protocol = nullptr;
  // The engine's thread sleeps on it: the link's worker sets it when bytes came in or room was
  // made, a DLC's user when it wrote, read, changed lines or asked to open or close, the session
  // when it asks for power saving or the end.
  platform::AutoResetEvent Wake;
  // Told after a step that changed the physical link's input lines or took its receive backlog
  // across one of the two levels below (above the first, or below the second), and when the
  // engine ended. Levels of -1 are not followed.
  std::function<void()> Changed;
  std::atomic<int> BacklogAbove{-1};
  std::atomic<int> BacklogBelow{-1};
  // Where the backlog stands: 0 below the lower level, 1 between, 2 above the upper one. 0 while
  // no engine runs.
  std::atomic<int> BacklogLevel{0};
  // With a watchdog watching: the engine steps at least this often (-1: only when it has work),
  // and notes when it last did.
  std::atomic<int> AwakeEveryMs{-1};
  std::atomic<std::uint32_t> LastStepTick{0};
};

// DLC states.
enum TDlcState : std::int32_t {
  ST_NULL = 0,
  ST_OPENING = 1,
  ST_OPEN = 2,
  ST_CLOSING = 3,
  ST_CLOSED = 4,
  ST_CLOSING_DOWN = 5,
  ST_CLOSED_DOWN = 6,
};

struct TSendQueueItem {
  std::vector<std::uint8_t> Frame;
  std::int32_t Length = 0;
  std::uint8_t Type = 0;
  std::int32_t InfoOffset = -1;
  std::int32_t Timeout = 0;
  std::int32_t Countdown = 0;
  std::int32_t Retries = 0;
  // Where the frame ends in what the engine has written to the link: its answer time runs only
  // once the link has sent that far.
  std::uint64_t EndsAt = 0;
};

struct TDLCIData {
  std::int32_t State = ST_NULL;
  std::array<TSendQueueItem, 16> SendQueue;
  std::int32_t SendQueueCount = 0;
  bool Sent = false;
  bool Stuck = false;
  std::uint8_t VLines = 0;
  std::uint8_t HisLines = 0;
  std::uint8_t MyLinesSent = 0;
  std::uint8_t MyLines = 0;
  bool WaitingMsc = false;
  std::int32_t ChannelRxThreshold = 0;
  std::array<std::vector<std::uint8_t>, 16> OutQueue;
  std::int32_t OutQueueHead = 0;
  std::int32_t OutQueueTail = 0;
  // A DLC its user has let go still sends what the user wrote before: how long the module has
  // kept it from moving, and how much was left when it last moved.
  std::int32_t DrainStalled = 0;
  std::int64_t DrainLeft = -1;
};

struct TCmuxData {
  TCmuxInterface* Interface = nullptr;
  TDLCIData DLCIData[64];
};

extern const char* const DlcNames[64];
extern const char* const DlcStateNames[7];

class TCmuxProtocol : public TReport {
 public:
  static constexpr std::int32_t DiscTimeout = 100;
  static constexpr std::int32_t TestInterval = 30000;
  // A keep-alive Test the module leaves unanswered this long once it has left the link ends the
  // session (exit code -13): a module that stopped answering is given up after TestInterval plus
  // this (and the time the Test waits behind other frames).
  static constexpr std::int32_t TestAnswerMs = 5000;
  // A released DLC sends what its user wrote before its DISC goes, for as long as the module
  // takes it; only a module that takes none of it for this long has the rest dropped.
  static constexpr std::int32_t DrainStallLimitMs = 10000;

  TCmuxProtocol(TConfig* config, TCmuxInterface* table);
  ~TCmuxProtocol();

  // One step; 0 = go on, negative = the session is over.
  int Process(int elapsed);
  // How long the engine may sleep after a step before a timer of its own is due; -1 when none is.
  // Everything else that gives it work wakes it.
  int NextWakeMs();
  bool ProcessChannelRxFrame(std::uint8_t address, std::uint8_t control, const std::uint8_t* info,
                             int length);
  void RequestCloseDown() { CloseDownRequested = true; }

  // Frames.
  const char* DlcTag(int dlc, int a, int b);
  std::uint8_t ComputeFcs(const std::uint8_t* octets, int n) { return CmuxComputeFcs(octets, n); }
  bool CheckFcs(const std::uint8_t* octets, int n, std::uint8_t fcs) {
    return CmuxCheckFcs(octets, n, fcs);
  }
  const char* FrameTypeName(std::uint8_t control) { return CmuxFrameTypeName(control); }
  bool SendFrame(int dlc, std::uint8_t control, const std::uint8_t* info, int length);
  bool ProcessChannelRx();
  int SetMaxFrameSize(int frameSize);
  void TraceFrame(const std::uint8_t* frame, bool received);

  // Queues.
  bool SendQueueIn(int dlc, std::vector<std::uint8_t> frame, int length, std::uint8_t type,
                   int infoOffset, int timeout, int retries);
  bool SendQueueManage(int elapsed);
  int SendQueueItems(std::uint8_t dlc);
  bool SendQueueOut(std::uint8_t dlc);
  bool OutQueuePush(std::uint8_t dlc, std::vector<std::uint8_t> frame);
  void OutQueuePop(std::uint8_t dlc);

  // Control channel.
  bool SendTestFrame(const std::uint8_t* pattern, int length, bool command);
  bool SendMSCFrame(std::uint8_t dlc, bool command, bool withBreak);
  bool SendNSCFrame(std::uint8_t type, bool command);
  bool SendPSFrame(std::uint8_t mode, bool command);
  bool SendCLDFrame(bool command);
  // The response to the module's FCon or FCoff (type MCC_FCON or MCC_FCOFF).
  bool SendFlowControlFrame(std::uint8_t type);
  bool TriggerPowerSaving(int mode);
  bool ProcessMCC(const std::uint8_t* info, unsigned length);
  bool ProcessMCCMSC(bool command, const std::uint8_t* value, unsigned valueLength,
                     std::uint8_t* dlc, bool* breakSeen);

  // Lines and flow control.
  int SetVLines(int dlc, std::uint8_t hisBit, bool forceOff, bool forceOff2, int deviceBit);
  bool SetLines(int dlc, std::uint8_t myBit, bool forceOff, bool forceOff2, int deviceBit);
  bool ProcessLines_FlowControl(std::uint8_t dlc);

  TCmuxData CmuxData;
  TCmuxFrameParser RxParser;
  std::int32_t TxThreshold = 0;
  bool TxBlocked = false;
  bool Initiator = true;
  bool WaitingTestResponse = false;
  std::int32_t TestCountdown = 0;
  bool CloseDownRequested = false;
  // The module's FCoff: no data frame of any DLC goes until its FCon.
  bool FlowOffAll = false;
  std::int32_t ModemType = 0;
  std::int32_t CmuxDebug = 0;
  std::int32_t CmuxDsrSensitivity = 0;
  std::int32_t MaxInfoLength = 0;
  std::int32_t CmuxTxTimeout = 0;

  // Kept per engine rather than per process, so a new session starts clean: unblocked, and with
  // no data frame to wait for.
  bool ToBlockRx = false;
  std::uint32_t LastTxTick = 0;
  bool LastTxTickSet = false;
  // The physical link was open when the engine started; once it closes, nothing more can pass.
  bool LinkOpenAtStart = false;
  bool VRxBlockedLogged = false;

 private:
  class ParserHandler;
  int Exit(int dlc, int result);
  void ChangeState(int dlc, std::int32_t state, const char* op, int a = 0, int b = 0);
  void Info(int level, const char* op, int dlc, int a, int b, std::string_view text,
            std::string_view suffix = {});
  void Log(int level, const char* op, int dlc, int a, int b, std::string_view text,
           std::string_view suffix = {});
  void Warning(const char* op, int dlc, int a, int b, std::string_view text,
               std::string_view suffix = {});
  void Error(const char* op, int dlc, int a, int b, std::string_view text,
             std::string_view suffix = {});
  bool WriteFrame(const std::vector<std::uint8_t>& frame);
  bool WriteNow(int dlc, const std::vector<std::uint8_t>& frame, std::uint8_t type);
  // Every frame reaches the link's ring here, counted.
  void LinkWrite(const std::vector<std::uint8_t>& frame);
  // Whether the link has sent what the engine wrote up to endsAt: the ring has passed it and, for
  // a device that says what its driver still holds, the driver too.
  bool HasLeft(std::uint64_t endsAt);
  // The module may send this DLC data frames now: RTR granted, neither its FC bit nor FCoff.
  bool DataFlows(int dlc) const;
  // UA or DM to a command of the module, as a response.
  void Answer(int dlc, std::uint8_t type, bool final);
  bool ModuleDisconnects(int dlc, bool pf);
  void ModuleOpens(int dlc, bool pf);
  int EndByModule();
  bool SendControl(const std::uint8_t* message, int length) {
    return SendFrame(0, FT_UIH, message, length);
  }
  bool ProcessUihData(int dlc, const std::uint8_t* info, int length, int tagCode, bool withDetail);
  void DropQueueHead(int dlc);
  void EmptySendQueue(int dlc);
  void ClearOutQueue(int dlc);
  bool OutQueueFull(int dlc) const;
  bool OutQueueEmpty(int dlc) const;
  TChannel* DlcChannel(int dlc) const;

  // The stages of a step, then one handler per DLC state and the parts of serving an open DLC.
  bool DsrLost();
  bool LinkGone();
  void ForgetReleasedDlcs();
  bool DecideRxBlocking();
  int StepDlc(int dlc, int elapsed);
  int StartOpening(int dlc);
  void AwaitOpening(int dlc);
  void AbandonOpening(int dlc);
  int ServeControl(int elapsed);
  int KeepAlive(int elapsed);
  int ServeData(int dlc, int elapsed);
  int SendLineChange(int dlc);
  int SendBreak(int dlc);
  enum class DataStep { Done, Held, Failed };
  DataStep BuildDataFrame(int dlc);
  bool ReleaseDataFrame(int dlc);
  int MoreDataFrames();
  bool Drained(int dlc, int elapsed);
  void DropUndrained(int dlc);
  int StartClosing(int dlc);
  void AwaitClosing(int dlc);
  void GiveUp(int dlc);
  int SettleClosed(int dlc);
  void AwaitCloseDown(int elapsed);
  int EndSession();

  char tag_[128] = "";
  std::vector<std::uint8_t> read_buffer_;
  std::unique_ptr<TTrace> trace_;  // with CmuxDebug above 0
  std::int32_t closing_down_wait_ = 0;
  std::uint64_t closing_down_ends_at_ = 0;
  std::uint64_t link_written_ = 0;
  // This step's data work, per DLC: whether it may go on.
  std::array<bool, 64> more_data_{};
  // Short data held back by CmuxTxTimeout.
  bool tx_held_ = false;
  // The module's DISC of DLC 0, or its close-down command, ended the multiplexer.
  bool closed_by_module_ = false;
  std::chrono::steady_clock::time_point test_sent_{};  // the last keep-alive Test command
  // While WaitingTestResponse: where the Test ends on the link, and its answer time left, which
  // runs only once the Test has left.
  std::uint64_t test_ends_at_ = 0;
  std::int32_t test_answer_left_ = 0;
  bool state_changed_ = false;
};

// The session's worker thread: creates the engine and steps it under the session lock whenever
// the link, a DLC or one of the engine's own timers has work, until it ends. The result is the
// engine's last step: -100 for an orderly end.
int CmuxThread(TCmuxSession* session);
