#include "platform/nsio/comport.h"

#include <algorithm>
#include <cstring>

namespace nsio {

namespace {

// Rates of the baud rate codes 0..19.
constexpr std::array<std::uint32_t, 20> kBaudRates = {
    50,   75,   110,  134,   150,   300,   600,    1200,   1800,   2400,
    4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Protocol parity values for the parity field (mode >> 3) none, even, odd, mark, space.
constexpr std::array<std::uint8_t, 5> kParity = {1, 3, 2, 4, 5};

constexpr std::uint8_t kFlowNone = 1, kFlowSoftware = 2, kFlowHardware = 3;

// SET-CONTROL values that report the outbound flow control, as opposed to BREAK, DTR and RTS.
bool IsFlowValue(std::uint32_t v) {
  return (v >= 1 && v <= 3) || (v >= 17 && v <= 19);
}

}  // namespace

std::optional<LineSettings> DecodeLineSettings(int baudCode, int mode) {
  if (baudCode < 0 || baudCode >= static_cast<int>(kBaudRates.size())) return std::nullopt;
  if (mode < 0 || mode > 0x3F) return std::nullopt;
  const int parity = mode >> 3;
  if (parity >= static_cast<int>(kParity.size())) return std::nullopt;
  return LineSettings{
      kBaudRates[static_cast<std::size_t>(baudCode)], static_cast<std::uint8_t>((mode & 3) + 5),
      kParity[static_cast<std::size_t>(parity)], static_cast<std::uint8_t>((mode & 4) ? 2 : 1)};
}

std::optional<std::uint8_t> DecodeFlow(int mode) {
  if (mode < 0 || mode > 15) return std::nullopt;
  const bool hardware = mode & 3, software = mode & 12;
  if (hardware && software) return std::nullopt;  // the protocol has one outbound flow setting
  return hardware ? kFlowHardware : software ? kFlowSoftware : kFlowNone;
}

void ByteQueue::Consume(std::size_t n) {
  head_ += std::min(n, Size());
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  } else if (head_ > 65536 && head_ > bytes_.size() / 2) {
    bytes_.erase(0, head_);
    head_ = 0;
  }
}

std::size_t ByteQueue::Take(char* into, std::size_t most) {
  const std::size_t n = std::min(most, Size());
  if (n > 0) std::memcpy(into, Data(), n);
  Consume(n);
  return n;
}

// ---- receive state machine

void TelnetParser::Feed(const std::uint8_t* p, std::size_t n, Sink& sink) {
  for (std::size_t i = 0; i < n && !overlong_; ++i) {
    const std::uint8_t b = p[i];
    switch (state_) {
      case State::Data:
        state_ = InData(b, sink);
        break;
      case State::Cr:
        state_ = InCr(b, sink);
        break;
      case State::Iac:
        state_ = InIac(b, sink);
        break;
      case State::Option:
        state_ = InOption(b, sink);
        break;
      case State::SbOption:
        state_ = InSbOption(b);
        break;
      case State::SbData:
        state_ = InSbData(b);
        break;
      case State::SbIac:
        state_ = InSbIac(b, sink);
        break;
    }
  }
}

TelnetParser::State TelnetParser::InData(std::uint8_t b, Sink& sink) {
  if (b == kIac) return State::Iac;
  sink.OnData(b);
  return (b == '\r' && sink.CrNul()) ? State::Cr : State::Data;
}

// After a CR in NVT mode: the NUL only pads it.
TelnetParser::State TelnetParser::InCr(std::uint8_t b, Sink& sink) {
  if (b == 0) return State::Data;
  return InData(b, sink);
}

TelnetParser::State TelnetParser::InIac(std::uint8_t b, Sink& sink) {
  switch (b) {
    case kIac:
      sink.OnData(b);
      return State::Data;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
      verb_ = b;
      return State::Option;
    case kSb:
      return State::SbOption;
    default:
      return State::Data;  // NOP, GA, DM and the rest carry nothing for a serial port
  }
}

TelnetParser::State TelnetParser::InOption(std::uint8_t b, Sink& sink) {
  sink.OnOption(verb_, b);
  return State::Data;
}

TelnetParser::State TelnetParser::InSbOption(std::uint8_t b) {
  sbOption_ = b;
  sbLength_ = 0;
  sbTotal_ = 0;
  return State::SbData;
}

TelnetParser::State TelnetParser::InSbData(std::uint8_t b) {
  if (b == kIac) return State::SbIac;
  CountSb(1);
  StoreSb(b);
  return State::SbData;
}

void TelnetParser::StoreSb(std::uint8_t b) {
  if (sbLength_ < sb_.size()) sb_[sbLength_++] = b;
}

void TelnetParser::CountSb(std::size_t octets) {
  sbTotal_ += octets;
  if (sbTotal_ > kSubnegotiationLimit) overlong_ = true;
}

TelnetParser::State TelnetParser::InSbIac(std::uint8_t b, Sink& sink) {
  if (b == kIac) {
    CountSb(2);  // as the octets came
    StoreSb(b);
    return State::SbData;
  }
  if (b == kSe) {
    sink.OnSubnegotiation(sbOption_, sb_.data(), sbLength_);
    return State::Data;
  }
  // A command inside an unterminated subnegotiation: drop the subnegotiation, keep the command.
  return InIac(b, sink);
}

// ---- session

void ComPortSession::Start() {
  us_[kOptComPort] = us_[kOptBinary] = us_[kOptSga] = Q::WantYes;
  him_[kOptBinary] = him_[kOptSga] = Q::WantYes;
  SendOption(kWill, kOptComPort);
  SendOption(kWill, kOptBinary);
  SendOption(kDo, kOptBinary);
  SendOption(kWill, kOptSga);
  SendOption(kDo, kOptSga);
}

void ComPortSession::Receive(const std::uint8_t* p, std::size_t n) {
  if (!Broken()) parser_.Feed(p, n, *this);
}

std::size_t ComPortSession::Encode(const char* p, std::size_t n) {
  const bool binary = SendsBinary();
  std::size_t i = 0;
  // Each byte takes at most two on the wire.
  for (; i < n && wire_.Size() + 2 <= kWireDataLimit; ++i) {
    const auto b = static_cast<std::uint8_t>(p[i]);
    wire_.Push(b);
    if (b == kIac) wire_.Push(kIac);
    if (b == '\r' && !binary) wire_.Push(0);
  }
  return i;
}

bool ComPortSession::RequestLineSettings(int baudCode, int mode) {
  const auto s = DecodeLineSettings(baudCode, mode);
  if (!s) return false;
  SendCommand(kSetBaudRate, s->baud, 4);
  SendCommand(kSetDataSize, s->dataSize, 1);
  SendCommand(kSetParity, s->parity, 1);
  SendCommand(kSetStopSize, s->stopSize, 1);
  return true;
}

bool ComPortSession::RequestFlow(int mode) {
  const auto v = DecodeFlow(mode);
  if (!v) return false;
  SendCommand(kSetControl, *v, 1);
  return true;
}

void ComPortSession::RequestControl(std::uint8_t value) {
  SendCommand(kSetControl, value, 1);
}

int ComPortSession::ModemLines() const {
  // CTS, DSR, RI and DCD are the upper four bits of the modem state, in that order.
  return modemState_ >> 4;
}

void ComPortSession::OnOption(std::uint8_t verb, std::uint8_t option) {
  const bool ours = option == kOptComPort || option == kOptBinary || option == kOptSga;
  const bool his = option == kOptBinary || option == kOptSga;
  switch (verb) {
    case kDo:
    case kDont:
      if (option == kOptComPort) comPortAnswered_ = true;
      Negotiate(us_[option], verb == kDo, ours, kWill, kWont, option);
      break;
    default:
      Negotiate(him_[option], verb == kWill, his, kDo, kDont, option);
      break;
  }
}

// Answers only changes of state, so two sides never bounce an option back and forth.
void ComPortSession::Negotiate(Q& state, bool enable, bool wanted, std::uint8_t yes,
                               std::uint8_t no, std::uint8_t option) {
  if (enable) {
    if (state == Q::Yes) return;
    if (state == Q::WantYes) {
      state = Q::Yes;
      return;
    }
    if (wanted) state = Q::Yes;
    SendOption(wanted ? yes : no, option);
    return;
  }
  if (state == Q::No) return;
  const bool wasOn = state == Q::Yes;
  state = Q::No;
  if (wasOn) SendOption(no, option);
}

void ComPortSession::OnSubnegotiation(std::uint8_t option, const std::uint8_t* data,
                                      std::size_t n) {
  if (option != kOptComPort || n == 0 || data[0] < kServerOffset) return;
  const std::uint8_t command = data[0] - kServerOffset;
  if (command >= kCommandCount) return;
  std::uint32_t value = 0;
  for (std::size_t i = 1; i < n && i <= 4; ++i) value = (value << 8) | data[i];
  switch (command) {
    case kNotifyModemState:
      modemState_ = static_cast<std::uint8_t>(value);
      break;
    case kFlowControlSuspend:
      suspended_ = true;
      break;
    case kFlowControlResume:
      suspended_ = false;
      break;
    case kSetControl:
      if (IsFlowValue(value)) flowAnswer_ = {flowAnswer_.count + 1, value};
      break;
    default:
      break;
  }
  answers_[command] = {answers_[command].count + 1, value};
}

void ComPortSession::SendOption(std::uint8_t verb, std::uint8_t option) {
  const std::uint8_t bytes[] = {kIac, verb, option};
  Queue(bytes, sizeof bytes);
}

void ComPortSession::SendCommand(std::uint8_t command, std::uint32_t value, int bytes) {
  std::uint8_t out[4 + 2 * 4 + 2] = {kIac, kSb, kOptComPort, command};
  std::size_t n = 4;
  for (int i = bytes - 1; i >= 0; --i) {
    const auto b = static_cast<std::uint8_t>(value >> (8 * i));
    out[n++] = b;
    if (b == kIac) out[n++] = kIac;
  }
  out[n++] = kIac;
  out[n++] = kSe;
  Queue(out, n);
}

void ComPortSession::Queue(const std::uint8_t* bytes, std::size_t n) {
  if (overflowed_ || wire_.Size() + n > kWireLimit) {
    overflowed_ = true;
    return;
  }
  wire_.Append(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace nsio
