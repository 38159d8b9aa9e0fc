#include "tools/modemsim/simmux.h"

#include <algorithm>

#include "tools/modemsim/simevents.h"

namespace {

// Message type octets: bit 0 EA, bit 1 C/R (set in a command).
constexpr std::uint8_t Command(std::uint8_t type) {
  return type | 0x03;
}
constexpr std::uint8_t Response(std::uint8_t type) {
  return type | 0x01;
}

constexpr std::uint8_t kTestPattern[] = {'S', 'i', 'm', 'T', 'e', 's', 't'};

}  // namespace

TSimMux::TSimMux(const TSimOptions& options, TSimEvents& events, TSimSinks& sinks,
                 std::vector<std::string>& reports, int n1, std::uint32_t nowMs)
    : options_(options),
      events_(events),
      sinks_(sinks),
      reports_(reports),
      n1_(n1),
      now_ms_(nowMs),
      lines_done_(options.Lines.size()),
      commands_done_(options.ModuleCommands.size()),
      frames_done_(options.ModuleFrames.size()) {
  events_.Addf("mux start n1=%d", n1_);
}

std::size_t TSimMux::Feed(const std::uint8_t* data, std::size_t n, std::uint32_t nowMs) {
  now_ms_ = nowMs;
  std::size_t done = 0;
  while (done < n && !ended_) {
    // The parser counts in int; feed it in pieces it can count.
    const int piece = static_cast<int>(std::min<std::size_t>(n - done, 1 << 20));
    stop_feed_ = false;
    stop_position_ = piece;
    parser_.Feed(data + done, piece, *this);
    done += static_cast<std::size_t>(stop_position_);
  }
  FlushSkipped();
  return done;
}

void TSimMux::OnWarning(TCmuxFrameParser::Warning warning, std::uint8_t, int) {
  switch (warning) {
    case TCmuxFrameParser::Warning::BadStart:
      ++skipped_;
      break;
    case TCmuxFrameParser::Warning::TwoFlags:
      break;  // a flag may be doubled
    case TCmuxFrameParser::Warning::BadLength:
      FlushSkipped();
      events_.Add("rx dropped: length field too large");
      break;
    case TCmuxFrameParser::Warning::BadEnd:
      FlushSkipped();
      events_.Add("rx dropped: no closing flag after the FCS");
      break;
  }
}

void TSimMux::FlushSkipped() {
  if (skipped_ == 0) return;
  events_.Addf("rx skipped %llu octets outside frames", static_cast<unsigned long long>(skipped_));
  skipped_ = 0;
}

