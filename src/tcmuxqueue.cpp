// The engine's send queue (frames waiting for the module's answer, repeated on time-out) and
// each DLC's output queue (data frames built and waiting to be released to the link).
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

void TCmuxProtocol::EmptySendQueue(int dlc) {
  while (SendQueueItems(static_cast<std::uint8_t>(dlc)) > 0)
    SendQueueOut(static_cast<std::uint8_t>(dlc));
}

void TCmuxProtocol::DropQueueHead(int dlc) {
  if (SendQueueItems(static_cast<std::uint8_t>(dlc)) > 0)
    SendQueueOut(static_cast<std::uint8_t>(dlc));
}

// Appends to the tail and returns true when the frame is refused (bad DLC, empty frame, negative
// timing, or a full queue), false once it is queued. Nothing is written here: SendQueueManage
// writes only the head, so a later frame goes out once the one ahead of it is dropped.
bool TCmuxProtocol::SendQueueIn(int dlc, std::vector<std::uint8_t> frame, int length,
                                std::uint8_t type, int infoOffset, int timeout, int retries) {
  constexpr const char* op = "TCmuxProtocol::SendQueueIn";
  const char* name = FrameTypeName(type);
  if (dlc < 0 || dlc >= 64) {
    Error(op, dlc, 0, 0, "Bad iDLCI ", name);
    return true;
  }
  if (frame.empty() || length <= 0) {
    Error(op, dlc, 0, 0, "Bad buffer or size ", name);
    return true;
  }
  if (timeout < 0 || retries < 0) {
    Error(op, dlc, timeout, retries, "Bad timeout or retry ", name);
    return true;
  }
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  // At most 16 frames wait per DLC. The 17th is refused and its frame is discarded with the
  // moved-in vector.
  if (dd.SendQueueCount >= 16) {
    Error(op, dlc, 0, 0, "Queue full ", name);
    return true;
  }
  TSendQueueItem& item = dd.SendQueue[static_cast<std::size_t>(dd.SendQueueCount++)];
  item.Frame = std::move(frame);
  item.Length = length;
  item.Type = type;
  item.InfoOffset = infoOffset;
  item.Timeout = timeout;
  item.Countdown = timeout;
  item.Retries = retries;
  Info(4, op, dlc, timeout, retries, "Queued frame ", name);
  return false;
}

// Serves only the head of each DLC's queue. It writes the head once, then counts down its answer
// time, and repeats it until its retries run out. A head with timeout 100 and retries 2 goes out 3
// times at most. Returns true when the link has no room for a whole frame, or when DLC 0's frame
// sticks while DLC 0 is closing. Any early return leaves the higher DLCs unserved until the next
// step.
bool TCmuxProtocol::SendQueueManage(int elapsed) {
  constexpr const char* op = "TCmuxProtocol::SendQueueManage";
  TChannel* phy = CmuxData.Interface->Channel;
  for (int d = 0; d < 64; ++d) {
    TDLCIData& dd = CmuxData.DLCIData[d];
    // A stuck frame stays until the state machine gives it up; it is reported once, and later
    // steps walk past it to the other DLCs.
    if (dd.SendQueueCount == 0 || dd.Stuck) continue;
    TSendQueueItem& item = dd.SendQueue[0];
    if (!dd.Sent) {
      // The frame must fit whole in the link's free transmit room; it is never written in part.
      if (phy->TxFree() < item.Length) {
        Error(op, d, 1, 0, "No TxAvailable!");
        return true;
      }
      Info(4, op, d, 0, 0, "Sending queued frame ", FrameTypeName(item.Type));
      WriteFrame(item.Frame);
      // Recorded after WriteFrame, so EndsAt marks the end of this frame in the written stream.
      item.EndsAt = link_written_;
      dd.Stuck = false;
      dd.Sent = true;
    } else if (!HasLeft(item.EndsAt)) {
      // Still behind other frames on its way to the module: its answer cannot be late yet.
    } else if (item.Countdown > elapsed) {
      // With timeout 100 and steps of 40 ms, the countdown goes 100, 60, 20. The next step finds
      // 20 not above 40 and repeats the frame.
      item.Countdown -= elapsed;
    } else if (item.Retries == 0) {
      // Once every retry has been used and the last answer time has run out, the frame stays at
      // the head, marked Stuck, until a caller drops it.
      dd.Stuck = true;
      Warning(op, d, 0, 0, "Stucked");
      return d == 0 && dd.State == ST_CLOSING;
    } else {
      // Each repeat restarts the full timeout, and that timeout again runs only once HasLeft
      // reports the repeated frame gone.
      item.Countdown = item.Timeout;
      --item.Retries;
      if (phy->TxFree() < item.Length) {
        Error(op, d, 1, 0, "No TxAvailable!");
        return true;
      }
      Info(4, op, d, 0, 0, "Resending queued frame ", FrameTypeName(item.Type));
      WriteFrame(item.Frame);
      item.EndsAt = link_written_;
    }
  }
  return false;
}

