#include "tools/modemsim/simoptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include "src/cmuxframe.h"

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

std::string Upper(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A command line as the program sends it: "AT" first, one line.
bool ToCommand(std::string_view text, std::string& command) {
  if (text.size() < 2 || text.size() > 200 || text.find_first_of("\r\n") != std::string_view::npos)
    return false;
  command = Upper(text);
  return command.rfind("AT", 0) == 0;
}

// "CMD=VALUE" split at the last "=", so that the command may hold one itself.
bool SplitLast(std::string_view text, std::string& command, std::string_view& value) {
  const std::size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || !ToCommand(text.substr(0, eq), command)) return false;
  value = text.substr(eq + 1);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Texts on the command line spell CR, LF, tab, a backslash and any octet as \r \n \t \\ \xHH.
bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// An octet as 0xHH or in decimal.
bool ToOctet(std::string_view text, int& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 255) return false;
    value = static_cast<int>(v);
    return true;
  }
  return ToInt(text, value, 0, 255);
}

std::vector<std::string_view> Fields(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// DLC,AFTER,V24[,BREAK]
bool ToLines(std::string_view text, TSimLines& l) {
  const std::vector<std::string_view> f = Fields(text, ',');
  int v24 = 0;
  if (f.size() < 3 || f.size() > 4 || !ToInt(f[0], l.Dlc, 1, 63) ||
      !ToInt(f[1], l.AfterMs, 0, 86400000) || !ToOctet(f[2], v24))
    return false;
  l.V24 = static_cast<std::uint8_t>(v24);
  l.Break = -1;
  return f.size() == 3 || ToOctet(f[3], l.Break);
}

// TYPE,AFTER with TYPE one of the names below or hex:OCTETS for a message given octet by octet.
bool ToModuleCommand(std::string_view text, TSimModuleCommand& c) {
  const std::size_t comma = text.rfind(',');
  if (comma == std::string_view::npos || !ToInt(text.substr(comma + 1), c.AfterMs, 0, 86400000))
    return false;
  const std::string_view type = text.substr(0, comma);
  static const struct {
    const char* Name;
    std::vector<std::uint8_t> Message;
  } kNamed[] = {
      {"cld", {0xC3, 0x01}},
      {"psc", {0x43, 0x01}},
      {"fcoff", {0x63, 0x01}},
      {"fcon", {0xA3, 0x01}},
      {"test", {0x23, 0x09, 'S', 'i', 'm'}},
      // 0xF0 is no type of the basic option.
      {"unknown", {0xF3, 0x01}},
      // A Test command that announces five value octets and brings one.
      {"malformed", {0x23, 0x0B, 'x'}},
  };
  for (const auto& n : kNamed) {
    if (type != n.Name) continue;
    c.Name = n.Name;
    c.Message = n.Message;
    return true;
  }
  if (type.rfind("hex:", 0) != 0) return false;
  const std::string_view hex = type.substr(4);
  if (hex.empty() || hex.size() % 2 != 0) return false;
  c.Message.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    c.Message.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  c.Name = std::string(type);
  return true;
}

// TYPE,DLC,AFTER with TYPE disc or sabm.
bool ToModuleFrame(std::string_view text, TSimModuleFrame& f) {
  const std::vector<std::string_view> p = Fields(text, ',');
  if (p.size() != 3 || !ToInt(p[1], f.Dlc, 0, 63) || !ToInt(p[2], f.AfterMs, 0, 86400000))
    return false;
  if (p[0] == "disc")
    f.Type = FT_DISC;
  else if (p[0] == "sabm")
    f.Type = FT_SABM;
  else
    return false;
  return true;
}

bool ToDataMode(std::string_view text, TSimData& mode) {
  static const struct {
    const char* Name;
    TSimData Mode;
  } kModes[] = {{"echo", TSimData::Echo},
                {"at", TSimData::At},
                {"sink", TSimData::Sink},
                {"source", TSimData::Source}};
  for (const auto& m : kModes)
    if (text == m.Name) return mode = m.Mode, true;
  return false;
}

// MODE for every DLC, or DLC=MODE,DLC=MODE...
bool ToDataModes(std::string_view text, std::array<TSimData, 64>& modes) {
  TSimData all;
  if (ToDataMode(text, all)) {
    modes.fill(all);
    return true;
  }
  std::array<TSimData, 64> out = modes;
  for (std::string_view item : Fields(text, ',')) {
    const std::size_t eq = item.find('=');
    int dlc = 0;
    if (eq == std::string_view::npos || !ToInt(item.substr(0, eq), dlc, 1, 63) ||
        !ToDataMode(item.substr(eq + 1), out[static_cast<std::size_t>(dlc)]))
      return false;
  }
  modes = out;
  return true;
}

}  // namespace