bool TSimMux::OnFrame(const std::uint8_t* stored, int storedLength, std::uint8_t, int position) {
  FlushSkipped();
  if (capture_) capture_->Frame(stored, TCapture::ToModule);
  const TFrameView v = CmuxViewFrame(stored);
  const std::uint8_t type = static_cast<std::uint8_t>(v.Control & ~kPF);
  const int covered = storedLength - 2 - (type == FT_UIH ? v.InfoLength : 0);
  if (CmuxCheckFcs(stored + 1, covered, stored[storedLength - 1])) {
    events_.Add("rx dropped: bad FCS: " + SimDescribeFrame(stored));
    return false;
  }
  if (!(v.Address & 1)) {
    events_.Add("rx dropped: address without EA: " + SimDescribeFrame(stored));
    return false;
  }
  if (v.InfoLength > n1_) {
    events_.Addf("rx dropped: %d information octets, N1 is %d", v.InfoLength, n1_);
    return false;
  }
  if (hung_ || (options_.HangAfter >= 0 &&
                frames_received_ >= static_cast<std::uint64_t>(options_.HangAfter))) {
    if (!hung_) events_.Addf("fault: hang after %ld frames received", options_.HangAfter);
    hung_ = true;
    return false;
  }
  ++frames_received_;
  if (events_.On()) events_.Add("rx " + SimDescribeFrame(stored));

  const int dlc = v.Address >> 2;
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  const bool pf = (v.Control & kPF) != 0;
  switch (type) {
    case FT_SABM:
      if (dlc > 0 && !dlcs_[0].Open) {
        Respond(dlc, FT_DM, pf);
        events_.Addf("dlc %d refused: DLC 0 is not open", dlc);
      } else if (options_.Refuse[static_cast<std::size_t>(dlc)]) {
        Respond(dlc, FT_DM, pf);
        events_.Addf("dlc %d refused", dlc);
      } else {
        Respond(dlc, FT_UA, pf);
        if (!d.Open) OpenDlc(dlc);
      }
      break;
    case FT_DISC:
      if (!d.Open) {
        Respond(dlc, FT_DM, pf);
        break;
      }
      Respond(dlc, FT_UA, pf);
      if (dlc == 0) {
        for (int i = 1; i < 64; ++i)
          if (dlcs_[static_cast<std::size_t>(i)].Open) CloseDlc(i);
        CloseDlc(0);
        if (options_.Close == TSimClose::Disc) End("DISC of DLC 0");
      } else {
        CloseDlc(dlc);
      }
      break;
    case FT_UIH:
    case FT_UI:
      if (d.Open) {
        if (dlc == 0)
          Control(v.Info, v.InfoLength);
        else
          Data(dlc, v.Info, v.InfoLength);
      } else if (dlc == 0 && v.InfoLength >= 1 && v.Info[0] == Command(MCC_CLD)) {
        // A close-down after DLC 0 was disconnected: answered as a disconnected station does.
        Respond(0, FT_DM, true);
        End("CLD after DISC of DLC 0");
      } else {
        events_.Addf("rx dropped: DLC %d is not open", dlc);
      }
      break;
    default:
      events_.Addf("rx ignored: %s is not a command", CmuxFrameTypeName(type));
      break;
  }
  if (stop_feed_) {
    stop_position_ = position;
    return true;
  }
  return false;
}

void TSimMux::End(const char* reason) {
  ended_ = true;
  stop_feed_ = true;
  for (int dlc = 63; dlc >= 0; --dlc)
    if (dlcs_[static_cast<std::size_t>(dlc)].Open) CloseDlc(dlc);
  for (TDlc& d : dlcs_) {
    d.Open = false;
    d.Out.clear();
    d.At.reset();
  }
  events_.Addf("mux end: %s", reason);
}

void TSimMux::Respond(int dlc, std::uint8_t type, bool final) {
  // A response from the responder carries C/R = 1.
  control_.push_back(
      CmuxBuildFrame(dlc, static_cast<std::uint8_t>(type | (final ? kPF : 0)), nullptr, 0, true));
}

void TSimMux::SendMessage(std::uint8_t type, const std::uint8_t* value, int length) {
  std::vector<std::uint8_t> msg{type};
  if (length <= 127) {
    msg.push_back(static_cast<std::uint8_t>(length * 2 + 1));
  } else {
    msg.push_back(static_cast<std::uint8_t>((length & 0x7F) << 1));
    msg.push_back(static_cast<std::uint8_t>(((length >> 7) << 1) | 1));
  }
  if (length > 0) msg.insert(msg.end(), value, value + length);
  SendControl(msg, SimMessageName(type));
}

void TSimMux::SendControl(const std::vector<std::uint8_t>& info, const char* what) {
  if (static_cast<int>(info.size()) > n1_) {
    events_.Addf("tx skipped: %s message of %zu octets does not fit N1 %d", what, info.size(), n1_);
    return;
  }
  // Control messages travel as UIH commands of the module: C/R = 0, unless in mode 0.
  control_.push_back(
      CmuxBuildFrame(0, FT_UIH, info.data(), static_cast<int>(info.size()), options_.Mode0));
}

