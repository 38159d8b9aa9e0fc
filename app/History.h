// What the window remembers of the last hour, whether or not it is shown: two counts per second
// (bytes or frames each way) and the moments something happened (a line changed, an application
// opened or closed its port, the link spoilt frames). Both are bounded: the counts take a fixed
// ring of one slot per second, the moments at most kMostEvents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

class TRateHistory {
 public:
  static constexpr std::int64_t kSeconds = 3600;

  struct TCounts {
    std::uint64_t Out = 0;  // towards the module
    std::uint64_t In = 0;   // from the module
  };

  // Adds to the sums of that second (Unix time). A second older than the hour before the latest
  // one added is dropped: it has no slot any more.
  void Add(std::int64_t second, std::uint64_t out, std::uint64_t in);
  // The sums of one second; none for a second without counts or out of the last hour.
  TCounts At(std::int64_t second) const;
  // The last second with a count that was not 0; -1 for none.
  std::int64_t LastActive() const { return last_active_; }
  // Grows with every count that is not 0: a drawing of the history is out of date when it
  // differs.
  std::uint64_t Version() const { return version_; }

 private:
  struct TSlot {
    std::int64_t Second = -1;
    TCounts Counts;
  };
  std::array<TSlot, kSeconds> slots_{};
  std::int64_t last_active_ = -1;
  std::uint64_t version_ = 0;
};

// Takes running totals (counters that only grow from 0) and gives what came since the last look.
class TTotalFollower {
 public:
  // A total below the last one is of counters that started again from 0.
  std::uint64_t Take(std::uint64_t total);
  // The counters start again from 0 (a new session object): the next total all counts.
  void Restart() { last_ = 0; }

 private:
  std::uint64_t last_ = 0;
};

class TEventLog {
 public:
  static constexpr std::int64_t kKeepMs = TRateHistory::kSeconds * 1000;
  static constexpr std::size_t kMostEvents = 4096;
  // The kinds below kLevels are levels (the modem lines), the value their new state; those a
  // moment falls out of the log with are kept as the state the log starts with.
  static constexpr int kLevels = 6;

  struct TEvent {
    std::int64_t AtMs = 0;  // Unix time
    int Kind = 0;
    std::int64_t Value = 0;
  };

  // Moments come in time order; those older than an hour before the newest, and the oldest
  // beyond kMostEvents, go.
  void Add(const TEvent& event);
  const std::deque<TEvent>& Events() const { return events_; }
  // The state of each level before the first moment kept.
  const std::array<std::int64_t, kLevels>& Start() const { return start_; }
  // The state of a level after the last moment.
  std::int64_t Level(int kind) const;
  std::uint64_t Version() const { return version_; }

 private:
  void Forget();

  std::deque<TEvent> events_;
  std::array<std::int64_t, kLevels> start_{};
  std::uint64_t version_ = 0;
};
