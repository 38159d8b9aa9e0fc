/*
 * Implements TS 27.010 basic-option framing. It computes and checks the FCS from a table built at
 * compile time and builds whole frames. It decodes the header of a stored frame and parses
 * incoming octets with a state machine that keeps its state across reads. It also renders a frame
 * as a text trace record. The parser stores each frame in RxFrameBuffer and passes it to the
 * handler on the closing flag. CmuxViewFrame then reads that stored layout for the trace.
 */
#include "src/cmuxframe.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "src/ttext.h"

namespace {

// The TS 27.010 CRC: reflected x^8 + x^2 + x + 1, table computed once at compile time.
constexpr std::array<std::uint8_t, 256> MakeFcsTable() {
  // Entry i is the register after shifting i's eight bits through the polynomial in reflected
  // form, 0xE0, one bit per step.
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t crc = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0xE0) : crc >> 1;
    t[static_cast<std::size_t>(i)] = crc;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kFcsTable = MakeFcsTable();
// Two known entries are checked at compile time, so a change to the loop breaks the build.
static_assert(kFcsTable[1] == 0x91 && kFcsTable[255] == 0xCF);

std::uint8_t FcsRegister(const std::uint8_t* p, int n) {
  // The register starts at 0xFF, and each octet advances it by one lookup of register XOR octet.
  std::uint8_t fcs = 0xFF;
  for (int i = 0; i < n; ++i) fcs = kFcsTable[fcs ^ p[i]];
  return fcs;
}

}  // namespace

std::uint8_t CmuxComputeFcs(const std::uint8_t* octets, int n) {
  // The transmitted FCS is the ones' complement of the register: for an 8-bit r, 0xFF - r equals
  // ~r.
  return static_cast<std::uint8_t>(0xFF - FcsRegister(octets, n));
}

bool CmuxCheckFcs(const std::uint8_t* octets, int n, std::uint8_t fcs) {
  // Looking up register XOR fcs runs the received FCS through one more step; a frame carried
  // intact ends at 0xCF.
  return kFcsTable[FcsRegister(octets, n) ^ fcs] != 0xCF;
}

const char* CmuxFrameTypeName(std::uint8_t control) {
  switch (control) {
    case FT_SABM:
      return "SABM";
    case FT_UA:
      return "UA";
    case FT_DM:
      return "DM";
    case FT_DISC:
      return "DISC";
    case FT_UIH:
      return "UIH";
    case FT_UI:
      return "UI";
    default:
      return "NULL Control string...";
  }
}

std::vector<std::uint8_t> CmuxBuildFrame(int dlc, std::uint8_t control, const std::uint8_t* info,
                                         int length, bool crBit, int* infoOffset) {
  std::vector<std::uint8_t> f;
  f.reserve(static_cast<std::size_t>(length) + 7);
  f.push_back(kFlag);
  // DLCI in bits 2 to 7, EA in bit 0, C/R in bit 1: dlc 2 with crBit gives 8 + 1 + 2 = 11 (0x0B),
  // so only DLCIs 0 to 63 fit.
  f.push_back(static_cast<std::uint8_t>(dlc * 4 + 1 + (crBit ? 2 : 0)));
  f.push_back(control);
  // One octet with EA set for up to 127: length 10 gives 21 (0x15).
  if (length <= 127) {
    f.push_back(static_cast<std::uint8_t>(length * 2 + 1));
  } else {
    // Two octets with EA clear: length 300 gives 600 & 0xFF = 0x58, then 300 / 128 = 2, and 0x58
    // >> 1 plus 2 * 128 decodes back to 300.
    f.push_back(static_cast<std::uint8_t>((length * 2) & 0xFF));
    f.push_back(static_cast<std::uint8_t>(length / 128));
  }
  const int header = static_cast<int>(f.size());
  // The offset stays -1 unless info is copied; then it is the index of the field's first octet in
  // f.
  if (infoOffset) *infoOffset = -1;
  if (info && length > 0) {
    if (infoOffset) *infoOffset = header;
    f.insert(f.end(), info, info + length);
  } else {
    // A null info with a positive length gives a zero-filled field of that length.
    f.resize(f.size() + static_cast<std::size_t>(length), 0);
  }
  // A UIH frame's FCS covers address, control and length only.
  const int covered = (control & ~kPF) == FT_UIH ? header - 1 : header - 1 + length;
  f.push_back(CmuxComputeFcs(f.data() + 1, covered));
  f.push_back(kFlag);
  return f;
}

