// TSocket: an IPv4 socket as a device, for the channel types "TCP" (a byte stream), "UDP"
// (datagrams) and "VTCP" (a byte stream of framed records that carry data and the modem lines,
// paced at an emulated line speed). As a client it connects at construction, giving up after 3 s;
// as a server it listens on loopback unless told otherwise, serves one peer at a time, keeps
// listening meanwhile and closes on anyone else who connects, and plays the DCE role. A served
// peer that vanishes without a word is given up after about a minute (TCP keep-alive); a UDP
// server's peer that stays silent for its idle time gives way to the next sender. One worker
// thread sleeps until a socket is ready, the user side has something to send, the next paced
// record is due or a silent peer's time is up.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "src/tdevice.h"

// Framed records: a type byte, the payload length (16 bits, low byte first), the payload.
enum TRecordType : std::uint8_t {
  REC_DATA = 0,
  REC_LINES = 1,  // one byte: the sender's whole line word
};
inline constexpr int kRecordHeader = 3;
inline constexpr int kRecordMaxPayload = 0xFFFF;

// Appends one record; a payload longer than the length field can say is cut to fit it.
void EncodeRecord(std::vector<std::uint8_t>& out, TRecordType type,
                  std::span<const std::uint8_t> payload);

// The line bits the other end drives: a server takes RTS and DTR from its peer, a client the rest.
inline std::uint32_t PeerLineBits(bool server) {
  return server ? (LINE_RTS | LINE_DTR) : (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI);
}

// Decodes the framed stream byte by byte; its state carries over from one chunk to the next.
// Bytes that cannot start a record are skipped, which resynchronises after garbage.
class TRecordDecoder {
 public:
  void Reset() { state_ = State::Type; }

  // Decodes in: data payload goes to out, a lines record changes the peer's bits of lines. Stops
  // before a data byte that would not fit into out, so it never writes past it. Returns the data
  // bytes stored; consumed tells how much of in was used.
  int Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& lines,
             bool server, std::size_t& consumed);

 private:
  enum class State { Type, LengthLow, LengthHigh, Payload };

  State state_ = State::Type;
  std::uint8_t type_ = REC_DATA;
  std::uint16_t length_ = 0;
  std::uint16_t count_ = 0;
};

// Whether a server given this host listens on every address of the machine ("0.0.0.0" or "::");
// without a host it listens on loopback alone.
bool ListensOnEveryAddress(const char* host);

class TSocket : public TDevice {
 public:
  enum Kind { KIND_FRAMED = 0, KIND_STREAM = 1, KIND_DATAGRAM = 2 };
  static constexpr int kPeerIdleDefault = 60;

  // host: the server to connect to, or in server mode the local address to listen on (empty:
  // loopback). port: a decimal number, anything else fails construction. bindHost and bindPort,
  // when both are set, fix a client's own end. peerIdleSeconds: how long a datagram server's peer
  // may stay silent before the next sender takes its place (0: it stays the peer for good).
  TSocket(bool serverMode, int kind, const char* host, const char* port, const char* bindHost,
          const char* bindPort, int peerIdleSeconds = kPeerIdleDefault);
  ~TSocket() override;

  bool IsOpen() override;
  int SetSpeed(const char* speed) override;
  int SetFormat(const char*) override { return 0; }
  int SetFlow(const char* flow) override;
  int SetLines(std::uint8_t bits) override;
  int ClearLines(std::uint8_t bits) override;
  int GetLines(std::uint32_t* lines) override { return CopyLineBits(lines); }
  int WaitTxEmpty(int) override { return 0; }

 private:
  // A descriptor owned by the device.
  class Fd {
   public:
    Fd() = default;
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset(int fd) {
      Close();
      fd_ = fd;
    }
    void Close();
    int Release() {
      const int fd = fd_;
      fd_ = -1;
      return fd;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };

  bool ConnectClient(const char* host, const char* bindHost, const char* bindPort);
  bool SetUpListening();
  void ForgetPeer();
  bool Turn(const TWaitSet& ready);
  void Wants(TWaitSet& next);
  bool AcceptPeer();
  void TurnAwayOthers();
  bool Receive();
  bool ReceiveFramed(TRing& rx, int room);
  void ReceiveFlowControl();
  bool SendPending();
  void QueueLinesRecord();
  bool Transmit();
  void PeerGone();
  bool PeerSilent() const;
  std::uint32_t OwnFlowLine() const { return server_ ? LINE_CTS : LINE_RTS; }
  std::uint32_t PeerFlowLine() const { return server_ ? LINE_RTS : LINE_CTS; }

  const bool server_;
  const bool framed_;
  const bool datagram_;
  sockaddr_in address_{};  // the server to reach, or the local end to listen on
  Fd listening_;
  Fd data_;
  sockaddr_in peer_{};  // the one sender a datagram server answers
  const std::chrono::seconds peer_idle_;
  std::chrono::steady_clock::time_point peer_heard_;  // its last datagram
  bool connected_ = false;
  char flow_ = 'H';
  int chunk_limit_ = 1152;

  TRecordDecoder decoder_;
  std::vector<std::uint8_t> pending_;  // an encoded record not yet sent completely
  std::size_t pending_sent_ = 0;
  std::chrono::steady_clock::time_point last_data_record_;
  bool stalled_ = false;  // the system took fewer bytes than offered: wait until it has room
  bool hung_up_ = false;  // the socket failed or hung up while nothing could be read from it
  bool refused_ = false;  // the system refused the last datagram: try again a little later

  std::vector<std::uint8_t> datagram_buffer_;
  std::size_t datagram_length_ = 0;
  std::size_t datagram_read_ = 0;

  TWorkerThread worker_;
};
