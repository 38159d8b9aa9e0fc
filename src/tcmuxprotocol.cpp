#include "src/tcmuxprotocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "src/tcapture.h"
#include "src/tchannel.h"
#include "src/tcmuxshared.h"
#include "src/tconfig.h"
#include "src/ttext.h"
#include "src/ttrace.h"

const char* const DlcNames[64] = {
    "CTRL",      "VCOM0",     "VCOM1",     "VCOM2",     "VCOM3",     "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy", "VCOMDummy",
    "VCOMDummy"};

const char* const DlcStateNames[7] = {"ST_NULL",   "ST_OPENING",      "ST_OPEN",       "ST_CLOSING",
                                      "ST_CLOSED", "ST_CLOSING_DOWN", "ST_CLOSED_DOWN"};

using namespace cmux_engine;

namespace {

const char* StateName(std::int32_t s) {
  return (s >= 0 && s < 7) ? DlcStateNames[s] : "ST_UNKNOWN";
}

const char* ParserWarningText(TCmuxFrameParser::Warning w) {
  switch (w) {
    case TCmuxFrameParser::Warning::BadStart:
      return " Bad start of sequence";
    case TCmuxFrameParser::Warning::TwoFlags:
      return " 2 consecutive F9";
    case TCmuxFrameParser::Warning::BadLength:
      return " Bad length";
    case TCmuxFrameParser::Warning::BadEnd:
      return "Bad end of sequence, drop frame...";
  }
  return "";
}

}  // namespace

TCmuxProtocol::TCmuxProtocol(TConfig* config, TCmuxInterface* table)
    : TReport(*config), read_buffer_(kReadSize) {
  SetMaxFrameSize(128);
  ModemType = config->CmuxModemType;
  CmuxDebug = config->CmuxDebug;
  if (CmuxDebug > 0)
    trace_ = std::make_unique<TTrace>(
        "QUBO.log", CmuxDebug,
        static_cast<std::uint64_t>(std::max(config->CmuxDebugMaxMiB, 1)) * TTrace::kMiB,
        [this](std::string_view text) { ReportWarning(4, "TCmuxProtocol::TraceFrame", text); });
  CmuxDsrSensitivity = config->CmuxDsrSensitivity;
  CmuxTxTimeout = config->CmuxTxTimeout;
  CloseDownRequested = false;
  TestCountdown = (ModemType == HSPA || ModemType == HSPA_1509) ? 0 : TestInterval;
  CmuxData.Interface = table;
  RxParser.Reset();
  TChannel* phy = table->Channel;
  if (ModemType != DISK_DECODE) {
    phy->RxFlush();
    phy->TxFlush();
  }
  TxThreshold = (phy->TxFree() / 16) * 15;
  LinkOpenAtStart = phy->IsOpen();
  TxBlocked = false;
  Initiator = true;
  WaitingTestResponse = false;
  for (TDLCIData& d : CmuxData.DLCIData) {
    d.SendQueueCount = 0;
    d.Sent = d.Stuck = false;
    if (ModemType == DISK_DECODE) {
      d.State = ST_OPEN;
      d.HisLines = d.MyLines = 0xCC;
    } else {
      d.State = ST_NULL;
    }
  }
  ReportInfo(3, "TCmuxProtocol::TCmuxProtocol", "Created");
}

TCmuxProtocol::~TCmuxProtocol() {
  for (int d = 0; d < 64; ++d) EmptySendQueue(d);
  // The block ends with its engine; the log says so, so that the next session is not read as
  // starting blocked.
  if (ToBlockRx) Log(3, kProcess, 64, 0, 0, "ToBlockRx = false");
  ReportInfo(3, "TCmuxProtocol::~TCmuxProtocol", "Destroyed");
}

// ---------------------------------------------------------------------------------------------
// Logging: every line carries the DLC tag between the operation and the message. Filtered lines
// cost a comparison, not a formatted tag.

const char* TCmuxProtocol::DlcTag(int dlc, int a, int b) {
  if (dlc >= 0 && dlc < 64) {
    std::snprintf(tag_, sizeof tag_, "[%s %s] 0x%02X 0x%02X ", DlcNames[dlc],
                  StateName(CmuxData.DLCIData[dlc].State), static_cast<unsigned>(a),
                  static_cast<unsigned>(b));
  } else {
    std::snprintf(tag_, sizeof tag_, "[%s %s] 0x%02X 0x%02X", "", "", static_cast<unsigned>(a),
                  static_cast<unsigned>(b));
  }
  return tag_;
}

void TCmuxProtocol::Info(int level, const char* op, int dlc, int a, int b, std::string_view text,
                         std::string_view suffix) {
  if (LogsAt(level)) ReportInfo(level, op, DlcTag(dlc, a, b), text, suffix);
}

