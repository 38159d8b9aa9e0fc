#include "src/tcmux.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/pathwatch.h"
#include "platform/serialline.h"
#include "platform/thread.h"
#include "src/atanswer.h"
#include "src/cmuxframe.h"
#include "src/tconfig.h"
#include "src/ttext.h"

namespace {

constexpr const char* kInit = "TCmux::CMUX_Init";
constexpr const char* kDeInit = "TCmux::CMUX_DeInit";
constexpr const char* kMalloc = "TCmux::ChnlMalloc";
constexpr const char* kCapture = "TCmux::CmuxCapture";

// The polls for OK or ERROR after AT#CMUXMODE? and AT+CMUX=? have no limit of their own; a module
// that stays silent must not hang the user-interface thread.
constexpr std::uint32_t kPollBoundMs = 5000;
// Reading the answer line after an OK that has already arrived.
constexpr std::uint32_t kLineBoundMs = 2000;
// IsInAutobauding's 500 rounds of two 10 ms polls, as one wait.
constexpr std::uint32_t kIprQueryMs = 10000;
// Getting a module that may just have left multiplexer mode to answer AT again.
constexpr int kResyncAttempts = 3;
constexpr int kResyncWaitMs = 1000;
constexpr std::uint32_t kOpenWaitMs = 3000;
constexpr int kMinBufferSize = 32768;
// The first command of the detection, answered by any module that is on.
constexpr int kAte1WaitMs = 2000;

std::string Dec(long long v) {
  return std::to_string(v);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The module's link as a person names it: the device path of a serial port, host and port of a
// network serial server, the configured name otherwise.
std::string LinkName(const TConfig& config) {
  if (config.ChnlType == CHNL_RS232) return platform::SerialDevicePath(config.ChnlPort);
  if (config.ChnlType == CHNL_MOXA5610) return std::string(config.ChnlHost) + ":" + config.ChnlPort;
  return config.ChnlPort;
}

}  // namespace

TCmux::TCmux(const TConfig* config) : TLibrary(*config) {
  constexpr const char* op = "TCmux::TCmux";
  ReportInfo(4, op, "CmuxModemType: ", Dec(config->CmuxModemType));
  ReportInfo(4, op, "CmuxDebug: ", Dec(config->CmuxDebug));
  session_ = std::make_unique<TCmuxSession>();
  // The bridges' waiters are told with or without an observer.
  session_->Changed = [this] { Notify(); };
  session_->Interface.Counters = &counters_;
  session_->Config = std::make_unique<TConfig>(*config);
  if (session_->Config->SerialBufferSize < kMinBufferSize) {
    session_->Config->SerialBufferSize = kMinBufferSize;
    ReportWarning(4, op, "SerialBufferSize resized to MIN_BUFFER_SIZE [", Dec(kMinBufferSize), "]");
  }
  ReportInfo(4, op, "Created");
}

TCmux::~TCmux() {
  for (auto& dlc : dlcs_)
    if (dlc) ChnlFree(dlc.get());
  // The last ChnlFree has ended the session; this only makes sure no thread outlives the object.
  CMUX_DeInit();
  ReportInfo(4, "TCmux::~TCmux", "Destroyed");
}

// ---------------------------------------------------------------------------------------------
// The AT dialogue.

void TCmux::Send(std::string_view command) {
  phy_->RxFlush();
  phy_->LnWrite(command.data(), static_cast<int>(command.size()));
}

bool TCmux::Command(std::string_view command, std::string_view answer, int timeoutMs) {
  Send(command);
  // An answer at the very start of what came counts too. An ERROR cannot turn into the answer
  // any more, so it ends the wait at once rather than holding up the caller for the whole
  // time-out.
  return phy_->WaitForEither(answer, "\r\nERROR\r\n", static_cast<std::uint32_t>(timeoutMs)) == 0;
}

int TCmux::PollEither(std::string_view first, std::string_view second) {
  const int which = phy_->WaitForEither(first, second, kPollBoundMs);
  return which < 0 ? 0 : which + 1;
}

std::string TCmux::ReadAnswerLine(std::string_view echo) {
  char buffer[1024];
  std::string line;
  bool have = false;
  const std::uint32_t start = platform::TickCount();
  for (;;) {
    phy_->ArmDeviceChange();  // what arrives after the read below ends the wait
    const int n = phy_->LnRead(buffer, sizeof buffer);
    if (n > 0) {
      line.assign(buffer, static_cast<std::size_t>(n));
      have = true;
    } else if (n < 0) {
      break;
    }
    if (have && !Contains(line, echo)) return line;
    const std::uint32_t waited = platform::TickCount() - start;
    if (waited >= kLineBoundMs) break;
    if (n == 0) phy_->AwaitDeviceChange(static_cast<int>(kLineBoundMs - waited));
  }
  return {};
}

void TCmux::DiscardReceived() {
  char buffer[4096];
  while (phy_->RxCount() > 0)
    if (phy_->Read(buffer, sizeof buffer, true) <= 0) break;
}

int TCmux::DetectModemType(int selected) {
  int result = MODEM_NONE;
  FrameSizeNegotiable = false;
  ModuleMaxFrameSize = 0;
  DiscardReceived();
  module_silent_ = false;
  if (!Command("ATE1", "OK\r\n", kAte1WaitMs)) {
    module_silent_ = phy_->RxCount() <= 0;
    return MODEM_NONE;
  }

  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!Command("AT+CGMR", "OK", 2000)) return MODEM_NONE;
    const std::string version = ReadAnswerLine("AT+CGMR");
    if (attempt == 3) return MODEM_NONE;
    const int v = AtVersionNumber(version);
    if (v == 0) {
      if (version.rfind("V_", 0) != 0) continue;
      if (!Command("AT+CGMM", "OK", 2000)) return MODEM_NONE;
      const std::string model = ReadAnswerLine("AT+CGMM");
      if (model.size() < 7 || model.rfind("XMM6260", 0) != 0) return MODEM_NONE;
      FrameSizeNegotiable = QueryCmuxFrameSize() != 0;
      result = HSPA;
    } else if (v == 12) {
      FrameSizeNegotiable = QueryCmuxFrameSize() != 0;
      result = HSPA;
    } else if (v == 7 || v == 10 || v == 11 || v == 13) {
      if (selected == CORVANE_MODE_0) {
        result = CORVANE_MODE_0;
      } else {
        Send("AT#CMUXMODE?");
        // A module that stays silent here is taken as one without the command.
        result = PollEither("ERROR", "OK") == 2 ? CORVANE_MODE_1 : CORVANE_MODE_0;
        const std::string line = ReadAnswerLine("AT#CMUXMODE?");
        ExtractCmuxMode(line.data(), static_cast<int>(line.size()));
        if (result == CORVANE_MODE_1) FrameSizeNegotiable = QueryCmuxFrameSize() != 0;
      }
    } else {
      result = CORVANE_MODE_0;
    }
    break;
  }
  return result;
}

