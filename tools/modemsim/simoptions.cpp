/*
 * Turns the command line into a TSimOptions and builds the usage text, both from the single
 * kOptionRows table. ParseSimOptions works in three passes. It first pairs every argument with its
 * row and value. It then applies the last --profile given. Last, it runs each row's Apply in
 * command-line order, so a later option overrides an earlier one and any option overrides the
 * profile. The small To* parsers check one value each; they return false and leave the target
 * unchanged or only partly written, and the row turns that into an error message and the usage
 * exit status.
 */
#include "tools/modemsim/simoptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include "src/cmuxframe.h"

namespace {

// One module type's preset answers; ApplySimProfile copies these fields into TSimOptions and
// resets NoCmuxQuery along with them.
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

// Decimal only: from_chars must consume the whole text, so " 5", "5x" and "+5" fail while "-5"
// parses and then meets the range check; value is written only on success.
bool ToLong(std::string_view text, long& value, long low, long high) {
  if (text.empty()) return false;
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  value = v;
  return true;
}

// The range is given as ints, so a value that passes always fits the narrowing cast.
bool ToInt(std::string_view text, int& value, int low, int high) {
  long v = 0;
  if (!ToLong(text, v, low, high)) return false;
  value = static_cast<int>(v);
  return true;
}

// "1,3,4": each a DLC from 1 to 63.
bool ToDlcSet(std::string_view text, std::array<bool, 64>& set) {
  // Built in a copy so that a bad item, an empty one from "1,,3", or a trailing comma leaves set
  // untouched; on success the DLCs are added to those already set, so repeated --refuse options
  // accumulate.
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

// Needs two commas; anything after the second is read as FOR, so "2,100,50,7" fails in ToInt.
// AFTER may be 0 but FOR must be at least 1 ms.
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
  // The cast to unsigned char keeps toupper defined for octets above 127.
  for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A command line as the program sends it: "AT" first, one line.
bool ToCommand(std::string_view text, std::string& command) {
  // Checked before upper-casing; "at+cgmr" becomes "AT+CGMR", and the prefix test after
  // upper-casing accepts any case of "at".
  if (text.size() < 2 || text.size() > 200 || text.find_first_of("\r\n") != std::string_view::npos)
    return false;
  command = Upper(text);
  return command.rfind("AT", 0) == 0;
}

// "CMD=VALUE" split at the last "=", so that the command may hold one itself.
bool SplitLast(std::string_view text, std::string& command, std::string_view& value) {
  // Example: "AT+CMUX=0=OK" gives command "AT+CMUX=0" and value "OK"; "AT+IPR==5" gives command
  // "AT+IPR=" and value "5". A value can therefore never hold a literal '=', which is why --answer
  // asks for \x3D.
  const std::size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || !ToCommand(text.substr(0, eq), command)) return false;
  value = text.substr(eq + 1);
  return true;
}

// Returns -1 for anything that is not a hex digit, so callers test both digits of a pair before
// combining them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Texts on the command line spell CR, LF, tab, a backslash and any octet as \r \n \t \\ \xHH.
bool Unescape(std::string_view text, std::string& out) {
  // Cleared first, so a failed call leaves only a partial result that callers do not use.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character has nothing to escape and fails.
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
        // Two hex digits must follow the x; "\x4" at the end of the text fails. Example: "a\x3Db"
        // becomes "a=b".
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then steps past the second one.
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
  // "0x" alone is only two characters, so it falls through to the decimal path and fails there.
  // Example: "0xCD" gives 205.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    // from_chars accepts a minus sign for a signed type, so "0x-1" is caught only by the range
    // test.
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 255) return false;
    value = static_cast<int>(v);
    return true;
  }
  return ToInt(text, value, 0, 255);
}

