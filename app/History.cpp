/*
 * Keeps per-second counts in a ring of kSeconds slots indexed by second modulo kSeconds, each slot
 * tagged with the second it holds. Running totals are turned into increments, and the event log is
 * trimmed by age and count while remembering the last value each dropped level event set. Version
 * counters grow on every change so a drawing can tell it is stale.
 */
#include "app/History.h"

void TRateHistory::Add(std::int64_t second, std::uint64_t out, std::uint64_t in) {
  if (second < 0 || (out == 0 && in == 0)) return;
  // Seconds an hour or more behind the latest are dropped: with last_active_ 7200, a second of
  // 3600 or earlier is ignored.
  if (last_active_ >= 0 && second <= last_active_ - kSeconds) return;
  // Seconds 3605 and 5 share slot 5; the Second tag tells them apart.
  TSlot& slot = slots_[static_cast<std::size_t>(second % kSeconds)];
  // A slot last used an hour or more ago starts afresh.
  if (slot.Second != second) slot = TSlot{second, {}};
  slot.Counts.Out += out;
  slot.Counts.In += in;
  if (second > last_active_) last_active_ = second;
  ++version_;
}

TRateHistory::TCounts TRateHistory::At(std::int64_t second) const {
  if (second < 0 || last_active_ < 0 || second <= last_active_ - kSeconds) return {};
  const TSlot& slot = slots_[static_cast<std::size_t>(second % kSeconds)];
  return slot.Second == second ? slot.Counts : TCounts{};
}

std::uint64_t TTotalFollower::Take(std::uint64_t total) {
  // A total below the last one counts whole: last 500 then 20 gives 20.
  const std::uint64_t since = total >= last_ ? total - last_ : total;
  last_ = total;
  return since;
}

void TEventLog::Add(const TEvent& event) {
  events_.push_back(event);
  ++version_;
  Forget();
}

void TEventLog::Forget() {
  // Age is measured from the newest event; Add has just pushed one, so back() exists.
  const std::int64_t oldest = events_.back().AtMs - kKeepMs;
  while (!events_.empty() && (events_.size() > kMostEvents || events_.front().AtMs < oldest)) {
    const TEvent& gone = events_.front();
    // Only level kinds fold into start_; other kinds simply leave the log.
    if (gone.Kind >= 0 && gone.Kind < kLevels)
      start_[static_cast<std::size_t>(gone.Kind)] = gone.Value;
    events_.pop_front();
  }
}

std::int64_t TEventLog::Level(int kind) const {
  if (kind < 0 || kind >= kLevels) return 0;
  // The newest event of that kind wins; without one, the state the log starts with is returned.
  for (auto e = events_.rbegin(); e != events_.rend(); ++e)
    if (e->Kind == kind) return e->Value;
  return start_[static_cast<std::size_t>(kind)];
}
