// A scripted initiator for the module simulator's core, in-process: octets in, frames out,
// time passed by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/cmuxframe.h"
#include "tests/support/wirebook.h"
#include "tools/modemsim/simcore.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A frame from the initiator: C/R = 1.
// The default module's options.
inline TSimOptions DefaultOptions() {
  TSimOptions o;
  ApplySimProfile("corvane-mode-1", o);
  return o;
}

inline Bytes Command(int dlc, std::uint8_t control, const Bytes& info = {}) {
  return CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), true);
}
// A frame from the module: responses carry C/R = 1, commands and data C/R = 0.
inline Bytes FromModule(int dlc, std::uint8_t control, const Bytes& info, bool cr) {
  return CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), cr);
}
inline Bytes Ua(int dlc) {
  return FromModule(dlc, FT_UA | kPF, {}, true);
}
inline Bytes Dm(int dlc) {
  return FromModule(dlc, FT_DM | kPF, {}, true);
}
inline Bytes Mcc(const Bytes& message) {
  return FromModule(0, FT_UIH, message, false);
}
inline Bytes Uih(int dlc, const std::string& data) {
  return FromModule(dlc, FT_UIH, Bytes(data.begin(), data.end()), false);
}

class SimPeer {
 public:
  explicit SimPeer(const TSimOptions& options) : options_(options) {
    events_.Collect();
    core_ = std::make_unique<TSimCore>(options_, events_, now_);
  }

  // Command mode up to the multiplexer, then DLC 0 open.
  void StartMux(int n1) {
    Type("AT+CMUX=0,0,," + std::to_string(n1) + "\r");
    ASSERT_TRUE(core_->InMux());
    Send(wire::kOpenControl.ask);
    ASSERT_EQ(Frames(), std::vector<Bytes>{wire::kOpenControl.answer});
  }
  // Opens a data DLC and takes its UA and the grant.
  void Open(int dlc) {
    Send(Command(dlc, FT_SABM | kPF));
    const std::vector<Bytes> got = Frames();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0], Ua(dlc));
  }

  std::string Type(const std::string& text) {
    Send(Bytes(text.begin(), text.end()));
    const Bytes out = Take();
    return std::string(out.begin(), out.end());
  }
  void Send(const Bytes& octets) { core_->Input(octets.data(), octets.size(), now_); }
  void Advance(std::uint32_t ms) {
    now_ += ms;
    core_->Tick(now_);
  }

  // Everything the module has to send, one frame per pull as a paced line takes it.
  Bytes Take(bool oneFrame = false) {
    Bytes out;
    for (;;) {
      const std::string_view p = core_->Pending(oneFrame);
      if (p.empty()) return out;
      out.insert(out.end(), p.begin(), p.end());
      core_->Consumed(p.size());
    }
  }
  // The same, cut into frames (closing flags included); stray octets are left out.
  std::vector<Bytes> Frames() {
    std::vector<Bytes> frames;
    const Bytes out = Take();
    struct Cutter : TCmuxFrameParser::Handler {
      std::vector<Bytes>* into;
      void OnWarning(TCmuxFrameParser::Warning, std::uint8_t, int) override {}
      bool OnFrame(const std::uint8_t* stored, int n, std::uint8_t, int) override {
        Bytes f(stored, stored + n);
        f.push_back(kFlag);
        into->push_back(f);
        return false;
      }
    } cutter;
    cutter.into = &frames;
    TCmuxFrameParser parser;
    parser.Feed(out.data(), static_cast<int>(out.size()), cutter);
    return frames;
  }

  TSimCore& Core() { return *core_; }
  const std::vector<std::string>& Events() const { return events_.Lines(); }
  bool HasEvent(const std::string& text) const {
    for (const std::string& line : events_.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  TSimOptions options_;
  TSimEvents events_;
  std::uint32_t now_ = 1000;
  std::unique_ptr<TSimCore> core_;
};

}  // namespace testing_support
