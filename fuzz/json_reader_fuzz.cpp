// The JSON text reader under arbitrary bytes: it must return a value or an error, never
// crash; a value it returns must write out as text that reads back to the same value; a
// number it reads as a double or a float has the very value of the full conversion of its text.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/float.hpp"
#include "base/text/trim.hpp"

namespace {

// A text that is one number reads as a double or a float (F, of the same width as Bits) to the
// very value of the full conversion, and out of range exactly where that conversion is.
template <class F, class Bits>
void check_number(std::string_view text) {
  ovix::base::json::Reader whole(text);
  const int first = whole.peek();
  if (first != '-' && (first < '0' || first > '9')) return;
  if (!whole.skip() || !whole.take_end()) return;
  ovix::base::json::Reader reader(text);
  F read{};
  bool in_range = false;
  if constexpr (sizeof(F) == 4) {
    in_range = reader.take_f32(read);
  } else {
    in_range = reader.take_f64(read);
  }
  F full{};
  const std::string_view number = ovix::base::trim_ascii_whitespace(text);
  if (ovix::base::text::parse_decimal(number, full) != in_range) std::abort();
  if (in_range && std::bit_cast<Bits>(read) != std::bit_cast<Bits>(full)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_number<double, std::uint64_t>(text);
  check_number<float, std::uint32_t>(text);
  auto value = ovix::base::json::parse(text);
  if (!value) return 0;
  const std::string once = ovix::base::json::to_compact(*value);
  auto again = ovix::base::json::parse(once);
  if (!again || !(*again == *value)) std::abort();
  if (ovix::base::json::to_compact(*again) != once) std::abort();
  return 0;
}
