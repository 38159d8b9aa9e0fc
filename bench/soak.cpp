// The long run of the whole program (`make soak`): build/bin/quillon headless against an unpaced
// modem-sim that echoes every DLC and puts stray octets on the line now and then, with four
// applications at once: one on COM1 that keeps its port open and reads slowly, and three on COM2
// to COM4 that open and close their ports at random. It runs until 1 GiB has come back and at
// least 10 minutes have passed, and fails when
//  - an octet comes back changed, twice, out of order or not at all (an application that closes
//    its port while data is on its way gives up what was on its way, no more; one that waits for
//    its echo before closing gets everything back),
//  - the program ends, or the multiplexer ends on an error,
//  - the program's resident memory grows (printed every minute), or it does not end cleanly.
// Every opening writes its own known stream; per port, a SHA-256 of all that came back is
// compared with one of what should have come.
//
// Usage: soak [--mib N] [--minutes M] [--max-minutes M] [--garbage K]
#include <signal.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/program.h"

namespace {

using namespace bench;

// Ctrl-C ends the run early through the same way out as a failure: the program is ended as a user
// ends it and the scratch folder goes.
volatile std::sig_atomic_t interrupted = 0;

struct Options {
  double mib = 1024;       // what has to come back, all ports together
  double minutes = 10;     // at least this long
  double maxMinutes = 60;  // a run that has not carried the amount by then fails
  int garbage = 50;        // stray octets before every K-th frame of the module
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const double v = std::atof(argv[++i]);
    if (v <= 0) return false;
    if (a == "--mib")
      o.mib = v;
    else if (a == "--minutes")
      o.minutes = v;
    else if (a == "--max-minutes")
      o.maxMinutes = v;
    else if (a == "--garbage")
      o.garbage = static_cast<int>(v);
    else
      return false;
  }
  return true;
}

constexpr double kMiB = 1024.0 * 1024.0;

// One application on one port, over all its openings.
struct App {
  int index = 0;
  bool slow = false;  // keeps the port open and reads little at a time
  std::unique_ptr<EchoStream> stream;
  int openings = 0;
  double change = 0;          // when the port is next closed or opened
  bool draining = false;      // stopped writing, waits for all its echo before closing
  std::uint64_t done = 0;     // what came back in earlier openings
  std::uint64_t givenUp = 0;  // what was on its way when an opening closed early
  double nextRead = 0;        // the slow reader's next read
  TSha256 received, expected;

