// A mutated template into the URDF generator.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/hand/skeleton_json.hpp"
#include "korvel/urdf/generate.hpp"

// Only the template varies between runs; the generator's result is dropped, so a refused template
// is no failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the default skeleton is parsed on the first input only.
  static const ovix::korvel::HandModel model =
      *ovix::korvel::parse_skeleton_json(ovix::korvel::DEFAULT_SKELETON_JSON);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ovix::korvel::generate_urdf(text, model);
  return 0;
}
