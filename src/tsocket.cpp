#include "src/tsocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netlookup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCtor = "TSocket::TSocket";
// A client gives up on look-ups and the connection after this long, as the IP serial library
// does: construction runs on the window's thread.
constexpr auto kConnectTime = std::chrono::milliseconds(3000);
// A served peer that vanished without a word (unplugged, its network gone) frees the channel
// after about a minute: probes after 30 s of silence, six of them 5 s apart, and at most a minute
// for data to go unacknowledged.
constexpr int kKeepIdleS = 30, kKeepIntervalS = 5, kKeepProbes = 6, kUserTimeoutMs = 60000;
// Connection attempts turned away per turn while a peer is served; more wait for the next turn.
constexpr int kTurnAwayPerTurn = 16;
constexpr int kRawChunk = 256;
constexpr std::size_t kDatagramBuffer = 65536;
constexpr int kDatagramSendMax = 65507;  // the largest UDP payload over IPv4
constexpr auto kRecordPause = std::chrono::milliseconds(100);
// A datagram the system refused (no route, the peer's port closed) is tried again after this.
constexpr int kDatagramRetryMs = 8;
constexpr std::int32_t kFlowHigh = 0xC0000;
constexpr std::int32_t kFlowLow = 0x40000;

// Errors that only mean "not now". Any other error on a stream (a reset above all) ends the
// connection just as an orderly close does.
bool Transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS || err == ENOMEM;
}

std::chrono::milliseconds Left(Clock::time_point end) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// A host text that begins with a letter is a name to look up, anything else a dotted address.
// Returns the failure message, or an empty text.
std::string ResolveHost(const char* host, in_addr& address, const char* notAnAddress,
                        Clock::time_point end) {
  if (std::isalpha(static_cast<unsigned char>(host[0]))) {
    sockaddr_in found{};
    const int rc = platform::LookUpIPv4(host, nullptr, 0, Left(end), found);
    if (rc == EAI_NONAME) return "Host not found";
    if (rc == EAI_NODATA) return "No data record found";
    if (rc != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "Function failed with error: %ld\n", static_cast<long>(rc));
      return text;
    }
    address = found.sin_addr;
    return {};
  }
  if (::inet_aton(host, &address) == 0) return notAnAddress;
  return {};
}

// Connects a non-blocking socket, waiting for the handshake until end; false when it failed or
// did not complete in time.
bool ConnectBefore(int fd, const sockaddr_in& address, Clock::time_point end) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(Left(end).count()));
    if (r > 0) break;
    if (r == 0 || errno != EINTR) return false;
  }
  int err = 0;
  socklen_t size = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0;
}

void KeepAlive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

bool SameEnd(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The port text as a number: decimal digits only, of which the low 16 bits count. Anything else
// is a mistake in the configuration; read as 0 it would give a server a port of the system's
// choosing.
std::optional<std::uint16_t> PortNumber(const char* text) {
  const std::string_view t = text ? text : "";
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return static_cast<std::uint16_t>(std::stol(std::string(t)) & 0xFFFF);
}

}  // namespace

bool ListensOnEveryAddress(const char* host) {
  const std::string_view h = host ? host : "";
  return h == "0.0.0.0" || h == "::";
}

void EncodeRecord(std::vector<std::uint8_t>& out, TRecordType type,
                  std::span<const std::uint8_t> payload) {
  if (payload.size() > kRecordMaxPayload) payload = payload.first(kRecordMaxPayload);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
}