void TSimMux::Control(const std::uint8_t* info, int length) {
  int at = 0;
  while (at < length) {
    const std::uint8_t type = info[at];
    if (!(type & 1)) {
      events_.Addf("mcc ignored: type octet 0x%02X without EA", type);
      return;
    }
    // The length may run over several octets, each with EA set on the last.
    int i = at + 1, len = 0, shift = 0;
    bool complete = false;
    while (i < length && shift <= 14) {
      len |= (info[i] >> 1) << shift;
      shift += 7;
      if (info[i++] & 1) {
        complete = true;
        break;
      }
    }
    if (!complete || len > length - i) {
      events_.Addf("mcc ignored: %s message cut short", SimMessageName(type));
      return;
    }
    const std::uint8_t* value = info + i;
    const bool command = (type & 0x02) != 0;
    const std::uint8_t kind = type & 0xFC;
    if (!command) {
      events_.Addf("mcc %s response", SimMessageName(type));
      if (kind == MCC_FCOFF || kind == MCC_FCON) {
        fc_off_in_force_ = kind == MCC_FCOFF;
        fc_off_warned_ = false;
      }
    } else if (kind == MCC_TEST) {
      SendMessage(Response(MCC_TEST), value, len);
    } else if (kind == MCC_MSC) {
      const int target = len >= 1 ? value[0] >> 2 : 0;
      if (len < 2 || target == 0) {
        events_.Add("mcc MSC ignored: no DLC or no V.24 octet");
      } else {
        TDlc& d = dlcs_[static_cast<std::size_t>(target)];
        d.PeerV24 = value[1];
        d.PeerLinesKnown = true;
        events_.Addf("dlc %d initiator lines DTR=%d RTS=%d%s", target, (value[1] & V24_RTC) ? 1 : 0,
                     (value[1] & V24_RTR) ? 1 : 0, len >= 3 ? " break" : "");
        const bool grant = d.Open && !d.Granted;
        if (grant) {
          d.Granted = true;
          events_.Addf("dlc %d granted after the initiator's MSC", target);
        }
        if (options_.Mode0) {
          // Such a module answers with its own lines; the program takes every MSC as news.
          const std::uint8_t own[] = {value[0], ModuleV24(d)};
          if (d.Granted) d.SentV24 = own[1];
          SendMessage(Response(MCC_MSC), own, 2);
        } else {
          SendMessage(Response(MCC_MSC), value, len);
        }
        if (grant) UpdateLines(target);
      }
    } else if (kind == MCC_PSC) {
      const std::uint8_t answer = options_.RejectPsc ? 0 : 1;
      events_.Addf("power saving mode %d %s", len >= 1 ? value[0] : -1,
                   options_.RejectPsc ? "refused" : "accepted");
      SendMessage(Response(MCC_PSC), &answer, 1);
    } else if (kind == MCC_CLD) {
      SendMessage(Response(MCC_CLD), nullptr, 0);
      End("CLD");
      return;
    } else {
      SendMessage(Response(MCC_NSC), &type, 1);
    }
    at = i + len;
  }
}

void TSimMux::Data(int dlc, const std::uint8_t* info, int length) {
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  if (fc_off_in_force_ && !fc_off_warned_) {
    events_.Addf("dlc %d: data received while FCoff is in force", dlc);
    fc_off_warned_ = true;
  }
  if (d.FaultOff && !d.WarnedWhileOff) {
    events_.Addf("dlc %d: data received while RTR is off", dlc);
    d.WarnedWhileOff = true;
  }
  const TSimData mode = options_.Data[static_cast<std::size_t>(dlc)];
  switch (mode) {
    case TSimData::Sink:
      Tally(dlc, info, static_cast<std::size_t>(length));
      return;
    case TSimData::Source:
      if (!d.WarnedSource) events_.Addf("dlc %d: the source drops what it receives", dlc);
      d.WarnedSource = true;
      return;
    case TSimData::Echo:
    case TSimData::At:
      if (d.Out.size() + static_cast<std::size_t>(length) > kBacklogLimit) {
        events_.Addf("dlc %d: backlog full, %d octets dropped", dlc, length);
        return;
      }
      if (mode == TSimData::Echo)
        d.Out.append(reinterpret_cast<const char*>(info), length);
      else
        d.At->Feed(info, static_cast<std::size_t>(length), d.Out);
      if (!d.Backlogged && d.Out.size() > kBacklogHigh) {
        d.Backlogged = true;
        UpdateLines(dlc);
      }
      return;
  }
}