void TCmuxProtocol::Log(int level, const char* op, int dlc, int a, int b, std::string_view text,
                        std::string_view suffix) {
  if (LogsAt(level)) ReportLog(level, op, DlcTag(dlc, a, b), text, suffix);
}

void TCmuxProtocol::Warning(const char* op, int dlc, int a, int b, std::string_view text,
                            std::string_view suffix) {
  if (!GlobalReporter()) return;
  ReportWarning(4, op, DlcTag(dlc, a, b), text, suffix);
}

void TCmuxProtocol::Error(const char* op, int dlc, int a, int b, std::string_view text,
                          std::string_view suffix) {
  if (!GlobalReporter()) return;
  ReportError(4, op, DlcTag(dlc, a, b), text, suffix);
}

void TCmuxProtocol::ChangeState(int dlc, std::int32_t state, const char* op, int a, int b) {
  CmuxData.DLCIData[dlc].State = state;
  state_changed_ = true;
  // A DLC at rest holds nothing: what its last user queued must neither reach the module after
  // the close nor go ahead of the next user's data.
  if (state == ST_NULL) {
    EmptySendQueue(dlc);
    ClearOutQueue(dlc);
  }
  Info(4, op, dlc, a, b, "State changed to ", StateName(state));
}

int TCmuxProtocol::Exit(int dlc, int result) {
  ChangeState(dlc, ST_CLOSED, kProcess, result, 0);
  Info(4, kProcess, dlc, result, 0, "Process exit");
  return result;
}

