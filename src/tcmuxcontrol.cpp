// The engine's control channel: the multiplexer control commands it sends (Test, MSC, NSC, PSC,
// CLD) and those it receives from the module.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/tcmuxshared.h"
#include "src/tconfig.h"
#include "src/ttext.h"

using namespace cmux_engine;

// Returns true on failure, as SendControl does. A command arms the wait for its answer, and a
// response echoes a pattern the module sent.
bool TCmuxProtocol::SendTestFrame(const std::uint8_t* pattern, int length, bool command) {
  // The answer to a module's Test echoes its pattern, but never in a frame longer than N1.
  length = std::max(0, std::min({length, 127, MaxInfoLength - 2}));
  std::uint8_t msg[2 + 127];
  // Bit 1 of the type octet marks a command and bit 0 ends the field. The length octet holds the
  // count shifted up with bit 0 set: a 5-octet pattern gives 11, which ProcessMCC reads back as 11
  // >> 1 = 5.
  msg[0] = command ? 0x23 : 0x21;
  msg[1] = static_cast<std::uint8_t>(length * 2 + 1);
  if (length > 0) std::memcpy(msg + 2, pattern, static_cast<std::size_t>(length));
  Info(4, "TCmuxProtocol::SendTestFrame", 0, length, command, "Test Frame: ",
       std::string_view(reinterpret_cast<const char*>(pattern), static_cast<std::size_t>(length)));
  if (command) {
    // Armed before the send, so a response that ProcessMCC meets afterwards counts as the answer.
    WaitingTestResponse = true;
    test_sent_ = std::chrono::steady_clock::now();
    test_answer_left_ = TestAnswerMs;
  }
  if (SendControl(msg, length + 2)) return true;
  // Only a sent command records where the link's output stood. Only a successful send restarts the
  // countdown to the next Test; a failed one returns before either.
  if (command) test_ends_at_ = link_written_;
  TestCountdown = TestInterval;
  return false;
}

bool TCmuxProtocol::SendMSCFrame(std::uint8_t dlc, bool command, bool withBreak) {
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  std::uint8_t msg[5];
  msg[0] = command ? 0xE3 : 0xE1;
  // Two value octets (5) or three with a break (7).
  msg[1] = withBreak ? 3 * 2 + 1 : 2 * 2 + 1;
  // The DLCI sits above two set low bits: DLC 2 gives 11, and ProcessMCCMSC decodes it as 11 >> 2
  // = 2.
  msg[2] = static_cast<std::uint8_t>(dlc * 4 + 3);
  // A command carries our own lines. A response echoes the module's lines as ProcessMCCMSC last
  // stored them.
  msg[3] = command ? (dd.MyLines | V24_EA) : (dd.HisLines | V24_EA);
  int length = 4;
  if (withBreak) {
    // Since a break octet follows, EA is cleared so that the field continues. 0x03 has bit 1 set,
    // which is the bit ProcessMCCMSC reads as a break.
    msg[3] &= static_cast<std::uint8_t>(~V24_EA);
    msg[4] = 0x03;
    length = 5;
  }
  if (command) {
    if (LogsAt(4)) {
      char lines[32];
      std::snprintf(lines, sizeof lines, "DTR[%d] RTS[%d]", (dd.MyLines >> 2) & 1,
                    (dd.MyLines >> 3) & 1);
      Info(4, "TCmuxProtocol::SendMSCFrame", dlc, dd.MyLines, withBreak, "MSC frame: ", lines);
    }
    // Cleared again by a response MSC in ProcessMCC.
    dd.WaitingMsc = true;
  }
  return SendControl(msg, length);
}

bool TCmuxProtocol::SendNSCFrame(std::uint8_t type, bool command) {
  const std::uint8_t msg[3] = {static_cast<std::uint8_t>(command ? 0x13 : 0x11), 0x03,
                               static_cast<std::uint8_t>(type | 1 | (command ? 2 : 0))};
  Info(4, "TCmuxProtocol::SendNSCFrame", 0, type, command, "NSC Frame");
  return SendControl(msg, 3);
}

