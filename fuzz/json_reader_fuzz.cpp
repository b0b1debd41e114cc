// The JSON text reader under arbitrary bytes: it must return a value or an error, never
// crash; a value it returns must write out as text that reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ovix::base::json::parse(text);
  if (!value) return 0;
  const std::string once = ovix::base::json::to_compact(*value);
  auto again = ovix::base::json::parse(once);
  if (!again || !(*again == *value)) std::abort();
  if (ovix::base::json::to_compact(*again) != once) std::abort();
  return 0;
}
