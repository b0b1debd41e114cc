#pragma once

// The raw little-endian payload encoding ("le_bytes"), which no message-schema record has.

#include <string>

#include "core/schema/fields.hpp"

namespace ovix::core::codec {

/// The refusal text for a payload of T asked for in the raw little-endian encoding:
/// "ovix_core::schemas::generated::current_cmd::CurrentCmd does not support le_bytes
/// serialization".
template <Described T>
std::string le_bytes_unsupported() {
  return type_path<T>() + " does not support le_bytes serialization";
}

}  // namespace ovix::core::codec
