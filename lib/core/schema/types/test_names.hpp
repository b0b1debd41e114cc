#pragma once

// The name a test message gives a schema type: its own type name where it has one, else the
// name of its schema id.

#include <string>

#include "core/schema/fields.hpp"
#include "core/schema/ids.hpp"

namespace ovix::core::testing {

template <class T>
std::string name_of() {
  if constexpr (Described<T>) {
    return std::string(type_name<T>());
  } else {
    return std::string(schema_type_name(schema_id_of<T>));
  }
}

}  // namespace ovix::core::testing