// Always returns at least one field: an empty text gives one empty field, and "a,,b" gives three,
// with an empty middle that the numeric parsers then reject.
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
  // Three or four fields; DLC must be 1 to 63 here, and V24 may be any octet because ToOctet
  // checks only 0 to 255.
  if (f.size() < 3 || f.size() > 4 || !ToInt(f[0], l.Dlc, 1, 63) ||
      !ToInt(f[1], l.AfterMs, 0, 86400000) || !ToOctet(f[2], v24))
    return false;
  l.V24 = static_cast<std::uint8_t>(v24);
  // -1 marks "no break octet" when the fourth field is absent. Example: "2,500,0xCD" gives Break
  // -1, and "2,500,0xCD,0x03" gives Break 3.
  l.Break = -1;
  return f.size() == 3 || ToOctet(f[3], l.Break);
}

// TYPE,AFTER with TYPE one of the names below or hex:OCTETS for a message given octet by octet.
bool ToModuleCommand(std::string_view text, TSimModuleCommand& c) {
  // Split at the last comma, so AFTER is always the final field and the type is everything before
  // it.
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
  // Named types are matched exactly and in lower case; "CLD" is not found and then fails the hex:
  // test.
  for (const auto& n : kNamed) {
    if (type != n.Name) continue;
    c.Name = n.Name;
    c.Message = n.Message;
    return true;
  }
  if (type.rfind("hex:", 0) != 0) return false;
  const std::string_view hex = type.substr(4);
  // Digits must come in pairs; "hex:" with nothing after it, or an odd count, is refused.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  c.Message.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    c.Message.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  // The name kept is the text as given, "hex:" prefix included, so events can show what was asked
  // for.
  c.Name = std::string(type);
  return true;
}