int TCmux::QueryCmuxFrameSize() {
  Send("AT+CMUX=?");
  if (PollEither("ERROR", "OK") != 2) return 0;
  const std::optional<int> size = AtCmuxFrameSize(ReadAnswerLine("AT+CMUX=?"));
  if (!size) return 0;
  ModuleMaxFrameSize = *size;
  return ModuleMaxFrameSize;
}

int TCmux::IsInAutobauding() {
  Send("AT+IPR?");
  const int outcome = phy_->WaitForEither("OK\r\n", "ERROR\r\n", kIprQueryMs);
  if (outcome == 1) return -4;
  if (outcome != 0) return -5;
  char buffer[1024];
  const int n = phy_->Read(buffer, sizeof buffer, true);
  if (n <= 0) return -1;
  AtIprFault fault{};
  const std::optional<std::string> value =
      AtIprValue({buffer, static_cast<std::size_t>(n)}, &fault);
  if (!value) return static_cast<int>(fault);
  ReportInfo(4, "TCmux::IsInAutobauding", "OriginalIPR [", *value, "]");
  return *value == "0" ? 1 : 0;
}

int TCmux::ExtractCmuxMode(const char* line, int length) {
  const int r =
      AtCmuxModeValue({line, length > 0 ? static_cast<std::size_t>(length) : 0}, &PreInitCmuxMode);
  if (r != 0) return r;
  ReportLog(3, "TCmux::ExtractCmuxMode", "PreInitCmuxMode [", Dec(PreInitCmuxMode), "]");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Start and end of the session.

bool TCmux::InitFailed(std::string_view message, std::string_view suffix, bool inMultiplexer) {
  ReportError(4, kInit, message, suffix);
  // Once AT+CMUX has gone out the module may be in multiplexer mode, answered or not; left so,
  // it would refuse every later session until it is power-cycled.
  if (inMultiplexer) {
    LeaveMultiplexer();
    if (!session_->Config->CmuxPythonFlag) RestoreModule(session_->Config->CmuxModemType);
  }
  std::lock_guard lock(session_->SessionLock);
  session_->Interface.Channel = nullptr;
  phy_.reset();
  return true;
}

bool TCmux::SelectModemType() {
  TConfig& config = *session_->Config;
  if (config.CmuxPythonFlag) {
    config.CmuxModemType = CORVANE_MODE_0;
    return false;
  }
  int d = DetectModemType(config.CmuxModemType);
  if (d == MODEM_NONE) {
    // Told apart from a module of another type, which answers.
    if (module_silent_)
      ReportError(
          4, kInit, "no answer to ATE1 from ", LinkName(config),
          " within " + Dec(kAte1WaitMs / 1000) + " s: is the module on, and the speed right?");
    if (config.CmuxModemType == AUTODETECT) return InitFailed("Incompatible modem type");
    d = config.CmuxModemType;
    if (QueryCmuxFrameSize() != 0) FrameSizeNegotiable = true;
    ReportWarning(4, kInit, "Cannot detect the modem type - will be used: ",
                  ModemTypeName(config.CmuxModemType));
  }
  if (config.CmuxModemType != d) {
    if (config.ForceCmuxModemType && config.CmuxModemType != AUTODETECT) {
      ReportWarning(4, kInit,
                    "The selected modem does not match with the detected - will be forced: ",
                    ModemTypeName(config.CmuxModemType));
      ModemTypeForced = true;
    } else {
      if (config.CmuxModemType != AUTODETECT)
        ReportWarning(4, kInit,
                      "The selected modem does not match with the detected - will be used: ",
                      ModemTypeName(d));
      config.CmuxModemType = d;
    }
  }
  return false;
}

bool TCmux::SetCmuxMode() {
  const TConfig& config = *session_->Config;
  int m = config.CmuxModemType == CORVANE_MODE_1 ? 1 : 0;
  if (config.CmuxIgnoreDtr & 1) m += 4;
  const std::string cmuxMode = "AT#CMUXMODE=" + Dec(m);
  if (config.CmuxModemType == CORVANE_MODE_1) {
    if (!Command("ATE1&D2&K3&S0I4", "OK", 5000)) return InitFailed("No answer to AT", "Init");
    CmuxModeSupported = true;
    if (!Command(cmuxMode, "OK", 5000)) return InitFailed("No answer or ERROR to CMUXMODE init");
  } else if (config.CmuxModemType == CORVANE_MODE_0) {
    if (!Command("ATE1&D2&K3&S0I4", "OK", 5000)) return InitFailed("No answer to AT", "Init");
    Send("AT#CMUXMODE?");
    CmuxModeSupported = PollEither("OK\r\n", "ERROR\r\n") == 1;
    if (CmuxModeSupported && !Command(cmuxMode, "OK", 5000))
      return InitFailed("No answer to CMUXMODE init");
  }
  return false;
}

bool TCmux::SetBaudRate() {
  phy_->RxFlush();
  char speed[64] = "";
  if (phy_->GetSpeed(speed) != 0) return InitFailed("No GetSpeed implemented");
  const int a = IsInAutobauding();
  if (a < 0) return InitFailed("Cannot check IPR - Error[" + Dec(a) + "]");
  WasAutobauding = a != 0;
  if (!Command(std::string("AT+IPR=") + speed, "OK", 5000))
    return InitFailed("No answer to AT", "IPR");
  return false;
}

bool TCmux::StartCmux() {
  phy_->RxFlush();
  std::string command = "AT+CMUX=0";
  if (FrameSizeNegotiable) {
    FrameSize = session_->Config->CmuxMaxFrameSize;
    if (FrameSize > ModuleMaxFrameSize) {
      ReportWarning(
          0, kInit,
          "CmuxMaxFrameSize resized from " + Dec(FrameSize) + " to " + Dec(ModuleMaxFrameSize));
      FrameSize = ModuleMaxFrameSize;
    }
    session_->FrameSize = FrameSize;
    command = "AT+CMUX=0,0,," + Dec(CmuxInfoLength(FrameSize));
  } else {
    session_->FrameSize = 0;
  }
  if (!Command(command, "OK\r\n", 5000)) return InitFailed("Cannot start CMUX", {}, true);
  phy_->TxFlush();
  phy_->RxFlush();
  return false;
}

bool TCmux::CMUX_Init() {
  std::lock_guard starting(start_mutex_);
  if (Inited) return false;
  TRepeatFilter::Attempt attempt(start_repeats_);
  // Only the call that really starts a session takes the module's values; nothing of an earlier,
  // failed start carries over.
  PreInitCmuxMode = 0;
  ModemTypeForced = false;
  TConfig& config = *session_->Config;
  {
    std::lock_guard lock(session_->SessionLock);
    TakePendingSettings();
    starting_ = true;
    starting_type_ = config.CmuxModemType;
  }
  // Whatever the outcome, settings asked for from here on are the next start's.
  struct StartEnds {
    TCmux& cmux;
    ~StartEnds() {
      std::lock_guard lock(cmux.session_->SessionLock);
      cmux.starting_ = false;
    }
  } start_ends{*this};
  {
    std::lock_guard lock(session_->SessionLock);
    phy_ = std::make_unique<TChannel>(config);
    session_->Interface.Channel = phy_.get();
    phy_dtr_ = -1;
  }
  if (!phy_->IsInited()) return InitFailed("Can not init Cmux channel");
  platform::SleepMs(100);
  std::uint32_t dsr = 0;
  if (config.CmuxDsrSensitivity != 0 && (phy_->GetDsr(&dsr) || dsr == 0))
    return InitFailed("Bad DSR");
  phy_->TxFlush();

  if (SelectModemType()) return true;
  if (config.CmuxPythonFlag) {
    phy_->TxFlush();
    Send("AT");
    platform::SleepMs(100);
  } else if (SetCmuxMode() || SetBaudRate() || StartCmux()) {
    return true;
  }

  session_->StopRequest = false;
  session_->PowerSavingRequest = -1;
  engine_ended_ = false;
  engine_result_ = 0;
  if (config.CmuxCapture[0] != '\0') {
    capture_ = std::make_unique<TCapture>(
        config.CmuxCapture, [this](std::string_view text) { ReportWarning(4, kCapture, text); });
    session_->Interface.Capture = capture_.get();
  }
  session_->LastStepTick = platform::TickCount();
  const bool started = platform::StartThread(thread_, "cmux", [this] {
    const int result = CmuxThread(session_.get());
    engine_result_ = result;
    {
      std::lock_guard stats(statistics_mutex_);
      ++sessions_ended_[result];
      last_exit_ = result;
      last_exit_at_ms_ = platform::UnixMs();
    }
    const bool byModule = !session_->StopRequest && EndedByModule(result);
    if (result != -100 && !session_->StopRequest)
      ReportError(4, "TCmux::CmuxThread", "Multiplexer ended on error [", Dec(result), "]");
    if (byModule) ModuleLost();
    engine_ended_ = true;
    // Whoever waits on a DLC (an open, a close, a bridge) learns that nobody answers any more.
    // After a loss every DLC is closed under its user, as the module's close of it would: the
    // ports give theirs back and ask for the module anew.
    {
      std::lock_guard lock(session_->SessionLock);
      for (const auto& entry : session_->Interface.VChannel) {
        if (!entry.Channel) continue;
        if (byModule) {
          entry.Channel->ClearLinesRaw(LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
          entry.Channel->SetConnected(false);
        }
        entry.Channel->WakeUserSide();
      }
    }
    Notify();
  });
  if (!started) {
    ReleaseCapture();
    return InitFailed("CreateThread Error", {}, !config.CmuxPythonFlag);
  }
  ReportLog(4, kInit, "Inited");
  attempt.Succeeded();
  if (module_lost_) ModuleBack();
  running_type_ = config.CmuxModemType;
  {
    std::lock_guard stats(statistics_mutex_);
    started_at_ms_ = platform::UnixMs();
    started_type_ = running_type_;
    started_frame_size_ = session_->FrameSize > 0 ? session_->FrameSize : 128;
  }
  ++session_number_;
  Inited = true;
  Notify();
  return false;
}

// The close-down without an engine: the close-down command on DLC 0, then DISC of DLC 0, so that
// a module that honours only one of them leaves multiplexer mode too. What the module then makes
// of the frame it no longer expects is garbage on its command line: a bare carriage return ends
// that line, and AT is repeated until the module answers it, its echo included, so that a late
// answer to an earlier command is not taken for it.
void TCmux::LeaveMultiplexer() {
  static const std::uint8_t closeDown[] = {0xC3, 0x01};
  for (const auto& frame : {CmuxBuildFrame(0, FT_UIH, closeDown, 2, true),
                            CmuxBuildFrame(0, FT_DISC | kPF, nullptr, 0, true)})
    phy_->Write(frame.data(), static_cast<int>(frame.size()), false);
  ReportLog(4, kDeInit, "Multiplexer close-down sent");
  phy_->Write("\r", 1, false);
  for (int attempt = 0; attempt < kResyncAttempts; ++attempt)
    if (Command("AT", "AT\r\r\nOK\r\n", kResyncWaitMs)) break;
  phy_->RxFlush();
}

void TCmux::RestoreModule(int type) {
  auto restore = [&](const std::string& command, const char* missing) {
    if (!Command(command, "OK\r\n", 5000)) ReportError(4, kDeInit, missing);
  };
  const bool cmuxMode = type == CORVANE_MODE_1 || (type == CORVANE_MODE_0 && CmuxModeSupported);
  const bool iprOnly = type == SIEMENS || (type == CORVANE_MODE_0 && !CmuxModeSupported);
  if (cmuxMode)
    restore("AT#CMUXMODE=" + Dec(PreInitCmuxMode),
            "No answer to AT#CMUXMODE=0 (restoring default value)");
  if ((cmuxMode || iprOnly) && WasAutobauding)
    restore("AT+IPR=0", "No answer to AT+IPR=0 (restoring autobauding)");
}

// After the engine: the capture's writer flushes what is queued as it goes.
void TCmux::ReleaseCapture() {
  session_->Interface.Capture = nullptr;
  capture_.reset();
}

bool TCmux::CMUX_DeInit() {
  std::lock_guard ending(start_mutex_);
  if (!Inited) return true;
  {
    std::lock_guard lock(session_->SessionLock);
    session_->StopRequest = true;
  }
  session_->Wake.Set();
  if (thread_.joinable()) thread_.join();
  ReleaseCapture();
  // An engine that ended on an error, before the request or while closing down, left the module
  // in multiplexer mode; only a link that is gone can carry nothing more.
  const int result = engine_result_;
  const bool linkGone = result == -11 || !phy_->IsOpen();
  phy_->TxFlush();
  phy_->RxFlush();
  if (result != -100 && !linkGone) LeaveMultiplexer();
  if (!session_->Config->CmuxPythonFlag && !linkGone) RestoreModule(running_type_);
  phy_->TxFlush();
  phy_->RxFlush();
  {
    std::lock_guard lock(session_->SessionLock);
    session_->Interface.Channel = nullptr;
    phy_.reset();
  }
  Inited = false;
  ModemTypeForced = false;
  Notify();
  return false;
}

TCmux::TStatistics TCmux::Statistics() const {
  TStatistics s;
  s.Running = Inited && !EngineGone();
  s.SessionsStarted = session_number_;
  {
    std::lock_guard stats(statistics_mutex_);
    s.ModemType = started_type_;
    s.FrameSize = started_frame_size_;
    s.SessionsEnded = sessions_ended_;
    s.LastExit = last_exit_;
    s.LastExitAtMs = last_exit_at_ms_;
    s.SessionStartedAtMs = s.Running ? started_at_ms_ : -1;
  }
  for (std::size_t d = 0; d < 64; ++d) {
    s.FramesIn[d] = counters_.FramesIn[d];
    s.FramesOut[d] = counters_.FramesOut[d];
  }
  s.ModuleLost = module_lost_;
  {
    std::lock_guard lock(session_->SessionLock);
    if (TChannel* phy = session_->Interface.Channel)
      s.LinkLines = phy->InputLines(&s.LinkLinesKnown);
  }
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    s.Ports[i].State = ports_[i].State;
    s.Ports[i].ToModule = ports_[i].ToModule;
    s.Ports[i].FromModule = ports_[i].FromModule;
    s.Ports[i].Opens = ports_[i].Opens;
  }
  s.FcsErrors = counters_.FcsErrors;
  s.FramingErrors = counters_.FramingErrors;
  s.KeepAliveRttUs = counters_.KeepAliveRttUs;
  if (const std::int64_t last = counters_.LastFrameInNs; last >= 0)
    s.SinceLastFrameMs = (std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count() -
                          last) /
                         1000000;
  return s;
}

// The link gone (-11), DSR dropped (-2), frames the module spoilt (-4), a command it left
// unanswered (-5), its own close-down (-12), its keep-alive unanswered (-13). Any other end is
// the engine's own fault and left to the applications as before.
bool TCmux::EndedByModule(int result) {
  switch (result) {
    case -2:
    case -4:
    case -5:
    case -11:
    case -12:
    case -13:
      return true;
    default:
      return false;
  }
}

void TCmux::ModuleLost() {
  module_lost_ = true;
  ReportWarning(4, "TCmux::CmuxThread", "Module lost: waiting for it to return");
  WatchLink();
}

void TCmux::ModuleBack() {
  StopWatchingLink();
  module_lost_ = false;
  ReportWarning(4, kInit, "Module back: multiplexer started again");
}

// A serial or USB port has a path that comes back with its device; a network server has none,
// and the ports' pauses alone ask for it again.
void TCmux::WatchLink() {
  const TConfig& config = *session_->Config;
  if (config.ChnlType != CHNL_RS232 && config.ChnlType != CHNL_USB) return;
  const std::string path = LinkName(config);
  if (path.empty() || path.front() != '/') return;
  std::lock_guard lock(watch_mutex_);
  if (link_watch_) return;
  link_watch_ = std::make_unique<platform::PathWatch>(path, [this] {
    ++link_returns_;
    Notify();
  });
  if (!link_watch_->Ok()) {
    link_watch_.reset();
    ReportWarning(4, "TCmux::WatchLink", "Cannot watch ", path,
                  ": the module is looked for after each pause only");
  }
}

void TCmux::StopWatchingLink() {
  std::unique_ptr<platform::PathWatch> watch;
  {
    std::lock_guard lock(watch_mutex_);
    watch.swap(link_watch_);
  }
}

void TCmux::KeepEngineAwake(int everyMs) {
  session_->AwakeEveryMs = everyMs;
  session_->Wake.Set();
}

bool TCmux::EngineResponsive(int withinMs) const {
  if (!Inited || EngineGone()) return true;
  return platform::TickCount() - session_->LastStepTick.load() <
         static_cast<std::uint32_t>(withinMs);
}

bool TCmux::IsEngineFailed(int* result) const {
  if (!Inited || !EngineGone() || engine_result_ == -100) return false;
  if (result) *result = engine_result_;
  return true;
}

void TCmux::EndDeadSession() {
  // The engine is gone while ports still hold their DLCs: end what is left, so that the next
  // request starts afresh. The channels stay with their users and open again in the new session.
  CMUX_DeInit();
}

// ---------------------------------------------------------------------------------------------
// DLC channels.

TChannel* TCmux::ChnlMalloc(int index) {
  if (index < 0 || index > 62) {
    ReportError(4, kMalloc, "Cmux channel index out of range");
    return nullptr;
  }
  // One start of a session at a time; the engine's steps and the window's accessors only take
  // the session lock, and only briefly, also while the module is brought up.
  std::unique_lock starting(start_mutex_);
  if (Inited && EngineGone() && !dlcs_[index]) EndDeadSession();
  TChannel* chnl;
  {
    std::lock_guard lock(session_->SessionLock);
    if (dlcs_[index]) {
      ReportInfo(4, kMalloc, "Cmux channel alreay opened");
      return nullptr;
    }
    auto copy = std::make_unique<TConfig>(*session_->Config);
    SetText(copy->Name, std::string(session_->Config->Name) + " [" + Dec(index) + "]");
    copy->ChnlType = CHNL_CMUX;
    SetText(copy->ChnlFlow, "N");
    dlcs_[index] = std::make_unique<TChannel>(*copy);
    chnl = dlcs_[index].get();
    chnl->SetConnected(false);
    // The engine wakes for whatever its user does.
    chnl->SetDeviceWaiter(&session_->Wake);
    session_->Interface.VChannel[index].Channel = chnl;
  }
  if (!chnl->IsInited() || CMUX_Init()) {
    std::lock_guard lock(session_->SessionLock);
    session_->Interface.VChannel[index].Channel = nullptr;
    dlcs_[index].reset();
    return nullptr;
  }
  starting.unlock();
  chnl->Open();

  // The engine's answer (connected or refused) and its end both reach the channel's user side.
  const std::uint32_t start = platform::TickCount();
  for (;;) {
    bool open, refused;
    {
      std::lock_guard guard(session_->SessionLock);
      open = chnl->IsOpen();
      refused = chnl->IsRefused();
    }
    if (refused) {
      ReportWarning(4, kMalloc, "Connection Refused");
      ChnlFree(chnl);
      return nullptr;
    }
    if (open) return chnl;
    const std::uint32_t waited = platform::TickCount() - start;
    if (waited >= kOpenWaitMs || EngineGone()) break;
    chnl->AwaitDeviceChange(static_cast<int>(kOpenWaitMs - waited));
  }
  ChnlFree(chnl);
  return nullptr;
}

void TCmux::ChnlFree(TChannel* chnl) {
  if (!chnl) return;
  std::size_t index = dlcs_.size();
  {
    std::lock_guard lock(session_->SessionLock);
    for (std::size_t i = 0; i < dlcs_.size(); ++i)
      if (dlcs_[i].get() == chnl) index = i;
  }
  if (index == dlcs_.size()) return;
  chnl->Close();
  // The engine first sends what the user wrote, for as long as the module takes it, then closes
  // the DLC: the wait lasts while that data moves, and as long again as the engine gives a
  // module that takes none of it. Without an engine nobody answers the close at all.
  constexpr std::uint32_t kPatience = kOpenWaitMs + TCmuxProtocol::DrainStallLimitMs;
  std::uint32_t start = platform::TickCount();
  int left = chnl->TxCount();
  while (chnl->IsOpen() && !EngineGone()) {
    chnl->ArmDeviceChange();
    if (const int now_left = chnl->TxCount(); now_left < left) {
      left = now_left;
      start = platform::TickCount();
    }
    if (!chnl->IsOpen()) break;
    const std::uint32_t waited = platform::TickCount() - start;
    if (waited >= kPatience) break;
    chnl->AwaitDeviceChange(static_cast<int>(kPatience - waited));
  }
  std::lock_guard ending(start_mutex_);
  bool any = false;
  {
    std::lock_guard lock(session_->SessionLock);
    session_->Interface.VChannel[index].Channel = nullptr;
    dlcs_[index].reset();
    for (const auto& dlc : dlcs_) any = any || dlc != nullptr;
  }
  session_->Wake.Set();  // the engine forgets the DLC
  if (!any) CMUX_DeInit();
}

// ---------------------------------------------------------------------------------------------
// Accessors.

int TCmux::SetPowerSaving(int mode) {
  {
    std::lock_guard lock(session_->SessionLock);
    session_->PowerSavingRequest = mode;
  }
  session_->Wake.Set();
  return 0;
}

bool TCmux::SetCmuxMaxFrameSize(int size) {
  if (Inited && !EngineGone()) return true;
  std::lock_guard lock(session_->SessionLock);
  if (starting_) {
    if (size != session_->Config->CmuxMaxFrameSize)
      ReportLog(1, "TCmux::SetCmuxMaxFrameSize", "CmuxMaxFrameSize ", Dec(size),
                " asked for while a session starts: taken for the next session");
    pending_frame_size_ = size;
    return false;
  }
  pending_frame_size_ = -1;
  session_->Config->CmuxMaxFrameSize = size;
  return false;
}

// Under the session lock, at the start of a session.
void TCmux::TakePendingSettings() {
  if (pending_type_ >= 0) session_->Config->CmuxModemType = pending_type_;
  if (pending_frame_size_ >= 0) session_->Config->CmuxMaxFrameSize = pending_frame_size_;
  pending_type_ = pending_frame_size_ = -1;
}

int TCmux::GetCmuxFrameSize() {
  if (!Inited) return 0;
  if (!FrameSizeNegotiable) return 128;
  std::lock_guard lock(session_->SessionLock);
  return session_->FrameSize;
}

TChannel* TCmux::GetPhyChannel() {
  std::lock_guard lock(session_->SessionLock);
  return session_->Interface.Channel;
}

bool TCmux::PhyBitrate(std::int32_t* tx, std::int32_t* rx) {
  std::lock_guard lock(session_->SessionLock);
  TChannel* phy = session_->Interface.Channel;
  return phy && phy->GetBitrate(tx, rx) == 0;
}

bool TCmux::PhyInputLines(std::uint32_t* lines, std::uint32_t* known) {
  std::lock_guard lock(session_->SessionLock);
  TChannel* phy = session_->Interface.Channel;
  if (!phy) return false;
  *lines = phy->InputLines(known);  // a read that fails leaves its box as it is
  return true;
}

void TCmux::PhyDtr(bool on) {
  std::lock_guard lock(session_->SessionLock);
  TChannel* phy = session_->Interface.Channel;
  if (!phy || phy_dtr_ == static_cast<int>(on)) return;
  if (!phy->SetDtr(on)) phy_dtr_ = on;
}

int TCmux::PhyRxBacklogLevel() const {
  return session_->BacklogLevel.load();
}

void TCmux::SetObserver(std::function<void()> changed) {
  std::lock_guard lock(session_->SessionLock);
  observer_ = std::move(changed);
}

void TCmux::FollowBacklog(int above, int below) {
  session_->BacklogBelow = below;
  session_->BacklogAbove = above;
  session_->Wake.Set();
}

void TCmux::AddWaiter(platform::AutoResetEvent* waiter) {
  std::lock_guard lock(waiters_mutex_);
  waiters_.push_back(waiter);
}

void TCmux::RemoveWaiter(platform::AutoResetEvent* waiter) {
  std::lock_guard lock(waiters_mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

void TCmux::Notify() {
  if (observer_) observer_();
  std::lock_guard lock(waiters_mutex_);
  for (platform::AutoResetEvent* w : waiters_) w->Set();
}

int TCmux::GetModemType() {
  std::lock_guard lock(session_->SessionLock);
  return session_->Config->CmuxModemType;
}

bool TCmux::IsModemTypeForced() {
  return ModemTypeForced;
}

int TCmux::SetModemType(int type) {
  if (Inited && !EngineGone()) return -1;
  std::lock_guard lock(session_->SessionLock);
  if (starting_) {
    if (type != starting_type_)
      ReportLog(1, "TCmux::SetModemType", "CmuxModemType ", ModemTypeName(type),
                " asked for while a session starts: taken for the next session");
    pending_type_ = type;
    return 0;
  }
  pending_type_ = -1;
  session_->Config->CmuxModemType = type;
  return 0;
}
