// Feeds arbitrary bytes to the upgrade flow's six-byte reply reader: no crash, no read past the
// input, and a reply accepted only as six bytes that it gives back unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "sdk/algorithms/calibration_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk::algorithms;
  const auto reply = decode_six_byte_reply(std::span<const std::uint8_t>(data, size));
  if (!reply) return 0;
  if (size != 6 || reply->kind > 3 || (reply->kind != 0 && reply->value != 0)) std::abort();
  const std::array<std::uint8_t, 6> again{2,
                                          reply->kind,
                                          static_cast<std::uint8_t>(reply->value),
                                          static_cast<std::uint8_t>(reply->value >> 8),
                                          static_cast<std::uint8_t>(reply->value >> 16),
                                          static_cast<std::uint8_t>(reply->value >> 24)};
  if (std::memcmp(again.data(), data, 6) != 0) std::abort();
  return 0;
}
