#include "tools/modemsim/simcore.h"

TSimCore::TSimCore(const TSimOptions& options, TSimEvents& events, std::uint32_t)
    : options_(options), events_(events), at_(options, events) {
  Banner();
}

void TSimCore::Banner() {
  if (options_.Banner.empty()) return;
  events_.Add("banner " + SimPrintable(options_.Banner));
  out_ += "\r\n" + options_.Banner + "\r\n";
}

void TSimCore::HostFlushed() {
  if (!mux_ && !options_.Banner.empty()) {
    events_.Add("host flushed its input");
    Banner();
  }
}

void TSimCore::Input(const std::uint8_t* data, std::size_t n, std::uint32_t nowMs) {
  while (n > 0) {
    std::size_t used;
    if (!mux_) {
      if (at_.Busy()) {
        held_.append(reinterpret_cast<const char*>(data), n);
        return;
      }
      used = at_.Feed(data, n, out_);
      if (at_.Busy()) release_ms_ = nowMs + static_cast<std::uint32_t>(at_.DelayMs());
      StartMux(nowMs);
    } else {
      used = mux_->Feed(data, n, nowMs);
      if (mux_->Ended()) LeaveMux();
    }
    data += used;
    n -= used;
  }
}

void TSimCore::StartMux(std::uint32_t nowMs) {
  if (at_.MuxN1() > 0 && !mux_) {
    mux_ = std::make_unique<TSimMux>(options_, events_, sinks_, reports_, at_.MuxN1(), nowMs);
    mux_->SetCapture(capture_);
  }
}

void TSimCore::LeaveMux() {
  // The answer that ended the multiplexer still goes out, then command mode takes the line.
  std::vector<std::uint8_t> frame;
  while (mux_->NextFrame(frame)) Send(std::move(frame));
  mux_.reset();
  at_.Resume();
  Banner();
}

int TSimCore::Tick(std::uint32_t nowMs) {
  if (at_.Busy()) {
    const int left = static_cast<int>(release_ms_ - nowMs);
    if (left > 0) return left;
    at_.Release(out_);
    StartMux(nowMs);
    std::string held;
    held.swap(held_);
    Input(reinterpret_cast<const std::uint8_t*>(held.data()), held.size(), nowMs);
    if (at_.Busy()) return static_cast<int>(release_ms_ - nowMs);
  }
  if (!mux_) return -1;
  return mux_->Tick(nowMs);
}

std::string_view TSimCore::Pending(bool oneFrame) {
  if (out_head_ == out_.size()) {
    out_.clear();
    out_head_ = 0;
    if (mux_) {
      std::vector<std::uint8_t> frame;
      // Without pacing a few kilobytes go per write; frames stay whole inside the buffer.
      while (out_.size() < (oneFrame ? 1u : 8192u) && mux_->NextFrame(frame))
        Send(std::move(frame));
    }
  }
  return std::string_view(out_).substr(out_head_);
}

void TSimCore::Consumed(std::size_t n) {
  out_head_ += std::min(n, out_.size() - out_head_);
}

void TSimCore::Send(std::vector<std::uint8_t> frame) {
  const int dlc = frame[1] >> 2;
  std::string what = events_.On() ? SimDescribeFrame(frame.data()) : std::string();
  if (options_.FaultDlc < 0 || options_.FaultDlc == dlc) {
    ++fault_frames_;
    auto every = [&](int k) { return k > 0 && fault_frames_ % static_cast<std::uint64_t>(k) == 0; };
    if (every(options_.Garbage)) {
      // A few octets of line noise; never a flag, so the frame after it stays intact.
      const int count = 1 + static_cast<int>(garbage_seed_ % 8);
      for (int i = 0; i < count; ++i) {
        garbage_seed_ = garbage_seed_ * 1103515245u + 12345u;
        std::uint8_t octet = static_cast<std::uint8_t>(garbage_seed_ >> 16);
        if (octet == kFlag) octet = 0x00;
        out_ += static_cast<char>(octet);
      }
      events_.Addf("fault: %d stray octets before frame %llu", count,
                   static_cast<unsigned long long>(fault_frames_));
    }
    if (every(options_.Lose)) {
      events_.Add("fault: lost " + what);
      return;
    }
    if (every(options_.Corrupt)) {
      frame[frame.size() - 2] ^= 0xFF;  // the FCS
      events_.Add("fault: bad FCS on " + what);
    }
  }
  events_.Add("tx " + what);
  if (capture_) capture_->Frame(frame.data(), TCapture::FromModule);
  out_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
}

std::vector<std::string> TSimCore::SinkReport() const {
  std::vector<std::string> lines;
  for (std::size_t dlc = 0; dlc < sinks_.size(); ++dlc) {
    const TSimSink& s = sinks_[dlc];
    if (!s.Used) continue;
    lines.push_back("dlc " + std::to_string(dlc) +
                    (options_.Data[dlc] == TSimData::Source ? " sent: " : ": ") +
                    std::to_string(s.Octets) + " octets, sha256 " + s.Hash.Hex());
  }
  return lines;
}

std::vector<std::string> TSimCore::TakeReports() {
  std::vector<std::string> lines;
  lines.swap(reports_);
  return lines;
}
