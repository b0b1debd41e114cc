#pragma once

// The message types that the parameter and topic commands convert by schema id, and the
// per-type exceptions of those conversions. Every command that turns a schema id into a type
// (`get`, `set`, `sub`) selects through `visit_cli_schema`, so the set of members is the same
// for all of them.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/schema/types.hpp"

namespace ovix::cli {

/// What the schema-id dispatch of the command line does with a type.
template <class T>
struct CliSchemaTraits {
  /// Whether the command line converts T at all; a type that is not a member takes the
  /// unknown-schema exit of every conversion.
  static constexpr bool member = true;
  /// A payload of T is its first byte, read without the binary decoder (further bytes are
  /// ignored; an empty payload is a binary failure).
  static constexpr bool first_byte = false;
};

/// Types with a schema id that the command line does not convert: the firmware-transfer
/// messages, the telemetry records and the example computed topic's output.
template <>
struct CliSchemaTraits<core::UpgradeDataRequest> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<core::UpgradeStatusResponse> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<core::UpgradeControlRequest> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<core::SubRecord> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<core::FaultEdge> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<core::SoftLimitHit> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<core::ExampleOutput> {
  static constexpr bool member = false, first_byte = false;
};
template <>
struct CliSchemaTraits<std::uint8_t> {
  static constexpr bool member = true, first_byte = true;
};
template <>
struct CliSchemaTraits<std::int8_t> {
  static constexpr bool member = true, first_byte = true;
};

/// Calls `f(core::TypeTag<T>{})` for the member type T whose schema id is `id`; returns false
/// (calling nothing) for an id without a member.
template <class F>
bool visit_cli_schema(core::SchemaId id, F&& f) {
  bool member = false;
  core::visit_schema(id, [&]<class T>(core::TypeTag<T> tag) {
    if constexpr (CliSchemaTraits<T>::member) {
      member = true;
      f(tag);
    }
  });
  return member;
}

/// Whether `id` has a member type.
bool cli_schema_member(core::SchemaId id) noexcept;

}  // namespace ovix::cli
