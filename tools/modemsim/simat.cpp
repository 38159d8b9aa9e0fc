#include "tools/modemsim/simat.h"

#include <cctype>
#include <charconv>

namespace {

bool Number(const std::string& text, long& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Digits at cmd[at...], advancing at; -1 when there are none.
long Digits(const std::string& cmd, std::size_t& at) {
  long v = -1;
  while (at < cmd.size() && std::isdigit(static_cast<unsigned char>(cmd[at]))) {
    v = (v < 0 ? 0 : v) * 10 + (cmd[at] - '0');
    if (v > 1000000) v = 1000000;
    ++at;
  }
  return v;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

TSimAt::TSimAt(const TSimOptions& options, TSimEvents& events, Role role, int dlc)
    : options_(options),
      events_(events),
      role_(role),
      dlc_(dlc),
      cmux_mode_(options.CmuxMode),
      ipr_(options.Ipr) {}

std::string TSimAt::Who() const {
  return role_ == Role::Dlc ? "at" + std::to_string(dlc_) : "at";
}

void TSimAt::Resume() {
  mux_n1_ = 0;
  line_.clear();
  overflow_ = false;
}

std::size_t TSimAt::Feed(const std::uint8_t* data, std::size_t n, std::string& out) {
  // A modem busy with a command reads nothing more until it has answered.
  if (delayed_) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(data[i]);
    if (echo_) out += c;
    if (c == '\r') {
      std::string line;
      line.swap(line_);
      const bool overflow = overflow_;
      overflow_ = false;
      if (overflow) {
        events_.Add(Who() + "< (line too long)");
        out += "\r\nERROR\r\n";
      } else {
        Execute(std::move(line), out);
      }
      if (mux_n1_ > 0 || delayed_) return i + 1;
    } else if (c == '\n') {
      // Terminals that send CR LF: the LF ends nothing.
    } else if (c == '\b' || c == 0x7F) {
      if (!line_.empty()) line_.pop_back();
    } else if (line_.size() < kMaxLine) {
      line_ += c;
    } else {
      overflow_ = true;
    }
  }
  return n;
}

void TSimAt::Execute(std::string line, std::string& out) {
  // Whatever comes before "AT" is not part of the command line (V.25ter); a line without it
  // gets no answer, so stray octets draw no stream of ERRORs.
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if ((line[i] == 'A' && line[i + 1] == 'T') || (line[i] == 'a' && line[i + 1] == 't')) {
      start = i;
      break;
    }
  }
  if (start == std::string::npos) return;
  line.erase(0, start);
  events_.Add(Who() + "< " + SimPrintable(line));

  std::string cmd;
  for (char c : line) cmd += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (role_ == Role::Module) NoteLineSpeed();
  TAnswer answer;
  if (!Chosen(cmd, answer)) answer = Interpret(cmd);
  if (role_ == Role::Module) {
    for (const TSimDelay& d : options_.Delays) {
      if (SimCommandMatches(d.Command, cmd)) {
        answer.DelayMs = d.Ms;
        break;
      }
    }
  }
  Deliver(std::move(answer), out);
}

// The answers chosen on the command line; only in command mode.
bool TSimAt::Chosen(const std::string& cmd, TAnswer& answer) const {
  if (role_ != Role::Module) return false;
  for (const TSimReply::Kind kind : {TSimReply::Silent, TSimReply::Error, TSimReply::Answer}) {
    for (const TSimReply& r : options_.Replies) {
      if (r.What != kind || !SimCommandMatches(r.Command, cmd)) continue;
      switch (kind) {
        case TSimReply::Silent:
          answer.Events.push_back(Who() + "> (silent)");
          break;
        case TSimReply::Error:
          answer.Text = "\r\nERROR\r\n";
          answer.Events.push_back(Who() + "> ERROR");
          break;
        case TSimReply::Answer:
          answer.Text = r.Text;
          answer.Events.push_back(Who() + "> (answer) " + SimPrintable(r.Text, 200));
          break;
      }
      return true;
    }
  }
  return false;
}

TSimAt::TAnswer TSimAt::Interpret(const std::string& cmd) {
  const std::string who = Who();
  std::vector<std::string> info;
  bool ok = true, starts_mux = false;
  std::size_t at = 2;
  while (ok && at < cmd.size()) {
    const char c = cmd[at];
    if (c == ' ' || c == ';') {
      ++at;
    } else if (c == '+' || c == '#') {
      std::size_t end = cmd.find(';', at);
      if (end == std::string::npos) end = cmd.size();
      ok = Extended(cmd.substr(at, end - at), info, starts_mux);
      at = end;
      // The multiplexer starts right after the OK: nothing may follow in the line.
      if (starts_mux && at < cmd.size()) ok = false;
    } else {
      ok = Basic(cmd, at, info);
    }
  }
  if (!ok) {
    starts_mux = false;
    info.clear();
  }
  TAnswer answer;
  for (const std::string& text : info) {
    answer.Text += "\r\n" + text + "\r\n";
    answer.Events.push_back(who + "> " + SimPrintable(text));
  }
  answer.Text += ok ? "\r\nOK\r\n" : "\r\nERROR\r\n";
  answer.Events.push_back(who + "> " + (ok ? "OK" : "ERROR"));
  if (starts_mux) answer.MuxN1 = pending_n1_;
  return answer;
}

void TSimAt::Deliver(TAnswer answer, std::string& out) {
  if (answer.DelayMs > 0) {
    events_.Addf("%s> (answer in %d ms)", Who().c_str(), answer.DelayMs);
    delayed_ = std::move(answer);
    return;
  }
  for (const std::string& e : answer.Events) events_.Add(e);
  out += answer.Text;
  if (answer.MuxN1 > 0) mux_n1_ = answer.MuxN1;
}

void TSimAt::Release(std::string& out) {
  if (!delayed_) return;
  TAnswer answer = std::move(*delayed_);
  delayed_.reset();
  answer.DelayMs = 0;
  Deliver(std::move(answer), out);
}

void TSimAt::NoteLineSpeed() {
  if (!options_.SpeedCheck || !line_speed_) return;
  const long speed = line_speed_();
  if (speed == noted_speed_) return;
  noted_speed_ = speed;
  events_.Addf("host speed %ld", speed);
}

bool TSimAt::Basic(const std::string& cmd, std::size_t& at, std::vector<std::string>& info) {
  const bool ampersand = cmd[at] == '&';
  if (ampersand) ++at;
  if (at >= cmd.size()) return false;
  const char letter = cmd[at++];
  const long n = Digits(cmd, at);
  if (!ampersand) {
    switch (letter) {
      case 'E':
        if (n > 1) return false;
        echo_ = n == 1;
        return true;
      case 'I':
        info.push_back(role_ == Role::Dlc ? options_.Model + " DLC" + std::to_string(dlc_)
                                          : options_.Model);
        return true;
      case 'Z':
        if (n > 0) return false;
        echo_ = true;
        return true;
      case 'V':
        return n == 1;  // numeric result codes are not offered
      case 'Q':
        return n <= 0;
      default:
        return false;
    }
  }
  switch (letter) {
    case 'C':
      return n <= 1;
    case 'D':
      return n <= 2;
    case 'K':
      return n <= 6;
    case 'S':
      return n <= 1;
    case 'F':
      if (n > 0) return false;
      echo_ = true;
      return true;
    default:
      return false;
  }
}

bool TSimAt::Extended(const std::string& cmd, std::vector<std::string>& info, bool& starts_mux) {
  if (cmd == "+CGMR" || cmd == "+GMR") {
    info.push_back(options_.Version);
    return true;
  }
  if (cmd == "+CGMM" || cmd == "+GMM") {
    info.push_back(options_.Model);
    return true;
  }
  // The rest changes the module's link: not from inside a DLC.
  if (role_ == Role::Dlc) return false;

  if (cmd.rfind("#CMUXMODE", 0) == 0) {
    if (options_.NoCmuxMode) return false;
    const std::string rest = cmd.substr(9);
    if (rest == "?") {
      info.push_back("#CMUXMODE: " + std::to_string(cmux_mode_));
      return true;
    }
    long v = 0;
    if (rest.size() < 2 || rest[0] != '=' || !Number(rest.substr(1), v) || v < 0 || v > 7)
      return false;
    cmux_mode_ = static_cast<int>(v);
    return true;
  }
  if (cmd == "+CMUX=?") {
    if (options_.NoCmuxQuery) return false;
    // Mode, subset, port speed, N1, T1, N2, T2, T3, k: only the basic option with UIH frames.
    info.push_back(!options_.CmuxQuery.empty()
                       ? options_.CmuxQuery
                       : "+CMUX: (0),(0),(1-6),(1-" + std::to_string(options_.N1Max) +
                             "),(1-255),(0-100),(2-255),(1-255),(1-7)");
    return true;
  }
  if (cmd.rfind("+CMUX=", 0) == 0) {
    if (!CmuxSet(cmd.substr(6))) return false;
    starts_mux = true;
    return true;
  }
  if (cmd == "+IPR?") {
    info.push_back("+IPR: " + std::to_string(ipr_));
    return true;
  }
  if (cmd.rfind("+IPR=", 0) == 0) {
    long v = 0;
    if (!Number(cmd.substr(5), v) || (v != 0 && (v < 300 || v > 4000000))) return false;
    if (options_.SpeedCheck && v != 0) {
      // Autobauding follows whatever the host sends; a fixed speed must be the line's.
      const long host = line_speed_ ? line_speed_() : 0;
      events_.Addf("speed check: AT+IPR=%ld, host speed %ld: %s", v, host,
                   v == host ? "accepted" : "refused");
      if (v != host) return false;
    }
    ipr_ = v;
    return true;
  }
  return false;
}

// AT+CMUX=<mode>[,<subset>[,<port_speed>[,<N1>[,<T1>[,<N2>[,<T2>[,<T3>[,<k>]]]]]]]]
bool TSimAt::CmuxSet(const std::string& args) {
  const std::vector<std::string> p = Split(args, ',');
  if (p.size() > 9) return false;
  static const long kLow[] = {0, 0, 1, 1, 1, 0, 2, 1, 1};
  static const long kHigh[] = {0, 0, 6, 32768, 255, 100, 255, 255, 7};
  long v[9] = {};
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].empty() && i > 0) continue;  // an empty parameter keeps its default
    if (!Number(p[i], v[i]) || v[i] < kLow[i] || v[i] > kHigh[i]) return false;
  }
  int n1 = options_.N1Default;
  if (p.size() > 3 && !p[3].empty()) {
    if (v[3] > options_.N1Max) return false;
    n1 = static_cast<int>(v[3]);
  }
  pending_n1_ = n1;
  return true;
}
