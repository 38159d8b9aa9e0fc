// TVSerial: one virtual serial port offered to other applications through the virtual-port
// library, loaded at run time. The device plays the modem side of the cable: the application's
// DTR and RTS come in as lines, the device drives CTS, DSR, DCD and RI; the baud rate the
// application sets is its speed. A worker moves the bytes: it sleeps until the application has
// written or made room, the user side has something to send, or the next paced chunk is due
// (SpeedEmulation: at most TxChunk bytes towards the application per Pause).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/library.h"
#include "platform/vspc/ftvspc.h"
#include "src/tdevice.h"

// Shared with the worker thread and the library's port callbacks, under the device lock.
struct TVSerialRecord {
  FTVSPC_HANDLE Handle;
  TBufferBlock* Buffer;
  bool Open;
  std::int32_t BaudRate;
  std::int32_t TxChunk;
  std::int32_t SpeedEmulation;
  char FlowMode;  // 'N' no handshake, 'H' RTS/CTS, 0 until the application says
  std::int32_t Handshake;
  std::int32_t FlowReplace;
  std::int32_t Pause;  // the pacing interval
  int WaitFd;          // the port's descriptor to poll, -1 when the library offers none
  TWorkerThread* Worker;
  decltype(&::FtVspcGetInQueueBytes) GetInQueueBytes;
  decltype(&::FtVspcRead) Read;
  decltype(&::FtVspcWrite) Write;
  decltype(&::FtVspcGetLastError) GetLastError;
  decltype(&::FtVspcGetErrorMessageA) GetErrorMessage;
};

// The process-wide port state table, indexed by port number: -1 while a constructor waits for
// the library to report its port, 1 once reported present, 0 once reported gone. nullptr for a
// number outside the table.
inline constexpr int kVSerialPortStates = 256;
std::atomic<std::int32_t>* VSerialPortState(int portNumber);

class TVSerial : public TDevice {
 public:
  // How long construction waits for the library to report the port.
  static constexpr int kReportWaitMs = 5000;

  TVSerial(const char* dllFileName, const char* portName, int speedEmulation);
  ~TVSerial() override;

  bool IsOpen() override;
  int SetSpeed(const char*) override { return 0; }  // the application sets the speed
  int GetSpeed(char* buffer) override;
  int SetFormat(const char*) override { return 0; }
  int SetFlow(const char*) override { return 0; }
  int SetLines(std::uint8_t bits) override;
  int ClearLines(std::uint8_t bits) override;
  int GetLines(std::uint32_t* lines) override;
  int WaitTxEmpty(int) override { return 0; }
  int SetCloseApi(bool on) override;

  // What the application has chosen, as the worker sees it.
  struct TPortState {
    bool Open;
    std::int32_t BaudRate;
    std::int32_t TxChunk;
    char FlowMode;
  };
  TPortState PortState();
  std::int32_t PortNumber() const { return port_number_; }

 private:
  static void ApiEvent(int event, void* data);
  static int PortEvent(int event, int value, void* context);
  // The worker's turn, in its steps, and what it waits for next.
  bool Turn(const TWaitSet& ready);
  void ToApplication();
  static void TakeFromApplication(TVSerialRecord& r, TBufferBlock& b, unsigned most = 0xFFFFFFFFu);
  void Wants(TWaitSet& next);
  void Fail(const char* message);
  void FailWithCode(const char* call, int code);
  int SetLibraryLines(std::uint8_t bits, int on);

  char port_name_[1024] = "";  // a configured path whole: a cut one would be another place
  std::int32_t port_number_ = 0;
  FTVSPC_HANDLE handle_ = nullptr;
  std::unique_ptr<TVSerialRecord> record_;
  // Worker-only: the pacing interval under way and what went out in it; whether the library
  // refused bytes (the application does not read); whether the port hung up (the application
  // left, and the library has not said so yet).
  std::chrono::steady_clock::time_point interval_start_{};
  std::int32_t interval_sent_ = 0;
  bool refused_ = false;
  bool hung_up_ = false;
  TWorkerThread worker_;
  platform::Library library_;
  FtVspcEntryPoints api_;
  bool close_api_ = false;
};
