// The run-time network's file reader under arbitrary bytes: never reads outside the input, and
// a network it accepts has exactly the parameter sizes of its shape table.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"
#include "tactile_calibrator/mlp_fast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::tactile;
  const std::span<const std::uint8_t> in(data, size);
  if (auto file = safetensors::File::parse(in)) {
    for (const auto& [name, t] : file->tensors()) {
      if (t.data.data() < data || t.data.data() + t.data.size() > data + size) std::abort();
    }
  }
  auto net = BaselineMlpFast::from_safetensors(in, kStateDim, kTactilePixels, kSigmaMin);
  if (!net) return 0;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    if (net->param(static_cast<Param>(p)).size() !=
        param_shape(p, kStateDim, kTactilePixels).size()) {
      std::abort();
    }
  }
  return 0;
}