  std::uint64_t Accepted() const { return done + (stream ? stream->Received() : 0); }
};

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o), rng_(20261214) {}

  int Run() {
    std::string error;
    if (!rig_.Start({0, 1516, "echo", {"--garbage", std::to_string(o_.garbage)}}, &error))
      return Fail(error);
    start_ = Now();
    for (int i = 0; i < 4; ++i) {
      apps_[i].index = i;
      apps_[i].slow = i == 0;
      if (!Open(apps_[i])) return Fail("cannot open " + rig_.Port(i));
    }
    std::printf(
        "soak: %g MiB through COM1 (slow reader) and COM2 to COM4 (opened and closed at "
        "random), at least %g minutes, stray octets before every %d-th frame\n",
        o_.mib, o_.minutes, o_.garbage);
    std::fflush(stdout);
    double nextReport = start_ + 60, nextCheck = start_;
    for (;;) {
      const double now = Now();
      if (interrupted) return Fail("interrupted");
      if (now >= nextCheck) {
        if (!rig_.Running()) return Fail("the program ended");
        if (rig_.Log().find("Multiplexer ended on error") != std::string::npos)
          return Fail("the multiplexer ended on an error");
        nextCheck = now + 1;
      }
      for (App& a : apps_)
        if (!Step(a, now)) return Fail(failure_);
      if (now >= nextReport) {
        Report(now);
        nextReport += 60;
      }
      const double minutes = (now - start_) / 60;
      if (Total() >= o_.mib * kMiB && minutes >= o_.minutes) break;
      if (minutes >= o_.maxMinutes)
        return Fail("only " + std::to_string(Total() / kMiB) + " MiB came back in " +
                    std::to_string(o_.maxMinutes) + " minutes");
      // The slow reader's echo is always waiting: it counts only when it is due to read.
      std::vector<EchoStream*> open;
      for (App& a : apps_)
        if (!a.slow || now >= a.nextRead) open.push_back(a.stream.get());
      AwaitStreams(open, 2);
    }
    return Finish();
  }

 private:
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }

  bool Open(App& a) {
    const std::uint64_t seed = (static_cast<std::uint64_t>(a.index) << 32) | ++a.openings;
    a.stream = std::make_unique<EchoStream>(rig_.Port(a.index), seed);
    if (!a.stream->Ok()) return false;
    a.stream->HashInto(&a.received, &a.expected);
    a.change = a.slow ? 1e300 : Now() + Uniform(2, 30);
    a.draining = false;
    return true;
  }

  // The opening ends; with everything back (complete) or with what was on its way given up.
  bool Close(App& a, bool complete) {
    EchoStream& s = *a.stream;
    if (complete ? !s.Complete() : !s.Intact()) {
      failure_ = "COM" + std::to_string(a.index + 1) + ", opening " + std::to_string(a.openings) +
                 ": " + std::to_string(s.Received()) + " of " + std::to_string(s.Sent()) +
                 " octets came back" + (s.Intact() ? ", some never" : ", not as sent");
      return false;
    }
    a.done += s.Received();
    a.givenUp += s.Sent() - s.Received();
    s.Close();
    a.stream.reset();
    return true;
  }

  bool Step(App& a, double now) {
    if (!a.stream) {
      if (now >= a.change && !Open(a)) {
        failure_ = "cannot open " + rig_.Port(a.index) + " again";
        return false;
      }
      return true;
    }
    EchoStream& s = *a.stream;
    if (a.slow) {
      // Four MiB on their way, read at about 80 kB/s: the echo backs up all the way.
      std::size_t limit = 0;
      if (now >= a.nextRead) {
        limit = 16384;
        a.nextRead = now + 0.2;
      }
      s.Pump(4 << 20, limit);
      return true;
    }
    s.Pump(a.draining ? 0 : 256 * 1024);
    if (a.draining && (s.Received() >= s.Sent() || now >= a.change)) {
      if (!Close(a, true)) return false;
      a.change = now + Uniform(0.2, 3);
    } else if (!a.draining && now >= a.change) {
      if (rng_() % 2 == 0) {
        a.draining = true;
        a.change = now + 60;  // the rest of the echo must come within this
      } else {
        if (!Close(a, false)) return false;
        a.change = now + Uniform(0.2, 3);
      }
    }
    return true;
  }

  std::uint64_t Total() const {
    std::uint64_t n = 0;
    for (const App& a : apps_) n += a.Accepted();
    return n;
  }

  void Report(double now) {
    const double rss = StatusMiB(rig_.Pid(), "VmRSS");
    if (rss_.empty()) first_rss_ = rss;
    rss_.push_back(rss);
    std::printf(
        "soak: %5.1f min  %7.1f MiB back (%.2f MB/s)  RSS %.1f MiB (own %.1f MiB)  "
        "openings %d/%d/%d/%d\n",
        (now - start_) / 60, Total() / kMiB, Total() / (now - start_) / 1e6, rss,
        StatusMiB(rig_.Pid(), "RssAnon"), apps_[0].openings, apps_[1].openings, apps_[2].openings,
        apps_[3].openings);
    std::fflush(stdout);
  }

  // Every port waits for the rest of its echo, then the program ends as a user ends it.
  int Finish() {
    const double end = Now() + 120;
    auto waiting = [&] {
      return std::any_of(apps_.begin(), apps_.end(), [](const App& a) {
        return a.stream && a.stream->Received() < a.stream->Sent();
      });
    };
    while (waiting() && Now() < end && !interrupted) {
      std::vector<EchoStream*> open;
      for (App& a : apps_) open.push_back(a.stream.get());
      AwaitStreams(open, 10);
      for (App& a : apps_)
        if (a.stream) a.stream->Pump(0);
    }
    Report(Now());
    for (App& a : apps_)
      if (a.stream && !Close(a, true)) return Fail(failure_);
    if (!rig_.Stop()) return Fail("the program did not end cleanly on SIGTERM");
    bool ok = true;
    for (App& a : apps_) {
      const bool same = a.received.Hex() == a.expected.Hex();
      ok = ok && same;
      std::printf(
          "soak: COM%d  %3d openings  %8.1f MiB back, %.1f MiB given up at closes  "
          "sha256 %s %s\n",
          a.index + 1, a.openings, a.done / kMiB, a.givenUp / kMiB, a.received.Hex().c_str(),
          same ? "as sent" : "DIFFERS from what was sent");
    }
    // Flat: after the first minute has filled the buffers, it grows by no more than 8 MiB.
    const double grown = rss_.empty() ? 0 : rss_.back() - first_rss_;
    std::printf("soak: resident memory %.1f MiB after the first minute, %.1f MiB at the end\n",
                first_rss_, rss_.empty() ? 0 : rss_.back());
    if (!ok) return Fail("a port's stream came back changed");
    if (grown > 8) return Fail("the resident memory grew");
    std::printf("soak: passed\n");
    return 0;
  }

  int Fail(const std::string& why) {
    std::printf("soak: FAILED: %s\n--- the program's log, its end:\n%s\n", why.c_str(),
                rig_.Tail().c_str());
    return 1;
  }

  Options o_;
  std::mt19937_64 rng_;
  ProgramRig rig_;
  std::array<App, 4> apps_;
  double start_ = 0;
  std::vector<double> rss_;
  double first_rss_ = 0;
  std::string failure_;
};

}  // namespace

int main(int argc, char** argv) {
  struct sigaction stop {};
  stop.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: soak [--mib N] [--minutes M] [--max-minutes M] [--garbage K]\n");
    return 2;
  }
  return Soak(o).Run();
}
