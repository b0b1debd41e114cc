// Settings JSON of the glove checks: parsed, decoded and validated. A loaded record always
// passes validation; nothing crashes, whatever the types or the nesting.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "doctor/glove_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ovix::base::json::parse(text);
  if (!value) return 0;
  auto loaded = ovix::doctor::load_glove_config(*value);
  if (loaded && ovix::doctor::validate_glove_config(*loaded)) std::abort();
  if (!loaded && loaded.error().empty()) std::abort();
  return 0;
}
