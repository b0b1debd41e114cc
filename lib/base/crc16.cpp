#include "base/crc16.hpp"

#include <array>

namespace ovix::base {
namespace {

// Table of the MSB-first polynomial 0x1021, sliced 8 ways: table[k][b] is the CRC
// contribution of byte b followed by k zero bytes, so 8 input bytes fold in one step.
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t crc = static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    t[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      std::uint16_t prev = t[k - 1][b];
      t[k][b] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}();

}  // namespace

std::uint16_t crc16_ibm3740(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = kCrcTables;
  while (n >= 8) {
    // The first two bytes meet the running CRC; the other six enter as fresh data.
    std::uint8_t b0 = static_cast<std::uint8_t>(p[0] ^ (crc >> 8));
    std::uint8_t b1 = static_cast<std::uint8_t>(p[1] ^ (crc & 0xFF));
    crc = static_cast<std::uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                     t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p++]);
  }
  return crc;
}

}  // namespace ovix::base
