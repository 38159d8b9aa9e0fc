// The "+++" escape as the bridge's event loop drives it: one look for each write, after the real
// gap since the look before, and further looks only when the guard says one is due.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tescapeguard.h"

namespace {

struct Write {
  int gapMs;  // silence before it
  std::string bytes;
};

struct Outcome {
  std::string toModule;
  bool brk = false;
  int looks = 0;  // at deadlines, without data
};

// The writes, then silenceAfterMs of nothing; the guard is looked at exactly when it asks.
Outcome Drive(const std::vector<Write>& writes, int silenceAfterMs) {
  TEscapeGuard g;
  g.Reset();
  Outcome run;
  int since = 0;  // ms since the last look
  auto look = [&](const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!g.Feed(data, static_cast<int>(bytes.size()), static_cast<std::uint32_t>(since)))
      run.brk = true;
    run.toModule += g.Released();
    g.Released().clear();
    if (!bytes.empty() && g.Forwards()) run.toModule += bytes;
    since = 0;
  };
  auto pass = [&](int ms) {
    for (;;) {
      const int due = g.DeadlineMs();
      if (due < 0 || due - since > ms) break;
      ms -= due - since;
      since = due;
      look("");
      if (++run.looks > 100) return;  // a guard that keeps asking spins its thread
    }
    since += ms;
  };
  for (const Write& w : writes) {
    pass(w.gapMs);
    look(w.bytes);
  }
  pass(silenceAfterMs);
  return run;
}

struct Row {
  const char* name;
  std::vector<Write> writes;
  std::string toModule;
  bool brk;
};

TEST(EscapeGuard, AsTheEventLoopDrivesIt) {
  const Row rows[] = {
      {"+++ then data 300 ms later", {{1100, "+++"}, {300, "ok"}}, "+++ok", false},
      {"three keystrokes", {{1100, "+"}, {300, "+"}, {300, "+"}}, "", true},
      {"+++ alone", {{1100, "+++"}}, "", true},
      {"+++ then data after the second", {{1100, "+++"}, {1100, "ok"}}, "ok", true},
      {"a lone +", {{1100, "+"}}, "+", false},
      {"two +", {{1100, "++"}}, "++", false},
      {"no silence before", {{300, "+++"}}, "+++", false},
      {"four in one write", {{1100, "++++"}}, "++++", false},
      {"+ then a longer write", {{1100, "+"}, {300, "abcd"}}, "+abcd", false},
      {"too long between the +", {{1100, "++"}, {1200, "+"}}, "+++", false},
      {"data, then +++ a second later", {{0, "AT\r"}, {1100, "+++"}}, "AT\r", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome run = Drive(row.writes, 1100);
    EXPECT_EQ(run.toModule, row.toModule);
    EXPECT_EQ(run.brk, row.brk);
    // One look per pending deadline at most: the guard never asks to be looked at again at once.
    EXPECT_LE(run.looks, 3);
  }
}

TEST(EscapeGuard, NothingPendingAsksForNoLook) {
  TEscapeGuard g;
  g.Reset();
  EXPECT_EQ(g.DeadlineMs(), -1);
  const std::uint8_t plus = '+';
  ASSERT_TRUE(g.Feed(&plus, 1, 2000));
  EXPECT_EQ(g.Held(), "+");
  EXPECT_EQ(g.DeadlineMs(), TEscapeGuard::kGuardMs);
  ASSERT_TRUE(g.Feed(nullptr, 0, TEscapeGuard::kGuardMs));
  EXPECT_EQ(g.Released(), "+");
  EXPECT_EQ(g.DeadlineMs(), -1);
}

}  // namespace
