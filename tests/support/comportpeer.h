// A network serial server on loopback that misbehaves where ser2net never would: it agrees to
// COM port control as ser2net does and answers the settings it is asked for (or only the first
// few), and on request floods its client with Telnet commands that carry no data, for a while,
// reading what the client sends or not; or it ends the connection with a close or a reset.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/netpeer.h"

namespace testing_support {

enum class ComPortFlood {
  Nop,                    // IAC NOP again and again
  OptionRequests,         // IAC WILL 99, which asks for a refusal each time
  EndlessSubnegotiation,  // IAC SB COM-PORT and then bytes without end
};

struct ComPortScript {
  bool agree = true;         // the opening negotiation of ser2net; false: none at all
  int answers = -1;          // how many COM port commands are answered; -1 every one
  bool floodAtOnce = false;  // flood right after the accept, for 8 s or until the client goes
  ComPortFlood kind = ComPortFlood::Nop;
};

class ComPortPeer {
 public:
  using Flood = ComPortFlood;
  using Script = ComPortScript;

  ComPortPeer() : ComPortPeer(Script{}) {}
  explicit ComPortPeer(Script script) : script_(script) {
    ok_ = listener_.Ok();
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ComPortPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ComPortPeer(const ComPortPeer&) = delete;
  ComPortPeer& operator=(const ComPortPeer&) = delete;

  bool Ok() const { return ok_; }
  int Port() const { return listener_.Port(); }

  // Floods for the given time; read: whether the server keeps reading what the client sends.
  void StartFlood(Flood kind, std::chrono::milliseconds length, bool read) {
    flood_kind_ = kind;
    flood_ms_ = static_cast<int>(length.count());
    flood_reads_ = read;
    flooding_ = true;
    flood_requested_ = true;
  }
  // True from StartFlood until the flood has ended (its time is over, or the client went).
  bool Flooding() const { return flooding_; }
  // Whether a flood went on for all of its time (rather than ending with the client).
  bool FloodRanOut() const { return flood_ran_out_; }
  std::uint64_t FloodBytes() const { return flood_bytes_; }
  // Ends the connection in an orderly way, or with a reset.
  void End(bool reset) { end_ = reset ? 2 : 1; }
  bool Connected() const { return connected_; }
  // COM port commands received, answered or not.
  int Commands() const { return commands_; }

 private:
  static constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kComPort = 44;

  void Run() {
    NetSocket peer;
    while (!stop_ && !peer.Ok()) peer = listener_.Accept(std::chrono::milliseconds(50));
    if (!peer.Ok()) return;
    ::fcntl(peer.Fd(), F_SETFL, ::fcntl(peer.Fd(), F_GETFL) | O_NONBLOCK);
    connected_ = true;
    if (script_.agree)  // WILL SGA, DO SGA, DO BINARY, WILL BINARY, DO COM-PORT
      out_.assign("\xff\xfb\x03\xff\xfd\x03\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c", 15);
    if (script_.floodAtOnce) StartFlood(script_.kind, std::chrono::seconds(8), true);
    auto floodEnd = std::chrono::steady_clock::time_point::max();
    while (!stop_) {
      if (end_ != 0) {
        if (end_ == 2) peer.Reset();
        break;
      }
      if (flood_requested_.exchange(false))
        floodEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(flood_ms_);
      if (flooding_ && std::chrono::steady_clock::now() >= floodEnd) {
        flooding_ = false;
        flood_ran_out_ = true;
      }
      bool busy = Send(peer);
      if (!flooding_ || flood_reads_) busy = Receive(peer) || busy;
      if (!connected_) break;
      if (!busy) {
        pollfd p{peer.Fd(), static_cast<short>(POLLIN | (flooding_ ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 5);
      }
    }
    flooding_ = false;
    connected_ = false;
  }

  // Answers first, then flood bytes, each only after what went before has gone whole, for as
  // long as the socket takes them (a flood keeps the client's socket full); false when nothing
  // could be sent.
  bool Send(NetSocket& peer) {
    bool any = false;
    for (int round = 0; round < 64; ++round) {
      if (sent_ == out_.size()) {
        // Copied into the same buffer each time: a flood allocates nothing.
        sent_ = 0;
        out_.assign(answers_);
        answers_.clear();
        if (out_.empty() && flooding_) {
          out_.assign(FloodChunk());
          flood_bytes_ += out_.size();
        }
        if (out_.empty()) return any;
      }
      const ssize_t n = ::send(peer.Fd(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connected_ = false;
        return any;
      }
      sent_ += static_cast<std::size_t>(n);
      any = true;
    }
    return any;
  }

  const std::string& FloodChunk() {
    constexpr std::size_t kChunk = 256 * 1024;
    const Flood kind = flood_kind_;
    // A subnegotiation is opened once; what follows stays inside it.
    const bool opening = kind == Flood::EndlessSubnegotiation && !started_sb_.exchange(true);
    if (chunk_.empty() || kind != chunk_kind_ || opening || chunk_opens_) {
      chunk_.clear();
      const std::string unit = kind == Flood::Nop              ? "\xff\xf1"
                               : kind == Flood::OptionRequests ? "\xff\xfb\x63"
                                                               : "S";
      if (opening) chunk_ = "\xff\xfa\x2c";
      while (chunk_.size() < kChunk) chunk_ += unit;
      chunk_kind_ = kind;
      chunk_opens_ = opening;
    }
    return chunk_;
  }

  // Everything the client has sent so far.
  bool Receive(NetSocket& peer) {
    bool any = false;
    for (;;) {
      char buf[65536];
      const ssize_t n = ::recv(peer.Fd(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        connected_ = false;
        return any;
      }
      if (n < 0) return any;
      any = true;
      for (ssize_t i = 0; i < n; ++i) Parse(static_cast<std::uint8_t>(buf[i]));
    }
  }

  // Finds IAC SB COM-PORT command value IAC SE in what the client sends, and answers it with
  // the command + 100 and the same value.
  void Parse(std::uint8_t b) {
    switch (state_) {
      case 0:
        if (b == kIac) state_ = 1;
        return;
      case 1:
        state_ = b == kSb ? 2 : 0;
        return;
      case 2:
        state_ = b == kComPort ? 3 : 0;
        command_.clear();
        return;
      case 3:
        if (b == kIac) {
          state_ = 4;
          return;
        }
        command_.push_back(static_cast<char>(b));
        return;
      default:
        if (b == kIac) {  // an escaped 255 in the value
          command_.push_back(static_cast<char>(b));
          state_ = 3;
          return;
        }
        state_ = 0;
        if (b == kSe && !command_.empty()) Answer();
        return;
    }
  }

  void Answer() {
    const int seen = commands_++;
    if (script_.answers >= 0 && seen >= script_.answers) return;
    std::string reply = "\xff\xfa\x2c";
    reply += static_cast<char>(static_cast<std::uint8_t>(command_[0]) + 100);
    for (std::size_t i = 1; i < command_.size(); ++i) {
      reply += command_[i];
      if (static_cast<std::uint8_t>(command_[i]) == kIac) reply += command_[i];
    }
    reply += "\xff\xf0";
    answers_ += reply;
  }

  const Script script_;
  NetListener listener_;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> flooding_{false};
  std::atomic<bool> flood_requested_{false};
  std::atomic<bool> flood_reads_{true};
  std::atomic<Flood> flood_kind_{Flood::Nop};
  std::atomic<int> flood_ms_{0};
  std::atomic<std::uint64_t> flood_bytes_{0};
  std::atomic<bool> started_sb_{false};
  std::atomic<bool> flood_ran_out_{false};
  std::atomic<int> end_{0};
  std::atomic<int> commands_{0};
  // Server thread only.
  std::string out_;
  std::size_t sent_ = 0;
  std::string chunk_;
  Flood chunk_kind_ = Flood::Nop;
  bool chunk_opens_ = false;
  std::string answers_;
  int state_ = 0;
  std::string command_;
};

}  // namespace testing_support
