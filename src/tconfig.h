// TConfig: the configuration record of one channel, read from one section of an INI file
// (plus the monitor keys of section System). A plain record: copied byte for byte where a
// derived configuration is needed.
#pragma once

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

// Every key the loader reads from the channel's section, and those it reads from section System.
// A key outside them is read by nobody (the configuration's check warns of it).
inline constexpr const char* ChannelKeyNames[] = {"Name",
                                                  "Debug",
                                                  "Verbose",
                                                  "ExternalLogFileName",
                                                  "ChnlRxQueLimit",
                                                  "ChnlServerMode",
                                                  "ATChannel",
                                                  "ATChannel1",
                                                  "ATChannel2",
                                                  "ATChannel3",
                                                  "ATLNWriteTerminator",
                                                  "ATLNReadTerminator",
                                                  "SIMCCID",
                                                  "CTChannel",
                                                  "CTDebug",
                                                  "RTDChannel",
                                                  "PowerSection",
                                                  "ChnlType",
                                                  "ChnlPort",
                                                  "SerialBufferSize",
                                                  "ChnlIPSerialDll",
                                                  "ChnlHost",
                                                  "ChnlSpeed",
                                                  "ChnlFormat",
                                                  "ChnlFlow",
                                                  "ChnlMaxSpeed",
                                                  "ChnlTimeoutModifier",
                                                  "ChnlFtdiDll",
                                                  "CmuxModemType",
                                                  "CmuxDebug",
                                                  "CmuxDsrSensitivity",
                                                  "CmuxIgnoreDtr",
                                                  "CmuxPythonFlag",
                                                  "CmuxMaxFrameSize",
                                                  "CmuxTxTimeout",
                                                  "ForceCmuxModemType",
                                                  "CmuxCapture",
                                                  "SpeedEmulation",
                                                  "ParallelDll",
                                                  "RtdStartPath",
                                                  "Compressor7zaPath",
                                                  "CompressorOutPath",
                                                  "RtdRawMode",
                                                  "PowerRelayType",
                                                  "PowerRelayIndex",
                                                  "PowerRelayBank",
                                                  "PowerRelayNormalStatus",
                                                  "PowerRelayChannel",
                                                  "OnOffRelayType",
                                                  "OnOffRelayIndex",
                                                  "OnOffRelayBank",
                                                  "OnOffRelayNormalStatus",
                                                  "OnOffRelayChannel",
                                                  "ResetRelayType",
                                                  "ResetRelayIndex",
                                                  "ResetRelayBank",
                                                  "ResetRelayNormalStatus",
                                                  "ResetRelayChannel",
                                                  "FileName",
                                                  "FileMode"};
inline constexpr const char* MonitorKeyNames[] = {"MonitorServerAddress", "MonitorServerPort",
                                                  "MonitorClientName", "MonitorClientPort"};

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
