// modem-sim as a whole: the core on a pty, with pacing, timers and a poll loop that sleeps
// while nothing happens.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/tcapture.h"
#include "tools/modemsim/simcore.h"
#include "tools/modemsim/simevents.h"
#include "tools/modemsim/simoptions.h"
#include "tools/modemsim/simpty.h"

class TModemSim {
 public:
  explicit TModemSim(const TSimOptions& options);
  ~TModemSim();
  TModemSim(const TModemSim&) = delete;
  TModemSim& operator=(const TModemSim&) = delete;

  // Opens the events file, the pty and the link; false with a message for the user.
  bool Open(std::string& error);
  // Serves the line until Stop; returns 0, or 1 when the pty failed.
  int Run();
  // From any thread or a signal handler.
  void Stop();

  const std::string& SlavePath() const { return pty_.SlavePath(); }
  // Valid once Run has returned.
  std::vector<std::string> SinkReport() const {
    return core_ ? core_->SinkReport() : std::vector<std::string>{};
  }

 private:
  // Prints the reports of DLCs that closed, as they close.
  void Report();

  TSimOptions options_;
  TSimEvents events_;
  TSimPty pty_;
  std::unique_ptr<TCapture> capture_;  // outlives the core, which hands it frames
  std::unique_ptr<TSimCore> core_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
};