bool SimCommandMatches(std::string_view rule, std::string_view line) {
  if (rule.size() > 1 && rule.back() == '=')
    return line.size() > rule.size() && line.substr(0, rule.size()) == rule &&
           line.substr(rule.size()) != "?";
  return rule == line;
}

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
      "--link",       "--profile",       "--version", "--cgmr",    "--model",    "--cmuxmode",
      "--n1-max",     "--n1-default",    "--ipr",     "--close",   "--refuse",   "--data",
      "--baud",       "--test-interval", "--lose",    "--corrupt", "--garbage",  "--fault-dlc",
      "--hang-after", "--flow-off",      "--events",  "--error",   "--silent",   "--answer",
      "--delay",      "--cmux-query",    "--banner",  "--lines",   "--send-cmd", "--source-rate",
      "--capture",    "--send-frame"};
  static const char* const kFlags[] = {"--no-cmuxmode", "--no-cmux-query", "--reject-psc",
                                       "--speed-check", "--mode0",         "--grant-after-msc",
                                       "--ignore-rtr",  "--help",          "-h"};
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
    // --version without a text asks for the tool's own version; with one it stays the answer
    // to AT+CGMR, as scripts written before --cgmr give it.
    if (arg.Name == "--version" && !arg.HasValue &&
        (i + 1 >= argc || std::string_view(argv[i + 1]).rfind("-", 0) == 0)) {
      o.ShowVersion = true;
      continue;
    }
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
    } else if (n == "--cgmr" || n == "--version" || n == "--model" || n == "--cmux-query") {
      // One line of text: a CR or LF would end the answer early.
      if (v.empty() || v.find_first_of("\r\n") != std::string::npos || v.size() > 200)
        return fail("option '" + n + "' needs one line of text (at most 200 characters)");
      if (n == "--cmux-query") {
        o.CmuxQuery = v;
        o.NoCmuxQuery = false;
      } else {
        (n == "--model" ? o.Model : o.Version) = v;
      }
    } else if (n == "--error" || n == "--silent") {
      TSimReply reply;
      if (!ToCommand(v, reply.Command))
        return fail("option '" + n + "' needs a command line starting with AT, not '" + v + "'");
      reply.What = n == "--error" ? TSimReply::Error : TSimReply::Silent;
      o.Replies.push_back(std::move(reply));
    } else if (n == "--answer") {
      TSimReply reply;
      std::string_view text;
      if (!SplitLast(v, reply.Command, text) || !Unescape(text, reply.Text))
        return fail(
            "option '--answer' needs CMD=TEXT (CMD starting with AT; in TEXT \\r \\n "
            "\\t \\\\ \\xHH, and \\x3D for '='), not '" +
            v + "'");
      reply.What = TSimReply::Answer;
      o.Replies.push_back(std::move(reply));
    } else if (n == "--delay") {
      TSimDelay delay;
      std::string_view ms;
      if (!SplitLast(v, delay.Command, ms) || !ToInt(ms, delay.Ms, 1, 86400000))
        return fail(
            "option '--delay' needs CMD=MS (CMD starting with AT, 1 to 86400000 ms), not '" + v +
            "'");
      o.Delays.push_back(std::move(delay));
    } else if (n == "--banner") {
      if (!Unescape(v, o.Banner) || o.Banner.empty() || o.Banner.size() > 1000)
        return fail(
            "option '--banner' needs a text of 1 to 1000 octets (\\r \\n \\t \\\\ "
            "\\xHH allowed), not '" +
            v + "'");
    } else if (n == "--speed-check")
      o.SpeedCheck = true;
    else if (n == "--lines") {
      TSimLines l;
      if (!ToLines(v, l))
        return fail(
            "option '--lines' needs DLC,AFTER,V24[,BREAK] (DLC 1-63, milliseconds, "
            "octets as 0xHH or decimal), not '" +
            v + "'");
      o.Lines.push_back(l);
    } else if (n == "--send-cmd") {
      TSimModuleCommand c;
      if (!ToModuleCommand(v, c))
        return fail(
            "option '--send-cmd' needs TYPE,AFTER (TYPE cld, psc, test, unknown, "
            "malformed or hex:OCTETS; milliseconds), not '" +
            v + "'");
      o.ModuleCommands.push_back(std::move(c));
    } else if (n == "--send-frame") {
      TSimModuleFrame f;
      if (!ToModuleFrame(v, f))
        return fail(
            "option '--send-frame' needs TYPE,DLC,AFTER (TYPE disc or sabm; DLC 0-63; "
            "milliseconds), not '" +
            v + "'");
      o.ModuleFrames.push_back(f);
    } else if (n == "--source-rate")
      r = number_long(o.SourceRate, 0, 4000000);
    else if (n == "--mode0")
      o.Mode0 = true;
    else if (n == "--grant-after-msc")
      o.GrantAfterMsc = true;
    else if (n == "--ignore-rtr")
      o.IgnoreRtr = true;
    else if (n == "--cmuxmode")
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
      if (!ToDataModes(v, o.Data))
        return fail(
            "option '--data' takes echo, at, sink or source, for all DLCs or as "
            "DLC=MODE,... , not '" +
            v + "'");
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
    } else if (n == "--capture") {
      if (v.empty()) return fail("option '--capture' needs a file name");
      o.Capture = v;
    }
    if (r != 0) return r;
  }
  if (!o.Help && !o.ShowVersion && o.Link.empty()) return fail("option '--link PATH' is required");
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
         "  --cgmr TEXT           answer to AT+CGMR (also --version TEXT)\n"
         "  --model TEXT          answer to AT+CGMM\n"
         "  --cmuxmode N          AT#CMUXMODE value at start (0-7, default 0)\n"
         "  --no-cmuxmode         AT#CMUXMODE? and AT#CMUXMODE=n answer ERROR\n"
         "  --n1-max N            largest frame size N1 accepted by AT+CMUX (default 1509)\n"
         "  --no-cmux-query       AT+CMUX=? answers ERROR\n"
         "  --cmux-query TEXT     information line of the AT+CMUX=? answer, e.g.\n"
         "                        \"+CMUX: (0),(0),(1-6),(10-100)\" (N1 accepted stays --n1-max)\n"
         "  --n1-default N        N1 of AT+CMUX=0 without a frame size (default 122)\n"
         "  --ipr N               AT+IPR? value at start, 0 = autobauding (default 115200)\n"
         "  --speed-check         AT+IPR=N other than 0 answers ERROR unless N is the speed the\n"
         "                        host set on the pty; events show \"host speed N\"\n"
         "  --banner TEXT         sent as CR LF TEXT CR LF at start, when the host flushes the\n"
         "                        line in command mode (opening a port does), and after each\n"
         "                        return to command mode\n"
         "Answers per command (each may be given several times). CMD is a command line as\n"
         "the program sends it, \"AT\" included, in any case: AT+CMUX=?, AT+IPR?, AT#CMUXMODE=1.\n"
         "A CMD ending in \"=\" stands for every setting of that command (AT+IPR= matches\n"
         "AT+IPR=0 and AT+IPR=115200, not AT+IPR=?). The first of --silent, --error, --answer\n"
         "that matches decides; such a command is not carried out.\n"
         "  --error CMD           answer ERROR\n"
         "  --silent CMD          answer nothing (the echo still comes)\n"
         "  --answer CMD=TEXT     answer TEXT exactly as given, after the echo (split at the\n"
         "                        last \"=\"); write \\r \\n \\t \\\\ \\xHH, \\x3D for \"=\"\n"
         "  --delay CMD=MS        carry the command out, answer it MS ms late; input waits\n"
         "Multiplexer mode:\n"
         "  --data MODE           what data DLCs do: echo (default), at (answers AT, ATI),\n"
         "                        sink (counts what arrives), source (sends octet i = i mod 251\n"
         "                        from i = 0 at each opening); or one per DLC, as in\n"
         "                        1=at,2=echo,3=source. Sinks and sources print\n"
         "                        \"sink|source dlc N: OCTETS octets, sha256 HEX\" when the DLC\n"
         "                        closes, and totals at exit\n"
         "  --source-rate N       octets per second of each source DLC (default 0: as fast as\n"
         "                        the line and the initiator's RTR allow)\n"
         "  --refuse LIST         DLCs answered with DM, e.g. 2,3\n"
         "  --reject-psc          refuse power saving requests\n"
         "  --close disc|cld      leave multiplexer mode on DISC of DLC 0 (default) or only on\n"
         "                        a close-down command\n"
         "  --baud N              pace both directions at N/10 octets per second\n"
         "  --test-interval MS    send a Test command every MS milliseconds\n"
         "  --lines DLC,AFTER,V24[,BREAK]  AFTER ms after DLC opened, send its V.24 octet V24\n"
         "                        (0xHH or decimal, e.g. 0xCD adds RI), with a break octet\n"
         "                        BREAK (e.g. 0x03) if given; RTR stays subject to flow control\n"
         "  --send-cmd TYPE,AFTER  AFTER ms after DLC 0 opened, send a control command: cld,\n"
         "                        psc, fcoff, fcon, test, unknown (type 0xF0), malformed (cut\n"
         "                        short), or hex:OCTETS (the whole message, e.g. hex:E30305)\n"
         "  --send-frame TYPE,DLC,AFTER  once, AFTER ms after DLC opened, send it a frame of our\n"
         "                        own: disc (the DLC is closed on our side at once) or sabm\n"
         "  --mode0               quirks of a module in CMUXMODE 0: its UIH frames carry C/R 1,\n"
         "                        and it answers an MSC with its own lines instead of an echo\n"
         "  --grant-after-msc     grant an opened DLC only after the initiator's MSC for it\n"
         "Faults (frames counted from start):\n"
         "  --lose K              drop every K-th frame sent\n"
         "  --corrupt K           send every K-th frame with a wrong FCS\n"
         "  --garbage K           send stray octets before every K-th frame\n"
         "  --fault-dlc N         count only frames of DLC N for the three above\n"
         "  --hang-after N        stop answering after N frames received in multiplexer mode\n"
         "  --flow-off DLC,AFTER,FOR  clear RTR of DLC AFTER ms after it opened, for FOR ms\n"
         "  --ignore-rtr          send data whatever the initiator's RTR and FC say\n"
         "Output:\n"
         "  --events FILE         write one line per event (AT command, answer, frame, state)\n"
         "  --capture FILE        write every frame of the link, both ways, as a pcap file that\n"
         "                        Wireshark decodes (tshark -r FILE -O mux27010)\n"
         "  -h, --help            show this text\n"
         "  --version             print the version of modem-sim and exit\n"
         "\n"
         "Exit status: 0 after SIGINT or SIGTERM, 1 when the pty, link or events file cannot be\n"
         "set up, 2 for bad options.\n";
}
