/*
 * Checks TSha256 against known digests, feeding each input in pieces of several sizes so that data
 * arriving across 64-octet block edges gives the same sum. It also checks that calling Hex leaves
 * the sum open for more data.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/modemsim/sha256.h"

namespace {

// Splits s into pieces of piece octets, with a shorter last piece: 5 octets with piece 2 give 2,
// 2, 1. An empty s makes no Update call.
std::string Hash(const std::string& s, std::size_t piece) {
  TSha256 h;
  for (std::size_t at = 0; at < s.size(); at += piece)
    h.Update(reinterpret_cast<const std::uint8_t*>(s.data()) + at, std::min(piece, s.size() - at));
  return h.Hex();
}

TEST(Sha256, KnownDigestsInAnyPieces) {
  struct {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece :
         {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(1000)}) {
      // Skips the million-octet input for pieces of 1 and 63, which would take a million or about
      // 15,900 Update calls.
      if (c.in.size() > 100000 && piece < 64) continue;
      EXPECT_EQ(Hash(c.in, piece), c.digest) << c.in.size() << " octets in pieces of " << piece;
    }
  }
}

TEST(Sha256, HexLeavesTheSumGoingOn) {
  TSha256 h;
  h.Update(reinterpret_cast<const std::uint8_t*>("ab"), 2);
  // The first digest is discarded; the test needs only that taking it does not end or change the
  // running sum.
  h.Hex();
  h.Update(reinterpret_cast<const std::uint8_t*>("c"), 1);
  EXPECT_EQ(h.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
