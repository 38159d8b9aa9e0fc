// The whole link, as the link benchmarks drive it: data written to DLC channels goes through the
// engine on its thread and the serial port device over a pty to modem-sim, which echoes every
// data DLC; what comes back is read from the same channels, checked against what was sent.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "src/cmuxframe.h"
#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "src/tconfig.h"
#include "src/ttext.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"
#include "tests/support/tempdir.h"

namespace bench_link {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The information octets of one frame of the given size, and the octets of framing around them
// (two flags, address, control, one or two length octets, FCS).
inline int InfoOf(int frameSize) {
  return CmuxInfoLength(frameSize);
}
// The payload a line of this many bits per second carries at most in frames of that size.
inline double IdealPayloadRate(long baud, int frameSize) {
  return baud / 10.0 * InfoOf(frameSize) / frameSize;
}

// Each DLC carries a counting pattern, so a changed or repeated octet shows as an error, and a
// lost one as a count that falls short.
struct Stream {
  std::unique_ptr<TChannel> channel;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool intact = true;
};

struct Options {
  int dlcs = 1;
  int frameSize = 1516;
  long baud = 0;  // modem-sim's pacing; 0: as fast as the pty goes
  // Called with the serial port's path once its channel is open, before the multiplexer starts.
  std::function<bool(const std::string&)> onLink;
};

// The session: modem-sim, the serial port in multiplexer mode, the engine's thread and the open
// DLCs. Ok() says whether all of it came up; Error() why not.
class EchoLink {
 public:
  explicit EchoLink(const Options& o) : o_(o) {
    link_ = dir_.File("modem");
    std::vector<std::string> args{"--link", link_, "--data", "echo"};
    if (o.baud > 0) args.insert(args.end(), {"--baud", std::to_string(o.baud)});
    if (!sim_.Start(MODEM_SIM_BINARY, args)) {
      error_ = "modem-sim did not start";
      return;
    }
    session_.Config =
        std::make_unique<TConfig>(testing_support::ChannelConfig(CHNL_RS232, link_, 0));
    phy_ = std::make_unique<TChannel>(*session_.Config);
    if (!phy_->IsInited()) {
      error_ = "serial port did not open";
      return;
    }
    // The port runs at the line's speed, as the program sets it from its configuration: the
    // serial port times its look at a draining output queue by it.
    if (o.baud > 0 && phy_->Configure(std::to_string(o.baud).c_str(), nullptr, nullptr, false)) {
      error_ = "the link's speed could not be set";
      return;
    }
    if (o.onLink && !o.onLink(link_)) {
      error_ = "the link could not be prepared";
      return;
    }
    const std::string cmux = "AT+CMUX=0,0,," + std::to_string(InfoOf(o.frameSize));
    phy_->LnWrite(cmux.data(), static_cast<int>(cmux.size()));
    if (phy_->WaitFor("OK\r\n", 5000) < 0) {
      error_ = "no multiplexer mode";
      return;
    }
    phy_->RxFlush();
    session_.Interface.Channel = phy_.get();
    session_.FrameSize = o.frameSize;
    streams_.resize(static_cast<std::size_t>(o.dlcs));
    for (int i = 0; i < o.dlcs; ++i) {
      streams_[i].channel =
          std::make_unique<TChannel>(testing_support::ChannelConfig(CHNL_CMUX, "dlc", 0));
      session_.Interface.VChannel[i].Channel = streams_[i].channel.get();
    }
    engine_ = std::thread(CmuxThread, &session_);
    for (auto& s : streams_) s.channel->Open();
    const bool open = testing_support::WaitUntil([&] {
      for (auto& s : streams_) {
        std::uint32_t cts = 0;
        if (!s.channel->IsOpen() || s.channel->GetCts(&cts) || cts == 0) return false;
      }
      return true;
    });
    if (!open) error_ = "the DLCs did not open";
  }
  ~EchoLink() {
    session_.StopRequest = true;
    session_.Wake.Set();
    if (engine_.joinable()) engine_.join();
  }

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  std::vector<Stream>& Streams() { return streams_; }
  TChannel& Phy() { return *phy_; }

