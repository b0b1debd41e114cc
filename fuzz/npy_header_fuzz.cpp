// The .npy header parser under arbitrary bytes: an accepted array's data view lies inside the
// input and starts where the header's length says, and reading it as any type never reads
// past it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tactile_calibrator/formats/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::tactile;
  (void)npy::parse_header_dict(std::string_view(reinterpret_cast<const char*>(data), size));
  auto a = npy::parse(std::span<const std::uint8_t>(data, size));
  if (!a) return 0;
  if (a->data.data() < data || a->data.data() + a->data.size() > data + size) std::abort();
  if (auto f = a->as_f32(); f && f->size() * 4 != a->data.size()) std::abort();
  // The data bytes the header announces, as the archive reader checks them before reading.
  if (auto offset = npy::data_offset(std::span<const std::uint8_t>(data, size));
      !offset || *offset + a->data.size() != size) {
    std::abort();
  }
  (void)npy::data_bytes(a->header);
  (void)a->as_f64();
  (void)a->as_u8();
  return 0;
}
