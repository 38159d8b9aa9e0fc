// Data through a channel whose far end echoes it (a DLC of modem-sim --data echo).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "src/tchannel.h"
#include "tests/support/kitlog.h"

namespace testing_support {

// Writes out in pieces while reading back what comes, until as much came back as went out or the
// deadline passed; gives what came back.
inline std::string EchoThrough(TChannel& channel, const std::string& out,
                               std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  std::string back;
  std::size_t written = 0;
  char buffer[8192];
  WaitUntil(
      [&] {
        if (written < out.size())
          written += static_cast<std::size_t>(std::max(
              0, channel.Write(out.data() + written,
                               static_cast<int>(std::min<std::size_t>(4096, out.size() - written)),
                               false)));
        const int n = channel.Read(buffer, sizeof buffer, false);
        if (n > 0) back.append(buffer, static_cast<std::size_t>(n));
        return back.size() >= out.size();
      },
      deadline);
  return back;
}

}  // namespace testing_support
