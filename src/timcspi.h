// TIMCSpi: the module over SPI. The PC is the master through an FTDI adapter in MPSSE mode, driven
// by the D2XX library loaded at run time; the module is the slave. Both sides exchange 2048-byte
// frames full duplex, each with a 4-byte header (payload size, the modem lines inverted) and up to
// 2044 payload bytes. MRDY (ours, ADBUS7) and SRDY (the module's, ADBUS6) decide when an exchange
// happens; ACBUS0 is a heartbeat that changes every second while the worker runs.
//
// Waits that would otherwise last as long as the adapter stays silent are bounded: the answer to
// the bad-command test of construction (kSyncAnswerMs), the pin read behind SRDY (kSrdyAnswerMs)
// and a started exchange (kExchangeMs); reads ask only for bytes that have arrived. An adapter that
// misses one of them, or whose call fails, may be in the middle of a command (the rest of a
// 2051-byte exchange, say) and would take our next commands as its data: the worker puts it back in
// step (bit-mode reset, MPSSE, purge, the set-up again) before its next exchange.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/d2xx/d2xx.h"
#include "platform/library.h"
#include "src/tdevice.h"

// The header of a frame over SPI: the payload size in 12 bits (octet 0, then the low half of octet
// 1), octet 2 unused, and the lines in octet 3, each bit set while its line is off: ours RTS (0x40)
// and DTR (0x80), the module's RI (0x10), DCD (0x20), CTS (0x40) and DSR (0x80).
struct TSpiHeader {
  int Size;
  std::uint32_t Lines;
};
inline constexpr int kSpiHeader = 4;
// Our header for size payload octets and our lines (of which RTS and DTR count).
void EncodeSpiHeader(std::uint8_t* header, int size, std::uint32_t lines);
// The module's header, its lines as CTS, DSR, DCD and RI bits; nothing when its size is more than
// the payload of a frame can be.
std::optional<TSpiHeader> DecodeSpiHeader(const std::uint8_t* header);

// The D2XX calls the device makes, resolved by name from the loaded library.
struct TD2xxEntryPoints {
  decltype(&::FT_GetBitMode) GetBitMode;
  decltype(&::FT_Write) Write;
  decltype(&::FT_OpenEx) OpenEx;
  decltype(&::FT_ResetDevice) ResetDevice;
  decltype(&::FT_GetQueueStatus) GetQueueStatus;
  decltype(&::FT_Read) Read;
  decltype(&::FT_SetUSBParameters) SetUSBParameters;
  decltype(&::FT_SetChars) SetChars;
  decltype(&::FT_SetTimeouts) SetTimeouts;
  decltype(&::FT_SetLatencyTimer) SetLatencyTimer;
  decltype(&::FT_SetFlowControl) SetFlowControl;
  decltype(&::FT_SetBitMode) SetBitMode;
  decltype(&::FT_Close) Close;
  decltype(&::FT_Purge) Purge;
};

// The adapter as the worker drives it.
struct TIMCSpiRecord {
  TBufferBlock* Buffer;
  FT_HANDLE Handle;
  std::int32_t Pause;               // slept only while idle
  std::uint8_t LowPins;             // ADBUS as last written; bit 7 is MRDY
  std::uint8_t HighPins;            // ACBUS as last written; bit 0 is the heartbeat
  std::uint32_t HeartbeatDeadline;  // tick count of the next toggle
  std::uint8_t HeartbeatState;      // written at the next toggle
};

class TIMCSpi : public TDevice {
 public:
  static constexpr int kFrameSize = 2048;
  static constexpr int kMaxPayload = 2044;
  static constexpr int kPauseMs = 2;
  static constexpr int kSyncAnswerMs = 1000;
  static constexpr int kSrdyAnswerMs = 50;
  static constexpr int kExchangeMs = 1000;
  static constexpr int kHeartbeatMs = 1000;

  // The library file (empty: "ftd2xx.dll") and the adapter's USB description.
  TIMCSpi(const char* dllFileName, const char* description);
  ~TIMCSpi() override;

  bool IsOpen() override { return inited_; }
  int SetSpeed(const char* speed) override;
  int GetSpeed(char* buffer) override;
  int SetFormat(const char*) override { return 0; }
  int SetFlow(const char*) override { return 0; }
  int SetLines(std::uint8_t bits) override;
  int ClearLines(std::uint8_t bits) override;
  int GetLines(std::uint32_t* lines) override;
  int WaitTxEmpty(int) override { return 0; }
  int GetBitrate(std::int32_t* tx, std::int32_t* rx) override;

 private:
  enum TTransfer { IDLE = 0, IDLE_NOTHING = 1, WAIT_SRDY = 2, BUILD = 3, SEND = 4, RECEIVE = 5 };

  bool LoadLibrary(const char* dllFileName);
  bool SetUpAdapter();
  bool Synchronise();
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool FailAndClose(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void CloseAdapter();

  // One MPSSE command; false when the call fails or takes fewer bytes.
  bool Command(const std::uint8_t* bytes, std::uint32_t n, FT_STATUS* status = nullptr,
               std::uint32_t* written = nullptr);
  // Asks how many answer bytes wait until at least `least` do, a call fails or boundMs pass.
  FT_STATUS PollQueue(std::uint32_t least, int boundMs, std::uint32_t* waiting);
  // Reads and drops n waiting bytes; ORs the read statuses.
  FT_STATUS Drain(std::uint32_t n);
  bool Waiting(FT_STATUS* status);

  // The pin helpers. SetMrdy: 0, or -1 when the command did not go out whole. ReadSrdy: 0, -1
  // write failed, -2 queue query failed, -3 read failed, -4 not exactly one byte, -5 no answer
  // within kSrdyAnswerMs; any failure counts as SRDY low. SetHighPin: 0, -1 no such pin, -2 the
  // command did not go out whole.
  int SetMrdy(bool high);
  int ReadSrdy(bool* high);
  int SetHighPin(int pin, bool high);

  // The worker: the heartbeat and one step of the exchange per turn, and when to turn again.
  void Heartbeat();
  bool Turn(const TWaitSet& ready);
  void Wants(TWaitSet& next);
  void Idle();
  void WaitForSrdy();
  void BuildFrame();
  void SendFrame();
  void ReceiveFrame();
  void TakeFrame();
  void Abandon();
  bool Resynchronise();

  char description_[128] = "";
  platform::Library library_;
  TD2xxEntryPoints api_{};
  std::unique_ptr<TIMCSpiRecord> record_;

  // Worker-only.
  TTransfer state_ = IDLE;
  std::array<std::uint8_t, 3 + kFrameSize> send_{};
  std::array<std::uint8_t, kFrameSize> receive_{};
  int count_ = 0;
  int payload_ = 0;  // in the frame being sent
  // Taken from the transmit ring and not yet out in a whole frame.
  std::array<std::uint8_t, kMaxPayload> payload_bytes_{};
  int held_ = 0;
  std::uint32_t exchange_start_ = 0;
  bool out_of_step_ = false;
  int pause_next_ = 0;
  bool no_room_ = false;  // the receive ring cannot take a frame: only the user side's read helps

  TWorkerThread worker_;
};
