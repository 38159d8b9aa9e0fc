// Traffic both ways at once between a channel and the master of a pty pair, in pieces of random
// size on both sides, so that every split of the rings and of the driver's queues gets its turn.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/tchannel.h"
#include "tests/support/pty.h"

namespace testing_support {

struct TwoWayResult {
  std::string byChannel;  // what the channel read of in
  std::string byPeer;     // what the pty's master read of out
};

// Writes out to the channel and in to the master until both sides have everything or the deadline
// passed. A refused write or read of the channel ends the run early.
inline TwoWayResult TwoWayTraffic(TChannel& channel, PtyPair& pty, const std::string& out,
                                  const std::string& in, std::chrono::seconds deadline) {
  TwoWayResult result;
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::thread peer([&] {
    std::mt19937 r(2);
    std::size_t sent = 0;
    while ((sent < in.size() || result.byPeer.size() < out.size()) &&
           std::chrono::steady_clock::now() < end) {
      if (sent < in.size()) {
        const std::size_t n = std::min<std::size_t>(1 + r() % 3000, in.size() - sent);
        const ssize_t w = ::write(pty.Master(), in.data() + sent, n);
        if (w > 0) sent += static_cast<std::size_t>(w);
      }
      pty.ReadSome(result.byPeer, 1 + r() % 5000, 1);
    }
  });
  std::mt19937 rng(1);
  std::size_t written = 0;
  std::vector<char> buf(70000);
  while ((written < out.size() || result.byChannel.size() < in.size()) &&
         std::chrono::steady_clock::now() < end) {
    if (written < out.size()) {
      const int n =
          static_cast<int>(std::min<std::size_t>(1 + rng() % 20000, out.size() - written));
      const int w = channel.Write(out.data() + written, n, false);
      if (w < 0) break;
      written += static_cast<std::size_t>(w);
    }
    const int r = channel.Read(buf.data(), 1 + static_cast<int>(rng() % buf.size()), false);
    if (r < 0) break;
    result.byChannel.append(buf.data(), static_cast<std::size_t>(r));
    if (r == 0) channel.RxWait(5);
  }
  peer.join();
  return result;
}

}  // namespace testing_support
