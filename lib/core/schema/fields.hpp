#pragma once

// Field lists of the message-schema types: the one description every codec folds over.
//
// A record is a plain struct followed by one line naming its fields in declaration order:
//
//   struct FrameHeader {
//     std::uint32_t seq = 0;
//     std::uint64_t timestamp_us = 0;
//     std::string frame_id;
//   };
//   OVIX_FIELDS(FrameHeader, seq, timestamp_us, frame_id);
//
// An enumeration without data lists its enumerators in declaration order (the position is
// its binary form, the name its JSON form):
//
//   enum class UpgradeAction : std::uint32_t { None, Prepare, Cancel };
//   OVIX_ENUM(UpgradeAction, None, Prepare, Cancel);
//
// A codec is one template folded over the list; the compact codec is written this way:
//
//   template <class T> void encode(Writer& w, const T& value) {
//     if constexpr (Record<T>) {
//       for_each_field<T>([&](const auto& field) { encode(w, field.of(value)); });
//     } else if constexpr (Enum<T>) {
//       write_varint(w, enum_position(value));
//     } else { ...leaf overloads for integers, floats, bool, string, vector, array, optional }
//   }
//
// Field names are JSON member names (`field.name`); `field.of(value)` reaches the member.
// Every per-type exception (description, field defaults, a module other than its own) is a
// `TypeTraits<T>` specialisation next to the type, deriving from `DefaultTypeTraits`.
// A type that has a schema id carries it as `static constexpr SchemaId kSchemaId`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ovix::core {

/// 16-bit name of a value type; 0 is "INVALID".
using SchemaId = std::uint16_t;

/// Empty value standing for a type; the argument through which field lists are found.
template <class T>
struct TypeTag {
  using type = T;
};

/// One field: its name and a pointer to the member.
template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view name;
  Member Owner::*member;

  constexpr Member& of(Owner& value) const noexcept { return value.*member; }
  constexpr const Member& of(const Owner& value) const noexcept { return value.*member; }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) noexcept {
  return {name, member};
}

/// A record's type name and its fields in declaration order.
template <class T, class... Fields>
struct RecordInfo {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class T, class... Fields>
constexpr RecordInfo<T, Fields...> make_record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>{fields...}};
}

/// One enumerator: its name and value.
template <class E>
struct Enumerator {
  std::string_view name;
  E value;
};

/// An enumeration's type name and its enumerators in declaration order.
template <class E, std::size_t N>
struct EnumInfo {
  std::string_view name;
  std::array<Enumerator<E>, N> enumerators;
};

/// A struct declared with `OVIX_FIELDS`.
template <class T>
concept Record = requires {
  ovix_record(TypeTag<T>{});
};

/// An enumeration declared with `OVIX_ENUM`.
template <class T>
concept Enum = std::is_enum_v<T> && requires {
  ovix_enum(TypeTag<T>{});
};

template <Record T>
inline constexpr auto record_info = ovix_record(TypeTag<T>{});

template <Enum T>
inline constexpr auto enum_info = ovix_enum(TypeTag<T>{});

/// The enumerator names of E in declaration order.
template <Enum E>
inline constexpr auto enumerator_names = [] {
  constexpr std::size_t n = enum_info<E>.enumerators.size();
  std::array<std::string_view, n> names{};
  for (std::size_t i = 0; i < n; ++i) names[i] = enum_info<E>.enumerators[i].name;
  return names;
}();

/// Tuple of `Field<T, M>` in declaration order.
template <Record T>
inline constexpr const auto& fields_of = record_info<T>.fields;

template <Record T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>)>>;

/// Calls `f(field)` for each field of T in declaration order.
template <Record T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, fields_of<T>);
}

/// Position of `value` among the enumerators of E, or nullopt for a value not declared.
template <Enum E>
constexpr std::optional<std::uint32_t> enum_position(E value) noexcept {
  const auto& list = enum_info<E>.enumerators;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].value == value) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

/// Enumerator at `position`, or nullopt past the last one.
template <Enum E>
constexpr std::optional<E> enum_at(std::uint64_t position) noexcept {
  const auto& list = enum_info<E>.enumerators;
  if (position >= list.size()) return std::nullopt;
  return list[position].value;
}

/// Facts about one field beyond its type: a description text and a default (JSON text) for
/// the documents and JSON readers. A field with a default may be missing from JSON input.
struct FieldNote {
  std::string_view field;
  std::string_view description;
  std::string_view default_json;  // empty: no default
};

