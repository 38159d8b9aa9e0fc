/*
 * Reads the INI once and records every problem as a text: Fail marks it Fatal, meaning no session
 * could start, and Warn marks it as a warning only. The checks run in order. First the file must
 * exist, be readable and have sections. Next each section and key is matched without case against
 * the names the program reads, with a near name suggested for a miss. Then come the module's
 * ChannelPh link, the channel types and the four virtual ports, where a later section naming an
 * earlier one's link place is marked in taken_. The static helpers give the value the start-up
 * uses instead of an unusable one, and Usable holds while no Fatal problem was recorded.
 */
#include "app/ConfigCheck.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "src/tconfig.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotUsed = "not used";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Same(std::string_view a, std::string_view b) {
  return Lower(a) == Lower(b);
}

// Edits that turn one word into the other, letters compared without case.
std::size_t Distance(std::string_view a, std::string_view b) {
  // Both words are lowered first, so "top" and "Top" are 0 apart; "Top" and "Tpo" are 2 (two
  // substitutions).
  const std::string x = Lower(a), y = Lower(b);
  // One row of the edit-distance table, reused for each letter of x; diagonal holds the previous
  // row's value at j-1 before it is overwritten.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are deletion, insertion and substitution; the substitution costs nothing
      // when the letters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

template <typename Names>
bool Known(const Names& names, std::string_view key) {
  // Names are compared without case, so "chnlport" counts as ChnlPort.
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* n) { return Same(n, key); });
}

// Type names are matched exactly, as the channels and the session match them.
template <typename Names>
bool Named(const Names& names, std::string_view value) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return value == n; });
}

// A key close enough to be what a misspelling meant: two letters off, or cut short.
template <typename Names>
std::optional<std::string> Nearest(const Names& names, std::string_view key) {
  std::optional<std::string> best;
  // Starts at 3 so only names at most two edits away qualify; on a tie the earlier name in the
  // list is kept.
  std::size_t distance = 3;
  for (const char* n : names) {
    const std::string_view name = n;
    // A key of five or more letters that begins a longer name scores 1: "Metri" gives MetricsPort,
    // which comes before MetricsHost and so wins the tie.
    const bool cut =
        key.size() >= 5 && key.size() < name.size() && Same(name.substr(0, key.size()), key);
    const std::size_t d = cut ? 1 : Distance(name, key);
    if (d < distance) {
      distance = d;
      best = n;
    }
  }
  return best;
}

// A speed is a decimal number of bits per second: the ports set it as written, the module is
// told it as written (AT+IPR=).
bool IsSpeed(std::string_view text) {
  // Ten digits at most keeps stoll from overflowing; "115200" passes, while "", "-1", "9600 " and
  // "0" fail.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const long long v = std::stoll(std::string(text));
  // The upper bound is the largest 32-bit signed value.
  return v > 0 && v <= 0x7FFFFFFF;
}

std::string Quote(std::string_view section) {
  return "[" + std::string(section) + "]";
}

std::string KeyAt(std::string_view key, std::string_view value, std::string_view section) {
  return std::string(key) + " " + std::string(value) + " in " + Quote(section);
}

// The place a virtual port's link is made: a relative name in the configuration's folder.
std::string LinkPlace(const fs::path& folder, const std::string& port) {
  const fs::path p = port;
  // "ttyV0" in folder "/etc/q" gives "/etc/q/ttyV0"; normalising makes "./ttyV0" and "ttyV0"
  // compare equal when duplicate ports are looked for.
  return (p.is_absolute() ? p : folder / p).lexically_normal().string();
}

}  // namespace

// Any value outside kMinFrameSize to kMaxFrameSize becomes kDefaultFrameSize; callers detect an
// out-of-range value by FrameSize(x) != x.
int TConfigCheck::FrameSize(int configured) {
  return configured >= kMinFrameSize && configured <= kMaxFrameSize ? configured
                                                                    : kDefaultFrameSize;
}

bool TConfigCheck::ModuleLinkType(std::uint32_t type) {
  return type == CHNL_RS232 || type == CHNL_IMCSPI || type == CHNL_MOXA5610;
}

