#pragma once

#include <cstdint>
#include <span>

namespace ovix::base {

/// CRC-16/IBM-3740 of `bytes` continued from `crc`: polynomial 0x1021, initial value 0xFFFF,
/// MSB first, no reflection, no final XOR. `crc16_ibm3740("123456789") == 0x29B1`.
std::uint16_t crc16_ibm3740(std::span<const std::uint8_t> bytes,
                            std::uint16_t crc = 0xFFFF) noexcept;

}  // namespace ovix::base
