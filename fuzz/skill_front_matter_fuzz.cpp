// Feeds arbitrary text to the skills' front-matter reader: no crash, and a value found is
// never empty, never starts or ends with a blank and is a piece of the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/update/front_matter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view key : {"version", "author", "v"}) {
    const auto value = ovix::cli::update::front_matter_value(text, key);
    if (!value) continue;
    if (value->empty() || text.find(*value) == std::string_view::npos) std::abort();
    for (const char edge : {value->front(), value->back()}) {
      if (edge == ' ' || edge == '\t' || edge == '\n' || edge == '\r') std::abort();
    }
  }
  return 0;
}
