#include "tools/modemsim/simoptions.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

struct TProfile {
  const char* Name;
  const char* Version;
  const char* Model;
  bool CmuxMode;
  int N1Max;
  long Ipr;
  TSimClose Close;
};

// The first two characters of the version decide the program's detection: 07, 10, 11 and 13
// with AT#CMUXMODE? answered OK give mode 1, the same without it mode 0, 12 or "V_" with an
// XMM6260 model HSPA; a version that is not a number is not detected at all (the operator
// selects SIEMENS).
constexpr TProfile kProfiles[] = {
    {"corvane-mode-1", "10.00.146", "Corvane CM910", true, 1509, 115200, TSimClose::Disc},
    {"corvane-mode-0", "07.02.504", "Corvane CM864", false, 1509, 115200, TSimClose::Disc},
    {"hspa", "12.00.004", "Corvane HE910", false, 1509, 115200, TSimClose::Disc},
    {"hspa-xmm6260", "V_1.1.0.9", "XMM6260 HSPA", false, 1509, 115200, TSimClose::Disc},
    {"siemens", "REVISION 03.01", "S35", false, 98, 0, TSimClose::Cld},
};

bool ToLong(std::string_view text, long& value, long low, long high) {
  if (text.empty()) return false;
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  value = v;
  return true;
}

bool ToInt(std::string_view text, int& value, int low, int high) {
  long v = 0;
  if (!ToLong(text, v, low, high)) return false;
  value = static_cast<int>(v);
  return true;
}

// "1,3,4": each a DLC from 1 to 63.
bool ToDlcSet(std::string_view text, std::array<bool, 64>& set) {
  std::array<bool, 64> out{};
  while (true) {
    const std::size_t comma = text.find(',');
    int dlc = 0;
    if (!ToInt(text.substr(0, comma), dlc, 1, 63)) return false;
    out[static_cast<std::size_t>(dlc)] = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  for (std::size_t i = 0; i < out.size(); ++i) set[i] = set[i] || out[i];
  return true;
}

bool ToFlowOff(std::string_view text, TSimFlowOff& f) {
  const std::size_t a = text.find(',');
  if (a == std::string_view::npos) return false;
  const std::size_t b = text.find(',', a + 1);
  if (b == std::string_view::npos) return false;
  return ToInt(text.substr(0, a), f.Dlc, 1, 63) &&
         ToInt(text.substr(a + 1, b - a - 1), f.AfterMs, 0, 86400000) &&
         ToInt(text.substr(b + 1), f.ForMs, 1, 86400000);
}

}  // namespace

bool ApplySimProfile(const std::string& name, TSimOptions& o) {
  for (const TProfile& p : kProfiles) {
    if (name != p.Name) continue;
    o.Profile = p.Name;
    o.Version = p.Version;
    o.Model = p.Model;
    o.NoCmuxMode = !p.CmuxMode;
    o.N1Max = p.N1Max;
    o.NoCmuxQuery = false;
    o.Ipr = p.Ipr;
    o.Close = p.Close;
    return true;
  }
  return false;
}

std::vector<std::string> SimProfileNames() {
  std::vector<std::string> names;
  for (const TProfile& p : kProfiles) names.emplace_back(p.Name);
  return names;
}