// EA in frame[3] chooses one or two length octets; no bounds are checked.
TFrameView CmuxViewFrame(const std::uint8_t* frame) {
  TFrameView v;
  v.Address = frame[1];
  v.Control = frame[2];
  if (frame[3] & 1) {
    v.InfoLength = frame[3] >> 1;
    v.HeaderLength = 4;
  } else {
    // frame[3] = 0x58 and frame[4] = 2 give 44 + 256 = 300.
    v.InfoLength = (frame[3] >> 1) + frame[4] * 128;
    v.HeaderLength = 5;
  }
  v.Info = frame + v.HeaderLength;
  v.Fcs = frame[v.HeaderLength + v.InfoLength];
  return v;
}

void TCmuxFrameParser::Reset() {
  RxParserState = HUNT;
  RxInfoLength = 0;
  RxFrameLength = 0;
}

// The state and the stored octets persist between calls, so a frame can continue in the next read;
// position counts from 1 within this read only.
bool TCmuxFrameParser::Feed(const std::uint8_t* data, int n, Handler& handler) {
  std::uint8_t* buf = RxFrameBuffer.data();
  for (int i = 0; i < n; ++i) {
    const std::uint8_t octet = data[i];
    const int position = i + 1;
    switch (RxParserState) {
      // Octets before an opening flag are dropped, one warning each.
      case HUNT:
        if (octet == kFlag) {
          buf[0] = octet;
          RxFrameLength = 1;
          RxParserState = HEADER;
        } else {
          handler.OnWarning(Warning::BadStart, octet, position);
          RxFrameLength = 0;
        }
        break;
      case HEADER:
        // A flag straight after the opening flag is taken as the opening flag, so the buffer keeps
        // one flag.
        if (RxFrameLength == 1 && octet == kFlag) {
          handler.OnWarning(Warning::TwoFlags, octet, position);  // the second flag continues
          break;
        }
        buf[RxFrameLength++] = octet;
        if (RxFrameLength == 4) {
          // After flag, address, control and the first length octet, its EA bit decides between
          // INFO and a second length octet.
          RxInfoLength = octet >> 1;
          RxParserState = (octet & 1) ? INFO : LENGTH2;
        }
        break;
      case LENGTH2:
        buf[RxFrameLength++] = octet;
        RxInfoLength += octet * 128;
        RxParserState = INFO;
        // Checked before any information is stored, so a frame of at most 5 header octets, 65532
        // information octets and the FCS always fits the buffer.
        if (RxInfoLength > kMaxInfoAdmitted) {
          handler.OnWarning(Warning::BadLength, octet, position);
          Reset();
        }
        break;
      case INFO:
        buf[RxFrameLength++] = octet;
        // The count runs down as octets are stored: for length 2, two octets take it to 0, and the
        // third, the FCS, moves on to CLOSE.
        if (RxInfoLength == 0)
          RxParserState = CLOSE;  // that was the FCS
        else
          --RxInfoLength;
        break;
      case CLOSE:
      // Feed passes the stored frame to OnFrame without checking its FCS; any octet other than a
      // flag drops the frame.
      default: {
        bool stop = false;
        if (octet == kFlag)
          stop = handler.OnFrame(buf, RxFrameLength, octet, position);
        else
          handler.OnWarning(Warning::BadEnd, octet, position);
        Reset();
        // The parser is already reset, and the rest of this read is left unparsed.
        if (stop) return true;
        break;
      }
    }
  }
  return false;
}

std::string CmuxTraceRecord(const std::uint8_t* frame, bool received, int detail) {
  // Stamps the record with the current local time of day.
  return CmuxTraceRecord(frame, received, detail, platform::LocalTimeOfDay());
}

