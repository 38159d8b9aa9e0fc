// The module's side of a multiplexer link for engine tests: literal frames on the master of a pty
// pair, and the frames the engine sent, split at their flags.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "src/cmuxframe.h"
#include "tests/support/pty.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

class FramePeer : private TCmuxFrameParser::Handler {
 public:
  explicit FramePeer(PtyPair& pty) : pty_(pty) {}

  void SendRaw(const Bytes& bytes) {
    pty_.Send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // A frame from the module: commands carry C/R 0, responses C/R 1.
  void Send(int dlc, std::uint8_t control, const Bytes& info = {}, bool response = false) {
    SendRaw(CmuxBuildFrame(dlc, control, info.data(), static_cast<int>(info.size()), response));
  }
  void SendUA(int dlc) { Send(dlc, FT_UA | kPF, {}, true); }
  void SendDM(int dlc) { Send(dlc, FT_DM | kPF, {}, true); }
  void SendControl(const Bytes& message) { Send(0, FT_UIH, message); }

  // Reads what the engine wrote and splits it into frames.
  void Pump(int waitMs = 10) {
    std::string got;
    pty_.ReadSome(got, 65536, waitMs);
    parser_.Feed(reinterpret_cast<const std::uint8_t*>(got.data()), static_cast<int>(got.size()),
                 *this);
  }
  std::optional<Bytes> Next(int waitMs = 10) {
    Pump(waitMs);
    if (frames_.empty()) return std::nullopt;
    Bytes f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  std::size_t Pending() {
    Pump();
    return frames_.size();
  }
  int garbage = 0;

 private:
  void OnWarning(TCmuxFrameParser::Warning, std::uint8_t, int) override { ++garbage; }
  bool OnFrame(const std::uint8_t* stored, int n, std::uint8_t, int) override {
    Bytes f(stored, stored + n);
    f.push_back(kFlag);
    frames_.push_back(std::move(f));
    return false;
  }

  PtyPair& pty_;
  TCmuxFrameParser parser_;
  std::deque<Bytes> frames_;
};

// The whole frames in bytes the engine wrote, in order; stray octets are skipped.
inline std::vector<Bytes> SplitFrames(const Bytes& bytes) {
  struct Collect : TCmuxFrameParser::Handler {
    std::vector<Bytes> frames;
    void OnWarning(TCmuxFrameParser::Warning, std::uint8_t, int) override {}
    bool OnFrame(const std::uint8_t* stored, int n, std::uint8_t, int) override {
      frames.emplace_back(stored, stored + n).push_back(kFlag);
      return false;
    }
  } collect;
  TCmuxFrameParser parser;
  parser.Feed(bytes.data(), static_cast<int>(bytes.size()), collect);
  return collect.frames;
}

// The information field of a whole frame.
inline Bytes InfoOf(const Bytes& frame) {
  const TFrameView v = CmuxViewFrame(frame.data());
  return Bytes(v.Info, v.Info + v.InfoLength);
}

}  // namespace testing_support