  // Keeps every DLC fed and read, window octets on their way each: first for a while to fill
  // the pipeline, then for the measured stretch, timed from its first arrival to its last (what
  // came with the first was carried before). Then the writing stops and the echo has to drain:
  // everything sent comes back, and nothing more. The echoed octets per second of the stretch,
  // or 0 with error set.
  double EchoRate(double seconds, std::size_t window, std::string* error) {
    double first = -1, last = -1;
    std::uint64_t counted = 0;
    const auto fill = Clock::now();
    while (Seconds(fill) < Sized(0.5, 0.1)) Turn(window);
    // A slow line with large frames may bring less than two arrivals into a short stretch: it
    // lasts until the second.
    for (const auto start = Clock::now();
         Seconds(start) < seconds || (last <= first && Seconds(start) < 60);) {
      const std::uint64_t got = Turn(window);
      if (got == 0) continue;
      const double at = Seconds(start);
      if (first < 0) {
        first = at;
      } else {
        counted += got;
        last = at;
      }
    }
    auto drained = [&] {
      for (const auto& s : streams_)
        if (s.received < s.sent) return false;
      return true;
    };
    for (const auto end = Clock::now() + std::chrono::seconds(60);
         !drained() && Clock::now() < end;)
      Turn(0);
    for (const auto quiet = Clock::now(); Seconds(quiet) < 0.3;) Turn(0);
    for (const auto& s : streams_) {
      if (!s.intact)
        *error = "an echo came back changed or too long";
      else if (s.received != s.sent)
        *error = "an echo came back incomplete";
    }
    if (error->empty() && last <= first) *error = "nothing came back in the window";
    return error->empty() ? double(counted) / (last - first) : 0;
  }

 private:
  // Writes to every DLC that has less than window octets on its way (0: no writing), reads what
  // came back and checks it against the pattern, then pauses a millisecond; the octets read.
  std::uint64_t Turn(std::size_t window) {
    std::uint64_t got = 0;
    for (auto& s : streams_) {
      const std::uint64_t flight = s.sent - s.received;
      if (window > flight) {
        const std::size_t n = std::min(out_.size(), window - flight);
        for (std::size_t k = 0; k < n; ++k) out_[k] = static_cast<std::uint8_t>((s.sent + k) % 251);
        s.sent += static_cast<std::uint64_t>(
            std::max(0, s.channel->Write(out_.data(), static_cast<int>(n), false)));
      }
      const int n = s.channel->Read(in_.data(), static_cast<int>(in_.size()), false);
      for (int k = 0; k < n; ++k)
        if (in_[k] != static_cast<std::uint8_t>((s.received + k) % 251)) s.intact = false;
      s.received += static_cast<std::uint64_t>(std::max(n, 0));
      if (s.received > s.sent) s.intact = false;
      got += static_cast<std::uint64_t>(std::max(n, 0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return got;
  }

  Options o_;
  testing_support::TempDir dir_;
  std::string link_;
  testing_support::ModemSimProcess sim_;
  TCmuxSession session_;
  std::unique_ptr<TChannel> phy_;
  std::vector<Stream> streams_;
  std::thread engine_;
  std::string error_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(64 * 1024);
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(256 * 1024);
};

// Runs the benchmark's iterations on a link made with the options. Gives the echo rate, or 0
// after marking the run as failed (no link, or an echo that differs from what was sent). A paced
// line gets half a second of itself on its way, shared by the DLCs: enough to keep it busy, and
// drained soon after.
inline double MeasureEchoRate(benchmark::State& state, const Options& o, double seconds) {
  EchoLink link(o);
  if (!link.Ok()) {
    state.SkipWithError(link.Error().c_str());
    return 0;
  }
  const std::size_t window =
      o.baud > 0 ? std::max<std::size_t>(4096, static_cast<std::size_t>(o.baud / 10.0 / 2 / o.dlcs))
                 : 256 * 1024;
  double rate = 0;
  std::string error;
  for (auto _ : state) {
    rate = link.EchoRate(seconds, window, &error);
    state.SetIterationTime(seconds);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  return rate;
}

}  // namespace bench_link
