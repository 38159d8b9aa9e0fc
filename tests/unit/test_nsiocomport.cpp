// The RFC 2217 client without a socket: golden wire bytes next to what they mean.
#include <gtest/gtest.h>

#include <string>

#include "platform/nsio/comport.h"
#include "platform/nsio/nsio.h"

using namespace std::string_literals;
using nsio::ComPortSession;

namespace {

std::string Wire(ComPortSession& s) {
  nsio::ByteQueue& q = s.Wire();
  std::string out(q.Data(), q.Size());
  q.Consume(q.Size());
  return out;
}

std::string Rx(ComPortSession& s) {
  nsio::ByteQueue& q = s.Rx();
  std::string out(q.Data(), q.Size());
  q.Consume(q.Size());
  return out;
}

void Feed(ComPortSession& s, const std::string& bytes) {
  s.Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// What ser2net says when a client connects: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY,
// WILL BINARY, DO COM-PORT, then the modem state of a port without lines.
const std::string kSer2NetOpening =
    "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c"
    "\xff\xfa\x2c\x6b\x00\xff\xf0"s;

ComPortSession Opened(const std::string& serverOpening = kSer2NetOpening) {
  ComPortSession s;
  s.Start();
  Feed(s, serverOpening);
  Wire(s);
  return s;
}

TEST(NsioComPort, OpeningNegotiation) {
  ComPortSession s;
  s.Start();
  // WILL COM-PORT, WILL BINARY, DO BINARY, WILL SGA, DO SGA.
  EXPECT_EQ(Wire(s), "\xff\xfb\x2c\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03"s);
  Feed(s, kSer2NetOpening);
  // Only the echo it offers is declined; everything else answers what we asked.
  EXPECT_EQ(Wire(s), "\xff\xfe\x01"s);
  EXPECT_TRUE(s.ComPortAgreed());
  EXPECT_TRUE(s.SendsBinary());
  EXPECT_TRUE(s.ReceivesBinary());
  EXPECT_EQ(Rx(s), "");
  // Asked again, nothing bounces back.
  Feed(s, "\xff\xfd\x2c\xff\xfb\x00\xff\xfe\x01"s);
  EXPECT_EQ(Wire(s), "");
}

TEST(NsioComPort, RefusalsAndUnknownOptions) {
  ComPortSession s = Opened("\xff\xfe\x2c\xff\xfd\x18\xff\xfb\x1f"s);  // DONT COM-PORT, DO/WILL x
  EXPECT_TRUE(s.ComPortRefused());
  ComPortSession t;
  t.Start();
  Wire(t);
  Feed(t, "\xff\xfd\x18\xff\xfb\x1f"s);
  EXPECT_EQ(Wire(t), "\xff\xfc\x18\xff\xfe\x1f"s);  // WONT terminal type, DONT window size
  EXPECT_FALSE(t.ComPortAgreed());
  EXPECT_FALSE(t.ComPortRefused());
}

TEST(NsioComPort, DataIsEscapedBothWays) {
  ComPortSession s = Opened();
  s.Encode("a\xff\r\0b", 5);
  EXPECT_EQ(Wire(s), "a\xff\xff\r\0b"s);
  Feed(s, "x\xff\xffy\r\0z\xff\xf1\xff"s);  // IAC NOP is dropped; a lone IAC waits for more
  EXPECT_EQ(Rx(s), "x\xffy\r\0z"s);
  Feed(s, "\xff"s);
  EXPECT_EQ(Rx(s), "\xff");
}

// A server that keeps NVT mode sends a bare CR as CR NUL and expects the same.
TEST(NsioComPort, CrNulWithoutBinaryMode) {
  ComPortSession s = Opened("\xff\xfd\x2c\xff\xfe\x00\xff\xfc\x00"s);  // DONT/WONT BINARY
  EXPECT_FALSE(s.SendsBinary());
  EXPECT_FALSE(s.ReceivesBinary());
  s.Encode("a\rb\r\n\xff", 6);
  EXPECT_EQ(Wire(s), "a\r\0b\r\0\n\xff\xff"s);
  Feed(s, "x\r\0y\r\nz\r"s);
  Feed(s, "\0\0"s);  // split after the CR: only the NUL right after it pads
  EXPECT_EQ(Rx(s), "x\ry\r\nz\r\0"s);
}

TEST(NsioComPort, LineSettingsOnTheWire) {
  struct {
    int code, mode;
    std::string wire;  // SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE
  } cases[] = {
      {12, NSIO_P_EVEN | NSIO_BIT_7,
       "\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0\xff\xfa\x2c\x02\x07\xff\xf0"
       "\xff\xfa\x2c\x03\x03\xff\xf0\xff\xfa\x2c\x04\x01\xff\xf0"s},  // 9600 E71
      {16, NSIO_BIT_8,
       "\xff\xfa\x2c\x01\x00\x01\xc2\x00\xff\xf0\xff\xfa\x2c\x02\x08\xff\xf0"
       "\xff\xfa\x2c\x03\x01\xff\xf0\xff\xfa\x2c\x04\x01\xff\xf0"s},  // 115200 N81
      {13, NSIO_P_ODD | NSIO_BIT_8 | NSIO_STOP_2,
       "\xff\xfa\x2c\x01\x00\x00\x4b\x00\xff\xf0\xff\xfa\x2c\x02\x08\xff\xf0"
       "\xff\xfa\x2c\x03\x02\xff\xf0\xff\xfa\x2c\x04\x02\xff\xf0"s},  // 19200 O82
      {8, NSIO_BIT_5,
       "\xff\xfa\x2c\x01\x00\x00\x07\x08\xff\xf0\xff\xfa\x2c\x02\x05\xff\xf0"
       "\xff\xfa\x2c\x03\x01\xff\xf0\xff\xfa\x2c\x04\x01\xff\xf0"s},  // 1800 N51
      {19, NSIO_P_SPACE | NSIO_BIT_6 | NSIO_STOP_2,
       "\xff\xfa\x2c\x01\x00\x0e\x10\x00\xff\xf0\xff\xfa\x2c\x02\x06\xff\xf0"
       "\xff\xfa\x2c\x03\x05\xff\xf0\xff\xfa\x2c\x04\x02\xff\xf0"s},  // 921600 S62
      {9, NSIO_P_MARK | NSIO_BIT_8,
       "\xff\xfa\x2c\x01\x00\x00\x09\x60\xff\xf0\xff\xfa\x2c\x02\x08\xff\xf0"
       "\xff\xfa\x2c\x03\x04\xff\xf0\xff\xfa\x2c\x04\x01\xff\xf0"s},  // 2400 M81
      {20, NSIO_BIT_8, ""},                                           // no such code
      {-1, NSIO_BIT_8, ""},
      {16, 40, ""},  // no such parity
      {16, 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " mode " << c.mode);
    ComPortSession s = Opened();
    EXPECT_EQ(s.RequestLineSettings(c.code, c.mode), !c.wire.empty());
    EXPECT_EQ(Wire(s), c.wire);
  }
}

TEST(NsioComPort, FlowAndLineControls) {
  struct {
    int mode;
    std::string wire;
  } cases[] = {
      {0, "\xff\xfa\x2c\x05\x01\xff\xf0"s},
      {NSIO_F_CTS | NSIO_F_RTS, "\xff\xfa\x2c\x05\x03\xff\xf0"s},
      {NSIO_F_CTS, "\xff\xfa\x2c\x05\x03\xff\xf0"s},
      {NSIO_F_TXXON | NSIO_F_RXXON, "\xff\xfa\x2c\x05\x02\xff\xf0"s},
      {NSIO_F_RTS | NSIO_F_RXXON, ""},  // one outbound setting only
      {16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ComPortSession s = Opened();
    EXPECT_EQ(s.RequestFlow(c.mode), !c.wire.empty());
    EXPECT_EQ(Wire(s), c.wire);
  }
  // Answers about DTR do not count as the answer about flow control.
  ComPortSession s = Opened();
  Feed(s, "\xff\xfa\x2c\x69\x08\xff\xf0"s);
  EXPECT_EQ(s.FlowAnswer().count, 0u);
  Feed(s, "\xff\xfa\x2c\x69\x03\xff\xf0"s);
  EXPECT_EQ(s.FlowAnswer().count, 1u);
  EXPECT_EQ(s.FlowAnswer().value, 3u);
  EXPECT_EQ(s.AnswerTo(nsio::kSetControl).count, 2u);
}

TEST(NsioComPort, ServerAnswersAndNotifications) {
  ComPortSession s = Opened();
  // 9600 with an escaped 0xFF byte in a longer value, then data size 7.
  Feed(s, "\xff\xfa\x2c\x65\x00\x00\xff\xff\xff\xf0\xff\xfa\x2c\x66\x07\xff\xf0"s);
  EXPECT_EQ(s.AnswerTo(nsio::kSetBaudRate).value, 255u);
  EXPECT_EQ(s.AnswerTo(nsio::kSetDataSize).value, 7u);
  EXPECT_EQ(Rx(s), "");

  struct {
    std::uint8_t modemState;
    int lines;
  } cases[] = {
      {0x00, 0},
      {0x10, NSIO_S_CTS},
      {0x21, NSIO_S_DSR},  // the delta bits do not count
      {0x40, NSIO_S_RI},
      {0x80, NSIO_S_DCD},
      {0xF0, NSIO_S_CTS | NSIO_S_DSR | NSIO_S_RI | NSIO_S_DCD},
  };
  for (const auto& c : cases) {
    Feed(s, "\xff\xfa\x2c\x6b"s + static_cast<char>(c.modemState) + "\xff\xf0"s);
    EXPECT_EQ(s.ModemLines(), c.lines) << int(c.modemState);
  }

  Feed(s, "\xff\xfa\x2c\x6c\xff\xf0"s);
  EXPECT_TRUE(s.Suspended());
  Feed(s, "\xff\xfa\x2c\x6d\xff\xf0"s);
  EXPECT_FALSE(s.Suspended());
}

// The receiver keeps its place across any split of the stream, and a long subnegotiation is
// cut without harm. The server's WILL BINARY counts from the next byte on, even in the same
// chunk: the NUL after that CR is data.
TEST(NsioComPort, AnySplitGivesTheSameResult) {
  const std::string stream = kSer2NetOpening + "\r\0"s + "ab\xff\xff\r\n" + "\xff\xfa\x2c\x64" +
                             std::string(300, 'S') + "\xff\xf0" + "\xff\xfa\x2c\x6b\x30\xff\xf0" +
                             "c\xff\xf1\xff\xfa\x2c\x66\x08\xff\xf0"s + "d";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ComPortSession s;
    s.Start();
    Feed(s, stream.substr(0, cut));
    Feed(s, stream.substr(cut));
    ASSERT_EQ(Rx(s), "\r\0ab\xff\r\ncd"s) << cut;
    ASSERT_EQ(s.ModemLines(), NSIO_S_CTS | NSIO_S_DSR) << cut;
    ASSERT_EQ(s.AnswerTo(nsio::kSetDataSize).value, 8u) << cut;
    ASSERT_EQ(s.AnswerTo(nsio::kSignature).count, 1u) << cut;
  }
}

// Binary mode ends where the server says WONT BINARY, in the middle of a chunk: from there on a
// CR NUL is one CR again.
TEST(NsioComPort, BinaryModeChangesBetweenTwoBytesOfAChunk) {
  ComPortSession s = Opened();
  Feed(s, "\r\0\xff\xfc\x00\r\0x\xff\xfb\x00\r\0"s);
  EXPECT_EQ(Rx(s), "\r\0\rx\r\0"s);
}

// A server that keeps asking for options and never reads our refusals: they are queued up to a
// bound, then the session says it has overflowed and queues nothing more.
TEST(NsioComPort, RepliesToAServerThatDoesNotReadStayBounded) {
  struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"WILL of an unknown option", "\xff\xfb\x63"s},
      {"DO of an unknown option", "\xff\xfd\x63"s},
      {"binary on and off", "\xff\xfc\x00\xff\xfb\x00"s},
      {"COM port control off and on", "\xff\xfe\x2c\xff\xfd\x2c"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPortSession s = Opened();
    std::string flood;
    while (flood.size() < 2 * nsio::kWireLimit) flood += c.request;
    Feed(s, flood);
    EXPECT_LE(s.Wire().Size(), nsio::kWireLimit);
    EXPECT_TRUE(s.Broken());
    Feed(s, c.request);
    EXPECT_LE(s.Wire().Size(), nsio::kWireLimit);
  }
  // Data waiting up to its own limit still leaves room for the answers of an ordinary server.
  ComPortSession s = Opened();
  const std::string data(nsio::kWireDataLimit, 'd');
  EXPECT_EQ(s.Encode(data.data(), data.size()), nsio::kWireDataLimit - 1);
  EXPECT_EQ(s.Encode("\xff", 1), 0u);
  Feed(s, "\xff\xfb\x63\xff\xfd\x18"s);
  EXPECT_TRUE(s.RequestLineSettings(16, NSIO_BIT_8));
  EXPECT_FALSE(s.Broken());
  EXPECT_EQ(s.Wire().Size(), nsio::kWireDataLimit - 1 + 6 + 31);
}

// A subnegotiation takes what follows it for its own until IAC SE: one that never ends would
// make every later byte vanish without a word. Up to the bound it is taken (a signature text, say)
// and what follows is data; one octet longer, the session is broken and takes nothing more.
TEST(NsioComPort, ASubnegotiationPastItsBoundBreaksTheSession) {
  struct {
    const char* what;
    std::string body;  // between IAC SB COM-PORT and IAC SE
    bool broken;
  } cases[] = {
      {"a signature at the bound", "\x64"s + std::string(nsio::kSubnegotiationLimit - 1, 's'),
       false},
      {"one octet more", "\x64"s + std::string(nsio::kSubnegotiationLimit, 's'), true},
      {"doubled IACs count twice", "\x64"s + std::string(nsio::kSubnegotiationLimit, '\xff'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPortSession s = Opened();
    Feed(s, "\xff\xfa\x2c"s + c.body + "\xff\xf0" + "after");
    EXPECT_EQ(s.Broken(), c.broken);
    EXPECT_EQ(Rx(s), c.broken ? "" : "after");
    Feed(s, "more");
    EXPECT_EQ(Rx(s), c.broken ? "" : "more");
  }
}

}  // namespace
