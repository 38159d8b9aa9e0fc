// SHA-256, so that a sink DLC can report what it received without keeping it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class TSha256 {
 public:
  TSha256() { Reset(); }
  void Reset();
  void Update(const std::uint8_t* data, std::size_t n);
  // The digest in lower-case hex; the object stays usable and unchanged.
  std::string Hex() const;

 private:
  void Block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_{};
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};
