// Millisecond time keeping: a 32-bit tick that wraps like the system tick count, and sleeps.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; wraps after about 49.7 days, so compare differences.
std::uint32_t TickCount();
void SleepMs(int ms);
// Milliseconds since 1970 (UTC): the moments the window and the statistics show.
std::int64_t UnixMs();

// Local time of day, for time stamps.
struct TimeOfDay {
  int hour, minute, second;
};
TimeOfDay LocalTimeOfDay();

struct LocalDate {
  int day, month, year, hour, minute, second;
};
LocalDate LocalNow();

}  // namespace platform