// Returns -1 for a DLC out of range, which ends the `> 0` loops of EmptySendQueue and
// DropQueueHead.
int TCmuxProtocol::SendQueueItems(std::uint8_t dlc) {
  if (dlc >= 64) {
    Error("TCmuxProtocol::SendQueueItems", dlc, 0, 0, "Bad iDLCI");
    return -1;
  }
  return CmuxData.DLCIData[dlc].SendQueueCount;
}

// Returns true when nothing was removed. Sent and Stuck are cleared even then, so the new head, if
// any, is written fresh by the next SendQueueManage.
bool TCmuxProtocol::SendQueueOut(std::uint8_t dlc) {
  constexpr const char* op = "TCmuxProtocol::SendQueueOut";
  if (dlc >= 64) {
    Error(op, dlc, 0, 0, "Bad iDLCI");
    return true;
  }
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  bool failed = false;
  if (dd.SendQueueCount > 0) {
    for (int i = 1; i < dd.SendQueueCount; ++i)
      dd.SendQueue[static_cast<std::size_t>(i - 1)] =
          std::move(dd.SendQueue[static_cast<std::size_t>(i)]);
    // Resets the vacated last slot so it no longer holds a frame.
    dd.SendQueue[static_cast<std::size_t>(--dd.SendQueueCount)] = TSendQueueItem{};
  } else {
    Warning(op, dlc, 0, 0, "Queue empty");
    failed = true;
  }
  dd.Sent = false;
  dd.Stuck = false;
  return failed;
}

// The 16-slot ring keeps one slot unused so that full and empty differ. With head 3 and tail 4, (3
// - 4) & 15 is 15, so the ring is full with 15 frames.
bool TCmuxProtocol::OutQueueFull(int dlc) const {
  const TDLCIData& dd = CmuxData.DLCIData[dlc];
  return ((dd.OutQueueHead - dd.OutQueueTail) & 15) == 15;
}

bool TCmuxProtocol::OutQueueEmpty(int dlc) const {
  const TDLCIData& dd = CmuxData.DLCIData[dlc];
  return dd.OutQueueHead == dd.OutQueueTail;
}

bool TCmuxProtocol::OutQueuePush(std::uint8_t dlc, std::vector<std::uint8_t> frame) {
  if (dlc >= 64 || OutQueueFull(dlc)) return true;
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  dd.OutQueue[static_cast<std::size_t>(dd.OutQueueHead)] = std::move(frame);
  dd.OutQueueHead = (dd.OutQueueHead + 1) & 15;
  return false;
}

// Swapping with an empty vector frees each slot's storage, not only its contents.
void TCmuxProtocol::ClearOutQueue(int dlc) {
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  for (auto& frame : dd.OutQueue) std::vector<std::uint8_t>().swap(frame);
  dd.OutQueueHead = dd.OutQueueTail = 0;
}

// Writes the oldest built frame to the link and frees its slot; an empty ring does nothing.
void TCmuxProtocol::OutQueuePop(std::uint8_t dlc) {
  TDLCIData& dd = CmuxData.DLCIData[dlc];
  if (OutQueueEmpty(dlc)) return;
  std::vector<std::uint8_t>& frame = dd.OutQueue[static_cast<std::size_t>(dd.OutQueueTail)];
  Info(4, "TCmuxProtocol::OutQueuePop", dlc, static_cast<int>(frame.size()), 0, "OutQueuePop");
  WriteFrame(frame);
  // A frame that leaves is progress for a DLC that drains.
  dd.DrainStalled = 0;
  std::vector<std::uint8_t>().swap(frame);
  dd.OutQueueTail = (dd.OutQueueTail + 1) & 15;
}