void TSimMux::OpenDlc(int dlc) {
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  d = TDlc{};
  d.Open = true;
  d.OpenedMs = now_ms_;
  events_.Addf("dlc %d open", dlc);
  if (dlc == 0) {
    next_test_ms_ = now_ms_ + static_cast<std::uint32_t>(options_.TestIntervalMs);
    commands_done_.assign(commands_done_.size(), false);
    return;
  }
  for (std::size_t i = 0; i < options_.Lines.size(); ++i)
    if (options_.Lines[i].Dlc == dlc) lines_done_[i] = false;
  const TSimData mode = options_.Data[static_cast<std::size_t>(dlc)];
  if (mode == TSimData::At)
    d.At = std::make_unique<TSimAt>(options_, events_, TSimAt::Role::Dlc, dlc);
  if (mode == TSimData::Sink || mode == TSimData::Source)
    sinks_[static_cast<std::size_t>(dlc)].Used = true;
  if (mode == TSimData::Source) d.Pace = std::make_unique<TSimPacer>(options_.SourceRate, now_ms_);
  if (options_.GrantAfterMsc) {
    events_.Addf("dlc %d waits for the initiator's MSC", dlc);
    return;
  }
  d.Granted = true;
  UpdateLines(dlc);  // the grant
}

void TSimMux::CloseDlc(int dlc) {
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  d.Open = false;
  d.Out.clear();
  d.At.reset();
  events_.Addf("dlc %d closed", dlc);
  const TSimData mode = options_.Data[static_cast<std::size_t>(dlc)];
  if (dlc == 0 || (mode != TSimData::Sink && mode != TSimData::Source)) return;
  const std::string line = std::string(mode == TSimData::Sink ? "sink" : "source") + " dlc " +
                           std::to_string(dlc) + ": " + std::to_string(d.Octets) +
                           " octets, sha256 " + d.Hash.Hex();
  events_.Add(line);
  reports_.push_back(line);
}

void TSimMux::Tally(int dlc, const std::uint8_t* data, std::size_t n) {
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  TSimSink& s = sinks_[static_cast<std::size_t>(dlc)];
  d.Octets += n;
  d.Hash.Update(data, n);
  s.Octets += n;
  s.Hash.Update(data, n);
}

std::uint8_t TSimMux::ModuleV24(const TDlc& d) const {
  const bool rtr = (d.BaseV24 & V24_RTR) && !d.FaultOff && !d.Backlogged;
  return static_cast<std::uint8_t>((d.BaseV24 & ~V24_RTR) | V24_EA | (rtr ? V24_RTR : 0));
}

void TSimMux::UpdateLines(int dlc) {
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  if (!d.Granted) return;
  const std::uint8_t v24 = ModuleV24(d);
  if (v24 == d.SentV24) return;
  d.SentV24 = v24;
  events_.Addf("dlc %d module lines RTR=%d", dlc, (v24 & V24_RTR) ? 1 : 0);
  SendLines(dlc, v24, -1);
}

void TSimMux::SendLines(int dlc, std::uint8_t v24, int breakOctet) {
  const std::uint8_t address = static_cast<std::uint8_t>(dlc * 4 + 3);
  if (breakOctet < 0) {
    const std::uint8_t value[] = {address, v24};
    SendMessage(Command(MCC_MSC), value, 2);
    return;
  }
  // A break octet follows: the V.24 octet no longer ends the value.
  const std::uint8_t value[] = {address, static_cast<std::uint8_t>(v24 & ~V24_EA),
                                static_cast<std::uint8_t>(breakOctet)};
  SendMessage(Command(MCC_MSC), value, 3);
}