TChannel* TCmuxProtocol::DlcChannel(int dlc) const {
  return dlc >= 1 && dlc <= 63 ? CmuxData.Interface->VChannel[dlc - 1].Channel : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Frames

int TCmuxProtocol::SetMaxFrameSize(int frameSize) {
  // Up to 6 octets the flags and the header leave no room for information.
  if (frameSize < kMinFrameSize || frameSize > kMaxFrameSize) {
    char text[96];
    std::snprintf(text, sizeof text, "FrameSize [%d] not supported - Value set to default [%d]",
                  frameSize, kDefaultFrameSize);
    Warning("TCmuxProtocol::SetMaxFrameSize", 0, frameSize, kDefaultFrameSize, text);
    frameSize = kDefaultFrameSize;
  }
  MaxInfoLength = CmuxInfoLength(frameSize);
  return 0;
}

void TCmuxProtocol::TraceFrame(const std::uint8_t* frame, bool received) {
  if (TCapture* capture = CmuxData.Interface->Capture)
    capture->Frame(frame, received ? TCapture::FromModule : TCapture::ToModule);
  if (trace_) trace_->Frame(frame, received);
}

void TCmuxProtocol::LinkWrite(const std::vector<std::uint8_t>& frame) {
  const int n =
      CmuxData.Interface->Channel->Write(frame.data(), static_cast<int>(frame.size()), false);
  if (n > 0) link_written_ += static_cast<std::uint64_t>(n);
  if (TCmuxCounters* c = CmuxData.Interface->Counters; c && frame.size() > 1)
    ++c->FramesOut[static_cast<std::size_t>(frame[1] >> 2)];
}

bool TCmuxProtocol::WriteFrame(const std::vector<std::uint8_t>& frame) {
  TraceFrame(frame.data(), false);
  const std::uint64_t before = link_written_;
  LinkWrite(frame);
  return link_written_ - before == frame.size();
}

// The ring says how far the device has taken what the engine wrote; a UART's driver says how much
// of that it still holds (its count includes the ring). A device that cannot say (a pty, a
// socket) is taken to have sent what it took.
bool TCmuxProtocol::HasLeft(std::uint64_t endsAt) {
  TChannel* phy = CmuxData.Interface->Channel;
  const int pending = std::max({phy->TxCount(), phy->WaitTxEmpty(0), 0});
  return static_cast<std::int64_t>(link_written_) - pending >= static_cast<std::int64_t>(endsAt);
}

bool TCmuxProtocol::DataFlows(int d) const {
  const std::uint8_t his = CmuxData.DLCIData[d].HisLines;
  return (his & V24_RTR) && !(his & V24_FC) && !FlowOffAll;
}

void TCmuxProtocol::Answer(int d, std::uint8_t type, bool final) {
  // A response of the initiator carries C/R = 0.
  WriteNow(d,
           CmuxBuildFrame(d, static_cast<std::uint8_t>(type | (final ? kPF : 0)), nullptr, 0,
                          !Initiator),
           type);
}

bool TCmuxProtocol::SendFrame(int dlc, std::uint8_t control, const std::uint8_t* info, int length) {
  if (dlc < 0 || dlc >= 64) {
    Error(kSendFrame, dlc, 0, 0, "Bad iDLCI");
    return true;
  }
  const std::uint8_t type = control & ~kPF;
  int timeout = 0, retries = 0;
  switch (type) {
    case FT_UI:
    case FT_UIH:
      break;
    case FT_SABM:
      timeout = DiscTimeout;
      break;
    case FT_DISC:
      timeout = DiscTimeout;
      retries = 5;
      break;
    default:
      return true;
  }
  if (length < 0 || length > kMaxInfoBuilt) return true;
  int info_offset = -1;
  std::vector<std::uint8_t> frame =
      CmuxBuildFrame(dlc, control, info, length, Initiator, &info_offset);
  const int frame_length = static_cast<int>(frame.size());

  // Hand-over: DISC waits in the send queue for its answer, data frames wait in the output queue,
  // everything else leaves at once.
  if (timeout != 0 && retries != 0) {
    if (SendQueueIn(dlc, std::move(frame), frame_length, type, info_offset, timeout, retries)) {
      Error(kSendFrame, dlc, frame_length, timeout, "Queue full");
      return true;
    }
    return false;
  }
  if (type == FT_UIH && dlc != 0) {
    if (OutQueuePush(static_cast<std::uint8_t>(dlc), std::move(frame))) {
      Error(kSendFrame, dlc, frame_length, 0, "OutQueuePush failure");
      return true;
    }
    return false;
  }
  return WriteNow(dlc, frame, type);
}

bool TCmuxProtocol::WriteNow(int dlc, const std::vector<std::uint8_t>& frame, std::uint8_t type) {
  const int frame_length = static_cast<int>(frame.size());
  if (CmuxData.Interface->Channel->TxFree() < frame_length) {
    Error(kSendFrame, dlc, frame_length, 0, "Channel full");
    return true;
  }
  TraceFrame(frame.data(), false);
  Info(4, kSendFrame, dlc, 0, 0, "Sending frame ", FrameTypeName(type));
  LinkWrite(frame);
  return false;
}

class TCmuxProtocol::ParserHandler : public TCmuxFrameParser::Handler {
 public:
  explicit ParserHandler(TCmuxProtocol& engine) : engine_(engine) {}
  void OnWarning(TCmuxFrameParser::Warning w, std::uint8_t octet, int position) override {
    engine_.Warning(kRx, 64, octet, position, ParserWarningText(w));
    const bool frameLost =
        w == TCmuxFrameParser::Warning::BadLength || w == TCmuxFrameParser::Warning::BadEnd;
    if (TCmuxCounters* c = engine_.CmuxData.Interface->Counters; c && frameLost) ++c->FramingErrors;
  }
  bool OnFrame(const std::uint8_t* stored, int storedLength, std::uint8_t octet,
               int position) override {
    const TFrameView v = CmuxViewFrame(stored);
    engine_.TraceFrame(stored, true);
    int covered = storedLength - 2;
    if ((v.Control & ~kPF) == FT_UIH) covered -= v.InfoLength;
    TCmuxCounters* counters = engine_.CmuxData.Interface->Counters;
    if (engine_.CheckFcs(stored + 1, covered, stored[storedLength - 1])) {
      engine_.Warning(kRx, 64, octet, position, "Bad FCS, drop frame...");
      if (counters) ++counters->FcsErrors;
      return false;
    }
    if (counters) {
      ++counters->FramesIn[static_cast<std::size_t>(v.Address >> 2)];
      counters->LastFrameInNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    }
    if (engine_.ProcessChannelRxFrame(v.Address, v.Control, v.Info, v.InfoLength)) {
      engine_.Warning(kRx, 64, octet, position, "ProcessChannelRxFrame error");
      return true;
    }
    return false;
  }

 private:
  TCmuxProtocol& engine_;
};

bool TCmuxProtocol::ProcessChannelRx() {
  TChannel* phy = CmuxData.Interface->Channel;
  if (phy->RxCount() <= 0) return false;
  const int n = phy->Read(read_buffer_.data(), kReadSize, false);
  if (n <= 0) return false;
  ParserHandler handler(*this);
  return RxParser.Feed(read_buffer_.data(), n, handler);
}

// ---------------------------------------------------------------------------------------------
// The step

int TCmuxProtocol::Process(int elapsed) {
  if (DsrLost()) return Exit(0, -2);
  if (LinkGone()) return Exit(0, -11);
  if (SendQueueManage(elapsed)) return Exit(0, -5);
  ForgetReleasedDlcs();
  // Everything the link holds is read before anything is sent: the module's flow control (an
  // MSC that withdraws RTR) may wait behind its data, and what we send before we have read it
  // the module may have to drop. A DLC whose ring fills stops the reading (and the data).
  while (!DecideRxBlocking() && CmuxData.Interface->Channel->RxCount() > 0)
    if (ProcessChannelRx()) return Exit(0, -4);
  if (closed_by_module_) return EndByModule();
  more_data_.fill(false);
  tx_held_ = false;
  state_changed_ = false;
  for (int d = 0; d < 64; ++d) {
    if (d != 0 && !DlcChannel(d)) continue;
    if (int r = StepDlc(d, elapsed); r != 0) return r;
  }
  return MoreDataFrames();
}

// A port that went away (unplugged, its other end closed) carries nothing more: waiting for the
// module's answers would only hold up every close.
bool TCmuxProtocol::LinkGone() {
  if (!LinkOpenAtStart || CmuxData.Interface->Channel->IsOpen()) return false;
  Error(kProcess, 0, 0, 0, "Physical link closed");
  return true;
}

bool TCmuxProtocol::DsrLost() {
  if (CmuxDsrSensitivity == 0) return false;
  std::uint32_t dsr = 0;
  CmuxData.Interface->Channel->GetDsr(&dsr);
  return dsr == 0;
}

// A DLC whose user gave its channel back returns to rest.
void TCmuxProtocol::ForgetReleasedDlcs() {
  for (int d = 1; d < 64; ++d) {
    const std::int32_t state = CmuxData.DLCIData[d].State;
    if (DlcChannel(d) || state == ST_NULL) continue;
    if (state == ST_OPENING) AbandonOpening(d);
    ChangeState(d, ST_NULL, kProcess);
  }
}

int TCmuxProtocol::StepDlc(int d, int elapsed) {
  switch (CmuxData.DLCIData[d].State) {
    case ST_NULL:
      return StartOpening(d);
    case ST_OPENING:
      AwaitOpening(d);
      return 0;
    case ST_OPEN:
      return d == 0 ? ServeControl(elapsed) : ServeData(d, elapsed);
    case ST_CLOSING:
      AwaitClosing(d);
      return 0;
    case ST_CLOSED:
      return SettleClosed(d);
    case ST_CLOSING_DOWN:
      AwaitCloseDown(elapsed);
      return 0;
    case ST_CLOSED_DOWN:
      return EndSession();
    default:
      Error(kProcess, d, elapsed, 0, "Bad state");
      return Exit(d, -3);
  }
}

int TCmuxProtocol::StartOpening(int d) {
  if (d == 0) {
    if (!Initiator) return 0;
  } else {
    TChannel* ch = DlcChannel(d);
    // Closing down, a DLC that just closed must not open again while its user still asks.
    if (CmuxData.DLCIData[0].State != ST_OPEN || !ch->IsOpenRequested() || CloseDownRequested)
      return 0;
    CmuxData.DLCIData[d].ChannelRxThreshold = ch->RxFree() / 4;
    // Refused (or closed by the module): it rests until its user asks again. Already at rest, it
    // is no change of state, and no reason to step again at once.
    if (ch->IsRefused()) return 0;
  }
  ClearOutQueue(d);
  if (SendFrame(d, FT_SABM | kPF, nullptr, 0)) return Exit(d, -1);
  ChangeState(d, ST_OPENING, kProcess);
  return 0;
}

// SABM is neither repeated nor timed out: the DLC waits for UA or DM, or for the close-down.
void TCmuxProtocol::AwaitOpening(int d) {
  if (CmuxData.DLCIData[d].Stuck) GiveUp(d);
  if (CloseDownRequested) ChangeState(d, d == 0 ? ST_CLOSED_DOWN : ST_NULL, kProcess);
}

// The module may still accept the SABM of a DLC whose user has gone; a DISC right behind it
// leaves the DLC closed on the module's side. It is written at once, as nothing of the DLC stays
// queued once it is at rest.
void TCmuxProtocol::AbandonOpening(int d) {
  WriteNow(d, CmuxBuildFrame(d, FT_DISC | kPF, nullptr, 0, Initiator), FT_DISC);
}

int TCmuxProtocol::ServeControl(int elapsed) {
  if (int r = KeepAlive(elapsed); r != 0) return r;
  if (!CloseDownRequested) return 0;
  for (int k = 1; k < 64; ++k)
    if (CmuxData.DLCIData[k].State != ST_NULL) return 0;  // data DLCs close first
  return StartClosing(0);
}

int TCmuxProtocol::KeepAlive(int elapsed) {
  if (WaitingTestResponse && TestCountdown != 0 && HasLeft(test_ends_at_)) {
    test_answer_left_ -= elapsed;
    if (test_answer_left_ <= 0) {
      Error(kProcess, 0, TestAnswerMs, 0, "Keep-alive Test unanswered: the module is gone");
      return Exit(0, -13);
    }
  }
  if (TestCountdown != 0 && TestCountdown <= elapsed) {
    TestCountdown = 0;
    static const std::uint8_t pattern[] = {'T', 'e', 's', 't', 'F'};
    if (SendTestFrame(pattern, 5, true)) return Exit(0, -6);
  } else if (TestCountdown > elapsed) {
    TestCountdown -= elapsed;
  }
  return 0;
}

// Lines and break first; then one data frame built and one released; then the close, once its
// user no longer wants the DLC and what the user wrote has gone, or the session closes down.
// Further frames follow after the other DLCs had their turn (MoreDataFrames).
int TCmuxProtocol::ServeData(int d, int elapsed) {
  const bool close = !DlcChannel(d)->IsOpenRequested() || CloseDownRequested;
  // The user's last line changes (its DTR dropped at the close) follow its last data, as a
  // serial port drops DTR only once its output has drained.
  const bool draining = close && !Drained(d, elapsed);
  if (ProcessLines_FlowControl(static_cast<std::uint8_t>(d))) return Exit(d, -10);
  if (!draining)
    if (int r = SendLineChange(d); r != 0) return r;
  // A break follows what was written before it, as on a serial port: it goes once that data has
  // left, and the data after it waits for it.
  if (int r = SendBreak(d); r != 0) return r;
  switch (BuildDataFrame(d)) {
    case DataStep::Failed:
      return Exit(d, -9);
    // Short data waits for CmuxTxTimeout, and the release and the close of this DLC wait with it.
    case DataStep::Held:
      return 0;
    case DataStep::Done:
      break;
  }
  ReleaseDataFrame(d);
  if (close && (!draining || Drained(d, 0))) {
    // The lines once more: a DTR drop that waited for the last data goes now, before the DISC.
    if (ProcessLines_FlowControl(static_cast<std::uint8_t>(d))) return Exit(d, -10);
    if (int r = SendLineChange(d); r != 0) return r;
    return StartClosing(d);
  }
  more_data_[d] = true;
  return 0;
}

// A released DLC is drained when nothing of its user's waits any more. It goes on as long as the
// module takes the data, however long that is; only a module that has taken none of it for
// DrainStallLimitMs has the rest dropped. A closing-down session waits for none.
bool TCmuxProtocol::Drained(int d, int elapsed) {
  TDLCIData& dd = CmuxData.DLCIData[d];
  if (CloseDownRequested) return true;
  const int waiting = DlcChannel(d)->TxCount();
  if (waiting <= 0 && OutQueueEmpty(d)) return true;
  if (dd.DrainLeft < 0 || waiting < dd.DrainLeft)
    dd.DrainStalled = 0;
  else
    dd.DrainStalled += elapsed;
  dd.DrainLeft = waiting;
  if (dd.DrainStalled < DrainStallLimitMs) return false;
  DropUndrained(d);
  return true;
}

void TCmuxProtocol::DropUndrained(int d) {
  TDLCIData& dd = CmuxData.DLCIData[d];
  long long octets = std::max(DlcChannel(d)->TxCount(), 0);
  for (int i = dd.OutQueueTail; i != dd.OutQueueHead; i = (i + 1) & 15) {
    const TFrameView v = CmuxViewFrame(dd.OutQueue[static_cast<std::size_t>(i)].data());
    octets += v.InfoLength;
  }
  DlcChannel(d)->TxFlush();
  ClearOutQueue(d);
  Warning(kProcess, d, 0, 0, std::to_string(octets),
          " octets of a closed port dropped: the module took none of them for 10 s");
}

// Within a step the open DLCs keep taking turns, one frame built and one released each, while the
// link takes them: one busy DLC fills the line, and a short command on another DLC leaves in the
// first turn, right behind the busy DLC's first frame.
int TCmuxProtocol::MoreDataFrames() {
  for (bool moved = true; moved;) {
    moved = false;
    for (int d = 1; d < 64; ++d) {
      if (!more_data_[d]) continue;
      const int queued =
          (CmuxData.DLCIData[d].OutQueueHead - CmuxData.DLCIData[d].OutQueueTail) & 15;
      switch (BuildDataFrame(d)) {
        case DataStep::Failed:
          return Exit(d, -9);
        case DataStep::Held:
          more_data_[d] = false;
          continue;
        case DataStep::Done:
          break;
      }
      const bool built =
          ((CmuxData.DLCIData[d].OutQueueHead - CmuxData.DLCIData[d].OutQueueTail) & 15) != queued;
      if (ReleaseDataFrame(d) || built)
        moved = true;
      else
        more_data_[d] = false;
    }
  }
  return 0;
}

int TCmuxProtocol::NextWakeMs() {
  // A state reached in this step may have its own work in the next (a closed DLC comes to rest,
  // the closed-down session ends): at once.
  if (state_changed_) return 0;
  // Bytes that came in during the step are read by the next one at once, unless a slow reader
  // holds the reading back (its read wakes the engine).
  if (!ToBlockRx && CmuxData.Interface->Channel->RxCount() > 0) return 0;
  int next = -1;
  auto due = [&next](int ms) {
    ms = std::max(ms, 0);
    if (next < 0 || ms < next) next = ms;
  };
  for (int d = 0; d < 64; ++d) {
    const TDLCIData& dd = CmuxData.DLCIData[d];
    // A frame still on its way to the module has no answer time running: the link's device
    // wakes the engine as it sends.
    if (dd.SendQueueCount > 0 && !dd.Stuck) {
      if (!dd.Sent)
        due(0);
      else if (HasLeft(dd.SendQueue[0].EndsAt))
        due(dd.SendQueue[0].Countdown);
    }
    if (d == 0 || dd.State != ST_OPEN) continue;
    TChannel* ch = DlcChannel(d);
    const bool released = ch && (!ch->IsOpenRequested() || CloseDownRequested);
    if (released && (ch->TxCount() > 0 || !OutQueueEmpty(d)))
      due(DrainStallLimitMs - dd.DrainStalled);
  }
  if (TestCountdown > 0) due(TestCountdown);
  if (WaitingTestResponse && TestCountdown > 0 && HasLeft(test_ends_at_)) due(test_answer_left_);
  if (CmuxData.DLCIData[0].State == ST_CLOSING_DOWN && HasLeft(closing_down_ends_at_))
    due(kClosingDownPatience - closing_down_wait_);
  if (tx_held_) due(CmuxTxTimeout - static_cast<int>(platform::TickCount() - LastTxTick));
  // A frame that waits for a UART's driver to drain needs no look of its own: the serial port
  // tells the engine when its queue has come down far enough.
  return next;
}

int TCmuxProtocol::SendLineChange(int d) {
  TDLCIData& dd = CmuxData.DLCIData[d];
  if (dd.MyLines == dd.MyLinesSent) return 0;
  if (SendMSCFrame(static_cast<std::uint8_t>(d), true, false)) {
    Error(kProcess, d, dd.MyLines, dd.MyLinesSent, "SendMSCFrame");
    return -1;
  }
  dd.MyLinesSent = dd.MyLines;
  return 0;
}

int TCmuxProtocol::SendBreak(int d) {
  TChannel* ch = DlcChannel(d);
  if (!ch->GetBreak() || ch->BreakAhead() > 0 || !OutQueueEmpty(d)) return 0;
  ch->SetBreak(false);
  if (SendMSCFrame(static_cast<std::uint8_t>(d), true, true)) {
    Error(kProcess, d, 0, 0, "SendMSCFrame: ", "Break");
    return -2;
  }
  return 0;
}

TCmuxProtocol::DataStep TCmuxProtocol::BuildDataFrame(int d) {
  TChannel* ch = DlcChannel(d);
  TxBlocked = CmuxData.Interface->Channel->TxFree() < TxThreshold;
  // While reading from the link is held back, the module's flow control goes unheard: a module
  // that withdrew RTR would get, and drop, all we send meanwhile. Data waits; commands go.
  if (TxBlocked || ToBlockRx || !DataFlows(d) || OutQueueFull(d)) return DataStep::Done;
  int n = ch->TxCount();
  // Only what was written before a pending break goes ahead of it.
  if (ch->GetBreak()) n = std::min(n, ch->BreakAhead());
  if (n <= 0) return DataStep::Done;
  if (n > kMaxDataFrame) n = kMaxDataFrame;
  if (CmuxTxTimeout != 0) {
    // Short data waits a little so that fuller frames leave. The wait counts from this session's
    // last data frame; before the first one there is nothing to wait for.
    const std::uint32_t now = platform::TickCount();
    if (LastTxTickSet && now - LastTxTick < static_cast<std::uint32_t>(CmuxTxTimeout) &&
        n < MaxInfoLength) {
      tx_held_ = true;
      return DataStep::Held;
    }
    LastTxTick = now;
    LastTxTickSet = true;
  }
  const int cap = MaxInfoLength != 0 ? MaxInfoLength : 122;
  if (n > cap) n = cap;
  std::uint8_t buf[kMaxDataFrame];
  n = ch->TxTake(buf, n);
  if (SendFrame(d, FT_UIH, buf, n)) {
    Error(kProcess, d, n, 0, "SendFrame error");
    return DataStep::Failed;
  }
  return DataStep::Done;
}

// One queued frame is released when the driver has (nearly) sent what it had and the link's ring
// has room for the whole frame, so a frame never goes out in part.
bool TCmuxProtocol::ReleaseDataFrame(int d) {
  TChannel* phy = CmuxData.Interface->Channel;
  const TDLCIData& dd = CmuxData.DLCIData[d];
  if (!DataFlows(d) || OutQueueEmpty(d)) return false;
  const auto& frame = dd.OutQueue[static_cast<std::size_t>(dd.OutQueueTail)];
  if (static_cast<int>(frame.size()) > phy->TxFree()) return false;  // the worker makes room
  if (phy->WaitTxEmpty(0) > 16) return false;  // the serial port tells when it has drained
  OutQueuePop(static_cast<std::uint8_t>(d));
  return true;
}

int TCmuxProtocol::StartClosing(int d) {
  if (SendFrame(d, FT_DISC | kPF, nullptr, 0)) return Exit(d, -7);
  ChangeState(d, ST_CLOSING, kProcess);
  return 0;
}

void TCmuxProtocol::AwaitClosing(int d) {
  if (CmuxData.DLCIData[d].Stuck) GiveUp(d);  // the DISC ran out of retries
}

// The module never answered: the DLC is dropped, and its user must see it closed.
void TCmuxProtocol::GiveUp(int d) {
  SendQueueOut(static_cast<std::uint8_t>(d));
  if (TChannel* ch = DlcChannel(d)) ch->SetConnected(false);
  ChangeState(d, ST_NULL, kProcess);
}

int TCmuxProtocol::SettleClosed(int d) {
  EmptySendQueue(d);
  if (d > 0) {
    ChangeState(d, ST_NULL, kProcess);
  } else if (ModemType != SIEMENS) {
    ChangeState(0, ST_CLOSED_DOWN, kProcess);
  } else if (CloseDownRequested) {
    if (SendCLDFrame(true)) return Exit(0, -8);
    closing_down_wait_ = 0;
    closing_down_ends_at_ = link_written_;
    ChangeState(0, ST_CLOSING_DOWN, kProcess);
  }
  return 0;
}

void TCmuxProtocol::AwaitCloseDown(int elapsed) {
  if (!HasLeft(closing_down_ends_at_)) return;  // the close-down is not on its way yet
  closing_down_wait_ += elapsed;
  if (closing_down_wait_ >= kClosingDownPatience) {
    Warning(kProcess, 0, closing_down_wait_, 0, "Stucked");
    ChangeState(0, ST_CLOSED_DOWN, kProcess);
  }
}

int TCmuxProtocol::EndSession() {
  for (auto& entry : CmuxData.Interface->VChannel)
    if (entry.Channel) entry.Channel->SetConnected(false);
  RxParser.Reset();
  CmuxData.Interface->Channel->RxFlush();
  CmuxData.Interface->Channel->TxFlush();
  return Exit(0, -100);
}

bool TCmuxProtocol::ProcessUihData(int d, const std::uint8_t* info, int length, int tagCode,
                                   bool withDetail) {
  if (length <= 0) return false;
  TChannel* ch = DlcChannel(d);
  // Nobody reads a DLC whose user has let it go: what still comes for it is dropped, as a
  // serial port drops what arrives after its close, rather than held up the whole link.
  if (!ch || !ch->IsOpenRequested()) return false;
  const int taken = ch->RxPut(info, length);
  if (taken == length) return false;
  Error(kRxFrame, d, length, tagCode, "Tx error");
  if (withDetail) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "CmuxData.Interface->VChannel[%d].Channel->RxAvailable() [0x%08X] - "
                  "CmuxData.DLCIData[%d].ChannelRxThreshold [0x%08X]",
                  d - 1, static_cast<unsigned>(ch->RxFree()), d,
                  static_cast<unsigned>(CmuxData.DLCIData[d].ChannelRxThreshold));
    Log(0, kRxFrame, d, length, tagCode, text);
  }
  return true;
}