std::uint32_t TConfigCheck::ChannelType(const std::string& name) {
  // A type's code is its index in ChannelTypeNames, matched exactly with case; an empty or unknown
  // name falls back to RS232.
  for (std::uint32_t i = 0; i < std::size(ChannelTypeNames); ++i)
    if (name == ChannelTypeNames[i]) return i;
  return CHNL_RS232;
}

bool TConfigCheck::Usable() const {
  return std::none_of(problems_.begin(), problems_.end(), [](const Problem& p) { return p.Fatal; });
}

TConfigCheck::TConfigCheck(const std::string& iniFileName) {
  std::error_code ec;
  // Passing ec keeps exists from throwing; a failed check is reported as a missing file.
  if (!fs::exists(iniFileName, ec)) {
    Fail(iniFileName + " does not exist: there is no configuration to run");
    return;
  }
  // Opening once before Load tells an unreadable file apart from one that merely has no sections.
  if (std::ifstream probe(iniFileName); !probe) {
    Fail("cannot read " + iniFileName + ": " + std::strerror(errno));
    return;
  }
  const platform::ProfileFile ini = platform::ProfileFile::Load(iniFileName);
  const std::vector<std::string> sections = ini.Sections();
  if (sections.empty()) {
    const std::string text = ini.Text();
    // A file of only whitespace is reported as empty, and any other text without a section header
    // as having no section.
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    Fail(iniFileName + (blank ? " is empty" : " has no section") +
         ": there is no configuration to run");
    return;
  }

  const char* const channels[] = {"Channel0", "Channel1", "Channel2", "Channel3"};
  // Sections and keys that nobody reads: a misspelling, or a value put in the wrong place.
  std::vector<std::string> seen;
  for (const std::string& section : sections) {
    // Duplicates are found without case: a "[system]" after "[System]" is warned about and its
    // keys are not checked.
    if (std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return Same(s, section); })) {
      Warn("section " + Quote(section) + " appears twice in " + iniFileName +
           ": only the first is read");
      continue;
    }
    seen.push_back(section);
    const bool system = Same(section, "System");
    // ChannelPh and Channel0 to Channel3 are checked against the channel keys, and System against
    // the monitor and window keys.
    const bool channel = Same(section, "ChannelPh") || Known(channels, section);
    if (!system && !channel) {
      Warn("section " + Quote(section) + " of " + iniFileName +
           " is not one quillon reads: ignored");
      continue;
    }
    std::vector<std::string> keys;
    for (const auto& entry : ini.Entries(section)) {
      // Named, not bound: a lambda below takes the key.
      const std::string& key = entry.first;
      const std::string& value = entry.second;
      const bool known = system ? Known(MonitorKeyNames, key) || Known(WindowKeyNames, key)
                                : Known(ChannelKeyNames, key);
      std::string text = key + "=" + value + " in " + Quote(section);
      if (!known) {
        text += " is not a key quillon reads: ignored";
        std::optional<std::string> meant =
            system ? Nearest(WindowKeyNames, key) : Nearest(ChannelKeyNames, key);
        // Window key names are tried first; monitor names are tried only when no window key is
        // close.
        if (system && !meant) meant = Nearest(MonitorKeyNames, key);
        if (meant) text += " (" + *meant + "?)";
        Warn(text);
      } else if (std::any_of(keys.begin(), keys.end(),
                             [&](const auto& k) { return Same(k, key); })) {
        Warn(text + " comes after another " + key + ": ignored, the first is read");
      }
      // Unknown keys are recorded too, but the unknown branch comes first, so a repeated unknown
      // key is warned about as unknown each time.
      keys.push_back(key);
    }
  }

  // The module's link.
  const std::string ph = "ChannelPh";
  if (!ini.HasSection(ph)) {
    Fail("no section " + Quote(ph) + " in " + iniFileName +
         ": the module's port is not configured, no session can start");
  } else {
    // A missing ChnlType is read as "", which ChannelType maps to RS232, so a section without a
    // type passes the link check.
    const std::string type = ini.GetString(ph, "ChnlType", "");
    const std::uint32_t kind = ChannelType(type);
    if (ini.GetString(ph, "ChnlPort", "").empty())
      Fail("no ChnlPort in " + Quote(ph) +
           ": the module's port is not named, no session can start");
    if (!ModuleLinkType(kind))
      Fail(KeyAt("ChnlType", type, ph) +
           " is no link quillon takes to the module (RS232, MOXA5610 or IMCSPI): no session can "
           "start");
    // A missing speed reads as "115200". A bad one on MOXA5610 is only a warning, while for the
    // other link types it is fatal.
    const std::string speed = ini.GetString(ph, "ChnlSpeed", "115200");
    if (!IsSpeed(speed)) {
      if (kind == CHNL_MOXA5610)
        Warn(KeyAt("ChnlSpeed", speed, ph) +
             " is not a speed: the server's port runs at 115200, and the module is told so");
      else
        Fail(KeyAt("ChnlSpeed", speed, ph) +
             " is not a speed: the module's port cannot be set to it, no session can start");
    }
    if (auto value = ini.Get(ph, "CmuxMaxFrameSize")) {
      // A value that LeadingInt cannot read as a number is warned about as not a number; a number
      // outside the range is warned about separately.
      const std::optional<int> size = platform::LeadingInt(*value);
      if (!size)
        Warn(KeyAt("CmuxMaxFrameSize", *value, ph) + " is not a number: taken as " +
             std::to_string(kDefaultFrameSize));
      else if (FrameSize(*size) != *size)
        Warn(KeyAt("CmuxMaxFrameSize", *value, ph) + " is out of range (" +
             std::to_string(kMinFrameSize) + " to " + std::to_string(kMaxFrameSize) +
             "): taken as " + std::to_string(kDefaultFrameSize));
    }
    // Modem type names must match exactly, with case.
    if (auto value = ini.Get(ph, "CmuxModemType"); value && !Named(ModemTypeNames, *value))
      Warn(KeyAt("CmuxModemType", *value, ph) + " is not a modem type: taken as AUTODETECT");
  }

  // A misspelt type is taken as a serial port, as it always was; the file is read as the channels
  // read it.
  for (const char* section : {"ChannelPh", "Channel0", "Channel1", "Channel2", "Channel3"}) {
    // The match is exact, so "rs232" is warned about even though it is then taken as RS232.
    if (auto type = ini.Get(section, "ChnlType"); type && !Named(ChannelTypeNames, *type))
      Warn(KeyAt("ChnlType", *type, section) + " is not a channel type: taken as RS232");
  }

  // The virtual ports.
  const fs::path folder = fs::path(iniFileName).parent_path();
  std::array<std::string, 4> places;
  for (int i = 0; i < 4; ++i) {
    const char* section = channels[i];
    if (!ini.HasSection(section)) continue;
    const std::string port = ini.GetString(section, "ChnlPort", "");
    // An empty port or "not used" means the channel has no port, so nothing else is checked for
    // it.
    if (port.empty() || port == kNotUsed) continue;
    const std::string type = ini.GetString(section, "ChnlType", "");
    const std::string speed = ini.GetString(section, "ChnlSpeed", "115200");
    const bool virtualPort = type == "VSERIAL";
    if (!IsSpeed(speed)) {
      if (virtualPort)
        Warn(KeyAt("ChnlSpeed", speed, section) +
             " is not a speed: ignored, a virtual port runs at the speed its application sets");
      else if (type != "TCP" && type != "UDP" && type != "VTCP" && type != "MOXA5610")
        Warn(KeyAt("ChnlSpeed", speed, section) +
             " is not a speed: the port cannot be set to it and is not made");
    }
    // Only VSERIAL ports are compared for a shared link place.
    if (!virtualPort) continue;
    places[i] = LinkPlace(folder, port);
    // Each place is compared with every earlier kept place, and the later section loses: if
    // Channel2 names the same place as Channel0, taken_[2] is set.
    for (int j = 0; j < i; ++j) {
      if (places[j] != places[i]) continue;
      taken_[i] = true;
      Warn("ChnlPort " + port + " in " + Quote(section) + " is the port of " + Quote(channels[j]) +
           " too: " + Quote(section) + " is not made, " + Quote(channels[j]) + " keeps it");
      // Clearing the losing place keeps a later duplicate matched against the section that really
      // keeps the port.
      places[i].clear();
      break;
    }
  }
}
