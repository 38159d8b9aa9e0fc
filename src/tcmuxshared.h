// What the engine's units share: the operation each log line names, and the engine's limits.
#pragma once

#include "src/tcmuxprotocol.h"

namespace cmux_engine {

inline constexpr const char* kProcess = "TCmuxProtocol::Process";
inline constexpr const char* kRxFrame = "TCmuxProtocol::ProcessChannelRxFrame";
inline constexpr const char* kRx = "TCmuxProtocol::ProcessChannelRx";
inline constexpr const char* kSendFrame = "TCmuxProtocol::SendFrame";
inline constexpr const char* kMcc = "TCmuxProtocol::ProcessMCC";
inline constexpr const char* kMsc = "TCmuxProtocol::ProcessMCCMSC";
inline constexpr int kMaxDataFrame = 1509;
inline constexpr int kReadSize = 65536;
// A close-down request that the module never answers is given up after as long as a DISC
// would be repeated.
inline constexpr int kClosingDownPatience = TCmuxProtocol::DiscTimeout * 6;

}  // namespace cmux_engine