// TYPE,DLC,AFTER with TYPE disc or sabm.
bool ToModuleFrame(std::string_view text, TSimModuleFrame& f) {
  const std::vector<std::string_view> p = Fields(text, ',');
  // Unlike the other DLC options, DLC 0 is accepted here, so a frame can be aimed at the control
  // channel.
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
  // A bare mode sets all 64 entries, DLC 0 included.
  if (ToDataMode(text, all)) {
    modes.fill(all);
    return true;
  }
  // Works on a copy so that one bad item leaves modes unchanged. DLCs not named keep their earlier
  // mode, so "--data sink --data 1=at" gives DLC 1 at and the rest sink.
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

// Rules ending in "=" match by prefix. Example: rule "AT+IPR=" matches "AT+IPR=115200" but not
// "AT+IPR=?", and not "AT+IPR=" itself, since the line must be longer than the rule. Any other
// rule must equal the line exactly, case included.
bool SimCommandMatches(std::string_view rule, std::string_view line) {
  if (rule.size() > 1 && rule.back() == '=')
    return line.size() > rule.size() && line.substr(0, rule.size()) == rule &&
           line.substr(rule.size()) != "?";
  return rule == line;
}

// Overwrites only the profile's fields; Replies, Delays and the other options are untouched. An
// unknown name returns false and changes nothing.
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

// Names in table order; ParseSimOptions lists them when a profile is unknown.
std::vector<std::string> SimProfileNames() {
  std::vector<std::string> names;
  for (const TProfile& p : kProfiles) names.emplace_back(p.Name);
  return names;
}

namespace {

// What an option's row does with its value.
struct TApply {
  // Bound to one argument for the length of one Apply call; n and v refer to that argument's
  // stored strings.
  TSimOptions& o;
  const std::string& n;  // the option's name
  const std::string& v;  // its value
  std::string& error;
  bool& n1DefaultGiven;

  // Every helper returns 0 on success or the usage exit status after storing the message, and
  // ParseSimOptions stops at the first non-zero result.
  int Fail(const std::string& message) {
    error = message;
    return kSimExitUsage;
  }
  int Number(int& field, int low, int high) {
    return ToInt(v, field, low, high) ? 0 : NotInRange(low, high);
  }
  int NumberLong(long& field, long low, long high) {
    return ToLong(v, field, low, high) ? 0 : NotInRange(low, high);
  }
  int NotInRange(long low, long high) {
    return Fail("option '" + n + "' needs a number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + v + "'");
  }
  // One line of text: a CR or LF would end an answer early.
  int Line(std::string& field) {
    // Values longer than 200 characters are refused as well.
    if (v.empty() || v.find_first_of("\r\n") != std::string::npos || v.size() > 200)
      return Fail("option '" + n + "' needs one line of text (at most 200 characters)");
    field = v;
    return 0;
  }
  int Set(bool& flag) {
    flag = true;
    return 0;
  }
  int Reply(TSimReply::Kind what) {
    TSimReply reply;
    // Replies are appended in command-line order, which is the order in which "the first that
    // matches decides".
    if (!ToCommand(v, reply.Command))
      return Fail("option '" + n + "' needs a command line starting with AT, not '" + v + "'");
    reply.What = what;
    o.Replies.push_back(std::move(reply));
    return 0;
  }
  int File(std::string& field) {
    if (v.empty()) return Fail("option '" + n + "' needs a file name");
    field = v;
    return 0;
  }
};

// One row per option: its names and value as the usage shows them, its help (lines apart at
// '\n'), and what it does. The parser and the usage are both made from these rows; a section's
// heading stands before its first row.
struct TOptionRow {
  const char* Section;
  const char* Name;
  const char* Alias;
  const char* Value;  // nullptr: a flag
  const char* Help;
  int (*Apply)(TApply&);
};

// Printed by SimUsage above the --error row, the first of the answer options.
constexpr const char* kAnswersSection =
    "Answers per command (each may be given several times). CMD is a command line as\n"
    "the program sends it, \"AT\" included, in any case: AT+CMUX=?, AT+IPR?, AT#CMUXMODE=1.\n"
    "A CMD ending in \"=\" stands for every setting of that command (AT+IPR= matches\n"
    "AT+IPR=0 and AT+IPR=115200, not AT+IPR=?). The first of --silent, --error, --answer\n"
    "that matches decides; such a command is not carried out.\n";

// Row order is the order of the usage text only; options are applied in the order they appear on
// the command line.
const TOptionRow kOptionRows[] = {
    {nullptr, "--link", nullptr, "PATH",
     "symbolic link to the pty to create (an existing link is replaced,\n"
     "any other file is left alone)",
     [](TApply& a) {
       // The comma expression stores the path and yields 0.
       return a.v.empty() ? a.Fail("option '--link' needs a path") : (a.o.Link = a.v, 0);
     }},
    {nullptr, "--profile", nullptr, "NAME",
     "answers of one module type: corvane-mode-1 (default),\n"
     "corvane-mode-0, hspa, hspa-xmm6260, siemens; the options\n"
     "below change single answers (defaults: corvane-mode-1)",
     [](TApply&) { return 0; }},  // applied before every other option
    {"Command mode:\n", "--cgmr", nullptr, "TEXT", "answer to AT+CGMR (also --version TEXT)",
     [](TApply& a) { return a.Line(a.o.Version); }},
    {nullptr, "--model", nullptr, "TEXT", "answer to AT+CGMM",
     [](TApply& a) { return a.Line(a.o.Model); }},
    {nullptr, "--cmuxmode", nullptr, "N", "AT#CMUXMODE value at start (0-7, default 0)",
     [](TApply& a) { return a.Number(a.o.CmuxMode, 0, 7); }},
    {nullptr, "--no-cmuxmode", nullptr, nullptr, "AT#CMUXMODE? and AT#CMUXMODE=n answer ERROR",
     [](TApply& a) { return a.Set(a.o.NoCmuxMode); }},
    {nullptr, "--n1-max", nullptr, "N", "largest frame size N1 accepted by AT+CMUX (default 1509)",
     [](TApply& a) { return a.Number(a.o.N1Max, 1, 32768); }},
    {nullptr, "--no-cmux-query", nullptr, nullptr, "AT+CMUX=? answers ERROR",
     [](TApply& a) { return a.Set(a.o.NoCmuxQuery); }},
    {nullptr, "--cmux-query", nullptr, "TEXT",
     "information line of the AT+CMUX=? answer, e.g.\n"
     "\"+CMUX: (0),(0),(1-6),(10-100)\" (N1 accepted stays --n1-max)",
     [](TApply& a) {
       // Clearing the flag lets a later --cmux-query undo an earlier --no-cmux-query; a
       // --no-cmux-query after it sets the flag again.
       a.o.NoCmuxQuery = false;
       return a.Line(a.o.CmuxQuery);
     }},
    {nullptr, "--n1-default", nullptr, "N", "N1 of AT+CMUX=0 without a frame size (default 122)",
     [](TApply& a) {
       // Recorded even if the number then fails, though a failure ends parsing anyway.
       a.n1DefaultGiven = true;
       return a.Number(a.o.N1Default, 1, 32768);
     }},
    {nullptr, "--ipr", nullptr, "N", "AT+IPR? value at start, 0 = autobauding (default 115200)",
     [](TApply& a) { return a.NumberLong(a.o.Ipr, 0, 4000000); }},
    {nullptr, "--speed-check", nullptr, nullptr,
     "AT+IPR=N other than 0 answers ERROR unless N is the speed the\n"
     "host set on the pty; events show \"host speed N\"",
     [](TApply& a) { return a.Set(a.o.SpeedCheck); }},
    {nullptr, "--banner", nullptr, "TEXT",
     "sent as CR LF TEXT CR LF at start, when the host flushes the\n"
     "line in command mode (opening a port does), and after each\n"
     "return to command mode",
     [](TApply& a) {
       // The length limit counts octets after unescaping, so "\r\n" counts as two.
       if (!Unescape(a.v, a.o.Banner) || a.o.Banner.empty() || a.o.Banner.size() > 1000)
         return a.Fail(
             "option '--banner' needs a text of 1 to 1000 octets (\\r \\n \\t \\\\ "
             "\\xHH allowed), not '" +
             a.v + "'");
       return 0;
     }},
    {kAnswersSection, "--error", nullptr, "CMD", "answer ERROR",
     [](TApply& a) { return a.Reply(TSimReply::Error); }},
    {nullptr, "--silent", nullptr, "CMD", "answer nothing (the echo still comes)",
     [](TApply& a) { return a.Reply(TSimReply::Silent); }},
    {nullptr, "--answer", nullptr, "CMD=TEXT",
     "answer TEXT exactly as given, after the echo (split at the\n"
     "last \"=\"); write \\r \\n \\t \\\\ \\xHH, \\x3D for \"=\"",
     [](TApply& a) {
       TSimReply reply;
       std::string_view text;
       // CMD must start with AT, and TEXT must unescape cleanly; an empty TEXT is accepted.
       if (!SplitLast(a.v, reply.Command, text) || !Unescape(text, reply.Text))
         return a.Fail(
             "option '--answer' needs CMD=TEXT (CMD starting with AT; in TEXT \\r \\n "
             "\\t \\\\ \\xHH, and \\x3D for '='), not '" +
             a.v + "'");
       reply.What = TSimReply::Answer;
       a.o.Replies.push_back(std::move(reply));
       return 0;
     }},
    {nullptr, "--delay", nullptr, "CMD=MS",
     "carry the command out, answer it MS ms late; input waits",
     [](TApply& a) {
       TSimDelay delay;
       std::string_view ms;
       // MS must be at least 1; "=0" is refused.
       if (!SplitLast(a.v, delay.Command, ms) || !ToInt(ms, delay.Ms, 1, 86400000))
         return a.Fail(
             "option '--delay' needs CMD=MS (CMD starting with AT, 1 to 86400000 ms), not '" + a.v +
             "'");
       a.o.Delays.push_back(std::move(delay));
       return 0;
     }},
    {"Multiplexer mode:\n", "--data", nullptr, "MODE",
     "what data DLCs do: echo (default), at (answers AT, ATI),\n"
     "sink (counts what arrives), source (sends octet i = i mod 251\n"
     "from i = 0 at each opening); or one per DLC, as in\n"
     "1=at,2=echo,3=source. Sinks and sources print\n"
     "\"sink|source dlc N: OCTETS octets, sha256 HEX\" when the DLC\n"
     "closes, and totals at exit",
     [](TApply& a) {
       // An invalid value leaves the earlier modes as they were, because ToDataModes works on a
       // copy.
       if (!ToDataModes(a.v, a.o.Data))
         return a.Fail(
             "option '--data' takes echo, at, sink or source, for all DLCs or as "
             "DLC=MODE,... , not '" +
             a.v + "'");
       return 0;
     }},
    {nullptr, "--source-rate", nullptr, "N",
     "octets per second of each source DLC (default 0: as fast as\n"
     "the line and the initiator's RTR allow)",
     [](TApply& a) { return a.NumberLong(a.o.SourceRate, 0, 4000000); }},
    {nullptr, "--refuse", nullptr, "LIST", "DLCs answered with DM, e.g. 2,3",
     [](TApply& a) {
       // A valid list is merged with the DLCs of earlier --refuse options rather than replacing
       // them.
       if (!ToDlcSet(a.v, a.o.Refuse))
         return a.Fail("option '--refuse' needs DLC numbers from 1 to 63 separated by commas");
       return 0;
     }},
    {nullptr, "--reject-psc", nullptr, nullptr, "refuse power saving requests",
     [](TApply& a) { return a.Set(a.o.RejectPsc); }},
    {nullptr, "--close", nullptr, "disc|cld",
     "leave multiplexer mode on DISC of DLC 0 (default) or only on\n"
     "a close-down command",
     [](TApply& a) {
       // Overrides the profile's Close, since profiles are applied first.
       if (a.v == "disc")
         a.o.Close = TSimClose::Disc;
       else if (a.v == "cld")
         a.o.Close = TSimClose::Cld;
       else
         return a.Fail("option '--close' takes disc or cld, not '" + a.v + "'");
       return 0;
     }},
    {nullptr, "--baud", nullptr, "N", "pace both directions at N/10 octets per second",
     [](TApply& a) { return a.NumberLong(a.o.Baud, 50, 4000000); }},
    {nullptr, "--test-interval", nullptr, "MS", "send a Test command every MS milliseconds",
     [](TApply& a) { return a.Number(a.o.TestIntervalMs, 0, 86400000); }},
    {nullptr, "--lines", nullptr, "DLC,AFTER,V24[,BREAK]",
     "AFTER ms after DLC opened, send its V.24 octet V24\n"
     "(0xHH or decimal, e.g. 0xCD adds RI), with a break octet\n"
     "BREAK (e.g. 0x03) if given; RTR stays subject to flow control",
     [](TApply& a) {
       TSimLines l;
       // Each valid entry is appended, so several DLCs or several changes to one DLC may be
       // scheduled.
       if (!ToLines(a.v, l))
         return a.Fail(
             "option '--lines' needs DLC,AFTER,V24[,BREAK] (DLC 1-63, milliseconds, "
             "octets as 0xHH or decimal), not '" +
             a.v + "'");
       a.o.Lines.push_back(l);
       return 0;
     }},
    {nullptr, "--send-cmd", nullptr, "TYPE,AFTER",
     "AFTER ms after DLC 0 opened, send a control command: cld,\n"
     "psc, fcoff, fcon, test, unknown (type 0xF0), malformed (cut\n"
     "short), or hex:OCTETS (the whole message, e.g. hex:E30305)",
     [](TApply& a) {
       TSimModuleCommand c;
       // The type and its message are fixed here; AFTER is kept for the scheduler.
       if (!ToModuleCommand(a.v, c))
         return a.Fail(
             "option '--send-cmd' needs TYPE,AFTER (TYPE cld, psc, test, unknown, "
             "malformed or hex:OCTETS; milliseconds), not '" +
             a.v + "'");
       a.o.ModuleCommands.push_back(std::move(c));
       return 0;
     }},
    {nullptr, "--send-frame", nullptr, "TYPE,DLC,AFTER",
     "once, AFTER ms after DLC opened, send it a frame of our\n"
     "own: disc (the DLC is closed on our side at once) or sabm",
     [](TApply& a) {
       TSimModuleFrame f;
       // Appended like --lines; a DLC may be given several frames.
       if (!ToModuleFrame(a.v, f))
         return a.Fail(
             "option '--send-frame' needs TYPE,DLC,AFTER (TYPE disc or sabm; DLC 0-63; "
             "milliseconds), not '" +
             a.v + "'");
       a.o.ModuleFrames.push_back(f);
       return 0;
     }},
    {nullptr, "--mode0", nullptr, nullptr,
     "quirks of a module in CMUXMODE 0: its UIH frames carry C/R 1,\n"
     "and it answers an MSC with its own lines instead of an echo",
     [](TApply& a) { return a.Set(a.o.Mode0); }},
    {nullptr, "--grant-after-msc", nullptr, nullptr,
     "grant an opened DLC only after the initiator's MSC for it",
     [](TApply& a) { return a.Set(a.o.GrantAfterMsc); }},
    {"Faults (frames counted from start):\n", "--lose", nullptr, "K", "drop every K-th frame sent",
     [](TApply& a) { return a.Number(a.o.Lose, 1, 1000000); }},
    {nullptr, "--corrupt", nullptr, "K", "send every K-th frame with a wrong FCS",
     [](TApply& a) { return a.Number(a.o.Corrupt, 1, 1000000); }},
    {nullptr, "--garbage", nullptr, "K", "send stray octets before every K-th frame",
     [](TApply& a) { return a.Number(a.o.Garbage, 1, 1000000); }},
    {nullptr, "--fault-dlc", nullptr, "N", "count only frames of DLC N for the three above",
     [](TApply& a) { return a.Number(a.o.FaultDlc, 0, 63); }},
    {nullptr, "--hang-after", nullptr, "N",
     "stop answering after N frames received in multiplexer mode",
     [](TApply& a) { return a.NumberLong(a.o.HangAfter, 0, 1000000000); }},
    {nullptr, "--flow-off", nullptr, "DLC,AFTER,FOR",
     "clear RTR of DLC AFTER ms after it opened, for FOR ms",
     [](TApply& a) {
       TSimFlowOff f;
       // Refused unless exactly DLC, AFTER and FOR parse within their ranges.
       if (!ToFlowOff(a.v, f))
         return a.Fail("option '--flow-off' needs DLC,AFTER,FOR (DLC 1-63, milliseconds), not '" +
                       a.v + "'");
       a.o.FlowOff.push_back(f);
       return 0;
     }},
    {nullptr, "--ignore-rtr", nullptr, nullptr, "send data whatever the initiator's RTR and FC say",
     [](TApply& a) { return a.Set(a.o.IgnoreRtr); }},
    {"Output:\n", "--events", nullptr, "FILE",
     "write one line per event (AT command, answer, frame, state)",
     [](TApply& a) { return a.File(a.o.Events); }},
    {nullptr, "--capture", nullptr, "FILE",
     "write every frame of the link, both ways, as a pcap file that\n"
     "Wireshark decodes (tshark -r FILE -O mux27010)",
     [](TApply& a) { return a.File(a.o.Capture); }},
    {nullptr, "--help", "-h", nullptr, "show this text", [](TApply& a) { return a.Set(a.o.Help); }},
    // Without a text the tool's own version (see the parser); with one, as --cgmr, for the
    // scripts written before --cgmr.
    {nullptr, "--version", nullptr, nullptr, "print the version of modem-sim and exit",
     [](TApply& a) { return a.Line(a.o.Version); }},
};

// Matches the full name or the alias, so "-h" finds --help. Only names are compared, so a value
// must already be split off.
const TOptionRow* FindOption(std::string_view name) {
  for (const TOptionRow& row : kOptionRows)
    if (name == row.Name || (row.Alias && name == row.Alias)) return &row;
  return nullptr;
}

}  // namespace

int ParseSimOptions(int argc, const char* const* argv, TSimOptions& o, std::string& error) {
  // Same effect as TApply::Fail, for errors found outside a row.
  auto fail = [&](const std::string& message) {
    error = message;
    return kSimExitUsage;
  };
  // "--name=value" and "--name value" become pairs first, so that the profile can be applied
  // before any option that overrides part of it, wherever it stands.
  struct TArg {
    const TOptionRow* Row;
    std::string Name;
    std::string Value;
  };
  std::vector<TArg> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::size_t eq = a.find('=');
    // Only "--" options may carry "=value"; "-h=x" keeps its whole text as the name and is then
    // unknown.
    const bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
    TArg arg{nullptr, inline_value ? a.substr(0, eq) : a, inline_value ? a.substr(eq + 1) : ""};
    arg.Row = FindOption(arg.Name);
    // Any argument that is not an option name, such as a stray value, ends here.
    if (!arg.Row) return fail("unknown option '" + a + "'");
    const bool version = arg.Name == "--version";
    // --version without a text asks for the tool's own version.
    if (version && !inline_value &&
        (i + 1 >= argc || std::string_view(argv[i + 1]).rfind("-", 0) == 0)) {
      o.ShowVersion = true;
      continue;
    }
    // --version is the one option whose row says "flag" but which may still take a value.
    const bool takes = arg.Row->Value || version;
    if (!takes && inline_value) return fail("option '" + arg.Name + "' takes no value");
    if (takes && !inline_value) {
      if (i + 1 >= argc) return fail("option '" + arg.Name + "' needs a value");
      // The next argument is taken as the value even if it starts with "-", so "--model --link"
      // sets the model to "--link".
      arg.Value = argv[++i];
    }
    args.push_back(std::move(arg));
  }

  std::string profile = "corvane-mode-1";
  // The last --profile wins; its own row does nothing later.
  for (const TArg& a : args)
    if (a.Name == "--profile") profile = a.Value;
  // The profile is applied before any other row runs, so every other option overrides it whatever
  // their order.
  if (!ApplySimProfile(profile, o)) {
    std::string known;
    for (const std::string& n : SimProfileNames()) known += (known.empty() ? "" : ", ") + n;
    return fail("unknown profile '" + profile + "' (known: " + known + ")");
  }

  bool n1_default_given = false;
  for (const TArg& a : args) {
    TApply apply{o, a.Name, a.Value, error, n1_default_given};
    // Rows run in command-line order, so for single-valued fields the later option wins.
    if (const int r = a.Row->Apply(apply); r != 0) return r;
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
  // Built once, on the first call; the static string keeps the returned pointer valid for the rest
  // of the program.
  static const std::string usage = [] {
    constexpr std::size_t kHelpColumn = 22;  // after the two spaces that open a row
    std::string u =
        "Usage: modem-sim --link PATH [options]\n"
        "A cellular module on a pseudo-terminal: it answers AT commands, then plays the\n"
        "responding side of a TS 27.010 basic-option multiplexer. Prints \"ready PATH\" when\n"
        "it accepts input; SIGINT or SIGTERM end it and remove the link.\n"
        "\n";
    for (const TOptionRow& row : kOptionRows) {
      if (row.Section) u += row.Section;
      std::string label = row.Alias ? std::string(row.Alias) + ", " + row.Name : row.Name;
      if (row.Value) label += std::string(" ") + row.Value;
      // The label is padded so the help starts at column 2 + 22. Example: "--link PATH" (11
      // characters) gets 11 spaces. A label of 21 or more characters, such as "--flow-off
      // DLC,AFTER,FOR", gets just two spaces.
      u += "  " + label +
           std::string(label.size() + 2 > kHelpColumn ? 2 : kHelpColumn - label.size(), ' ');
      for (const char* c = row.Help; *c; ++c) {
        u += *c;
        // Every continuation line of a help text is indented to the same column as its first line.
        if (*c == '\n') u += std::string(2 + kHelpColumn, ' ');
      }
      u += '\n';
    }
    u += "\n"
         "Exit status: 0 after SIGINT or SIGTERM, 1 when the pty, link or events file cannot be\n"
         "set up, 2 for bad options.\n";
    return u;
  }();
  return usage.c_str();
}
