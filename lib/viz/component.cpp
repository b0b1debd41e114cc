/*
 * Works out the sizes and element counts of columns, and builds the text and boolean ones.
 */
#include "viz/component.hpp"

namespace ovix::viz {

std::size_t scalar_size(ScalarType type) noexcept {
  switch (type) {
    case ScalarType::U8:
      return 1;
    case ScalarType::U32:
      return 4;
    case ScalarType::F32:
      return 4;
    case ScalarType::I64:
      return 8;
    case ScalarType::F64:
      return 8;
    case ScalarType::Text:
      return 0;
  }
  return 0;
}

// Divides the bytes by the element size: 24 bytes of F32 with width 3 give 24 / (4 * 3) = 2. A
// width of 0 counts as 1, and a partial element at the end is dropped.
std::size_t Component::count() const noexcept {
  if (type == ScalarType::Text) return texts.size();
  const std::size_t element = scalar_size(type) * (width == 0 ? 1 : width);
  return element == 0 ? 0 : data.size() / element;
}

std::size_t Component::value_bytes() const noexcept {
  if (type != ScalarType::Text) return data.size();
  std::size_t n = 0;
  // Each text costs 4 bytes on top of its characters, so "ab" and "" take 6 + 4 = 10.
  for (const auto& t : texts) n += 4 + t.size();
  return n;
}

Component make_texts(std::string name, std::vector<std::string> texts) {
  Component c;
  c.name = std::move(name);
  c.type = ScalarType::Text;
  c.width = 1;
  c.texts = std::move(texts);
  return c;
}

Component make_text(std::string name, std::string_view text) {
  return make_texts(std::move(name), {std::string(text)});
}

Component make_bool(std::string name, bool value) {
  return make_scalar<std::uint8_t>(std::move(name), value ? 1 : 0);
}

}  // namespace ovix::viz
