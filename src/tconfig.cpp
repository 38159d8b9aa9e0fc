/*
 * Builds a device's TConfig. The default constructor zeroes the object and sets defaults; the file
 * constructor starts from those. When the file or section name is missing, it reports an error and
 * keeps the defaults. Otherwise it reads the table-driven keys, with the monitor keys always taken
 * from section "System" and the channel keys from the device's section. Then it reads the keys
 * with their own rules: name, debug level, AT channels, channel and modem types, three relays and
 * the file mode. Named values become table indices, with a fallback when the name is not listed.
 */
#include "src/tconfig.h"

#include <cstring>
#include <string>

#include "platform/profile.h"
#include "src/treport.h"
#include "src/ttext.h"

namespace {

constexpr int kReadSize = 1023;  // string reads use a 1023-byte buffer: at most 1022 characters

// Compares whole strings, case included; the first matching entry wins and an unlisted name yields
// none.
template <std::size_t N>
int IndexOf(const char* const (&table)[N], const std::string& text, int none) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == table[i]) return static_cast<int>(i);
  return none;
}

// The four escape forms a terminator may be written in; anything else stays as it is.
void ConvertTerminator(char (&text)[kConfigText]) {
  // Only a value that is exactly one of the four escape forms is converted; any other text is kept
  // byte for byte.
  std::string_view t = text;
  if (t == "\\r")
    SetText(text, "\r");
  else if (t == "\\n")
    SetText(text, "\n");
  else if (t == "\\r\\n")
    SetText(text, "\r\n");
  else if (t == "\\n\\r")
    SetText(text, "\n\r");
}

void DefaultRelay(TRelayConfig& r) {
  r.Type = 5;
  r.Index = -1;
  r.NormallyOpen = 1;
}

}  // namespace

// Any out-of-range type yields an empty name rather than an index past the table.
const char* ModemTypeName(int type) {
  if (type < 0 || type >= static_cast<int>(std::size(ModemTypeNames))) return "";
  return ModemTypeNames[type];
}

TConfig::TConfig() {
  // Every field not set below starts at 0, and every text array starts empty.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  SetText(WorkingPath, ".\\");
  SetText(ServerPath, ".\\");
  Debug = 1;
  Verbose = 1;
  CmuxDsrSensitivity = 1;
  CmuxModemType = MODEM_NONE;
  CmuxMaxFrameSize = 128;
  ChnlType = CHNL_NONE;
  SerialBufferSize = 0x8000;
  SpeedEmulation = 1;
  CmuxDebugMaxMiB = 64;
  ChnlUdpPeerIdle = 60;
  DefaultRelay(PowerRelay);
  DefaultRelay(OnOffRelay);
  DefaultRelay(ResetRelay);
  FileMode = 2;
}

// Delegating to the default constructor means an early return still leaves a usable configuration
// of defaults.
TConfig::TConfig(const char* fileName, const char* sectionName) : TConfig() {
  TReporter* reporter = GlobalReporter();
  if (fileName == nullptr || *fileName == '\0') {
    if (reporter) reporter->AddError("Reporter", "TConfig::TConfig - ConfigFileName not specified");
    return;
  }
  if (sectionName == nullptr || *sectionName == '\0') {
    if (reporter) reporter->AddError("Reporter", "TConfig::TConfig - Void device name");
    return;
  }

  const platform::ProfileFile ini = platform::ProfileFile::Load(fileName);
  const std::string section = sectionName;
  auto str = [&](const char* key, const char* fallback) {
    return ini.GetString(section, key, fallback, kReadSize);
  };
  auto num = [&](const char* key, int fallback) { return ini.GetInt(section, key, fallback); };

  // Every key of the tables, then those with rules of their own.
  auto read = [&](const TConfigKey& k, const std::string& from) {
    switch (k.Read) {
      case TKeyRead::Text:
      case TKeyRead::Terminator:
        SetText(this->*k.Text, ini.GetString(from, k.Name, k.TextDefault, kReadSize));
        if (k.Read == TKeyRead::Terminator) ConvertTerminator(this->*k.Text);
        break;
      case TKeyRead::Number:
        this->*k.Number = ini.GetInt(from, k.Name, k.NumberDefault);
        break;
      case TKeyRead::Flag:
        // Only the value 1 sets a flag; 0, 2 or an absent key all clear it.
        this->*k.Flag = static_cast<std::uint8_t>(ini.GetInt(from, k.Name, 0) == 1);
        break;
      // These keys are read below by their own code.
      case TKeyRead::Rule:
        break;
    }
  };
  for (const TConfigKey& k : MonitorKeys) read(k, "System");
  for (const TConfigKey& k : ChannelKeys) read(k, section);

  SetText(Name, str("Name", ""));
  // An empty or absent Name takes the section's name.
  if (Name[0] == '\0') SetText(Name, section);
  Debug = num("Debug", 1);
  // A level above 6 becomes 5: 9 gives 5, 6 stays 6.
  if (Debug > 6) Debug = 5;
  if (reporter) reporter->RaiseVerboseLevel(Verbose);

  SetText(ATChannel[0], str("ATChannel", ""));
  SetText(ATChannel[1], str("ATChannel1", ""));
  SetText(ATChannel[2], str("ATChannel2", ""));
  SetText(ATChannel[3], str("ATChannel3", ""));

  // An unlisted or absent channel type gives CHNL_RS232, not the constructor's CHNL_NONE.
  ChnlType = static_cast<std::uint32_t>(IndexOf(ChannelTypeNames, str("ChnlType", ""), CHNL_RS232));
  CmuxModemType = IndexOf(ModemTypeNames, str("CmuxModemType", ""), AUTODETECT);

  auto relay = [&](TRelayConfig& r, const std::string& prefix, const char* bank) {
    r.Type = IndexOf(RelayTypeNames, str((prefix + "RelayType").c_str(), ""), 5);
    // An index that does not parse gives 0 here, unlike DefaultRelay's -1.
    r.Index = platform::LeadingInt(str((prefix + "RelayIndex").c_str(), "")).value_or(0);
    SetText(r.Bank, str((prefix + "RelayBank").c_str(), bank));
    // Only the exact text "Closed" makes the relay normally closed; anything else keeps it
    // normally open.
    r.NormallyOpen = str((prefix + "RelayNormalStatus").c_str(), "") == "Closed" ? 0 : 1;
    SetText(r.Channel, str((prefix + "RelayChannel").c_str(), ""));
  };
  relay(PowerRelay, "Power", "LocalPowerRelay");
  relay(OnOffRelay, "OnOff", "LocalOnOffRelay");
  relay(ResetRelay, "Reset", "LocalResetRelay");

  FileMode = IndexOf(FileModeNames, str("FileMode", ""), 2);
}
