// The compact codec of the SDK's own records, instantiated here only.
#include "core/compact/compact_impl.hpp"
#include "core/records/rs485_bus.hpp"
#include "core/records/tactile_bag.hpp"

namespace ovix::core {

Result<TactileBag, CompactError> decode_tactile_bag(std::span<const std::uint8_t> bytes) {
  return compact_decode<TactileBag>(bytes);
}

std::vector<std::uint8_t> encode_tactile_bag(const TactileBag& bag) {
  return compact_to_bytes(bag);
}

Result<Rs485BusDiagnostics, CompactError> decode_rs485_bus_diagnostics(
    std::span<const std::uint8_t> bytes) {
  return compact_decode<Rs485BusDiagnostics>(bytes);
}

std::vector<std::uint8_t> encode_rs485_bus_diagnostics(const Rs485BusDiagnostics& diagnostics) {
  return compact_to_bytes(diagnostics);
}

}  // namespace ovix::core
