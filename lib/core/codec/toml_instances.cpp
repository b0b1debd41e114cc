// The TOML codec, instantiated once for every message-schema type.
#include "core/codec/toml_impl.hpp"
#include "core/schema/types.hpp"

#define OVIX_INTERNAL_INSTANTIATE_TOML(T)                                                   \
  template ::ovix::core::codec::TomlResult<std::unique_ptr<toml::node>>                     \
  ovix::core::codec::to_toml_value<T>(const T&);                                            \
  template ::ovix::core::codec::TomlResult<T> ovix::core::codec::from_toml_value<T>(        \
      const toml::node&);

#define OVIX_INTERNAL_INSTANTIATE_TOML_TABLE(T) \
  template ::ovix::core::codec::TomlResult<toml::table> ovix::core::codec::to_toml_table<T>(const T&);

namespace ovix::core {
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_INSTANTIATE_TOML)
OVIX_NESTED_TYPES(OVIX_INTERNAL_INSTANTIATE_TOML)
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_INSTANTIATE_TOML_TABLE)
OVIX_NESTED_TYPES(OVIX_INTERNAL_INSTANTIATE_TOML_TABLE)
}  // namespace ovix::core
