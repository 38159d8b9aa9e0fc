// The responding side of a TS 27.010 basic-option multiplexer: answers SABM and DISC, grants
// opened DLCs with an MSC, answers the control messages on DLC 0, changes its lines and starts
// control commands on a schedule, and moves data of each DLC through echo, an AT interpreter, a
// counting sink or a source of a known stream. It builds frames; the link sends them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "src/cmuxframe.h"
#include "src/tcapture.h"
#include "tools/modemsim/sha256.h"
#include "tools/modemsim/simat.h"
#include "tools/modemsim/simevents.h"
#include "tools/modemsim/simoptions.h"
#include "tools/modemsim/simpacer.h"

// What a sink DLC received, or a source DLC sent, over the whole run, across multiplexer
// sessions.
struct TSimSink {
  bool Used = false;
  std::uint64_t Octets = 0;
  TSha256 Hash;
};
using TSimSinks = std::array<TSimSink, 64>;

class TSimMux : private TCmuxFrameParser::Handler {
 public:
  // Echo data waiting for the initiator above this withdraws RTR of the DLC; below the low mark
  // RTR is granted again. Past the hard limit received data is dropped.
  static constexpr std::size_t kBacklogHigh = 64 * 1024;
  static constexpr std::size_t kBacklogLow = 16 * 1024;
  static constexpr std::size_t kBacklogLimit = 1024 * 1024;

  // Octet i of a source DLC's stream, counted from 0 at each opening.
  static std::uint8_t SourceOctet(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

  // reports gets a line for each sink or source DLC when it closes.
  TSimMux(const TSimOptions& options, TSimEvents& events, TSimSinks& sinks,
          std::vector<std::string>& reports, int n1, std::uint32_t nowMs);

  // Takes octets from the initiator; stops right after the frame that ended multiplexer mode.
  // Returns the octets consumed.
  std::size_t Feed(const std::uint8_t* data, std::size_t n, std::uint32_t nowMs);
  // Timed work (flow-off fault, line changes, commands, Test commands, a paced source).
  // Returns the milliseconds until the next is due, or -1 when nothing is scheduled.
  int Tick(std::uint32_t nowMs);
  // The next frame to send: control frames first, then data of the DLCs in turn. False when
  // nothing may go now.
  bool NextFrame(std::vector<std::uint8_t>& frame);

  // Multiplexer mode has ended; what is left in the control queue still goes out.
  bool Ended() const { return ended_; }
  // The hang fault struck: frames are no longer answered.
  bool Hung() const { return hung_; }
  std::uint64_t FramesReceived() const { return frames_received_; }
  int N1() const { return n1_; }
  bool IsOpen(int dlc) const { return dlcs_[static_cast<std::size_t>(dlc)].Open; }
  // Every frame that reaches its closing flag goes there too, before any check.
  void SetCapture(TCapture* capture) { capture_ = capture; }

 private:
  struct TDlc {
    bool Open = false;
    bool Granted = false;  // our first MSC has gone (or may go)
    bool PeerLinesKnown = false;
    std::uint8_t PeerV24 = 0;  // the initiator's last MSC for this DLC
    std::uint8_t BaseV24 = V24_EA | V24_RTC | V24_RTR | V24_DV;  // our lines before flow control
    std::uint8_t SentV24 = 0;  // our last MSC command for this DLC
    bool Backlogged = false;
    bool FaultOff = false;
    bool FlowFaultDone = false;
    bool WarnedWhileOff = false;
    bool WarnedSource = false;
    std::string Out;  // data for the initiator
    std::unique_ptr<TSimAt> At;
    std::uint32_t OpenedMs = 0;
    // Sink or source: this opening's octets and their hash; the source's pace.
    std::uint64_t Octets = 0;
    TSha256 Hash;
    std::unique_ptr<TSimPacer> Pace;
  };

  void OnWarning(TCmuxFrameParser::Warning warning, std::uint8_t octet, int position) override;
  bool OnFrame(const std::uint8_t* stored, int storedLength, std::uint8_t octet,
               int position) override;

  void Respond(int dlc, std::uint8_t type, bool final);
  void SendMessage(std::uint8_t type, const std::uint8_t* value, int length);
  void SendControl(const std::vector<std::uint8_t>& info, const char* what);
  void Control(const std::uint8_t* info, int length);
  void Data(int dlc, const std::uint8_t* info, int length);
  void OpenDlc(int dlc);
  void CloseDlc(int dlc);
  void UpdateLines(int dlc);
  void SendLines(int dlc, std::uint8_t v24, int breakOctet);
  std::uint8_t ModuleV24(const TDlc& d) const;
  bool PeerAccepts(const TDlc& d) const;
  bool NextSourceFrame(int dlc, std::vector<std::uint8_t>& frame);
  void Tally(int dlc, const std::uint8_t* data, std::size_t n);
  int TickFrames(std::uint32_t nowMs);
  int TickSchedules(std::uint32_t nowMs);
  void FlushSkipped();
  void End(const char* reason);

  const TSimOptions& options_;
  TSimEvents& events_;
  TSimSinks& sinks_;
  std::vector<std::string>& reports_;
  int n1_;
  std::uint32_t now_ms_;
  TCmuxFrameParser parser_;
  std::array<TDlc, 64> dlcs_;
  std::deque<std::vector<std::uint8_t>> control_;
  int next_data_dlc_ = 1;
  bool ended_ = false;
  bool hung_ = false;
  bool stop_feed_ = false;
  int stop_position_ = 0;
  std::uint64_t frames_received_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint32_t next_test_ms_ = 0;
  std::vector<bool> lines_done_;     // by entry of --lines, for the current opening
  std::vector<bool> commands_done_;  // by entry of --send-cmd, for this session
  std::vector<bool> frames_done_;    // by entry of --send-frame, for the whole run
  // Our FCoff has been acknowledged and our FCon not yet: data frames of the initiator now break
  // its promise.
  bool fc_off_in_force_ = false;
  bool fc_off_warned_ = false;
  TCapture* capture_ = nullptr;
};
