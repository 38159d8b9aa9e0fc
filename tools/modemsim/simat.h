// The module's AT command interpreter: line editing and echo as a V.25ter modem does them, the
// answers of module detection and initialisation, and the command that starts the multiplexer.
// A data DLC with --data at runs a smaller one of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/modemsim/simevents.h"
#include "tools/modemsim/simoptions.h"

class TSimAt {
 public:
  enum class Role { Module, Dlc };

  TSimAt(const TSimOptions& options, TSimEvents& events, Role role = Role::Module, int dlc = 0);

  // Takes received octets and appends what the module sends back to out. Stops right after a
  // command line that started the multiplexer or whose answer is held back; returns the octets
  // consumed (none while an answer is held back).
  std::size_t Feed(const std::uint8_t* data, std::size_t n, std::string& out);
  // An answer held back by --delay: how long, and its release.
  bool Busy() const { return delayed_.has_value(); }
  int DelayMs() const { return delayed_ ? delayed_->DelayMs : 0; }
  void Release(std::string& out);
  // Where --speed-check reads the speed the host set on the line, in bits per second.
  void SetLineSpeed(std::function<long()> speed) { line_speed_ = std::move(speed); }
  // N1 of the multiplexer the last command line started; 0 in command mode.
  int MuxN1() const { return mux_n1_; }
  // Back in command mode after the multiplexer ended; settings stay as they were.
  void Resume();

  bool Echo() const { return echo_; }
  int CmuxMode() const { return cmux_mode_; }
  long Ipr() const { return ipr_; }

 private:
  // Longer command lines are refused (V.25ter asks for at least 40 characters).
  static constexpr std::size_t kMaxLine = 1023;

  // What a command line draws: the octets, their events, and the multiplexer it starts.
  struct TAnswer {
    std::string Text;
    std::vector<std::string> Events;
    int MuxN1 = 0;
    int DelayMs = 0;
  };

  std::string Who() const;  // the events' name of this interpreter
  void Execute(std::string line, std::string& out);
  TAnswer Interpret(const std::string& cmd);
  bool Chosen(const std::string& cmd, TAnswer& answer) const;
  void Deliver(TAnswer answer, std::string& out);
  void NoteLineSpeed();
  bool Basic(const std::string& cmd, std::size_t& at, std::vector<std::string>& info);
  bool Extended(const std::string& cmd, std::vector<std::string>& info, bool& starts_mux);
  bool CmuxSet(const std::string& args);

  const TSimOptions& options_;
  TSimEvents& events_;
  Role role_;
  int dlc_;
  bool echo_ = true;
  int cmux_mode_;
  long ipr_;
  std::string line_;
  bool overflow_ = false;
  int mux_n1_ = 0;
  int pending_n1_ = 0;
  std::optional<TAnswer> delayed_;
  std::function<long()> line_speed_;
  long noted_speed_ = -1;
};