bool TCmuxProtocol::SendPSFrame(std::uint8_t mode, bool command) {
  const std::uint8_t msg[3] = {static_cast<std::uint8_t>(command ? 0x43 : 0x41), 0x03, mode};
  // Unlike the other senders, this one logs only once the frame has gone.
  if (SendControl(msg, 3)) return true;
  Info(4, "TCmuxProtocol::SendPSFrame", 0, mode, command, "PS Frame");
  return false;
}

bool TCmuxProtocol::SendFlowControlFrame(std::uint8_t type) {
  // Always a response (bit 1 clear) with no value octets, carrying back the type received.
  const std::uint8_t msg[2] = {static_cast<std::uint8_t>(type | 0x01), 0x01};
  return SendControl(msg, 2);
}

bool TCmuxProtocol::SendCLDFrame(bool command) {
  const std::uint8_t msg[2] = {static_cast<std::uint8_t>(command ? 0xC3 : 0xC1), 0x01};
  return SendControl(msg, 2);
}

bool TCmuxProtocol::TriggerPowerSaving(int mode) {
  if (SendPSFrame(static_cast<std::uint8_t>(mode), true)) {
    Error("TCmuxProtocol::TriggerPowerSaving", 0, mode, 0, "SendPSFrame");
    return true;
  }
  return false;
}

// Walks the control messages packed into one info field: each is a type octet, a length octet and
// length >> 1 value octets. It returns true at the first malformed message or failed answer,
// leaving later messages untouched.
bool TCmuxProtocol::ProcessMCC(const std::uint8_t* info, unsigned length) {
  unsigned pos = 0;
  while (pos < length) {
    const std::uint8_t type_octet = info[pos];
    // Only single-octet type and length fields are taken, so EA must be set in each.
    if ((type_octet & 1) == 0) {
      Error(kMcc, 0, type_octet, static_cast<int>(length), "MCC type not supported");
      return true;
    }
    // A message cut short before its length octet is as short of data as one cut in its value.
    if (pos + 1 >= length) {
      Error(kMcc, 0, 0, static_cast<int>(length), "MCC not enough data");
      return true;
    }
    const std::uint8_t length_octet = info[pos + 1];
    if ((length_octet & 1) == 0) {
      Error(kMcc, 0, length_octet, static_cast<int>(length), "MCC length not supported");
      return true;
    }
    const unsigned v = length_octet >> 1;
    // With 6 octets at pos 0, a length octet of 9 gives v = 4 and 2 + 4 fits; 11 (v = 5) does not.
    if (pos + 2 + v > length) {
      Error(kMcc, 0, static_cast<int>(v), static_cast<int>(length), "MCC not enough data");
      return true;
    }
    const std::uint8_t* value = info + pos + 2;
    const bool command = (type_octet & 2) != 0;
    // EA and C/R masked off, leaving the message type.
    const std::uint8_t type = type_octet & 0xFC;
    Info(4, kMcc, 0, static_cast<int>(v), command, "MCC Frame got");

    switch (type) {
      case MCC_TEST:
        if (command) {
          // A module's Test is echoed as a response, trimmed by SendTestFrame to what a frame can
          // carry.
          if (SendTestFrame(value, static_cast<int>(v), false)) {
            Error(kMcc, 0, type, static_cast<int>(v), "Can not SendTestFrame");
            return true;
          }
        } else if (WaitingTestResponse) {
          WaitingTestResponse = false;
          // The round trip is kept only when counters are attached.
          if (TCmuxCounters* c = CmuxData.Interface->Counters)
            c->KeepAliveRttUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - test_sent_)
                                    .count();
        } else {
          Warning(kMcc, 0, type, static_cast<int>(v), "Not waiting for answer");
        }
        break;
      case MCC_MSC: {
        std::uint8_t dlc = 0;
        bool break_seen = false;
        // Updates the module's lines for the DLC named in the message. Only a command is answered,
        // and the answer carries those lines and the break back.
        if (ProcessMCCMSC(command, value, v, &dlc, &break_seen)) return true;
        TDLCIData& dd = CmuxData.DLCIData[dlc];
        if (command) {
          if (SendMSCFrame(dlc, false, break_seen)) {
            Error(kMcc, dlc, dd.MyLines, dd.MyLinesSent, "SendMSCFrame");
            return true;
          }
        } else if (dd.WaitingMsc) {
          dd.WaitingMsc = false;
        } else {
          Warning(kMcc, 0, 0xE0, dlc, "Not waiting for answer");
        }
        break;
      }
      case MCC_FCON:
      case MCC_FCOFF:
        if (!command) {
          Error(kMcc, 0, type, static_cast<int>(v), "Unsupported MCC");
          break;
        }
        // The module can take no data frame (FCoff) until it says so again (FCon); each is
        // acknowledged with its own response.
        FlowOffAll = type == MCC_FCOFF;
        Log(3, kMcc, 0, type, static_cast<int>(v),
            FlowOffAll ? "FCoff: no data to the module" : "FCon: data to the module again");
        if (SendFlowControlFrame(type)) {
          Error(kMcc, 0, type, static_cast<int>(v), "Can not answer FCon/FCoff");
          return true;
        }
        break;
      case MCC_CLD:
        // The module closes down by itself (a module whose firmware restarts): it is answered
        // and the session ends as with its DISC of DLC 0; the module is back in command mode.
        if (!command) break;
        Warning(kMcc, 0, type, static_cast<int>(v),
                "COMMAND CLD: the module closed the multiplexer");
        if (SendCLDFrame(false)) return true;
        // Returns at once, so messages after the CLD in the same field are not processed.
        closed_by_module_ = true;
        return false;
      case MCC_PSC:
        if (command) {
          Warning(kMcc, 0, type, static_cast<int>(v), "Received PowerSaving Command from module");
        } else {
          if (v != 1) Warning(kMcc, 0, 0x40, static_cast<int>(v), "MsgLength != 1");
          // A response with no value octet is read as 0, a refusal.
          const std::uint8_t answer = v >= 1 ? value[0] : 0;
          if (answer == 1)
            ReportLog(0, kMcc, DlcTag(0, 0x40, answer), "Module accept the power saving command");
          else
            Warning(kMcc, 0, 0x40, answer, "pMsg[MsgIndex] != 1",
                    " Module can't go in power saving");
        }
        break;
      default:
        if (command) {
          if (SendNSCFrame(type, false)) {
            Error(kMcc, 0, type, static_cast<int>(v), "Can not SendNSCFrame");
            return true;
          }
          Log(4, kMcc, 0, type, static_cast<int>(v), "Unsupported MCC");
        } else {
          Error(kMcc, 0, type, static_cast<int>(v), "Unsupported MCC");
        }
        break;
    }
    // Moves to the next message.
    pos += 2 + v;
  }
  return false;
}

