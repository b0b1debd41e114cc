#pragma once

#include <cstdint>
#include <span>

namespace ovix::base::internal {

/// The portable CRC-16/IBM-3740: a table sliced eight ways.
std::uint16_t crc16_ibm3740_table(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept;

/// True when this CPU has carry-less multiplication (PCLMULQDQ) and SSSE3 byte shuffles.
bool crc16_has_clmul() noexcept;

/// The same CRC by carry-less-multiply folding; only call it when `crc16_has_clmul()`.
std::uint16_t crc16_ibm3740_clmul(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept;

}  // namespace ovix::base::internal
