// TConfig: the configuration record of one channel, read from one section of an INI file
// (plus the monitor keys of section System). A plain record: copied byte for byte where a
// derived configuration is needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Channel types (key ChnlType).
enum TChnlType : std::uint32_t {
  CHNL_RS232 = 0,
  CHNL_MOXA5610 = 1,
  CHNL_TCP = 2,
  CHNL_UDP = 3,
  CHNL_VTCP = 4,
  CHNL_CMUX = 5,
  CHNL_VSERIAL = 6,
  CHNL_USB = 7,
  CHNL_DISK = 8,
  CHNL_IMCSPI = 9,
  CHNL_NONE = 10,  // what an unread record holds; no channel accepts it
};

// Modem types (key CmuxModemType).
enum TModemType : std::int32_t {
  CORVANE_MODE_1 = 0,
  SIEMENS = 1,
  HSPA = 2,
  CORVANE_MODE_0 = 3,
  HSPA_1509 = 4,
  DISK_DECODE = 5,
  AUTODETECT = 6,
  MODEM_NONE = 7,  // no detection result
};

inline constexpr const char* ChannelTypeNames[] = {"RS232", "MOXA5610", "TCP", "UDP",  "VTCP",
                                                   "CMUX",  "VSERIAL",  "USB", "DISK", "IMCSPI"};
inline constexpr const char* ModemTypeNames[] = {"CORVANE_MODE_1", "SIEMENS",   "HSPA",
                                                 "CORVANE_MODE_0", "HSPA_1509", "DISK_DECODE",
                                                 "AUTODETECT"};
inline constexpr const char* FileModeNames[] = {"READ", "WRITE"};
inline constexpr const char* RelayTypeNames[] = {"RELAYSERVER", "MANUAL", "SNT041", "JUMPER",
                                                 "SNT066"};

// Name of a modem type index; "" outside the table.
const char* ModemTypeName(int type);

inline constexpr int kConfigText = 1024;

// The frame sizes the engine takes (flags and header leave no room below 7); any other size is
// used as the default.
inline constexpr int kMinFrameSize = 7;
inline constexpr int kMaxFrameSize = 1516;
inline constexpr int kDefaultFrameSize = 128;

struct TRelayConfig {
  std::int32_t Type;   // index into RelayTypeNames, 5 = none matched
  std::int32_t Index;  // -1 until read
  char Bank[kConfigText];
  std::uint8_t NormallyOpen;
  char Channel[kConfigText];
};

struct TConfig {
  char WorkingPath[kConfigText];
  char ServerPath[kConfigText];
  char Name[kConfigText];
  char ExternalLogFileName[kConfigText];
  std::int32_t Debug;
  std::int32_t Verbose;
  char MonitorServerAddress[kConfigText];
  char MonitorServerPort[kConfigText];
  std::uint8_t BindLocalEnd;
  char MonitorClientName[kConfigText];
  char MonitorClientPort[kConfigText];
  char TestItem[kConfigText];
  std::int32_t CmuxDsrSensitivity;
  std::int32_t CmuxModemType;
  std::int32_t CmuxIgnoreDtr;
  std::int32_t CmuxDebug;
  std::int32_t CmuxPythonFlag;
  std::int32_t CmuxMaxFrameSize;
  std::int32_t CmuxTxTimeout;
  std::uint8_t ForceCmuxModemType;
  char CmuxCapture[kConfigText];  // the link's frames as a pcap file; empty: none
  std::int32_t CmuxDebugMaxMiB;   // the frame trace's size, then it starts anew beside the last
  char ATChannel[63][kConfigText];
  char ATLNWriteTerminator[kConfigText];
  char ATLNReadTerminator[kConfigText];
  char SIMCCID[kConfigText];
  char CTChannel[kConfigText];
  char CTDebug[kConfigText];
  char RTDChannel[kConfigText];
  char PowerSection[kConfigText];
  std::uint32_t ChnlType;
  std::int32_t ChnlRxQueLimit;
  std::uint8_t ChnlServerMode;
  char ChnlPort[kConfigText];
  std::int32_t SerialBufferSize;
  char ChnlIPSerialDll[kConfigText];
  char ChnlHost[kConfigText];
  std::int32_t ChnlUdpPeerIdle;  // s a UDP server's peer may stay silent before another takes over
  char ChnlSpeed[kConfigText];
  char ChnlFormat[kConfigText];
  char ChnlFlow[kConfigText];
  char ChnlMaxSpeed[kConfigText];
  std::int32_t ChnlTimeoutModifier;
  char ChnlFtdiDll[kConfigText];
  std::int32_t SpeedEmulation;
  char ParallelDll[kConfigText];
  char RtdStartPath[kConfigText];
  char Compressor7zaPath[kConfigText];
  char CompressorOutPath[kConfigText];
  std::uint8_t RtdRawMode;
  TRelayConfig PowerRelay;
  TRelayConfig OnOffRelay;
  TRelayConfig ResetRelay;
  char FileName[kConfigText];
  std::int32_t FileMode;