int ParseSimOptions(int argc, const char* const* argv, TSimOptions& o, std::string& error) {
  // Split "--name=value" and "--name value" into pairs first, so the profile can be applied
  // before any option that overrides part of it, wherever it stands.
  struct TArg {
    std::string Name;
    std::string Value;
    bool HasValue = false;
  };
  static const char* const kWithValue[] = {
      "--link",    "--profile",    "--version",       "--model",    "--cmuxmode",
      "--n1-max",  "--n1-default", "--ipr",           "--close",    "--refuse",
      "--data",    "--baud",       "--test-interval", "--lose",     "--corrupt",
      "--garbage", "--fault-dlc",  "--hang-after",    "--flow-off", "--events"};
  static const char* const kFlags[] = {"--no-cmuxmode", "--no-cmux-query", "--reject-psc", "--help",
                                       "-h"};
  auto fail = [&](const std::string& message) {
    error = message;
    return kSimExitUsage;
  };

  std::vector<TArg> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    TArg arg;
    const std::size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      arg.Name = a.substr(0, eq);
      arg.Value = a.substr(eq + 1);
      arg.HasValue = true;
    } else {
      arg.Name = a;
    }
    bool takes = false, known = false;
    for (const char* n : kWithValue) takes = takes || arg.Name == n;
    for (const char* n : kFlags) known = known || arg.Name == n;
    if (!takes && !known) return fail("unknown option '" + a + "'");
    if (known && arg.HasValue) return fail("option '" + arg.Name + "' takes no value");
    if (takes && !arg.HasValue) {
      if (i + 1 >= argc) return fail("option '" + arg.Name + "' needs a value");
      arg.Value = argv[++i];
      arg.HasValue = true;
    }
    args.push_back(std::move(arg));
  }

  std::string profile = "corvane-mode-1";
  for (const TArg& a : args)
    if (a.Name == "--profile") profile = a.Value;
  if (!ApplySimProfile(profile, o)) {
    std::string known;
    for (const std::string& n : SimProfileNames()) known += (known.empty() ? "" : ", ") + n;
    return fail("unknown profile '" + profile + "' (known: " + known + ")");
  }

  bool n1_default_given = false;
  for (const TArg& a : args) {
    const std::string& n = a.Name;
    const std::string& v = a.Value;
    auto number = [&](int& field, int low, int high) {
      return ToInt(v, field, low, high)
                 ? 0
                 : fail("option '" + n + "' needs a number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not '" + v + "'");
    };
    auto number_long = [&](long& field, long low, long high) {
      return ToLong(v, field, low, high)
                 ? 0
                 : fail("option '" + n + "' needs a number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not '" + v + "'");
    };
    int r = 0;
    if (n == "--help" || n == "-h")
      o.Help = true;
    else if (n == "--profile")
      continue;
    else if (n == "--link") {
      if (v.empty()) return fail("option '--link' needs a path");
      o.Link = v;
    } else if (n == "--version" || n == "--model") {
      // One line of text: a CR or LF would end the answer early.
      if (v.empty() || v.find_first_of("\r\n") != std::string::npos || v.size() > 200)
        return fail("option '" + n + "' needs one line of text (at most 200 characters)");
      (n == "--version" ? o.Version : o.Model) = v;
    } else if (n == "--cmuxmode")
      r = number(o.CmuxMode, 0, 7);
    else if (n == "--no-cmuxmode")
      o.NoCmuxMode = true;
    else if (n == "--n1-max")
      r = number(o.N1Max, 1, 32768);
    else if (n == "--no-cmux-query")
      o.NoCmuxQuery = true;
    else if (n == "--n1-default") {
      r = number(o.N1Default, 1, 32768);
      n1_default_given = true;
    } else if (n == "--ipr")
      r = number_long(o.Ipr, 0, 4000000);
    else if (n == "--close") {
      if (v == "disc")
        o.Close = TSimClose::Disc;
      else if (v == "cld")
        o.Close = TSimClose::Cld;
      else
        return fail("option '--close' takes disc or cld, not '" + v + "'");
    } else if (n == "--refuse") {
      if (!ToDlcSet(v, o.Refuse))
        return fail("option '--refuse' needs DLC numbers from 1 to 63 separated by commas");
    } else if (n == "--reject-psc")
      o.RejectPsc = true;
    else if (n == "--data") {
      if (v == "echo")
        o.Data = TSimData::Echo;
      else if (v == "at")
        o.Data = TSimData::At;
      else if (v == "sink")
        o.Data = TSimData::Sink;
      else
        return fail("option '--data' takes echo, at or sink, not '" + v + "'");
    } else if (n == "--baud")
      r = number_long(o.Baud, 50, 4000000);
    else if (n == "--test-interval")
      r = number(o.TestIntervalMs, 0, 86400000);
    else if (n == "--lose")
      r = number(o.Lose, 1, 1000000);
    else if (n == "--corrupt")
      r = number(o.Corrupt, 1, 1000000);
    else if (n == "--garbage")
      r = number(o.Garbage, 1, 1000000);
    else if (n == "--fault-dlc")
      r = number(o.FaultDlc, 0, 63);
    else if (n == "--hang-after")
      r = number_long(o.HangAfter, 0, 1000000000);
    else if (n == "--flow-off") {
      TSimFlowOff f;
      if (!ToFlowOff(v, f))
        return fail("option '--flow-off' needs DLC,AFTER,FOR (DLC 1-63, milliseconds), not '" + v +
                    "'");
      o.FlowOff.push_back(f);
    } else if (n == "--events") {
      if (v.empty()) return fail("option '--events' needs a file name");
      o.Events = v;
    }
    if (r != 0) return r;
  }
  if (!o.Help && o.Link.empty()) return fail("option '--link PATH' is required");
  // A module's default frame size lies within its range unless the user says otherwise.
  if (!n1_default_given) o.N1Default = std::min(o.N1Default, o.N1Max);
  if (o.N1Default > o.N1Max)
    return fail("--n1-default (" + std::to_string(o.N1Default) + ") is above --n1-max (" +
                std::to_string(o.N1Max) + ")");
  return 0;
}

