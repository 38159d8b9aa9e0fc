// The engine's flow control: the receive blocking of a slow reader, and the V.24 lines of each
// DLC both ways.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/tcmuxshared.h"
#include "src/tconfig.h"
#include "src/ttext.h"

using namespace cmux_engine;

// A slow reader on any DLC holds back all reading from the link; the module's flow control then
// keeps the rest of its data.
bool TCmuxProtocol::DecideRxBlocking() {
  bool block = false;
  for (int d = 1; d < 64; ++d) {
    TChannel* ch = DlcChannel(d);
    if (!ch || !ch->IsOpenRequested()) continue;  // a released DLC's data is dropped, not held
    const int free = ch->RxFree();
    if (free < 0xC0000 || (ToBlockRx && free < 0xF0000)) block = true;
  }
  if (block != ToBlockRx) {
    ToBlockRx = block;
    Log(3, kProcess, 64, 0, 0, block ? "ToBlockRx = true" : "ToBlockRx = false");
  }
  return block;
}

int TCmuxProtocol::SetVLines(int dlc, std::uint8_t hisBit, bool forceOff, bool forceOff2,
                             int deviceBit) {
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  TChannel* ch = DlcChannel(dlc);
  const bool on = (dd.HisLines & hisBit) && !forceOff && !forceOff2;
  if (!on && (dd.VLines & hisBit)) {
    ch->ClearLinesRaw(static_cast<std::uint32_t>(deviceBit));
    dd.VLines &= static_cast<std::uint8_t>(~hisBit);
    Info(4, "TCmuxProtocol::SetVLines", dlc, hisBit, deviceBit,
         "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! ", std::to_string(deviceBit));
  } else if (on && !(dd.VLines & hisBit)) {
    ch->SetLinesRaw(static_cast<std::uint32_t>(deviceBit));
    dd.VLines |= hisBit;
  }
  return 0;
}

bool TCmuxProtocol::SetLines(int dlc, std::uint8_t myBit, bool forceOff, bool forceOff2,
                             int deviceBit) {
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  std::uint32_t lines = 0;
  if (DlcChannel(dlc)->GetLinesRaw(&lines) != 0) {
    Error("TCmuxProtocol::SetLines", dlc, myBit, deviceBit, "DrvLinesGet");
    return true;
  }
  const bool on = (lines & static_cast<std::uint32_t>(deviceBit)) && !forceOff && !forceOff2;
  if (on && !(dd.MyLinesSent & myBit))
    dd.MyLines |= myBit;
  else if (!on && (dd.MyLinesSent & myBit))
    dd.MyLines &= static_cast<std::uint8_t>(~myBit);
  return false;
}

bool TCmuxProtocol::ProcessLines_FlowControl(std::uint8_t dlc) {
  // The application's CTS says whether its data can go: RTR granted, and neither the DLC's FC
  // bit nor the module's FCoff holding all data back.
  SetVLines(dlc, V24_RTR, (CmuxData.DLCIData[dlc].HisLines & V24_FC) != 0, FlowOffAll, LINE_CTS);
  SetVLines(dlc, V24_DV, false, false, LINE_DCD);
  SetVLines(dlc, V24_IC, false, false, LINE_RI);
  SetVLines(dlc, V24_RTC, false, false, LINE_DSR);
  const bool blocked = DlcChannel(dlc)->RxFree() < CmuxData.DLCIData[dlc].ChannelRxThreshold;
  if (blocked != VRxBlockedLogged) {
    VRxBlockedLogged = blocked;
    Log(3, "TCmuxProtocol::ProcessLines_FlowControl", dlc, 0, 0,
        blocked ? "VRxBlocked" : "VRxUnlocked");
  }
  if (SetLines(dlc, V24_RTR, blocked, false, LINE_RTS)) return true;
  // DTR changes in its place among the data: after what was written before it has left.
  if (DlcChannel(dlc)->DtrAhead() > 0 || !OutQueueEmpty(dlc)) return false;
  return SetLines(dlc, V24_RTC, false, false, LINE_DTR);
}
