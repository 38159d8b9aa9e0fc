// The module without its pty: command mode, the switch into multiplexer mode and back, and the
// faults applied to frames on their way out. Octets go in, octets come out; time is passed in,
// so tests drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/tcapture.h"
#include "tools/modemsim/simat.h"
#include "tools/modemsim/simevents.h"
#include "tools/modemsim/simmux.h"
#include "tools/modemsim/simoptions.h"

class TSimCore {
 public:
  TSimCore(const TSimOptions& options, TSimEvents& events, std::uint32_t nowMs);

  // Input is held while an answer is held back (--delay); the link need not read meanwhile.
  void Input(const std::uint8_t* data, std::size_t n, std::uint32_t nowMs);
  bool Busy() const { return at_.Busy(); }
  // The host flushed what it had not read yet, as a program opening the port does: a module
  // with a banner greets it again while in command mode.
  void HostFlushed();
  // Returns the milliseconds until timed work is due, or -1.
  int Tick(std::uint32_t nowMs);
  // Octets waiting for the link. With oneFrame, at most one frame is taken out of the
  // multiplexer at a time, so that a paced line does not hold answers behind a long queue.
  std::string_view Pending(bool oneFrame = false);
  void Consumed(std::size_t n);

  bool InMux() const { return mux_ != nullptr; }
  bool Hung() const { return mux_ && mux_->Hung(); }
  const TSimAt& At() const { return at_; }
  const TSimMux* Mux() const { return mux_.get(); }
  // Over the whole run: "dlc N: OCTETS octets, sha256 HEX" for every DLC that sank data,
  // "dlc N sent: OCTETS octets, sha256 HEX" for every source.
  std::vector<std::string> SinkReport() const;
  // The reports of sinks and sources whose DLC closed since the last call.
  std::vector<std::string> TakeReports();
  void SetLineSpeed(std::function<long()> speed) { at_.SetLineSpeed(std::move(speed)); }
  // Every frame that crosses the link goes there too, as sent or received.
  void SetCapture(TCapture* capture) { capture_ = capture; }

 private:
  void Send(std::vector<std::uint8_t> frame);
  void StartMux(std::uint32_t nowMs);
  void LeaveMux();
  void Banner();

  const TSimOptions& options_;
  TSimEvents& events_;
  TSimAt at_;
  TSimSinks sinks_;
  std::vector<std::string> reports_;
  std::unique_ptr<TSimMux> mux_;
  std::string held_;  // input that came while an answer was held back
  std::uint32_t release_ms_ = 0;
  std::string out_;
  std::size_t out_head_ = 0;
  std::uint64_t fault_frames_ = 0;
  std::uint32_t garbage_seed_ = 0x2545F491;
  TCapture* capture_ = nullptr;
};
