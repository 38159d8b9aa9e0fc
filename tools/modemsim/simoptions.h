// Command-line options of modem-sim and the module profiles they start from.
#pragma once

#include <array>
#include <string>
#include <vector>

enum class TSimData { Echo, At, Sink };
// What ends multiplexer mode besides a close-down command: the disconnection of DLC 0, or
// nothing (a module that waits for the close-down even after DLC 0 was disconnected).
enum class TSimClose { Disc, Cld };

struct TSimFlowOff {
  int Dlc = 0;
  int AfterMs = 0;  // after the DLC was opened
  int ForMs = 0;
};

struct TSimOptions {
  std::string Link;
  std::string Profile;
  // Command mode
  std::string Version;  // AT+CGMR
  std::string Model;    // AT+CGMM
  int CmuxMode = 0;
  bool NoCmuxMode = false;
  int N1Max = 1509;
  bool NoCmuxQuery = false;
  int N1Default = 122;  // N1 of a bare AT+CMUX=0
  long Ipr = 115200;
  // Multiplexer mode
  TSimClose Close = TSimClose::Disc;
  std::array<bool, 64> Refuse{};
  bool RejectPsc = false;
  TSimData Data = TSimData::Echo;
  long Baud = 0;  // 0: as fast as the pty goes
  int TestIntervalMs = 0;
  // Faults
  int Lose = 0;
  int Corrupt = 0;
  int Garbage = 0;
  int FaultDlc = -1;  // -1: frames of every DLC
  long HangAfter = -1;
  std::vector<TSimFlowOff> FlowOff;
  // Output
  std::string Events;
  bool Help = false;
};

inline constexpr int kSimExitUsage = 2;

// Fills options from the command line: a profile first (when one is named), then every other
// option in order. Returns 0, or kSimExitUsage with a message for the user in error.
int ParseSimOptions(int argc, const char* const* argv, TSimOptions& options, std::string& error);

// Sets the answers a module type gives; false for an unknown name.
bool ApplySimProfile(const std::string& name, TSimOptions& options);
std::vector<std::string> SimProfileNames();

const char* SimUsage();