bool TCmuxProtocol::ProcessMCCMSC(bool command, const std::uint8_t* value, unsigned valueLength,
                                  std::uint8_t* dlc, bool* breakSeen) {
  // At least the DLCI octet and the lines octet are needed.
  if (valueLength < 2) {
    Error(kMsc, 0, valueLength > 0 ? value[0] : 0, 0, "Bad length");
    return true;
  }
  *dlc = value[0] >> 2;
  *breakSeen = false;
  // DLCI 0 is refused.
  if (*dlc == 0) {
    Error(kMsc, 0, value[0], value[1], "Bad DLCI");
    return true;
  }
  TDLCIData& dd = CmuxData.DLCIData[*dlc];
  // For this module type every MSC is handled as a command and marked as awaited. ProcessMCC still
  // sees the original direction, so the module's responses update the lines and clear the wait
  // without a warning.
  if (ModemType == CORVANE_MODE_0) {
    command = true;
    dd.WaitingMsc = true;
  }
  if (command) {
    dd.HisLines = value[1];
    *breakSeen = valueLength == 3 && ((value[2] >> 1) & 1);
    if (LogsAt(4)) {
      char lines[64];
      const int h = dd.HisLines;
      std::snprintf(lines, sizeof lines, "DCD[%d] RI[%d] CTS[%d] DSR[%d]", (h >> 7) & 1,
                    (h >> 6) & 1, (h >> 3) & 1, (h >> 2) & 1);
      Info(4, kMsc, *dlc, h, *breakSeen, "DCE: ", lines);
    }
  } else {
    // A response's lines are only logged, not stored.
    Log(4, kMsc, *dlc, value[1], 0, "TODO ",
        "Verificare che quanto ricevuto \xE8 uguale a quanto inviato");
  }
  return false;
}
