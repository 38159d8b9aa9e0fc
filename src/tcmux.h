// TCmux: the multiplexer session. It starts lazily: the first DLC request detects the module,
// fixes its speed and frame size with an AT dialogue, switches it into multiplexer mode and
// starts the engine's thread; the last release closes the multiplexer and restores the module.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "src/tcapture.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/treport.h"

struct TConfig;

class TCmux : public TLibrary {
 public:
  explicit TCmux(const TConfig* config);
  ~TCmux();
  TCmux(const TCmux&) = delete;
  TCmux& operator=(const TCmux&) = delete;

  // The channel of DLC index + 1, open on the module; null on any failure.
  TChannel* ChnlMalloc(int index);
  void ChnlFree(TChannel* chnl);

  // Both return true for failure; CMUX_DeInit also when no session runs.
  bool CMUX_Init();
  bool CMUX_DeInit();

  bool IsCmuxInited() const { return Inited; }
  // The session runs, but its engine has ended on an error (the module or the link is gone);
  // result, when given, receives the engine's exit code.
  bool IsEngineFailed(int* result = nullptr) const;
  int SetPowerSaving(int mode);
  bool SetCmuxMaxFrameSize(int size);
  int GetCmuxFrameSize();
  TChannel* GetPhyChannel();
  int GetModemType();
  bool IsModemTypeForced();
  int SetModemType(int type);

  int DetectModemType(int selected);
  int QueryCmuxFrameSize();
  int IsInAutobauding();
  int ExtractCmuxMode(const char* line, int length);

  std::atomic<bool> Inited{false};
  bool CmuxModeSupported = false;
  std::int32_t ModuleMaxFrameSize = 0;
  bool FrameSizeNegotiable = false;
  std::int32_t FrameSize = 0;
  bool WasAutobauding = false;
  bool ModemTypeForced = false;
  std::int32_t PreInitCmuxMode = 0;

 private:
  bool InitFailed(std::string_view message, std::string_view suffix = {});
  bool SelectModemType();
  bool SetCmuxMode();
  bool SetBaudRate();
  bool StartCmux();
  void RestoreModule();
  bool EngineGone() const { return engine_ended_.load(); }
  void EndDeadSession();

  // One AT exchange: flush what came before, send the command, wait for the answer.
  bool Command(std::string_view command, std::string_view answer, int timeoutMs);
  void Send(std::string_view command);
  // Polls two answers in turn, 10 ms each; 1 for the first, 2 for the second, 0 for neither
  // within the bound (the design leaves these polls open).
  int PollEither(std::string_view first, std::string_view second);
  // The first line that does not contain text (the echo); empty when none came in time.
  std::string ReadAnswerLine(std::string_view echo);
  void DiscardReceived();

  std::unique_ptr<TCmuxSession> session_;
  std::unique_ptr<TChannel> phy_;
  std::array<std::unique_ptr<TChannel>, 63> dlcs_;
  std::unique_ptr<TCapture> capture_;
  std::thread thread_;
  std::atomic<bool> engine_ended_{false};
  std::atomic<int> engine_result_{0};
};