std::string CmuxTraceRecord(const std::uint8_t* frame, bool received, int detail,
                            const platform::TimeOfDay& t) {
  std::string out;
  char line[256];
  // Each piece is formatted into a 256-octet line and appended; snprintf cuts any longer result.
  auto add = [&](const char* fmt, auto... args) {
    std::snprintf(line, sizeof line, fmt, args...);
    out += line;
  };
  const TFrameView v = CmuxViewFrame(frame);
  const char* hyphens =
      "--------------------------------------------------------------------------------\n";
  out += "\n================================================================================\n";
  add("[%2d:%02d:%02d] ", t.hour, t.minute, t.second);
  out += received ? "Rx\n" : "Tx\n";
  out += hyphens;
  out += "Frame:\n";
  add("Addr: [0x%02X] -> EA: %d - C/R: %d - DLCI: %d\n", v.Address, v.Address & 1,
      (v.Address >> 1) & 1, v.Address >> 2);
  add("Ctrl: [0x%02X] -> FrameType: %s - P/F: %d\n", v.Control,
      CmuxFrameTypeName(static_cast<std::uint8_t>(v.Control & ~kPF)), (v.Control & kPF) ? 1 : 0);
  if (v.HeaderLength == 4) {
    add("Len1: [0x%02X] -> EA: %d - InfoLen: %d\n", frame[3], 1, v.InfoLength);
  } else {
    add("Len1: [0x%02X] -> EA: %d\n", frame[3], 0);
    add("Len2: [0x%02X] -> InfoLen: %d\n", frame[4], v.InfoLength);
  }
  add("FCS:  [0x%02X]\n", v.Fcs);
  out += hyphens;

  const int L = v.InfoLength;
  if (detail > 1 && L > 0) {
    out += "Information:\n";
    const std::uint8_t* info = v.Info;
    // DLCI 0 is the control channel, whose information starts with a message-type octet.
    const bool data = (v.Address >> 2) != 0;
    const char* kind = "Data";
    if (!data) {
      switch (info[0] & 0xFC) {
        case MCC_NSC:
          kind = "Non Supported Command Response";
          break;
        case MCC_TEST:
          kind = "Test Command";
          break;
        case MCC_PSC:
          kind = "Power Saving Control";
          break;
        case MCC_CLD:
          kind = "Multiplexer Close Down";
          break;
        case MCC_MSC:
          kind = "Modem Status Command";
          break;
        default:
          kind = "UNKOWN";
          break;
      }
      add("Type: [0x%02X] -> Type: %s - EA: %d - C/R: %d\n", info[0] & 0xFC, kind, info[0] & 1,
          (info[0] >> 1) & 1);
      // A message cut short (as in the close-down frame some modules send without a length
      // octet) shows only the octets that are really there.
      if (L > 1) add("Len: [0x%02X] -> EA: %d - Len: %d\n", info[1], info[1] & 1, info[1] >> 1);
    }
    // For an MSC, the third octet addresses a DLCI and the fourth carries V.24 signals. Direction
    // and the C/R bit choose the labels for bits 2, 3, 6 and 7.
    if (!data && (info[0] & 0xFC) == MCC_MSC) {
      const bool command = (info[0] >> 1) & 1;
      if (L > 2) add("Addr: [0x%02X] -> EA: %d - DLCI: %d\n", info[2], info[2] & 1, info[2] >> 2);
      if (L > 3) {
        const std::uint8_t s = info[3];
        const int b2 = (s >> 2) & 1, b3 = (s >> 3) & 1, b6 = (s >> 6) & 1, b7 = (s >> 7) & 1;
        add("V.24: [0x%02X] -> EA: %d - FC: %d ", s, s & 1, (s >> 1) & 1);
        if (received && command)
          add("DSR: %d - CTS: %d - RI: %d - DCD: %d - Received command with his lines\n", b2, b3,
              b6, b7);
        else if (received)
          add("DTR: %d - RTS: %d - Received response with my lines\n", b2, b3);
        else if (command)
          add("DTR: %d - RTS: %d - Sent Command with my lines\n", b2, b3);
        else
          add("DSR: %d - CTS: %d - RI: %d - DCD: %d - Sent Response with his lines\n", b2, b3, b6,
              b7);
        // EA clear in the signals octet means a break octet follows.
        if ((s & 1) == 0 && L > 4) add("Break: [0x%02X]", info[4]);
      }
    } else if (detail > 2) {
      // The dump goes through a buffer of 4096 octets; longer fields show their start.
      const int shown = L < 4096 ? L : 4096;
      // In a control message the type and length octets are exempt from the '.' substitution.
      const int plain_from = data ? 0 : 2;
      for (int i = 0; i < shown; ++i) {
        const std::uint8_t c = info[i];
        if (i >= plain_from && c >= 0x80) {
          out += '.';
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          // An escape sequence or a line end from the module or an application would act on the
          // terminal of whoever views the file, or forge records.
          char piece[8];
          // ShowByte writes the escaped form into piece and returns the count of octets to append.
          out.append(piece, static_cast<std::size_t>(ShowByte(c, piece)));
        } else {
          out += static_cast<char>(c);
        }
      }
      // The dump always ends with CR LF.
      out += "\r\n";
    }
  }
  out += "\n";
  return out;
}