int TRecordDecoder::Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                           std::uint32_t& lines, bool server, std::size_t& consumed) {
  std::size_t stored = 0;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    const std::uint8_t byte = in[i];
    switch (state_) {
      case State::Type:  // anything but a known type is skipped until one comes
        if (byte == REC_DATA || byte == REC_LINES) {
          type_ = byte;
          state_ = State::LengthLow;
        }
        break;
      case State::LengthLow:
        length_ = byte;
        count_ = 0;
        state_ = State::LengthHigh;
        break;
      case State::LengthHigh:
        length_ = static_cast<std::uint16_t>(length_ | byte << 8);
        // An empty record ends at its header; waiting for a payload would swallow what follows.
        state_ = length_ == 0 ? State::Type : State::Payload;
        break;
      case State::Payload:
        if (type_ == REC_DATA) {
          if (stored == out.size()) {
            consumed = i;
            return static_cast<int>(stored);
          }
          out[stored++] = byte;
        } else if (count_ == 0) {
          const std::uint32_t peer = PeerLineBits(server);
          lines = (lines & ~peer) | (byte & peer);
        }
        if (++count_ == length_) state_ = State::Type;
        break;
    }
  }
  consumed = i;
  return static_cast<int>(stored);
}

void TSocket::Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TSocket::TSocket(bool serverMode, int kind, const char* host, const char* port,
                 const char* bindHost, const char* bindPort, int peerIdleSeconds)
    : server_(serverMode),
      framed_(kind == KIND_FRAMED),
      datagram_(kind == KIND_DATAGRAM),
      peer_idle_(std::max(0, peerIdleSeconds)) {
  class_code_ = DEV_SOCKET;
  host = host ? host : "";
  const std::optional<std::uint16_t> number = PortNumber(port);
  if (!number) {
    SetError(kCtor, "Bad port number");
    return;
  }
  address_.sin_family = AF_INET;
  address_.sin_port = htons(*number);
  // Allocated here, so that the worker never allocates.
  if (datagram_) datagram_buffer_.resize(kDatagramBuffer);
  if (framed_) pending_.reserve(kRecordHeader + kRecordMaxPayload);

  if (server_) {
    // Nobody is asked who they are: only this machine reaches a server unless its host says
    // that every address is meant.
    address_.sin_addr.s_addr = htonl(ListensOnEveryAddress(host) ? INADDR_ANY : INADDR_LOOPBACK);
    if (*host != '\0' && !ListensOnEveryAddress(host)) {
      const std::string failure =
          ResolveHost(host, address_.sin_addr, "Can not listen", Clock::now() + kConnectTime);
      if (!failure.empty()) {
        SetError(kCtor, failure.c_str());
        return;
      }
    }
    std::lock_guard lock(lock_);
    if (!SetUpListening()) {
      SetError(kCtor, "Can not listen");
      return;
    }
  } else if (!ConnectClient(host, bindHost, bindPort)) {
    return;
  }

  last_data_record_ = Clock::now();
  if (!worker_.Start(
          "tsocket", lock_, &block_->TxEvent, [this](const TWaitSet& ready) { return Turn(ready); },
          [this](TWaitSet& next) { Wants(next); })) {
    SetError(kCtor, "CreateThread LowLevelError");
    return;
  }
  if (!StartSettings(kCtor, "H")) return;
  inited_ = true;
}

TSocket::~TSocket() {
  worker_.Stop();
}

