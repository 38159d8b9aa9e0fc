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
  return frameSize - 6 >= 128 ? frameSize - 7 : frameSize - 6;
}
// The payload a line of this many bits per second carries at most in frames of that size.
inline double IdealPayloadRate(long baud, int frameSize) {
  return baud / 10.0 * InfoOf(frameSize) / frameSize;
}

// Each DLC carries a counting pattern, so a lost or repeated octet shows as an error.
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

  // Keeps every DLC fed and read for a while to fill the pipeline, then for the measured stretch;
  // returns the echoed octets per second of that stretch (0 when an echo differed).
  double EchoRate(double seconds) {
    std::vector<std::uint8_t> out(64 * 1024), in(256 * 1024);
    auto start = Clock::now();
    bool measuring = false;
    std::uint64_t base = 0;
    while (!measuring || Seconds(start) < seconds) {
      if (!measuring && Seconds(start) > Sized(0.5, 0.1)) {
        measuring = true;
        start = Clock::now();
        base = Received();
      }
      for (auto& s : streams_) {
        if (s.channel->TxCount() < 256 * 1024) {
          for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<std::uint8_t>((s.sent + k) % 251);
          s.sent += static_cast<std::uint64_t>(
              std::max(0, s.channel->Write(out.data(), static_cast<int>(out.size()), false)));
        }
        const int n = s.channel->Read(in.data(), static_cast<int>(in.size()), false);
        for (int k = 0; k < n; ++k)
          if (in[k] != static_cast<std::uint8_t>((s.received + k) % 251)) s.intact = false;
        s.received += static_cast<std::uint64_t>(std::max(n, 0));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double rate = double(Received() - base) / Seconds(start);
    for (auto& s : streams_)
      if (!s.intact) return 0;
    return rate;
  }

 private:
  std::uint64_t Received() const {
    std::uint64_t all = 0;
    for (const auto& s : streams_) all += s.received;
    return all;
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
};

// Runs the benchmark's iterations on a link made with the options. Gives the echo rate, or 0
// after marking the run as failed (no link, or echoed data that differs from what was sent).
inline double MeasureEchoRate(benchmark::State& state, const Options& o, double seconds) {
  EchoLink link(o);
  if (!link.Ok()) {
    state.SkipWithError(link.Error().c_str());
    return 0;
  }
  double rate = 0;
  for (auto _ : state) {
    rate = link.EchoRate(seconds);
    state.SetIterationTime(seconds);
  }
  if (rate == 0) state.SkipWithError("echoed data differs from what was sent");
  return rate;
}

}  // namespace bench_link
