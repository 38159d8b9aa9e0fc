// The engine's thread: it sleeps until the link, a DLC or a timer has work, then steps the
// engine.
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

int CmuxThread(TCmuxSession* session) {
  TCmuxProtocol* engine;
  TChannel* phy;
  {
    std::lock_guard lock(session->SessionLock);
    auto config = std::make_unique<TConfig>(*session->Config);
    SetText(config->Name, std::string(session->Config->Name) + " - Cmux");
    engine = new TCmuxProtocol(config.get(), &session->Interface);
    config.reset();
    engine->SetMaxFrameSize(session->FrameSize);
    session->Protocol = engine;
    phy = session->Interface.Channel;
  }
  phy->SetUserWaiter(&session->Wake);
  std::uint32_t lines = phy->InputLines();
  // 0 below the lower level, 1 between, 2 above the upper one.
  auto backlogLevel = [phy, session] {
    const int above = session->BacklogAbove.load(), below = session->BacklogBelow.load();
    if (above < 0) return 0;
    const int backlog = phy->RxCount();
    return backlog > above ? 2 : backlog < below ? 0 : 1;
  };
  int level = backlogLevel();
  session->BacklogLevel = level;
  std::uint32_t last = platform::TickCount();
  int result;
  int wait = 0;
  do {
    // Whatever gives the engine work sets the event, also while a step runs: nothing is missed.
    if (wait != 0) session->Wake.Wait(wait);
    {
      std::lock_guard lock(session->SessionLock);
      const std::uint32_t now = platform::TickCount();
      const int elapsed = static_cast<int>(now - last);
      last = now;
      const int ps = session->PowerSavingRequest.load();
      if (ps >= 0) {
        engine->TriggerPowerSaving(ps);
        session->PowerSavingRequest = -1;
      }
      if (session->StopRequest) engine->RequestCloseDown();
      // Whatever a DLC's user does wakes the engine.
      for (const auto& entry : session->Interface.VChannel)
        if (entry.Channel) entry.Channel->SetDeviceWaiter(&session->Wake);
      result = engine->Process(elapsed);
      wait = engine->NextWakeMs();
      session->LastStepTick = now;
    }
    if (const int every = session->AwakeEveryMs.load(); every >= 0 && (wait < 0 || wait > every))
      wait = every;
    const std::uint32_t linesNow = phy->InputLines();
    const int levelNow = backlogLevel();
    if (linesNow != lines || levelNow != level) {
      lines = linesNow;
      level = levelNow;
      session->BacklogLevel = level;
      if (session->Changed) session->Changed();
    }
  } while (result >= 0);
  phy->SetUserWaiter(nullptr);
  session->BacklogLevel = 0;
  std::lock_guard lock(session->SessionLock);
  delete engine;
  session->Protocol = nullptr;
  return result;
}