  // Every field at its default; nothing is read.
  TConfig();
  // Defaults, then every key of the section (and the monitor keys of System) from the file.
  TConfig(const char* fileName, const char* sectionName);
};

static_assert(std::is_trivially_copyable_v<TConfig>);

// How a key is read.
enum class TKeyRead : std::uint8_t {
  Text,        // as it stands
  Terminator,  // a text in which \r, \n, \r\n and \n\r may be written as escapes
  Number,
  Flag,  // 1 is on, anything else off
  Rule,  // by a rule of its own in the loader
};

// One key: where it lands and what it is when absent. The loader goes by the tables below, and
// so does the configuration's check: a key outside them is read by nobody.
struct TConfigKey {
  const char* Name;
  TKeyRead Read;
  char (TConfig::*Text)[kConfigText];
  const char* TextDefault;
  std::int32_t TConfig::*Number;
  std::int32_t NumberDefault;
  std::uint8_t TConfig::*Flag;
};

constexpr TConfigKey TextKey(const char* name, char (TConfig::*field)[kConfigText],
                             const char* fallback = "", TKeyRead read = TKeyRead::Text) {
  return {name, read, field, fallback, nullptr, 0, nullptr};
}
constexpr TConfigKey NumberKey(const char* name, std::int32_t TConfig::*field,
                               std::int32_t fallback) {
  return {name, TKeyRead::Number, nullptr, "", field, fallback, nullptr};
}
constexpr TConfigKey FlagKey(const char* name, std::uint8_t TConfig::*field) {
  return {name, TKeyRead::Flag, nullptr, "", nullptr, 0, field};
}
constexpr TConfigKey RuleKey(const char* name) {
  return {name, TKeyRead::Rule, nullptr, "", nullptr, 0, nullptr};
}

