#include "core/codec/json_text_impl.hpp"

namespace ovix::core::codec::text_internal {

Error invalid_length(const Reader& r, std::size_t index, std::string_view expectation) {
  return r.error_here("invalid length " + std::to_string(index) + ", expected " +
                      std::string(expectation));
}

Error missing_field(const Reader& r, std::string_view name) {
  return r.error_here("missing field `" + std::string(name) + "`");
}

Error duplicate_field(const Reader& r, std::string_view name) {
  return r.error_here("duplicate field `" + std::string(name) + "`");
}

Error invalid_struct(Reader& r, std::string_view type) {
  return r.invalid_type("struct " + std::string(type));
}

}  // namespace ovix::core::codec::text_internal
