// TChannel: what every user of a link holds. Built from a TConfig, it picks the device by channel
// type and offers ring I/O with byte dumps, line-oriented I/O for AT dialogues, modem lines by
// role, forwarders to the device, the device-side ring operations of a logical channel, and the
// reporting of worker-thread errors.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "src/tdevice.h"
#include "src/treport.h"

struct TConfig;

class TChannel : public TLibrary {
 public:
  explicit TChannel(const TConfig& config);
  ~TChannel();

  bool IsInited() const;
  int Open();
  int Close();
  bool IsOpen();
  bool IsRefused();
  bool Configure(const char* speed, const char* format, const char* flow);
  // The same, with the rings flushed afterwards only when flush is set.
  bool Configure(const char* speed, const char* format, const char* flow, bool flush);
  int GetSpeed(char* buffer);

  int TxCount();
  int TxFree();
  int Write(const void* data, int length, bool verbose);
  bool TxFlush();
  int WaitTxEmpty(int ms);

  int RxWait(int ms);
  int RxCount();
  int RxFree();
  int Read(void* buffer, int length, bool verbose);
  bool RxFlush();

  int Got(std::string_view text, bool verbose);
  bool SetLnTerminator(const char* write, const char* read);
  int LnWrite(const void* data, int length);
  int WaitFor(std::string_view text, std::uint32_t timeout);
  // One wait for whichever of two answers comes first (checked in this order each round): 0 for
  // first, 1 for second, -2 when neither came in time, -1 when not ready.
  int WaitForEither(std::string_view first, std::string_view second, std::uint32_t timeout);
  int LnLength();
  int LnRead(void* buffer, int length);

  bool SetRts(bool on);
  bool SetDtr(bool on);
  bool SetCts(bool on);
  bool SetDsr(bool on);
  bool SetDcd(bool on);
  bool SetRi(bool on);
  bool GetCts(std::uint32_t* on);
  bool GetDsr(std::uint32_t* on);
  bool GetDcd(std::uint32_t* on);
  bool GetRi(std::uint32_t* on);
  // The input lines (CTS, DSR, DCD, RI) as LINE_ bits; known, when given, gets those that could
  // be read.
  std::uint32_t InputLines(std::uint32_t* known = nullptr);
  bool GetRts(std::uint32_t* on);
  bool GetDtr(std::uint32_t* on);

  // Device side of a logical channel (the multiplexer engine).
  int SetConnected(bool connected);
  bool IsOpenRequested();
  int SetRefused();
  int TxTake(void* buffer, int maximum);
  int RxPut(const void* data, int length);
  int SetLinesRaw(std::uint32_t bits);
  int ClearLinesRaw(std::uint32_t bits);
  int GetLinesRaw(std::uint32_t* bits);

  // The visit of the application at the device's far end (see TBufferBlock::Visits); what is in
  // the receive ring for a visit (all of it while that is the current one); and a write that
  // reaches the application only while its visit is the current one (0 when it has gone).
  std::uint32_t Visit();
  int VisitRx(std::uint32_t visit);
  int WriteToVisit(std::uint32_t visit, const void* data, int length);
  // Followed, a server accepts its next peer only once the previous peer's visit has ended.
  void FollowVisits(bool on);
  void EndVisit(std::uint32_t visit);

  // A break goes after what was written before it, as on a serial port: BreakAhead tells the
  // device side how much of the ring that still is.
  int SetBreak(bool on);
  bool GetBreak() const { return break_request_; }
  int BreakAhead();
  // A change of DTR, too, goes after what was written before it (an application that hangs up
  // after its last command): how much of the ring that still is.
  int DtrAhead();
  int SetCloseApi(bool on);
  void DisplayThreadErrors();
  void ReportReason();
  int GetBitrate(std::int32_t* tx, std::int32_t* rx);

  TDevice* Device() const { return device_.get(); }
  // A further waiter told of each change on the device side (bytes in, room, lines, connection)
  // or on the user side; it must outlive the channel or be taken back with nullptr.
  void SetUserWaiter(platform::AutoResetEvent* waiter) {
    if (block_) block_->UserWaiter = waiter;
  }
  void SetDeviceWaiter(platform::AutoResetEvent* waiter) {
    if (block_) block_->DeviceWaiter = waiter;
  }
  // Tells the user side as the device side would (an engine that ended, say).
  void WakeUserSide() {
    if (block_) block_->NotifyUser();
  }
  // Waits up to ms for the device side to change something; true when it did. A change since
  // ArmDeviceChange counts, one before it does not.
  bool AwaitDeviceChange(int ms) {
    return block_ && block_->RxEvent.Wait(ms) == platform::AutoResetEvent::WaitResult::Signalled;
  }
  void ArmDeviceChange() {
    if (block_) block_->RxEvent.Reset();
  }

 private:
  bool Ready() const { return device_ && device_->Inited(); }
  bool SetOwnLine(bool dceLine, std::uint32_t bit, bool on);
  bool GetLine(std::uint32_t bit, std::uint32_t* on);
  void ReportErrorsLocked();
  int WaitForAny(std::array<std::string_view, 2> texts, std::uint32_t timeout, int* offset);
  void WarnIfOpenToAll(const TConfig& config);

  std::unique_ptr<TDevice> device_;
  std::recursive_mutex* lock_ = nullptr;
  bool inited_ = false;
  char write_terminator_[32] = "\r";
  char read_terminator_[32] = "\r\n";
  char current_speed_[32] = "";
  char current_format_[32] = "";
  char current_flow_[32] = "";
  bool dce_role_ = false;
  TBufferBlock* block_ = nullptr;
  std::atomic<bool> break_request_{false};
  std::int32_t break_ahead_ = 0;  // under the device lock
  std::int32_t dtr_ahead_ = 0;    // under the device lock
  std::int32_t rx_limit_ = 0;
  std::uint32_t error_mask_ = 0;
  std::uint32_t warning_mask_ = 0;
  std::uint32_t log_mask_ = 0;
  std::int32_t timeout_modifier_ = 0;
};