bool TCmuxProtocol::ProcessChannelRxFrame(std::uint8_t address, std::uint8_t control,
                                          const std::uint8_t* info, int length) {
  const int d = address >> 2;
  const int cr = (address >> 1) & 1;
  const std::uint8_t type = control & ~kPF;
  const bool pf = (control & kPF) != 0;
  const bool command = (Initiator && cr == 0) || (!Initiator && cr == 1);
  TDLCIData& dd = CmuxData.DLCIData[d];

  if (command) {
    // The module may close or open a DLC itself; it is answered as the protocol asks.
    if (type == FT_DISC && dd.State != ST_CLOSING_DOWN && dd.State != ST_CLOSED_DOWN)
      return ModuleDisconnects(d, pf);
    if (type == FT_SABM && dd.State != ST_CLOSING_DOWN && dd.State != ST_CLOSED_DOWN) {
      ModuleOpens(d, pf);
      return false;
    }
    switch (dd.State) {
      case ST_OPEN:
        if (type != FT_UIH) {
          Warning(kRxFrame, d, cr, type, "COMMAND bad control type");
          return false;
        }
        if (d == 0) return ProcessMCC(info, static_cast<unsigned>(length));
        return ProcessUihData(d, info, length, 0x3A4, true);
      case ST_CLOSING_DOWN:
      case ST_CLOSED_DOWN:
        Error(kRxFrame, d, cr, type, "COMMAND Bad state");
        return true;
      default:
        Info(4, kRxFrame, d, cr, type, "COMMAND Action not supported");
        return false;
    }
  }

  switch (dd.State) {
    case ST_NULL:
      Info(4, kRxFrame, d, cr, type, "RESPONSE Action not supported");
      return false;
    case ST_OPENING:
      if (type == FT_UA) {
        if (!pf) return false;
        DropQueueHead(d);
        Log(3, kRxFrame, d, cr, type, "RESPONSE Connected");
        if (d > 0) {
          if (TChannel* ch = DlcChannel(d)) ch->SetConnected(true);
          dd.VLines = dd.HisLines = dd.MyLinesSent = dd.MyLines = 0;
          dd.WaitingMsc = false;
          dd.DrainStalled = 0;
          dd.DrainLeft = -1;
        }
        ChangeState(d, ST_OPEN, kRxFrame);
      } else if (type == FT_DM) {
        DropQueueHead(d);
        if (d > 0)
          if (TChannel* ch = DlcChannel(d)) ch->SetRefused();
        Log(3, kRxFrame, d, cr, type, "RESPONSE Connection refused");
        ChangeState(d, ST_NULL, kRxFrame);
      } else {
        Warning(kRxFrame, d, cr, type, "RESPONSE Unexpected response frame: bad control type");
      }
      return false;
    case ST_OPEN:
      if (type == FT_UIH) {
        if (ModemType == CORVANE_MODE_0 || ModemType == DISK_DECODE) {
          if (d == 0) return ProcessMCC(info, static_cast<unsigned>(length));
          return ProcessUihData(d, info, length, 0x414, false);
        }
        Error(kRxFrame, d, cr, type, "RESPONSE not allowed in UIH frame ", "(07.10, 5.3.5)");
        return true;
      }
      Warning(kRxFrame, d, cr, type, "RESPONSE Unexpected response frame: bad control type");
      return false;
    case ST_CLOSING:
    case ST_CLOSING_DOWN: {
      if (type == FT_UA && !pf) return false;
      if (type != FT_UA && type != FT_DM) {
        Warning(kRxFrame, d, cr, type, "RESPONSE Unexpected response frame: bad control type");
        return false;
      }
      DropQueueHead(d);
      Log(3, kRxFrame, d, cr, type,
          type == FT_UA ? "RESPONSE Closed" : "RESPONSE Device already closed");
      if (d > 0)
        if (TChannel* ch = DlcChannel(d)) ch->SetConnected(false);
      ChangeState(d, dd.State == ST_CLOSING ? ST_CLOSED : ST_CLOSED_DOWN, kRxFrame);
      return false;
    }
    case ST_CLOSED_DOWN:
      Error(kRxFrame, d, cr, type, "RESPONSE Bad state");
      return true;
    default:  // ST_CLOSED: ignored
      return false;
  }
}

