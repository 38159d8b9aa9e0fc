// The other end of a socket channel on loopback: plain sockets, a listener for client channels,
// reserved ports, and the framed records of "VTCP" read and written the way they look on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

inline sockaddr_in Loopback(int port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

class NetSocket {
 public:
  NetSocket() = default;
  explicit NetSocket(int fd) : fd_(fd) {}
  ~NetSocket() { Close(); }
  NetSocket(NetSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  NetSocket& operator=(NetSocket&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  sockaddr_in Peer() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool SendTo(std::string_view data, int port, const char* address = "127.0.0.1") {
    sockaddr_in to = Loopback(port, address);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }

  // Whatever arrives within the deadline, until n bytes are there; stops at the end of the stream.
  std::string Receive(std::size_t n, std::chrono::milliseconds deadline = 10s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      if (!Readable(10ms)) continue;
      char buf[4096];
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // What is there now or arrives within the wait, at most one read.
  std::string ReceiveSome(std::chrono::milliseconds wait) {
    if (!Readable(wait)) return {};
    char buf[4096];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    return r > 0 ? std::string(buf, static_cast<std::size_t>(r)) : std::string();
  }
  // One datagram and its sender.
  std::string ReceiveFrom(sockaddr_in* from, std::chrono::milliseconds deadline = 10s) {
    if (!Readable(deadline)) return {};
    char buf[65536];
    socklen_t n = sizeof *from;
    ssize_t r = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &n);
    return r > 0 ? std::string(buf, static_cast<std::size_t>(r)) : std::string();
  }
  // True when the other end has closed (or reset) the connection within the deadline.
  bool PeerClosed(std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (!Readable(10ms)) continue;
      char buf[4096];
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  bool Readable(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  int fd_ = -1;
};

// A port for a server under test that nobody else gets while the object lives. A port found free
// and let go could be taken by a test running beside this one before the server binds it, or
// while a server between two peers does not listen. So the port stays bound here, with
// SO_REUSEADDR and never listening: the system then hands it to nobody who binds port 0 or
// connects, and refuses anyone who binds it without SO_REUSEADDR, while a server that binds it
// with SO_REUSEADDR (the socket channels, the monitor's client end, ser2net) still can, also
// again after each of its peers. Nothing listens on it until such a server does.
class ReservedPort {
 public:
  explicit ReservedPort(int type = SOCK_STREAM) : s_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    setsockopt(s_.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);  // in the way of every address
    if (bind(s_.Fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) port_ = s_.LocalPort();
  }
  int Port() const { return port_; }
  // For datagrams once the server has bound the port too: from then on its datagrams go to the
  // server only, and the server's own socket keeps the port.
  void Release() { s_.Close(); }

 private:
  NetSocket s_;
  int port_ = -1;
};

inline NetSocket UdpSocket() {
  NetSocket s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = Loopback(0);
  bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// Connects to a server channel; retries until it listens (it listens again one worker turn after
// its previous peer went).
inline NetSocket ConnectTo(int port, const char* address = "127.0.0.1",
                           std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    NetSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(port, address);
    if (connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
  return NetSocket();
}

// One attempt, no retry: whether a server accepts a connection right now.
inline bool Connectable(int port, const char* address = "127.0.0.1") {
  NetSocket s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(port, address);
  return connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A listening test socket on loopback for client channels.
class NetListener {
 public:
  explicit NetListener(int port = 0) : s_(socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    setsockopt(s_.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    ok_ = bind(s_.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s_.Fd(), 4) == 0;
  }
  bool Ok() const { return ok_; }
  int Port() const { return s_.LocalPort(); }
  NetSocket Accept(std::chrono::milliseconds deadline = 10s) {
    if (!s_.Readable(deadline)) return NetSocket();
    return NetSocket(accept(s_.Fd(), nullptr, nullptr));
  }

 private:
  NetSocket s_;
  bool ok_ = false;
};

// A listener whose backlog is full: the kernel drops further handshakes, so that a connection
// attempt neither completes nor fails until the system gives up (after two minutes), as with a
// firewalled host that drops what it is sent.
class FullListener {
 public:
  FullListener() : s_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = Loopback(0);
    if (bind(s_.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s_.Fd(), 0) != 0)
      return;
    // Connections the listener never accepts, until one of them no longer completes.
    for (int i = 0; i < 16 && !ok_; ++i) {
      NetSocket c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      sockaddr_in to = Loopback(Port());
      connect(c.Fd(), reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{c.Fd(), POLLOUT, 0};
      ok_ = poll(&p, 1, 300) == 0;
      held_.push_back(std::move(c));
    }
  }
  bool Ok() const { return ok_; }
  int Port() const { return s_.LocalPort(); }

 private:
  NetSocket s_;
  std::vector<NetSocket> held_;
  bool ok_ = false;
};

// Framed records as bytes on the wire: type, length low, length high, payload.
struct Record {
  std::uint8_t type;
  std::string payload;
  bool operator==(const Record&) const = default;
};

inline std::string DataRecord(std::string_view payload) {
  std::string r{'\0', static_cast<char>(payload.size() & 0xFF),
                static_cast<char>(payload.size() >> 8)};
  return r.append(payload);
}
inline std::string LinesRecord(std::uint8_t lines) {
  return std::string{'\1', '\1', '\0', static_cast<char>(lines)};
}

// Reads whole records from a framed peer.
class RecordReader {
 public:
  explicit RecordReader(NetSocket& s) : s_(s) {}
  // Forgets what was left of a previous connection.
  void Clear() { buf_.clear(); }

  // The next record, or type 0xFF when none came within the deadline.
  Record Next(std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (buf_.size() >= 3) {
        const std::size_t len =
            static_cast<std::uint8_t>(buf_[1]) | static_cast<std::uint8_t>(buf_[2]) << 8;
        if (buf_.size() >= 3 + len) {
          Record r{static_cast<std::uint8_t>(buf_[0]), buf_.substr(3, len)};
          buf_.erase(0, 3 + len);
          return r;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return Record{0xFF, {}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      buf_ += s_.ReceiveSome(std::min(left, std::chrono::milliseconds(50)));
    }
  }
  // Skips records until a lines record arrives; its line byte, or -1.
  int NextLines(std::chrono::milliseconds deadline = 10s) {
    for (;;) {
      Record r = Next(deadline);
      if (r.type == 0xFF) return -1;
      if (r.type == 1 && r.payload.size() == 1) return static_cast<std::uint8_t>(r.payload[0]);
    }
  }
  // Skips lines records until a data record arrives; its payload, or nothing.
  std::optional<std::string> NextData(std::chrono::milliseconds deadline = 10s) {
    for (;;) {
      Record r = Next(deadline);
      if (r.type == 0xFF) return std::nullopt;
      if (r.type == 0) return r.payload;
    }
  }

 private:
  NetSocket& s_;
  std::string buf_;
};

}  // namespace testing_support