// The keys of a channel's section.
inline constexpr TConfigKey ChannelKeys[] = {
    RuleKey("Name"),  // the section's name when absent
    RuleKey("Debug"),
    NumberKey("Verbose", &TConfig::Verbose, 1),
    TextKey("ExternalLogFileName", &TConfig::ExternalLogFileName),
    NumberKey("ChnlRxQueLimit", &TConfig::ChnlRxQueLimit, 0),
    FlagKey("ChnlServerMode", &TConfig::ChnlServerMode),
    RuleKey("ATChannel"),
    RuleKey("ATChannel1"),
    RuleKey("ATChannel2"),
    RuleKey("ATChannel3"),
    TextKey("ATLNWriteTerminator", &TConfig::ATLNWriteTerminator, "\r", TKeyRead::Terminator),
    TextKey("ATLNReadTerminator", &TConfig::ATLNReadTerminator, "\r\n", TKeyRead::Terminator),
    TextKey("SIMCCID", &TConfig::SIMCCID),
    TextKey("CTChannel", &TConfig::CTChannel),
    TextKey("CTDebug", &TConfig::CTDebug),
    TextKey("RTDChannel", &TConfig::RTDChannel),
    TextKey("PowerSection", &TConfig::PowerSection),
    RuleKey("ChnlType"),
    TextKey("ChnlPort", &TConfig::ChnlPort, "unknown"),
    NumberKey("SerialBufferSize", &TConfig::SerialBufferSize, 0x8000),
    TextKey("ChnlIPSerialDll", &TConfig::ChnlIPSerialDll, "ipserial.dll"),
    TextKey("ChnlHost", &TConfig::ChnlHost),
    NumberKey("ChnlUdpPeerIdle", &TConfig::ChnlUdpPeerIdle, 60),
    TextKey("ChnlSpeed", &TConfig::ChnlSpeed, "115200"),
    TextKey("ChnlFormat", &TConfig::ChnlFormat, "N81"),
    TextKey("ChnlFlow", &TConfig::ChnlFlow, "H"),
    TextKey("ChnlMaxSpeed", &TConfig::ChnlMaxSpeed, "115200"),
    NumberKey("ChnlTimeoutModifier", &TConfig::ChnlTimeoutModifier, 0),
    TextKey("ChnlFtdiDll", &TConfig::ChnlFtdiDll),
    RuleKey("CmuxModemType"),
    NumberKey("CmuxDebug", &TConfig::CmuxDebug, 0),
    NumberKey("CmuxDsrSensitivity", &TConfig::CmuxDsrSensitivity, 1),
    NumberKey("CmuxIgnoreDtr", &TConfig::CmuxIgnoreDtr, 0),
    NumberKey("CmuxPythonFlag", &TConfig::CmuxPythonFlag, 0),
    NumberKey("CmuxMaxFrameSize", &TConfig::CmuxMaxFrameSize, 128),
    NumberKey("CmuxTxTimeout", &TConfig::CmuxTxTimeout, 0),
    FlagKey("ForceCmuxModemType", &TConfig::ForceCmuxModemType),
    TextKey("CmuxCapture", &TConfig::CmuxCapture),
    NumberKey("CmuxDebugMaxMiB", &TConfig::CmuxDebugMaxMiB, 64),
    NumberKey("SpeedEmulation", &TConfig::SpeedEmulation, 1),
    TextKey("ParallelDll", &TConfig::ParallelDll, "inpout32.dll"),
    TextKey("RtdStartPath", &TConfig::RtdStartPath),
    TextKey("Compressor7zaPath", &TConfig::Compressor7zaPath),
    TextKey("CompressorOutPath", &TConfig::CompressorOutPath),
    FlagKey("RtdRawMode", &TConfig::RtdRawMode),
    // Each relay's five keys, read by the relay's prefix.
    RuleKey("PowerRelayType"),
    RuleKey("PowerRelayIndex"),
    RuleKey("PowerRelayBank"),
    RuleKey("PowerRelayNormalStatus"),
    RuleKey("PowerRelayChannel"),
    RuleKey("OnOffRelayType"),
    RuleKey("OnOffRelayIndex"),
    RuleKey("OnOffRelayBank"),
    RuleKey("OnOffRelayNormalStatus"),
    RuleKey("OnOffRelayChannel"),
    RuleKey("ResetRelayType"),
    RuleKey("ResetRelayIndex"),
    RuleKey("ResetRelayBank"),
    RuleKey("ResetRelayNormalStatus"),
    RuleKey("ResetRelayChannel"),
    TextKey("FileName", &TConfig::FileName),
    RuleKey("FileMode"),
};

// The keys read from section System into every channel's record.
inline constexpr TConfigKey MonitorKeys[] = {
    TextKey("MonitorServerAddress", &TConfig::MonitorServerAddress),
    TextKey("MonitorServerPort", &TConfig::MonitorServerPort),
    TextKey("MonitorClientName", &TConfig::MonitorClientName),
    TextKey("MonitorClientPort", &TConfig::MonitorClientPort),
};

template <std::size_t N>
constexpr std::array<const char*, N> KeyNamesOf(const TConfigKey (&keys)[N]) {
  std::array<const char*, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = keys[i].Name;
  return names;
}
inline constexpr auto ChannelKeyNames = KeyNamesOf(ChannelKeys);
inline constexpr auto MonitorKeyNames = KeyNamesOf(MonitorKeys);
