// Applications on a serial port, as the benchmarks run them through the program and through the
// floor alike, so that the two differ only in what sits between the application and the echo:
// an echo stream that checks every octet that comes back, the window of an echo measured
// between arrivals, and the AT exchange.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/serialline.h"
#include "tests/support/modemsim.h"
#include "tools/modemsim/sha256.h"

namespace bench {

using testing_support::PortClient;

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The known stream of one opening of a port: octet i depends on the seed and i only, so that
// what comes back is checked without keeping what was sent.
inline void FillPattern(std::uint64_t seed, std::uint64_t at, std::uint8_t* out, std::size_t n) {
  for (std::size_t k = 0; k < n;) {
    const std::uint64_t block = (at + k) / 8;
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + block;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t b = (at + k) % 8; b < 8 && k < n; ++b, ++k)
      out[k] = static_cast<std::uint8_t>(z >> (8 * b));
  }
}

// An application on a virtual port that writes the known stream and reads its echo, octet by
// octet against the stream. Its speed is set far above any line's so that the port's pacing
// of the application never holds the data up.
class EchoStream {
 public:
  static constexpr unsigned kAppBaud = 40000000;

  EchoStream(const std::string& path, std::uint64_t seed) : port_(path), seed_(seed) {
    ok_ = port_.Ok() && platform::SetBaudRate(port_.Fd(), kAppBaud) == 0;
  }

  bool Ok() const { return ok_; }
  int Fd() const { return port_.Fd(); }
  void Close() { port_.Close(); }

  // Writes while fewer than window octets are on their way (0: no writing), then reads what
  // is there.
  void Pump(std::size_t window, std::size_t readLimit = SIZE_MAX) {
    std::uint8_t buf[16384];
    while (window > 0 && sent_ - received_ < window) {
      const std::size_t n = std::min(sizeof buf, window - (sent_ - received_));
      FillPattern(seed_, sent_, buf, n);
      const ssize_t w = ::write(port_.Fd(), buf, n);
      if (w <= 0) break;
      sent_sha_.Update(buf, static_cast<std::size_t>(w));
      sent_ += static_cast<std::uint64_t>(w);
    }
    std::uint8_t want[sizeof buf];
    while (readLimit > 0) {
      const ssize_t r = ::read(port_.Fd(), buf, std::min(sizeof buf, readLimit));
      if (r <= 0) break;
      const auto n = static_cast<std::size_t>(r);
      FillPattern(seed_, received_, want, n);
      if (received_ + n > sent_ || std::memcmp(buf, want, n) != 0) intact_ = false;
      received_sha_.Update(buf, n);
      if (port_received_) port_received_->Update(buf, n);
      if (port_expected_) port_expected_->Update(want, n);
      received_ += n;
      readLimit -= n;
    }
  }

  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Received() const { return received_; }
  // Every octet that came back is the next one of the stream.
  bool Intact() const { return intact_; }
  // Everything sent came back, unchanged and in order.
  bool Complete() const {
    return intact_ && received_ == sent_ && received_sha_.Hex() == sent_sha_.Hex();
  }
  std::string ReceivedSha() const { return received_sha_.Hex(); }
  // Also hashes what comes back, and what should have, into hashes that outlive this opening.
  void HashInto(TSha256* received, TSha256* expected) {
    port_received_ = received;
    port_expected_ = expected;
  }

 private:
  PortClient port_;
  std::uint64_t seed_;
  bool ok_ = false;
  std::uint64_t sent_ = 0, received_ = 0;
  bool intact_ = true;
  TSha256 sent_sha_, received_sha_;
  TSha256* port_received_ = nullptr;
  TSha256* port_expected_ = nullptr;
};

// Waits up to ms for any of the streams to have something to read. Room to write is not waited
// for: a writer held by its window goes on once its echo comes, and a full pty is tried again
// after the short wait.
inline void AwaitStreams(const std::vector<EchoStream*>& streams, int ms) {
  std::vector<pollfd> fds;
  for (EchoStream* s : streams)
    if (s && s->Fd() >= 0) fds.push_back({s->Fd(), POLLIN, 0});
  ::poll(fds.data(), fds.size(), ms);
}

using Streams = std::vector<std::unique_ptr<EchoStream>>;

inline std::vector<EchoStream*> Raw(const Streams& streams) {
  std::vector<EchoStream*> raw;
  for (const auto& s : streams) raw.push_back(s.get());
  return raw;
}

// The rate of what arrived in a measured stretch, timed from the first arrival to the last:
// what came with the first arrival was carried before the window opened, so only what came
// after it counts. A fixed span instead counts whole frames into a time they only partly
// filled, which on a slow line with large frames is a few per cent either way.
class Arrivals {
 public:
  void Note(std::uint64_t octets, double at) {
    if (octets == 0) return;
    ++count_;
    if (first_ < 0) {
      first_ = at;
      return;
    }
    octets_ += octets;
    last_ = at;
  }
  int Count() const { return count_; }
  double Seconds() const { return last_ > first_ ? last_ - first_ : 0; }
  // Octets per second; 0 before a second arrival.
  double Rate() const { return Seconds() > 0 ? static_cast<double>(octets_) / Seconds() : 0; }

 private:
  double first_ = -1, last_ = -1;
  std::uint64_t octets_ = 0;
  int count_ = 0;
};

// Keeps every stream busy for the given time, window octets on their way each, noting every
// arrival when asked to.
inline void PumpFor(const Streams& streams, double seconds, std::size_t window,
                    Arrivals* arrivals = nullptr) {
  const auto raw = Raw(streams);
  for (const double end = Now() + seconds; Now() < end;) {
    AwaitStreams(raw, 2);
    std::uint64_t got = 0;
    for (const auto& s : streams) {
      const std::uint64_t before = s->Received();
      s->Pump(window);
      got += s->Received() - before;
    }
    if (arrivals) arrivals->Note(got, Now());
  }
}

// Stops writing and waits for the rest of the echo, then a little longer for anything beyond
// it; true when every stream got all it sent back, unchanged, and nothing more.
inline bool Drain(const Streams& streams, double seconds, double quiet = 0.3) {
  const auto raw = Raw(streams);
  auto done = [&] {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& s) { return s->Received() >= s->Sent(); });
  };
  for (const double end = Now() + seconds; !done() && Now() < end;) {
    AwaitStreams(raw, 10);
    for (const auto& s : streams) s->Pump(0);
  }
  for (const double end = Now() + quiet; Now() < end;) {
    AwaitStreams(raw, 10);
    for (const auto& s : streams) s->Pump(0);
  }
  return std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->Complete(); });
}

// "AT" and Enter, n times, each until the answer has come back, after pauses that spread the
// requests over any period the other side may keep; the times in ms, or fewer when an answer
// did not come.
inline std::vector<double> AtExchanges(PortClient& port, int n, const std::string& answer) {
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    const double t0 = Now();
    if (!port.Send("AT\r")) break;
    const std::string got = port.ReceiveUntil(answer, std::chrono::seconds(5));
    if (got.find(answer) == std::string::npos) break;
    ms.push_back((Now() - t0) * 1e3);
  }
  return ms;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace bench
