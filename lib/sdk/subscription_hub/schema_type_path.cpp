/*
 * Turns a schema id into a type name, taken from the C++ type that matches it or, without a match,
 * from core's schema names.
 */
#include "core/codec/le_bytes.hpp"
#include "core/schema/types.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

std::string schema_type_path(std::uint16_t id) {
  std::string path;
  const bool found = core::visit_schema(id, [&](auto tag) {
    using T = typename decltype(tag)::type;
    path = core::codec::le_bytes_type_name<T>();
  });
  if (!found) path = std::string(core::schema_type_name(id));
  return path;
}

}  // namespace ovix::sdk
