// One RFC 2217 client connection without its socket: the Telnet receive state machine, option
// negotiation, the COM port commands and answers, and data escaping both ways.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nsio {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                              kSb = 250, kSe = 240;
inline constexpr std::uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;

// COM port commands as the client sends them; the server answers with the code + 100.
enum ComPortCommand : std::uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
  kCommandCount = 13,
};
inline constexpr std::uint8_t kServerOffset = 100;

// Data waiting for the wire stays below kWireDataLimit (nsio_write takes no more). Our own
// replies and commands are queued while the whole wire, data included, stays within kWireLimit:
// 16 KiB of them beside data at its limit, up to all 80 KiB when no data waits. A server that
// makes us queue more than that without reading it (a stream of option requests, say) is broken.
inline constexpr std::size_t kWireDataLimit = 64 * 1024;
inline constexpr std::size_t kWireLimit = kWireDataLimit + 16 * 1024;
// The longest subnegotiation a server may send, its doubled IACs counted twice; COM port answers
// take a few octets, a signature text a few dozen. A longer one would take every later byte for
// its own: such a server is broken too.
inline constexpr std::size_t kSubnegotiationLimit = 1024;

struct LineSettings {
  std::uint32_t baud;
  std::uint8_t dataSize, parity, stopSize;  // in the protocol's values
};
// The library's baud rate code and mode byte in protocol values; nothing when out of range.
std::optional<LineSettings> DecodeLineSettings(int baudCode, int mode);
// The SET-CONTROL value for the library's flow bits; nothing for a mix it cannot express.
std::optional<std::uint8_t> DecodeFlow(int mode);

// Bytes waiting to be taken from the front.
class ByteQueue {
 public:
  std::size_t Size() const { return bytes_.size() - head_; }
  const char* Data() const { return bytes_.data() + head_; }
  void Append(const char* p, std::size_t n) { bytes_.append(p, n); }
  void Push(std::uint8_t b) { bytes_.push_back(static_cast<char>(b)); }
  void Consume(std::size_t n);
  std::size_t Take(char* into, std::size_t most);

 private:
  std::string bytes_;
  std::size_t head_ = 0;
};

// Splits received Telnet bytes into data, option verbs and subnegotiations.
class TelnetParser {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void OnData(std::uint8_t b) = 0;
    virtual void OnOption(std::uint8_t verb, std::uint8_t option) = 0;
    virtual void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t n) = 0;
    // Whether the peer sends in NVT mode, where a bare CR travels as CR NUL. Asked for each CR,
    // since an option earlier in the same chunk may have changed it.
    virtual bool CrNul() const = 0;
  };

  void Feed(const std::uint8_t* p, std::size_t n, Sink& sink);
  // A subnegotiation ran past kSubnegotiationLimit; nothing more is taken from then on.
  bool Overlong() const { return overlong_; }

 private:
  enum class State { Data, Cr, Iac, Option, SbOption, SbData, SbIac };
  State InData(std::uint8_t b, Sink& sink);
  State InCr(std::uint8_t b, Sink& sink);
  State InIac(std::uint8_t b, Sink& sink);
  State InOption(std::uint8_t b, Sink& sink);
  State InSbOption(std::uint8_t b);
  State InSbData(std::uint8_t b);
  State InSbIac(std::uint8_t b, Sink& sink);
  void StoreSb(std::uint8_t b);
  void CountSb(std::size_t octets);

  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::uint8_t sbOption_ = 0;
  // Longer than any COM port answer; a longer one (a signature text) is cut, not stored whole.
  std::array<std::uint8_t, 64> sb_{};
  std::size_t sbLength_ = 0;
  std::size_t sbTotal_ = 0;
  bool overlong_ = false;
};

class ComPortSession : private TelnetParser::Sink {
 public:
  struct Answer {
    std::uint32_t count = 0;
    std::uint32_t value = 0;
  };

  // The opening negotiation, queued for the wire.
  void Start();
  void Receive(const std::uint8_t* p, std::size_t n);

  // Queues data for the wire, escaped for the current mode, as much as fits below
  // kWireDataLimit; returns how many bytes of p it took.
  std::size_t Encode(const char* p, std::size_t n);
  // Queue commands; false (and nothing queued) for values out of range.
  bool RequestLineSettings(int baudCode, int mode);
  bool RequestFlow(int mode);
  void RequestControl(std::uint8_t value);
  // Asks for the rate in force, which changes nothing.
  void RequestBaudRate() { SendCommand(kSetBaudRate, 0, 4); }

  bool ComPortAgreed() const { return us_[kOptComPort] == Q::Yes; }
  bool ComPortRefused() const { return comPortAnswered_ && us_[kOptComPort] == Q::No; }
  bool SendsBinary() const { return us_[kOptBinary] == Q::Yes; }
  bool ReceivesBinary() const { return him_[kOptBinary] == Q::Yes; }
  bool Suspended() const { return suspended_; }
  // The server broke the protocol: it made us queue more than kWireLimit, or sent a
  // subnegotiation longer than kSubnegotiationLimit. Nothing more is queued or taken; the
  // connection is to be dropped.
  bool Broken() const { return overflowed_ || parser_.Overlong(); }
  // Line bits (CTS 1, DSR 2, RI 4, DCD 8) of the last modem-state notification.
  int ModemLines() const;
  // The server's answers per command; flow answers also apart from the line answers.
  const Answer& AnswerTo(std::uint8_t command) const { return answers_[command]; }
  const Answer& FlowAnswer() const { return flowAnswer_; }

  ByteQueue& Rx() { return rx_; }
  ByteQueue& Wire() { return wire_; }

 private:
  enum class Q : std::uint8_t { No, WantYes, Yes };

  void OnData(std::uint8_t b) override { rx_.Push(b); }
  void OnOption(std::uint8_t verb, std::uint8_t option) override;
  void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t n) override;
  bool CrNul() const override { return !ReceivesBinary(); }
  // One side of an option: ours answers DO/DONT, the server's WILL/WONT.
  void Negotiate(Q& state, bool enable, bool wanted, std::uint8_t yes, std::uint8_t no,
                 std::uint8_t option);
  void SendOption(std::uint8_t verb, std::uint8_t option);
  void SendCommand(std::uint8_t command, std::uint32_t value, int bytes);
  // Queues control bytes of our own, unless they would take the wire past kWireLimit.
  void Queue(const std::uint8_t* bytes, std::size_t n);

  TelnetParser parser_;
  std::array<Q, 256> us_{};
  std::array<Q, 256> him_{};
  bool comPortAnswered_ = false;
  bool suspended_ = false;
  bool overflowed_ = false;
  std::uint8_t modemState_ = 0;
  std::array<Answer, kCommandCount> answers_{};
  Answer flowAnswer_;
  ByteQueue rx_;
  ByteQueue wire_;
};

}  // namespace nsio
