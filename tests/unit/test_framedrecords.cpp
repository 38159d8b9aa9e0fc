// The framed records of "VTCP" as bytes: the encoder's output, and the decoder fed whole and one
// byte at a time, with its state carried from chunk to chunk.
#include <gtest/gtest.h>

#include <string>

#include "src/tsocket.h"

namespace {

std::string Encode(TRecordType type, const std::string& payload) {
  std::vector<std::uint8_t> out;
  EncodeRecord(out, type, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  return std::string(out.begin(), out.end());
}

struct Decoded {
  std::string data;
  std::uint32_t lines;
};

// Decodes the wire bytes in chunks of the given size into a roomy output.
Decoded Decode(const std::string& wire, std::size_t chunk, bool server, std::uint32_t lines) {
  TRecordDecoder decoder;
  Decoded d{{}, lines};
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    const std::string piece = wire.substr(at, chunk);
    std::uint8_t out[256];
    std::size_t consumed = 0;
    const int n =
        decoder.Decode({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, out,
                       d.lines, server, consumed);
    EXPECT_EQ(consumed, piece.size());
    d.data.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  }
  return d;
}

TEST(FramedRecords, EncodedAsTypeLengthLowFirstAndPayload) {
  EXPECT_EQ(Encode(REC_DATA, "AB"), std::string("\x00\x02\x00"
                                                "AB",
                                                5));
  EXPECT_EQ(Encode(REC_LINES, "\x0C"), std::string("\x01\x01\x00\x0C", 4));
  EXPECT_EQ(Encode(REC_DATA, ""), std::string("\x00\x00\x00", 3));
  // A payload too long for the length field is cut, so the record still says its own length.
  const std::string big = Encode(REC_DATA, std::string(70000, 'z'));
  EXPECT_EQ(big.size(), 3u + 0xFFFF);
  EXPECT_EQ(big.substr(0, 3), std::string("\x00\xFF\xFF", 3));
}

TEST(FramedRecords, DecodedWholeOrByteByByte) {
  const std::uint32_t own_server = LINE_CTS | LINE_DSR;
  const std::uint32_t own_client = LINE_RTS | LINE_DTR;
  const struct {
    const char* what;
    std::string wire;
    bool server;
    std::uint32_t lines_before;
    std::string data;
    std::uint32_t lines_after;
  } cases[] = {
      {"garbage before a record is skipped", std::string("\x05\x00\x02\x00\x41\x42", 6), true,
       own_server, "AB", own_server},
      {"a server takes only RTS and DTR", std::string("\x01\x01\x00\x3F", 4), true, own_server, "",
       own_server | LINE_RTS | LINE_DTR},
      {"a client takes only CTS, DSR, DCD and RI", std::string("\x01\x01\x00\x3F", 4), false,
       own_client, "", 0x3F},
      {"a client's peer lowers its lines", std::string("\x01\x01\x00\x00", 4), false, 0x3F, "",
       own_client},
      {"an empty data record ends at its header",
       std::string("\x00\x00\x00\x00\x01\x00"
                   "C",
                   7),
       true, 0, "C", 0},
      {"an empty lines record changes nothing",
       std::string("\x01\x00\x00\x00\x01\x00"
                   "D",
                   7),
       true, own_server, "D", own_server},
      {"a longer lines record counts its first byte",
       std::string("\x01\x02\x00\x03\x09"
                   "\x00\x01\x00"
                   "E",
                   9),
       true, 0, "E", LINE_RTS | LINE_DTR},
      {"records follow each other",
       Encode(REC_DATA, "AT\r") + Encode(REC_LINES, "\x02") + Encode(REC_DATA, "\n"), true, 0,
       "AT\r\n", LINE_DTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t chunk : {c.wire.size(), std::size_t{1}}) {
      const Decoded d = Decode(c.wire, chunk, c.server, c.lines_before);
      EXPECT_EQ(d.data, c.data);
      EXPECT_EQ(d.lines, c.lines_after);
    }
  }
}

TEST(FramedRecords, DecoderStopsWhereItsOutputIsFull) {
  const std::string wire = Encode(REC_DATA, "ABCD");
  TRecordDecoder decoder;
  std::uint32_t lines = 0;
  std::uint8_t out[2];
  std::size_t consumed = 0;
  EXPECT_EQ(decoder.Decode({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}, out,
                           lines, true, consumed),
            2);
  EXPECT_EQ(consumed, 5u);  // the header and two payload bytes
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "AB");
  EXPECT_EQ(decoder.Decode({reinterpret_cast<const std::uint8_t*>(wire.data()) + 5, 2}, out, lines,
                           true, consumed),
            2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "CD");
}

}  // namespace
