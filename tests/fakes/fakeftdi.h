// The simulated SPI adapter: a shared library with the same D2XX calls as platform/d2xx, an MPSSE
// engine behind them and an SPI module behind that. Tests load it in place of the D2XX library and
// steer it through the FakeFtdi_ calls below. A test that links the library and also has it
// loaded by path shares one instance: the dynamic loader maps a file only once.
//
// The MPSSE engine understands the commands the SPI device sends: 0x80/0x82 set the low/high pin
// byte (value, directions), 0x81/0x83 read them back, 0x84/0x85 loop-back on/off, 0x86 clock
// divisor, 0x87 send immediate, 0x8A/0x8B divide-by-5 off/on, 0x35 clock bytes out and in. Any
// other opcode is a bad command and answered with 0xFA and the opcode. Commands may be split
// over several writes; an exchange answers byte by byte as its bytes arrive.
//
// The module behind ADBUS: ADBUS7 is MRDY (from the host), ADBUS6 SRDY (from the module); unused
// inputs read 1 (the chip's pull-ups). The module raises SRDY while MRDY is high, while it has data
// to send (and the host's RTS is on), while it has a frame queued, and after its lines changed
// until a frame has carried them. Every 2048 bytes clocked make one frame each way; lowering MRDY
// in the middle of a frame abandons it. Frame layout, both ways: bytes 0 and 1 (bits 0-3) the
// payload size, byte 1 bit 4 "More", byte 2 and byte 3 (bits 0-3) "Next Data Size", byte 3 bits
// 4-7 RI, DCD, CTS, DSR inverted (0 = on; from the host bits 6 and 7 are RTS and DTR), then at
// most 2044 payload bytes and zeros. The module's frames set "More" and "Next Data Size" when more
// data waits; it holds its data while the host's RTS is off; a host frame whose size is above 2044
// reaches nobody.
#pragma once

#include <stdint.h>

#include "platform/d2xx/d2xx.h"

#ifdef __cplusplus
extern "C" {
#endif

// The module side, pluggable: the adapter calls these on the thread of the D2XX call, under its
// own (recursive) lock, so they may call FakeFtdi_SetModuleLines but must not block.
typedef struct FakeFtdiModule {
  void* context;
  // The payload of one frame from the host.
  void (*FromHost)(void* context, const uint8_t* data, uint32_t n);
  // How many bytes the module has to send now (asked for SRDY and for each frame).
  uint32_t (*Pending)(void* context);
  // Moves up to most of them to data; returns how many.
  uint32_t (*ToHost)(void* context, uint8_t* data, uint32_t most);
} FakeFtdiModule;

typedef struct FakeFtdiState {
  // The D2XX side
  int32_t open;
  uint32_t opens;
  uint32_t resets;
  uint32_t purges;
  uint32_t lastPurgeMask;
  uint32_t readTimeoutMs;
  uint32_t writeTimeoutMs;
  uint32_t latencyMs;
  uint32_t usbInSize;
  uint32_t usbOutSize;
  uint8_t eventChar, eventCharEnabled, errorChar, errorCharEnabled;
  uint32_t flowControl;
  uint8_t xon, xoff;
  uint8_t bitMask, bitMode;   // the last FT_SetBitMode
  uint32_t bitModeResets;     // FT_SetBitMode calls with mode 0
  uint32_t queueStatusCalls;  // FT_GetQueueStatus calls
  // The MPSSE engine
  uint8_t lowValue, lowDirection, highValue, highDirection;
  int32_t loopback;
  int32_t divideBy5;
  uint32_t divisor;
  uint32_t clockHz;  // the SPI clock these settings give
  uint32_t badCommands;
  // The module
  int32_t mrdy;
  int32_t srdy;
  uint32_t exchanges;  // whole frames each way
  uint32_t framesWithoutMrdy;
  uint32_t framesWithoutSrdy;
  uint32_t abandonedFrames;  // MRDY lowered in the middle of a frame
  uint32_t oversizedHostFrames;
  uint32_t hostLines;         // RTS 1, DTR 2, as the last host frame carried them
  uint32_t moduleLines;       // CTS 4, DSR 8, DCD 16, RI 32
  uint32_t heartbeatToggles;  // changes of ACBUS0 while it is an output
  uint32_t bytesWritten;      // taken by FT_Write, all calls together
} FakeFtdiState;

// Back to a closed adapter "Quillon SPI" (serial "QSPI0001") with no faults, an empty built-in
// module with CTS and DSR on, and empty logs. Handles given out before stop working.
void FakeFtdi_Reset(void);
void FakeFtdi_SetAdapter(const char* description, const char* serial);
void FakeFtdi_GetState(FakeFtdiState* state);

// The built-in module: bytes to send to the host, and the payload bytes the host sent.
void FakeFtdi_QueueModuleData(const uint8_t* data, uint32_t n);
uint32_t FakeFtdi_TakeHostData(uint8_t* data, uint32_t most);
// Another module in its place (copied; NULL restores the built-in one).
void FakeFtdi_AttachModule(const FakeFtdiModule* module);
void FakeFtdi_SetModuleLines(uint32_t lines);
// A module that is not ready keeps SRDY low whatever happens.
void FakeFtdi_SetModuleReady(int32_t ready);
// The next exchange answers with exactly these bytes (zero-padded to 2048) instead of a frame
// the module builds.
void FakeFtdi_QueueModuleFrame(const uint8_t* frame, uint32_t n);
// The oldest logged frame from the host (2048 bytes) into frame; 0 when there is none. The log
// keeps the last 512 frames.
int32_t FakeFtdi_NextHostFrame(uint8_t* frame);

// Faults, each until FakeFtdi_Reset.
// The named D2XX call ("FT_OpenEx", "FT_Read" ...) fails with status (0: works again).
void FakeFtdi_FailCall(const char* name, FT_STATUS status);
// FT_Write of a buffer starting with firstByte returns status and takes only written bytes.
void FakeFtdi_FailWrite(uint8_t firstByte, FT_STATUS status, uint32_t written);
// An opcode the engine does not know (an FT2232D lacks 0x8A, say), answered as a bad command.
void FakeFtdi_SetUnknownCommand(uint8_t opcode, int32_t unknown);
// What a bad command is answered with instead of 0xFA and the opcode.
void FakeFtdi_SetBadCommandReply(const uint8_t* reply, uint32_t n);
// An adapter that takes every write and never answers: its queue stays empty.
void FakeFtdi_SetMute(int32_t mute);
// At most this many bytes per FT_Write, and per FT_GetQueueStatus/FT_Read newly arrived (0: all).
void FakeFtdi_SetChunks(uint32_t writeMost, uint32_t readMost);
// Bytes already waiting when the adapter is opened.
void FakeFtdi_SetStaleBytes(uint32_t n);
// FT_Read waits until every byte asked for has arrived (as FTDI's library does with a read
// time-out of 0), until this is turned off or the adapter reset.
void FakeFtdi_SetReadWaitsForAll(int32_t on);
// The answers of the next n exchange commands never reach the host, as if lost on the way.
void FakeFtdi_LoseExchangeAnswers(uint32_t n);

#ifdef __cplusplus
}
#endif
