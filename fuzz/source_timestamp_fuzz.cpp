// The source timestamp of a recorded message under arbitrary text: the first two bytes are the
// schema id (little-endian, named only in log events), the rest the message's JSON text. Never
// a crash; a time that is found is a whole number of microseconds above 0, and the same text
// always gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recording/sources/source_timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::string_view json(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto first = ovix::recording::extract_source_timestamp(id, json);
  if (first && (*first == 0 || *first % 1000 != 0)) std::abort();
  if (ovix::recording::extract_source_timestamp(id, json) != first) std::abort();
  return 0;
}