/// Defaults of `TypeTraits`; specialisations derive from it and override what differs.
struct DefaultTypeTraits {
  /// Schema name when it is not the type name ("Quaternion_for_float").
  static constexpr std::string_view schema_name = {};
  /// Module path; empty means "ovix_core::schemas::generated::<type name in snake case>".
  static constexpr std::string_view module = {};
  /// Description text of the type's JSON-schema document; empty for none.
  static constexpr std::string_view description = {};
  /// Notes on single fields.
  static constexpr std::span<const FieldNote> field_notes = {};
  /// Of an enumeration: one description text per enumerator, in declaration order; empty for
  /// none.
  static constexpr std::span<const std::string_view> enumerator_descriptions = {};
  /// Of an enumeration: names it reads as the value they are declared with but never writes
  /// (a second name of a value: the value's other name is written). The position of a value,
  /// its compact form, stays that of its first name.
  static constexpr std::span<const std::string_view> read_only_names = {};
};

/// Per-type exceptions. Specialise next to the type: `template <> struct TypeTraits<X> :
/// DefaultTypeTraits { static constexpr std::string_view description = "..."; };`
template <class T>
struct TypeTraits : DefaultTypeTraits {};

/// Name of an enumerator as written ("Prepare"): of several names of one value, the first
/// one not among the type's `read_only_names`; empty for a value not declared.
template <Enum E>
constexpr std::string_view enum_name(E value) noexcept {
  const auto& list = enum_info<E>.enumerators;
  std::string_view first;
  for (const auto& each : list) {
    if (each.value != value) continue;
    if (first.empty()) first = each.name;
    bool read_only = false;
    for (std::string_view name : TypeTraits<E>::read_only_names) read_only |= name == each.name;
    if (!read_only) return each.name;
  }
  return first;
}

/// A record or enumeration declared in the schema tree.
template <class T>
concept Described = Record<T> || Enum<T>;

/// Type name exactly as declared ("FrameHeader", "Quaternion").
template <Described T>
constexpr std::string_view type_name() noexcept {
  if constexpr (Record<T>) {
    return record_info<T>.name;
  } else {
    return enum_info<T>.name;
  }
}

/// Schema name: the type name unless the traits give another.
template <Described T>
constexpr std::string_view schema_name() noexcept {
  if constexpr (!TypeTraits<T>::schema_name.empty()) {
    return TypeTraits<T>::schema_name;
  } else {
    return type_name<T>();
  }
}

/// "FbDiagL2_0Entry" -> "fb_diag_l2_0entry", "Vector3F64" -> "vector3_f64".
std::string snake_case(std::string_view type_name);

/// Module path of a type: "ovix_core::schemas::generated::frame_header".
template <Described T>
std::string module_path() {
  if constexpr (!TypeTraits<T>::module.empty()) {
    return std::string(TypeTraits<T>::module);
  } else {
    return "ovix_core::schemas::generated::" + snake_case(type_name<T>());
  }
}

/// Full type path: "ovix_core::schemas::generated::device_log::DeviceLog".
template <Described T>
std::string type_path() {
  return module_path<T>() + "::" + std::string(type_name<T>());
}

/// The note on field `name` of T, or nullptr.
template <Described T>
constexpr const FieldNote* field_note(std::string_view name) noexcept {
  for (const FieldNote& note : TypeTraits<T>::field_notes) {
    if (note.field == name) return &note;
  }
  return nullptr;
}

/// A type that carries `static constexpr SchemaId kSchemaId`.
template <class T>
concept HasOwnSchemaId = requires {
  { T::kSchemaId } -> std::convertible_to<SchemaId>;
};

}  // namespace ovix::core

// --- declaration macros ---------------------------------------------------------------------

#define OVIX_INTERNAL_PARENS ()
#define OVIX_INTERNAL_EXPAND(...) \
  OVIX_INTERNAL_EXPAND3(          \
      OVIX_INTERNAL_EXPAND3(OVIX_INTERNAL_EXPAND3(OVIX_INTERNAL_EXPAND3(__VA_ARGS__))))
#define OVIX_INTERNAL_EXPAND3(...) \
  OVIX_INTERNAL_EXPAND2(           \
      OVIX_INTERNAL_EXPAND2(OVIX_INTERNAL_EXPAND2(OVIX_INTERNAL_EXPAND2(__VA_ARGS__))))
