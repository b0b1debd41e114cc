// Skeleton JSON text into the reader and the hand model.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/hand/skeleton_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ovix::korvel::parse_skeleton_json(text);
  return 0;
}
