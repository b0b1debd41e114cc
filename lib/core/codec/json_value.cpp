#include "base/json/reader.hpp"
#include "core/codec/json_value_impl.hpp"

namespace ovix::core::codec::value_internal {

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return "number";
    case Kind::String: return "string " + base::json::quoted_for_error(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

Error invalid_length(std::size_t count, std::string_view expectation) {
  return message("invalid length " + std::to_string(count) + ", expected " +
                 std::string(expectation));
}

Error missing_field(std::string_view name) {
  return message("missing field `" + std::string(name) + "`");
}

}  // namespace ovix::core::codec::value_internal