const char* SimUsage() {
  return "Usage: modem-sim --link PATH [options]\n"
         "A cellular module on a pseudo-terminal: it answers AT commands, then plays the\n"
         "responding side of a TS 27.010 basic-option multiplexer. Prints \"ready PATH\" when\n"
         "it accepts input; SIGINT or SIGTERM end it and remove the link.\n"
         "\n"
         "  --link PATH           symbolic link to the pty to create (an existing link is "
         "replaced,\n"
         "                        any other file is left alone)\n"
         "  --profile NAME        answers of one module type: corvane-mode-1 (default),\n"
         "                        corvane-mode-0, hspa, hspa-xmm6260, siemens; the options\n"
         "                        below change single answers (defaults: corvane-mode-1)\n"
         "Command mode:\n"
         "  --version TEXT        answer to AT+CGMR\n"
         "  --model TEXT          answer to AT+CGMM\n"
         "  --cmuxmode N          AT#CMUXMODE value at start (0-7, default 0)\n"
         "  --no-cmuxmode         AT#CMUXMODE? and AT#CMUXMODE=n answer ERROR\n"
         "  --n1-max N            largest frame size N1 accepted by AT+CMUX (default 1509)\n"
         "  --no-cmux-query       AT+CMUX=? answers ERROR\n"
         "  --n1-default N        N1 of AT+CMUX=0 without a frame size (default 122)\n"
         "  --ipr N               AT+IPR? value at start, 0 = autobauding (default 115200)\n"
         "Multiplexer mode:\n"
         "  --data MODE           what a data DLC does: echo (default), at (answers AT, ATI),\n"
         "                        sink (counts; octets and SHA-256 per DLC printed at exit)\n"
         "  --refuse LIST         DLCs answered with DM, e.g. 2,3\n"
         "  --reject-psc          refuse power saving requests\n"
         "  --close disc|cld      leave multiplexer mode on DISC of DLC 0 (default) or only on\n"
         "                        a close-down command\n"
         "  --baud N              pace both directions at N/10 octets per second\n"
         "  --test-interval MS    send a Test command every MS milliseconds\n"
         "Faults (frames counted from start):\n"
         "  --lose K              drop every K-th frame sent\n"
         "  --corrupt K           send every K-th frame with a wrong FCS\n"
         "  --garbage K           send stray octets before every K-th frame\n"
         "  --fault-dlc N         count only frames of DLC N for the three above\n"
         "  --hang-after N        stop answering after N frames received in multiplexer mode\n"
         "  --flow-off DLC,AFTER,FOR  clear RTR of DLC AFTER ms after it opened, for FOR ms\n"
         "Output:\n"
         "  --events FILE         write one line per event (AT command, answer, frame, state)\n"
         "  -h, --help            show this text\n"
         "\n"
         "Exit status: 0 after SIGINT or SIGTERM, 1 when the pty, link or events file cannot be\n"
         "set up, 2 for bad options.\n";
}
