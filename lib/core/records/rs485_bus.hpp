#pragma once

// The second-generation hand's RS-485 bus counters, the reply of "rs485/bus_diagnostics" in
// the compact binary encoding.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core {

/// Counters of one bus, as the device reports them.
struct Rs485BusStats {
  std::uint32_t request_attempt_total = 0;
  std::uint32_t response_ok_total = 0;
  std::uint32_t response_failed_total = 0;
  std::uint32_t window_request_attempts = 0;
  std::uint32_t window_response_ok = 0;
  std::uint32_t window_response_failed = 0;
  std::uint16_t response_loss_rate_permille = 0;
  bool valid = false;
};
OVIX_FIELDS(Rs485BusStats, request_attempt_total, response_ok_total, response_failed_total,
            window_request_attempts, window_response_ok, window_response_failed,
            response_loss_rate_permille, valid);

/// One sample of the hand's five buses.
struct Rs485BusDiagnostics {
  std::uint64_t sample_time_ms = 0;
  std::uint32_t sample_sequence = 0;
  std::uint32_t window_ms = 0;
  std::array<Rs485BusStats, 5> buses{};
};
OVIX_FIELDS(Rs485BusDiagnostics, sample_time_ms, sample_sequence, window_ms, buses);

/// Decodes the diagnostics from the start of `bytes` (bytes after them are ignored).
Result<Rs485BusDiagnostics, CompactError> decode_rs485_bus_diagnostics(
    std::span<const std::uint8_t> bytes);

/// The compact form of the diagnostics, as the device sends it.
std::vector<std::uint8_t> encode_rs485_bus_diagnostics(const Rs485BusDiagnostics& diagnostics);

}  // namespace ovix::core
