// The TS 27.010 basic-option frame: FCS, building, the receive parser and the decoded trace
// record. Shared by the multiplexer engine and the module simulator; nothing here knows DLC states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

inline constexpr std::uint8_t kFlag = 0xF9;
inline constexpr std::uint8_t kPF = 0x10;

// Frame types: the control octet without its P/F bit.
enum TFrameType : std::uint8_t {
  FT_SABM = 0x2F,
  FT_UA = 0x63,
  FT_DM = 0x0F,
  FT_DISC = 0x43,
  FT_UIH = 0xEF,
  FT_UI = 0x03,
};

// Control-channel message types: the type octet & 0xFC.
enum TMccType : std::uint8_t {
  MCC_NSC = 0x10,
  MCC_TEST = 0x20,
  MCC_PSC = 0x40,
  MCC_FCOFF = 0x60,
  MCC_FCON = 0xA0,
  MCC_CLD = 0xC0,
  MCC_MSC = 0xE0,
};

// V.24 signals octet of an MSC.
enum TV24Bits : std::uint8_t {
  V24_EA = 0x01,
  V24_FC = 0x02,
  V24_RTC = 0x04,
  V24_RTR = 0x08,
  V24_IC = 0x40,
  V24_DV = 0x80,
};

// A frame's size against its information field's length: two flags, address, control and FCS,
// and one length octet, two for an information field of 128 octets or more.
constexpr int CmuxInfoLength(int frameSize) {
  return frameSize - 6 >= 128 ? frameSize - 7 : frameSize - 6;
}
constexpr int CmuxFrameSize(int infoLength) {
  return infoLength >= 128 ? infoLength + 7 : infoLength + 6;
}

inline constexpr int kMaxInfoBuilt = 32767;     // the builder's limit
inline constexpr int kMaxInfoAdmitted = 65532;  // the longest information field the parser admits

std::uint8_t CmuxComputeFcs(const std::uint8_t* octets, int n);
// True when the check fails: the register over the octets and the received FCS is not 0xCF.
bool CmuxCheckFcs(const std::uint8_t* octets, int n, std::uint8_t fcs);
// Name of a frame type (P/F masked), or "NULL Control string...".
const char* CmuxFrameTypeName(std::uint8_t control);

// A whole frame, flags included. The FCS of a UIH frame covers the header only.
std::vector<std::uint8_t> CmuxBuildFrame(int dlc, std::uint8_t control, const std::uint8_t* info,
                                         int length, bool crBit, int* infoOffset = nullptr);

// Header facts of a stored frame (opening flag first).
struct TFrameView {
  std::uint8_t Address = 0;
  std::uint8_t Control = 0;
  int HeaderLength = 0;  // flag, address, control and the length octet(s)
  int InfoLength = 0;
  const std::uint8_t* Info = nullptr;
  std::uint8_t Fcs = 0;
};
// Decodes the header of a frame that holds at least its header, information and FCS.
TFrameView CmuxViewFrame(const std::uint8_t* frame);

// The receive side: a small state machine fed with whatever each read brought. A frame may come
// spread over many reads; a closing flag is never reused as the next opening flag.
class TCmuxFrameParser {
 public:
  enum State : std::int32_t { HUNT = 0, HEADER = 1, LENGTH2 = 2, INFO = 3, CLOSE = 4 };
  enum class Warning { BadStart, TwoFlags, BadLength, BadEnd };

  class Handler {
   public:
    virtual ~Handler() = default;
    // octet is the one that drew the warning, position its 1-based index in the read.
    virtual void OnWarning(Warning warning, std::uint8_t octet, int position) = 0;
    // A frame reached its closing flag. stored holds the opening flag up to the FCS. Returning
    // true ends the read: the rest of it is discarded.
    virtual bool OnFrame(const std::uint8_t* stored, int storedLength, std::uint8_t octet,
                         int position) = 0;
  };

  TCmuxFrameParser() : RxFrameBuffer(5 + kMaxInfoAdmitted + 1) {}
  // True when the handler ended the read.
  bool Feed(const std::uint8_t* data, int n, Handler& handler);
  void Reset();

  std::int32_t RxParserState = HUNT;
  std::int32_t RxInfoLength = 0;
  std::int32_t RxFrameLength = 0;
  std::vector<std::uint8_t> RxFrameBuffer;
};

// One decoded record of the frame trace, stamped with the given time of day. detail 1: header
// fields; 2: also the first control message of DLC 0; 3 and more: also the information octets,
// in which control octets appear as the log shows them ("<CR>", "<1B>"), so that a viewer of the
// file never acts on them.
std::string CmuxTraceRecord(const std::uint8_t* frame, bool received, int detail,
                            const platform::TimeOfDay& at);
std::string CmuxTraceRecord(const std::uint8_t* frame, bool received, int detail);
