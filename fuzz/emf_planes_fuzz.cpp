// Mutated hand descriptions into the EMF hemisphere plane search, for either side: never a crash
// or a hang, and planes only with finite unit normals and finite offsets.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/device/glove/handlers/emf_planes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto side = data[0] & 1 ? ovix::sdk::HandSide::Right : ovix::sdk::HandSide::Left;
  const std::string_view urdf(reinterpret_cast<const char*>(data + 1), size - 1);
  auto planes = ovix::sdk::glove::compute_emf_planes(urdf, side);
  if (!planes) return 0;
  for (const auto& p : *planes) {
    const double n =
        std::sqrt(double(p.normal[0]) * p.normal[0] + double(p.normal[1]) * p.normal[1] +
                  double(p.normal[2]) * p.normal[2]);
    if (!std::isfinite(p.offset) || !(std::fabs(n - 1.0) < 1e-3)) std::abort();
  }
  return 0;
}