// Look-ups and the connection together take at most kConnectTime.
bool TSocket::ConnectClient(const char* host, const char* bindHost, const char* bindPort) {
  const auto end = Clock::now() + kConnectTime;
  block_->Lines = 0;
  data_.Reset(
      ::socket(AF_INET, (datagram_ ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!data_.Valid()) {
    SetError(kCtor, "Invalid socket");
    return false;
  }
  if (bindHost && *bindHost && bindPort && *bindPort) {
    sockaddr_in local{};
    if (platform::LookUpIPv4(bindHost, bindPort, AI_PASSIVE, Left(end), local) != 0) {
      SetError(kCtor, "Can not getaddrinfo");
      return false;
    }
    // The same local end again right after a previous run, whose connection may linger.
    const int one = 1;
    ::setsockopt(data_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(data_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      SetError(kCtor, "Can not bind socket");
      return false;
    }
  }
  const std::string failure = ResolveHost(host, address_.sin_addr, "Can not connect", end);
  if (!failure.empty()) {
    SetError(kCtor, failure.c_str());
    return false;
  }
  if (!ConnectBefore(data_.Get(), address_, end)) {
    SetError(kCtor, "Can not connect");
    return false;
  }
  block_->Lines |= LINE_DTR;
  return true;
}

// Back to no peer: nothing pending, no lines.
void TSocket::ForgetPeer() {
  TBufferBlock& b = *block_;
  pending_.clear();
  pending_sent_ = 0;
  decoder_.Reset();
  b.LinesShadow = 0;
  b.Lines = 0;
  connected_ = false;
  stalled_ = hung_up_ = refused_ = false;
  b.NotifyUser();
}

// The listening end of a server: a stream socket that accepts one peer, or for datagrams the
// bound socket whose first sender becomes the peer. Called under the lock.
bool TSocket::SetUpListening() {
  ForgetPeer();
  Fd fd;
  fd.Reset(
      ::socket(AF_INET, (datagram_ ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  // Listening again on the port of a connection that has just ended.
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
    return false;
  if (datagram_) {
    data_.Reset(fd.Release());
  } else {
    if (::listen(fd.Get(), 1) != 0) return false;
    listening_.Reset(fd.Release());
  }
  return true;
}

bool TSocket::Turn(const TWaitSet& ready) {
  hung_up_ = data_.Valid() && (ready.Ready(data_.Get()) & (POLLHUP | POLLERR)) != 0;
  if (PeerSilent()) PeerGone();
  // The next peer is a new application: a bridge that follows the visits has given the last
  // one's DLC back first, or the next could hear what the module sent for the one before.
  if (server_ && !connected_ && (!block_->NextVisitAllowed() || !AcceptPeer())) return true;
  if (server_ && !datagram_) TurnAwayOthers();
  if (!data_.Valid()) return true;  // a client whose server has gone stays without connection
  const std::uint32_t lines = block_->Lines;
  if (!Receive()) {
    PeerGone();
    return true;
  }
  if (framed_) {
    ReceiveFlowControl();
    if (block_->Lines != lines) block_->NotifyUser();
    if (!SendPending()) {
      PeerGone();
      return true;
    }
    QueueLinesRecord();
    if (!SendPending()) {
      PeerGone();
      return true;
    }
    if (flow_ == 'H' && (block_->Lines & PeerFlowLine()) == 0) return true;
  }
  if (!Transmit()) PeerGone();
  return true;
}

// A socket that failed or hung up is not waited for while the ring has no room to read the end
// from: it would wake every wait. Reading makes room and wakes the worker.
void TSocket::Wants(TWaitSet& next) {
  TBufferBlock& b = *block_;
  const bool accepting = server_ && !connected_;
  if (server_ && !datagram_ && (connected_ || b.NextVisitAllowed()))
    next.Want(listening_.Get(), POLLIN);  // a peer, or one to turn away
  if (!data_.Valid()) return;
  if (accepting && datagram_) {
    if (b.NextVisitAllowed()) next.Want(data_.Get(), POLLIN);  // the first sender
    return;
  }
  if (server_ && datagram_ && peer_idle_.count() > 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(peer_heard_ + peer_idle_ - Clock::now());
    next.WakeAfter(static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
  }
  const bool room = b.Rx().Free() > 0;
  if (hung_up_ && !room) return;
  short events = 0;
  if (room && datagram_length_ == 0) events |= POLLIN;
  if (room && datagram_length_ > 0) next.WakeAfter(0);  // the rest of a datagram in hand
  if (!pending_.empty() || stalled_) events |= POLLOUT;
  const bool may_send = !framed_ || flow_ != 'H' || (b.Lines & PeerFlowLine()) != 0;
  if (pending_.empty() && !stalled_ && may_send && b.Tx().Count() > 0) {
    if (framed_) {
      const auto due = last_data_record_ + kRecordPause + std::chrono::milliseconds(1);
      next.WakeAfter(static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
    } else {
      next.WakeAfter(refused_ ? kDatagramRetryMs : 0);  // or the rest of the ring, past its end
    }
  }
  next.Want(data_.Get(), events);
}

bool TSocket::AcceptPeer() {
  if (datagram_) {
    if (!data_.Valid()) return false;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(data_.Get(), datagram_buffer_.data(), datagram_buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0 || size != sizeof from) return false;
    // The first sender is the one peer: the kernel drops what others send from now on.
    if (::connect(data_.Get(), reinterpret_cast<const sockaddr*>(&from), size) != 0) return false;
    peer_ = from;
    peer_heard_ = Clock::now();
    datagram_length_ = static_cast<std::size_t>(n);
    datagram_read_ = 0;
  } else {
    if (!listening_.Valid()) return false;
    const int fd = ::accept4(listening_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    data_.Reset(fd);
    KeepAlive(fd);
  }
  // Each peer is a visit of its own: what was written for the one before is not for this one.
  TBufferBlock& b = *block_;
  connected_ = true;
  ++b.Visits;
  b.RxEarlier = b.Rx().Count();
  b.TxHead = b.TxTail = 0;
  b.Lines |= LINE_DSR;
  b.NotifyUser();
  return true;
}

// One peer at a time. The port stays ours while it is served (given up, another program could
// take it and the connections meant for us): whoever else connects is closed on at once.
void TSocket::TurnAwayOthers() {
  for (int i = 0; i < kTurnAwayPerTurn; ++i) {
    const int fd = ::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
  }
}

// Returns false when the peer has closed or reset the connection.
bool TSocket::Receive() {
  TBufferBlock& b = *block_;
  if (datagram_ && datagram_length_ == 0) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(data_.Get(), datagram_buffer_.data(), datagram_buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    // A datagram queued from someone else before the peer was fixed is dropped; an empty one
    // carries nothing.
    if (n > 0 && (!server_ || SameEnd(from, peer_))) {
      datagram_length_ = static_cast<std::size_t>(n);
      datagram_read_ = 0;
      peer_heard_ = Clock::now();
    }
  }
  TRing rx = b.Rx();
  const int room = rx.ContiguousFree();
  if (room <= 0) return true;
  if (framed_) return ReceiveFramed(rx, room);

  ssize_t n;
  if (datagram_) {
    if (datagram_length_ == 0) return true;
    n = static_cast<ssize_t>(
        std::min(static_cast<std::size_t>(room), datagram_length_ - datagram_read_));
    std::memcpy(rx.HeadPtr(), datagram_buffer_.data() + datagram_read_,
                static_cast<std::size_t>(n));
    datagram_read_ += static_cast<std::size_t>(n);
    if (datagram_read_ == datagram_length_) datagram_length_ = 0;
  } else {
    n = ::recv(data_.Get(), rx.HeadPtr(), static_cast<std::size_t>(room), 0);
    if (n == 0) return false;
    if (n < 0) return Transient(errno);
  }
  rx.Produced(static_cast<std::int32_t>(n));
  b.NotifyUser();
  return true;
}

bool TSocket::ReceiveFramed(TRing& rx, int room) {
  std::uint8_t raw[kRawChunk];
  // One raw byte gives at most one data byte, so what arrives always fits the room.
  const int want = std::min(room, kRawChunk);
  const ssize_t n = ::recv(data_.Get(), raw, static_cast<std::size_t>(want), 0);
  if (n == 0) return false;
  if (n < 0) return Transient(errno);
  std::size_t consumed = 0;
  const std::uint32_t lines = block_->Lines;
  const int stored = decoder_.Decode({raw, static_cast<std::size_t>(n)},
                                     {rx.HeadPtr(), static_cast<std::size_t>(room)}, block_->Lines,
                                     server_, consumed);
  if (stored > 0) rx.Produced(stored);
  if (stored > 0 || block_->Lines != lines) block_->NotifyUser();
  return true;
}

// With hardware flow the device holds its peer off while its receive ring is filling up.
void TSocket::ReceiveFlowControl() {
  if (flow_ != 'H') return;
  const std::int32_t fill = block_->Rx().Count();
  if (fill > kFlowHigh)
    block_->Lines &= ~OwnFlowLine();
  else if (fill < kFlowLow)
    block_->Lines |= OwnFlowLine();
}

// Sends what the system takes of the pending record; false when the connection is gone.
bool TSocket::SendPending() {
  if (pending_.empty()) return true;
  const ssize_t n = ::send(data_.Get(), pending_.data() + pending_sent_,
                           pending_.size() - pending_sent_, MSG_NOSIGNAL);
  if (n < 0) return Transient(errno);  // what is pending makes the worker wait for room
  pending_sent_ += static_cast<std::size_t>(n);
  if (pending_sent_ == pending_.size()) {
    pending_.clear();
    pending_sent_ = 0;
  }
  return true;
}

void TSocket::QueueLinesRecord() {
  TBufferBlock& b = *block_;
  if (!pending_.empty() || b.Lines == b.LinesShadow) return;
  b.LinesShadow = b.Lines;
  const std::uint8_t lines = static_cast<std::uint8_t>(b.Lines & 0xFF);
  EncodeRecord(pending_, REC_LINES, {&lines, 1});
}

bool TSocket::Transmit() {
  TRing tx = block_->Tx();
  int n = tx.ContiguousData();
  stalled_ = false;
  if (n <= 0) return true;
  if (framed_) {
    // One record of at most speed / 100 bytes every 100 ms: the byte rate of a serial line.
    const auto now = Clock::now();
    if (!pending_.empty() || now - last_data_record_ <= kRecordPause) return true;
    last_data_record_ = now;
    n = std::min(n, chunk_limit_);
    EncodeRecord(pending_, REC_DATA, {tx.TailPtr(), static_cast<std::size_t>(n)});
    tx.Consumed(n);  // the record owns these bytes now
    block_->NotifyUser();
    return SendPending();
  }
  if (datagram_) n = std::min(n, kDatagramSendMax);
  const ssize_t m = ::send(data_.Get(), tx.TailPtr(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
  const bool refused = m < 0 && datagram_ && !Transient(errno);
  stalled_ = m < n && !refused;
  refused_ = refused;
  if (m > 0) {
    tx.Consumed(static_cast<std::int32_t>(m));
    block_->NotifyUser();
  }
  // A datagram that was refused is simply tried again; a stream error ends the connection.
  else if (m < 0 && !datagram_)
    return Transient(errno);
  return true;
}

// A datagram server's peer, fixed by its first datagram, that has said nothing for its idle time:
// a sender that got there first by mistake, or on purpose, does not keep the channel for good.
bool TSocket::PeerSilent() const {
  return server_ && datagram_ && connected_ && peer_idle_.count() > 0 &&
         Clock::now() - peer_heard_ >= peer_idle_;
}

// A server waits for its next peer on the port it kept; a client stays without connection.
void TSocket::PeerGone() {
  data_.Close();
  datagram_length_ = 0;
  ForgetPeer();
  // A datagram server's peer is fixed on its one socket: a fresh one takes the next sender. If
  // even that fails, the device accepts nothing more.
  if (server_ && datagram_) SetUpListening();
}

bool TSocket::IsOpen() {
  std::lock_guard lock(lock_);
  return connected_;
}

int TSocket::SetSpeed(const char* speed) {
  std::lock_guard lock(lock_);
  // Below 100 the limit would be 0 and every record empty: one byte per record instead. Above
  // 6,553,599 a record could not say its length.
  const long limit = std::strtol(speed ? speed : "", nullptr, 10) / 100;
  chunk_limit_ = static_cast<int>(std::clamp<long>(limit, 1, kRecordMaxPayload));
  return 0;
}

int TSocket::SetFlow(const char* flow) {
  std::lock_guard lock(lock_);
  flow_ = flow ? flow[0] : '\0';
  return (flow_ == 'H' || flow_ == 'N' || flow_ == 'S') ? 0 : -1;
}

int TSocket::SetLines(std::uint8_t bits) {
  return RaiseLineBits(bits & (server_ ? 0x3Cu : 0x03u));
}

int TSocket::ClearLines(std::uint8_t bits) {
  return LowerLineBits(bits & (server_ ? 0x3Cu : 0x03u));
}
