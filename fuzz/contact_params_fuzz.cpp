// The contact.npz decoder under arbitrary bytes: errors, never a crash, and accepted parameters
// always have the contract's lengths and a user scale inside its range.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::tactile;
  auto p = read_contact_params(std::span<const std::uint8_t>(data, size));
  if (!p) return 0;
  if (p->z_threshold.size() != kTactilePixels || p->valid_mask.size() != kTactilePixels ||
      p->state_mean.size() != kStateDim || p->state_std.size() != kStateDim ||
      p->bias_offset.size() != kTactilePixels || !(p->thr_scale_user >= 0.3f) ||
      !(p->thr_scale_user <= 2.0f)) {
    std::abort();
  }
  return 0;
}
