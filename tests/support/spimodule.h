// The module simulator's core as the SPI module behind the simulated adapter: what the host
// clocks out is its input, its output waits for the host's next frame. The adapter calls back on
// the thread of the D2XX call, so the core is the test's own only once the device is gone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "tests/fakes/fakeftdi.h"
#include "tests/support/simpeer.h"
#include "tools/modemsim/simcore.h"

namespace testing_support {

struct SpiSimModule {
  // With realTime the core sees the system's clock (a session's timers run); otherwise time
  // stands still.
  explicit SpiSimModule(const TSimOptions& o = DefaultOptions(), bool realTime = false)
      : options(o), real_time(realTime) {
    events.Collect();
    core = std::make_unique<TSimCore>(options, events, Now());
  }

  FakeFtdiModule Callbacks() { return FakeFtdiModule{this, FromHost, Pending, ToHost}; }

  // The AT commands the module received, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const std::string& line : events.Lines())
      if (const std::size_t at = line.find("at< "); at != std::string::npos)
        out.push_back(line.substr(at + 4));
    return out;
  }
  bool HasEvent(const std::string& text) const {
    for (const std::string& line : events.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TSimOptions options;
  TSimEvents events;
  std::unique_ptr<TSimCore> core;

 private:
  std::uint32_t Now() const { return real_time ? platform::TickCount() : 0; }

  static void FromHost(void* self, const std::uint8_t* data, std::uint32_t n) {
    auto& m = *static_cast<SpiSimModule*>(self);
    m.core->Input(data, n, m.Now());
  }
  static std::uint32_t Pending(void* self) {
    auto& m = *static_cast<SpiSimModule*>(self);
    if (m.real_time) m.core->Tick(m.Now());
    return static_cast<std::uint32_t>(m.core->Pending().size());
  }
  static std::uint32_t ToHost(void* self, std::uint8_t* data, std::uint32_t most) {
    TSimCore& core = *static_cast<SpiSimModule*>(self)->core;
    const std::string_view p = core.Pending();
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(most, p.size()));
    std::memcpy(data, p.data(), n);
    core.Consumed(n);
    return n;
  }

  bool real_time;
};

}  // namespace testing_support