bool TSimMux::PeerAccepts(const TDlc& d) const {
  if (options_.IgnoreRtr) return true;
  // Until the initiator reports its lines it is taken to accept data.
  return !d.PeerLinesKnown || ((d.PeerV24 & V24_RTR) && !(d.PeerV24 & V24_FC));
}

int TSimMux::Tick(std::uint32_t nowMs) {
  now_ms_ = nowMs;
  if (ended_ || hung_) return -1;
  int next = -1;
  auto due_in = [&](std::uint32_t at) {
    const int left = static_cast<int>(at - nowMs);
    return left;
  };
  auto sooner = [&](int ms) { next = next < 0 ? ms : std::min(next, ms); };

  for (const TSimFlowOff& f : options_.FlowOff) {
    TDlc& d = dlcs_[static_cast<std::size_t>(f.Dlc)];
    if (!d.Open || d.FlowFaultDone) continue;
    const std::uint32_t off_at = d.OpenedMs + static_cast<std::uint32_t>(f.AfterMs);
    const std::uint32_t on_at = off_at + static_cast<std::uint32_t>(f.ForMs);
    if (!d.FaultOff) {
      if (due_in(off_at) <= 0) {
        d.FaultOff = true;
        events_.Addf("fault: dlc %d flow off for %d ms", f.Dlc, f.ForMs);
        UpdateLines(f.Dlc);
      }
    }
    if (d.FaultOff) {
      if (due_in(on_at) <= 0) {
        d.FaultOff = false;
        d.FlowFaultDone = true;
        events_.Addf("fault: dlc %d flow on", f.Dlc);
        UpdateLines(f.Dlc);
        continue;
      }
      sooner(due_in(on_at));
    } else {
      sooner(due_in(off_at));
    }
  }
  const int scheduled = TickSchedules(nowMs);
  if (scheduled >= 0) sooner(scheduled);
  const int framed = TickFrames(nowMs);
  if (framed >= 0) sooner(framed);

  if (options_.TestIntervalMs > 0 && dlcs_[0].Open) {
    if (due_in(next_test_ms_) <= 0) {
      SendMessage(Command(MCC_TEST), kTestPattern, sizeof kTestPattern);
      next_test_ms_ = nowMs + static_cast<std::uint32_t>(options_.TestIntervalMs);
    }
    sooner(due_in(next_test_ms_));
  }

  // A paced source: when its next chunk is due. One that may send now is drained when the link
  // next asks for frames, so its next chunk is due a chunk's time later.
  for (int dlc = 1; dlc < 64; ++dlc) {
    const TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
    if (!d.Open || !d.Pace || !d.Pace->Limited() || !d.Granted || !PeerAccepts(d)) continue;
    const int wait = d.Pace->WaitMs(n1_, nowMs);
    sooner(wait > 0 ? wait : d.Pace->ChunkMs());
  }
  return next;
}

// The module's own line changes and control commands, each once per opening of its DLC.
int TSimMux::TickSchedules(std::uint32_t nowMs) {
  int next = -1;
  auto sooner = [&](int ms) { next = next < 0 ? ms : std::min(next, ms); };
  for (std::size_t i = 0; i < options_.Lines.size(); ++i) {
    const TSimLines& l = options_.Lines[i];
    TDlc& d = dlcs_[static_cast<std::size_t>(l.Dlc)];
    if (!d.Open || !d.Granted || lines_done_[i]) continue;
    const int left = static_cast<int>(d.OpenedMs + static_cast<std::uint32_t>(l.AfterMs) - nowMs);
    if (left > 0) {
      sooner(left);
      continue;
    }
    lines_done_[i] = true;
    d.BaseV24 = static_cast<std::uint8_t>(l.V24 | V24_EA);
    if (l.Break < 0) {
      events_.Addf("dlc %d module lines set v24=0x%02X", l.Dlc, d.BaseV24);
      UpdateLines(l.Dlc);
    } else {
      d.SentV24 = ModuleV24(d);
      events_.Addf("dlc %d module lines set v24=0x%02X break=0x%02X", l.Dlc, d.SentV24, l.Break);
      SendLines(l.Dlc, d.SentV24, l.Break);
    }
  }
  if (!dlcs_[0].Open) return next;
  for (std::size_t i = 0; i < options_.ModuleCommands.size(); ++i) {
    const TSimModuleCommand& c = options_.ModuleCommands[i];
    if (commands_done_[i]) continue;
    const int left =
        static_cast<int>(dlcs_[0].OpenedMs + static_cast<std::uint32_t>(c.AfterMs) - nowMs);
    if (left > 0) {
      sooner(left);
      continue;
    }
    commands_done_[i] = true;
    events_.Add("module command " + c.Name);
    SendControl(c.Message, c.Name.c_str());
  }
  return next;
}

