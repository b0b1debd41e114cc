// The training-bag decoder under arbitrary bytes: errors, never a crash, and a bag it accepts
// passes the training contract and encodes back to a prefix of the input's value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tactile_calibrator/bag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::tactile;
  auto bag = decode_bag(std::span<const std::uint8_t>(data, size));
  if (!bag) return 0;
  if (!validate_bag(*bag)) std::abort();
  auto again = decode_bag(encode_bag(*bag));
  if (!again || again->t.size() != bag->t.size() ||
      again->pressure.size() != bag->pressure.size()) {
    std::abort();
  }
  return 0;
}