// DISC from the module. On an open data DLC: UA, and the DLC is closed as if its carrier were
// lost, its user told by the lines dropping; the engine does not open it again before its user
// asks anew. On DLC 0 the module ends the multiplexer: UA, and the session ends once the link has
// been read. A DLC that is not open answers DM.
bool TCmuxProtocol::ModuleDisconnects(int d, bool pf) {
  TDLCIData& dd = CmuxData.DLCIData[d];
  const bool open = dd.State == ST_OPEN || dd.State == ST_CLOSING;
  Answer(d, open ? FT_UA : FT_DM, pf);
  if (!open) {
    Log(3, kRxFrame, d, 0, FT_DISC, "COMMAND DISC of a closed DLC: DM");
    return false;
  }
  if (d == 0) {
    Warning(kRxFrame, d, 0, FT_DISC, "COMMAND DISC: the module closed the multiplexer");
    closed_by_module_ = true;  // the step ends the session once the link is read
    return false;
  }
  Warning(kRxFrame, d, 0, FT_DISC, "COMMAND DISC: the module closed the DLC");
  if (TChannel* ch = DlcChannel(d)) {
    ch->ClearLinesRaw(LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
    ch->SetRefused();
    ch->SetConnected(false);
  }
  dd.VLines = dd.HisLines = 0;
  ChangeState(d, ST_NULL, kRxFrame);
  return false;
}

// SABM from the module: a DLC that is open, or being opened by us, is (or will be) connected:
// UA. The engine opens DLCs only for its own users, so any other is refused with DM.
void TCmuxProtocol::ModuleOpens(int d, bool pf) {
  const std::int32_t state = CmuxData.DLCIData[d].State;
  const bool accept = state == ST_OPEN || state == ST_OPENING;
  Answer(d, accept ? FT_UA : FT_DM, pf);
  Log(3, kRxFrame, d, 0, FT_SABM, accept ? "COMMAND SABM: UA" : "COMMAND SABM: DM");
}

// The module closed the multiplexer: every DLC's user sees its link gone, and the session ends.
int TCmuxProtocol::EndByModule() {
  for (auto& entry : CmuxData.Interface->VChannel) {
    if (!entry.Channel) continue;
    entry.Channel->ClearLinesRaw(LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
    entry.Channel->SetConnected(false);
  }
  RxParser.Reset();
  return Exit(0, -12);
}