// The frames of --send-frame: each once in the run, when its DLC has been open long enough.
int TSimMux::TickFrames(std::uint32_t nowMs) {
  int next = -1;
  for (std::size_t i = 0; i < options_.ModuleFrames.size(); ++i) {
    const TSimModuleFrame& f = options_.ModuleFrames[i];
    const TDlc& d = dlcs_[static_cast<std::size_t>(f.Dlc)];
    if (frames_done_[i] || !d.Open) continue;
    const int left = static_cast<int>(d.OpenedMs + static_cast<std::uint32_t>(f.AfterMs) - nowMs);
    if (left > 0) {
      next = next < 0 ? left : std::min(next, left);
      continue;
    }
    frames_done_[i] = true;
    // A command of ours carries C/R = 0 (mode 0 changes that for UIH frames alone).
    control_.push_back(
        CmuxBuildFrame(f.Dlc, static_cast<std::uint8_t>(f.Type | kPF), nullptr, 0, false));
    events_.Addf("module frame %s dlc=%d", CmuxFrameTypeName(f.Type), f.Dlc);
    if (f.Type == FT_DISC) CloseDlc(f.Dlc);
  }
  return next;
}

bool TSimMux::NextFrame(std::vector<std::uint8_t>& frame) {
  if (!control_.empty()) {
    frame = std::move(control_.front());
    control_.pop_front();
    return true;
  }
  if (ended_ || hung_) return false;
  for (int k = 0; k < 63; ++k) {
    const int dlc = 1 + (next_data_dlc_ - 1 + k) % 63;
    TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
    if (!d.Open) continue;
    if (d.Pace) {
      if (!NextSourceFrame(dlc, frame)) continue;
      next_data_dlc_ = dlc % 63 + 1;
      return true;
    }
    if (d.Out.empty() || !PeerAccepts(d)) continue;
    const int n =
        static_cast<int>(std::min<std::size_t>(d.Out.size(), static_cast<std::size_t>(n1_)));
    // Data of the module is a UIH command: C/R = 0, unless in mode 0.
    frame = CmuxBuildFrame(dlc, FT_UIH, reinterpret_cast<const std::uint8_t*>(d.Out.data()), n,
                           options_.Mode0);
    d.Out.erase(0, static_cast<std::size_t>(n));
    if (d.Backlogged && d.Out.size() < kBacklogLow) {
      d.Backlogged = false;
      UpdateLines(dlc);
    }
    next_data_dlc_ = dlc % 63 + 1;
    return true;
  }
  return false;
}

bool TSimMux::NextSourceFrame(int dlc, std::vector<std::uint8_t>& frame) {
  TDlc& d = dlcs_[static_cast<std::size_t>(dlc)];
  if (!d.Granted || !PeerAccepts(d)) return false;
  const long n = std::min<long>(n1_, d.Pace->Available(now_ms_));
  if (n <= 0) return false;
  std::vector<std::uint8_t> info(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = SourceOctet(d.Octets + i);
  d.Pace->Take(n);
  Tally(dlc, info.data(), info.size());
  frame = CmuxBuildFrame(dlc, FT_UIH, info.data(), static_cast<int>(n), options_.Mode0);
  return true;
}
