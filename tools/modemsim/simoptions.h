// Command-line options of modem-sim and the module profiles they start from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a data DLC does: echo, answer AT commands, count what arrives, or send a known stream.
enum class TSimData { Echo, At, Sink, Source };
// What ends multiplexer mode besides a close-down command: the disconnection of DLC 0, or
// nothing (a module that waits for the close-down even after DLC 0 was disconnected).
enum class TSimClose { Disc, Cld };

struct TSimFlowOff {
  int Dlc = 0;
  int AfterMs = 0;  // after the DLC was opened
  int ForMs = 0;
};

// A command-mode answer chosen for one command (see SimCommandMatches).
struct TSimReply {
  enum Kind { Error, Silent, Answer };
  std::string Command;  // upper case, "AT" included
  Kind What = Error;
  std::string Text;  // sent as it is in place of the whole answer
};

struct TSimDelay {
  std::string Command;
  int Ms = 0;
};

// A change of the module's own lines on a DLC, some time after it was opened.
struct TSimLines {
  int Dlc = 0;
  int AfterMs = 0;
  std::uint8_t V24 = 0;
  int Break = -1;  // the break octet, or -1 for none
};

// A control message the module starts on DLC 0, some time after DLC 0 was opened.
struct TSimModuleCommand {
  std::string Name;
  std::vector<std::uint8_t> Message;  // the whole information field
  int AfterMs = 0;
};

// A frame the module sends on a DLC of its own accord, once, AfterMs after that DLC opened.
struct TSimModuleFrame {
  std::uint8_t Type = 0;  // FT_DISC or FT_SABM
  int Dlc = 0;
  int AfterMs = 0;
};

inline std::array<TSimData, 64> MakeDataModes(TSimData mode) {
  std::array<TSimData, 64> modes;
  modes.fill(mode);
  return modes;
}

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
  std::string CmuxQuery;  // the AT+CMUX=? information line; empty: built from N1Max
  std::string Banner;     // unsolicited text at start and after each return to command mode
  bool SpeedCheck = false;
  std::vector<TSimReply> Replies;
  std::vector<TSimDelay> Delays;
  // Multiplexer mode
  TSimClose Close = TSimClose::Disc;
  std::array<bool, 64> Refuse{};
  bool RejectPsc = false;
  std::array<TSimData, 64> Data = MakeDataModes(TSimData::Echo);  // by DLC
  long SourceRate = 0;  // octets per second of each source DLC; 0: as fast as allowed
  std::vector<TSimLines> Lines;
  std::vector<TSimModuleCommand> ModuleCommands;
  std::vector<TSimModuleFrame> ModuleFrames;
  bool Mode0 = false;          // the quirks of a module in CMUXMODE 0
  bool GrantAfterMsc = false;  // a DLC is granted only after the initiator's MSC
  long Baud = 0;               // 0: as fast as the pty goes
  int TestIntervalMs = 0;
  // Faults
  int Lose = 0;
  int Corrupt = 0;
  int Garbage = 0;
  int FaultDlc = -1;  // -1: frames of every DLC
  long HangAfter = -1;
  std::vector<TSimFlowOff> FlowOff;
  bool IgnoreRtr = false;  // data goes out whatever the initiator's RTR and FC say
  // Output
  std::string Events;
  std::string Capture;  // the frames of the link as a pcap file
  bool Help = false;
  bool ShowVersion = false;  // --version without a text
};

inline constexpr int kSimExitUsage = 2;

// Fills options from the command line: a profile first (when one is named), then every other
// option in order. Returns 0, or kSimExitUsage with a message for the user in error.
int ParseSimOptions(int argc, const char* const* argv, TSimOptions& options, std::string& error);

// Sets the answers a module type gives; false for an unknown name.
bool ApplySimProfile(const std::string& name, TSimOptions& options);
std::vector<std::string> SimProfileNames();

const char* SimUsage();

// Whether a command line (upper case, starting with "AT") is what a rule names: the same text,
// or, for a rule ending in "=", any setting of that command ("AT+IPR=" matches "AT+IPR=0" but
// not "AT+IPR=?").
bool SimCommandMatches(std::string_view rule, std::string_view line);