#define OVIX_INTERNAL_EXPAND2(...) \
  OVIX_INTERNAL_EXPAND1(           \
      OVIX_INTERNAL_EXPAND1(OVIX_INTERNAL_EXPAND1(OVIX_INTERNAL_EXPAND1(__VA_ARGS__))))
#define OVIX_INTERNAL_EXPAND1(...) __VA_ARGS__
// Applies macro(ctx, x) to each further argument (up to 64).
#define OVIX_INTERNAL_FOR_EACH(macro, ctx, ...) \
  __VA_OPT__(OVIX_INTERNAL_EXPAND(OVIX_INTERNAL_FOR_EACH_STEP(macro, ctx, __VA_ARGS__)))
#define OVIX_INTERNAL_FOR_EACH_STEP(macro, ctx, first, ...) \
  macro(ctx, first)                                         \
      __VA_OPT__(OVIX_INTERNAL_FOR_EACH_AGAIN OVIX_INTERNAL_PARENS(macro, ctx, __VA_ARGS__))
#define OVIX_INTERNAL_FOR_EACH_AGAIN() OVIX_INTERNAL_FOR_EACH_STEP

#define OVIX_INTERNAL_FIELD(Type, name) , ::ovix::core::field(#name, &Type::name)
#define OVIX_INTERNAL_ENUMERATOR(Type, name) ::ovix::core::Enumerator<Type>{#name, Type::name},
#define OVIX_INTERNAL_COUNT_ONE(Type, name) +1
// Its own unwrapping macro: OVIX_INTERNAL_EXPAND1 is disabled while FOR_EACH expands.
#define OVIX_INTERNAL_UNPAREN(...) __VA_ARGS__
#define OVIX_INTERNAL_NAMED_ENUMERATOR(Type, pair) \
  OVIX_INTERNAL_NAMED_ENUMERATOR_APPLY(Type, OVIX_INTERNAL_UNPAREN pair)
#define OVIX_INTERNAL_NAMED_ENUMERATOR_APPLY(Type, ...) \
  OVIX_INTERNAL_NAMED_ENUMERATOR_OF(Type, __VA_ARGS__)
#define OVIX_INTERNAL_NAMED_ENUMERATOR_OF(Type, name, text) \
  ::ovix::core::Enumerator<Type>{text, Type::name},

/// Declares the fields of record `Type`, in declaration order. Use in the namespace of `Type`.
///
/// The field list is a template (`Self` is always `Type`), so that its tuple is built only
/// where a codec asks for it: a file that merely includes the record's header does not pay
/// for the field lists of every record declared there.
#define OVIX_FIELDS(Type, ...)                                                 \
  template <class OvixRecordSelf = Type>                                       \
  constexpr auto ovix_record(::ovix::core::TypeTag<Type>) {                    \
    return ::ovix::core::make_record<OvixRecordSelf>(                          \
        #Type OVIX_INTERNAL_FOR_EACH(OVIX_INTERNAL_FIELD, Type, __VA_ARGS__)); \
  }                                                                            \
  static_assert(true)

/// Declares the enumerators of enumeration `Type`, in declaration order.
#define OVIX_ENUM(Type, ...)                                                                    \
  [[maybe_unused]] constexpr auto ovix_enum(::ovix::core::TypeTag<Type>) {                      \
    return ::ovix::core::EnumInfo<Type, 0 OVIX_INTERNAL_FOR_EACH(OVIX_INTERNAL_COUNT_ONE, Type, \
                                                                 __VA_ARGS__)>{                 \
        #Type, {{OVIX_INTERNAL_FOR_EACH(OVIX_INTERNAL_ENUMERATOR, Type, __VA_ARGS__)}}};        \
  }                                                                                             \
  static_assert(true)

/// Declares the enumerators of enumeration `Type` with the names their text forms use, as
/// pairs `(Enumerator, "text")` in declaration order: for an enumeration whose printed or
/// parsed names differ from its enumerators' spelling.
#define OVIX_ENUM_NAMED(Type, ...)                                                              \
  [[maybe_unused]] constexpr auto ovix_enum(::ovix::core::TypeTag<Type>) {                      \
    return ::ovix::core::EnumInfo<Type, 0 OVIX_INTERNAL_FOR_EACH(OVIX_INTERNAL_COUNT_ONE, Type, \
                                                                 __VA_ARGS__)>{                 \
        #Type, {{OVIX_INTERNAL_FOR_EACH(OVIX_INTERNAL_NAMED_ENUMERATOR, Type, __VA_ARGS__)}}};  \
  }                                                                                             \
  static_assert(true)
