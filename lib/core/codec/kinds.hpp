#pragma once

// Classification of the member types that the generic codecs fold over, and the names that
// error texts use for them.

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/member_kinds.hpp"

namespace ovix::core::codec {

/// Maps keyed by text (JSON objects whose member names are keys).
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

/// A member held as a free JSON value.
template <class T>
inline constexpr bool kIsJsonValue = std::is_same_v<T, base::json::Value>;

/// The `usize` kind of some documents: an unsigned 64-bit integer whose error texts say
/// "usize". It is a type of its own (not `std::uint64_t`) so that the texts can tell them apart.
using Usize = unsigned long long;
static_assert(!std::is_same_v<Usize, std::uint64_t> && sizeof(Usize) == 8,
              "Usize must be a distinct 64-bit type");

/// Most bytes of elements a decoder reserves for a list before reading it, whatever length
/// the input announces; longer lists still decode, growing as elements are appended.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

/// Reserves room in `list` for `count` elements, at most `kListReserveBytes` worth.
template <class V>
void reserve_bounded(V& list, std::uint64_t count) {
  constexpr std::size_t most = kListReserveBytes / sizeof(typename V::value_type);
  list.reserve(static_cast<std::size_t>(count < most ? count : most));
}

/// A record whose traits say `static constexpr bool json_omits_absent = true;` leaves an empty
/// optional member out of its JSON object (text and value) instead of writing null.
template <class T>
inline constexpr bool kOmitsAbsentMembers = [] {
  if constexpr (requires { TypeTraits<T>::json_omits_absent; }) {
    return TypeTraits<T>::json_omits_absent;
  } else {
    return false;
  }
}();

/// Name of a number kind in error texts ("u8", "i64", "f32", "usize").
template <class T>
constexpr std::string_view number_kind_name() {
  if constexpr (std::is_same_v<T, Usize>)
    return "usize";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else
    static_assert(sizeof(T) == 0, "not a number kind");
}

/// "struct T with N elements" ("element" for one field).
std::string struct_length_expectation(std::string_view type_name, std::size_t count);

/// "one of `a`, `b`, `c`" (two names: "`a` or `b`"; one: "`a`").
std::string enum_expectation(std::span<const std::string_view> names);

/// The enumerator of E named `name`, or nullopt.
template <Enum E>
constexpr std::optional<E> enum_named(std::string_view name) noexcept {
  for (const auto& e : enum_info<E>.enumerators) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

/// Index of the field named `key` (exact bytes) in declaration order, or the field count
/// for any other key.
template <Record T>
constexpr std::size_t match_field_name(std::string_view key) noexcept {
  std::size_t index = 0;
  std::size_t found = field_count<T>;
  for_each_field<T>([&](const auto& f) {
    if (found == field_count<T> && f.name == key) found = index;
    ++index;
  });
  return found;
}

/// The default (JSON text) of field `name` of T, empty when it has none.
template <Record T>
constexpr std::string_view field_default(std::string_view name) noexcept {
  // A loop rather than field_note's pointer: GCC's null-pointer sanitizer makes a pointer test
  // in a constant expression non-constant.
  for (const FieldNote& note : TypeTraits<T>::field_notes) {
    if (note.field == name) return note.default_json;
  }
  return {};
}

/// Records of more fields than this find a member's field through a table of slots
/// (`FieldFacts::slots`) instead of comparing its key with every name.
inline constexpr std::size_t kFieldsCompared = 8;

/// Where a name's search starts in a slot table (taken modulo the table's size): from its
/// length and its first, middle and last bytes.
constexpr std::size_t name_slot(std::string_view name) noexcept {
  std::size_t h = name.size();
  if (!name.empty()) {
    h = h * 31 + static_cast<unsigned char>(name.front());
    h = h * 31 + static_cast<unsigned char>(name[name.size() / 2]);
    h = h * 31 + static_cast<unsigned char>(name.back());
  }
  return h;
}

/// Per-field facts of a record as arrays indexed by field position, so that codecs loop over
/// positions instead of unrolling every step for every field.
template <Record T>
struct FieldFacts {
  static constexpr std::size_t count = field_count<T>;

  template <std::size_t I>
  using member = typename std::remove_cvref_t<decltype(std::get<I>(fields_of<T>))>::member_type;

  static constexpr std::array<std::string_view, count> names =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, count>{std::get<I>(fields_of<T>).name...};
  }
  (std::make_index_sequence<count>{});

  /// The default (JSON text) of each field, empty for none.
  static constexpr std::array<std::string_view, count> defaults =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, count>{field_default<T>(std::get<I>(fields_of<T>).name)...};
  }
  (std::make_index_sequence<count>{});

  /// Whether each field is an optional (absent when missing).
  static constexpr std::array<bool, count> optional =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, count>{IsOptional<member<I>>::value...};
  }
  (std::make_index_sequence<count>{});

  /// The slot table of a record of more than `kFieldsCompared` fields (empty for fewer): a
  /// power of two of slots, at least twice the field count, each the position of the field that
  /// sits there plus one, 0 for a free slot. A name sits at its `name_slot` or at the first
  /// free slot after it.
  static constexpr std::size_t slot_count = count > kFieldsCompared ? std::bit_ceil(2 * count) : 0;
  static constexpr std::array<std::uint8_t, slot_count> slots = [] {
    std::array<std::uint8_t, slot_count> table{};
    if constexpr (slot_count > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t slot = name_slot(names[i]) & (slot_count - 1);
        while (table[slot] != 0) slot = (slot + 1) & (slot_count - 1);
        table[slot] = static_cast<std::uint8_t>(i + 1);
      }
    }
    return table;
  }();
};

/// The per-field facts of a record as one view that is not a template, so that the walk over
/// a record's fields is compiled once per codec, not once per record.
struct RecordShape {
  std::string_view type_name;
  std::size_t count;
  const std::string_view* names;
  const std::string_view* defaults;  // empty: no default
  const bool* optional;
  const std::uint8_t* slots;  // the slot table of `FieldFacts`; null for none
  std::size_t slot_mask;      // its slot count less one

  /// Index of the field named `key`, or `count`. A record of many fields compares the key
  /// only with the names in its slots from the key's `name_slot` up to a free one (mostly
  /// one name, and none for most keys it does not have).
  std::size_t find(std::string_view key) const noexcept {
    if (slots != nullptr) {
      for (std::size_t slot = name_slot(key) & slot_mask; slots[slot] != 0;
           slot = (slot + 1) & slot_mask) {
        const std::size_t index = slots[slot] - 1u;
        if (names[index] == key) return index;
      }
      return count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == key) return i;
    }
    return count;
  }
  /// As `find`, trying position `hint` first: members mostly come in declaration order.
  std::size_t find(std::string_view key, std::size_t hint) const noexcept {
    if (hint < count && names[hint] == key) return hint;
    return find(key);
  }
};

template <Record T>
inline constexpr RecordShape record_shape{
    type_name<T>(),
    FieldFacts<T>::count,
    FieldFacts<T>::names.data(),
    FieldFacts<T>::defaults.data(),
    FieldFacts<T>::optional.data(),
    FieldFacts<T>::slot_count > 0 ? FieldFacts<T>::slots.data() : nullptr,
    FieldFacts<T>::slot_count - 1};

/// A table of one function per field: `make_field_table<T, Fn>(thunk)` where
/// `thunk.template operator()<I>()` gives the function pointer for field I.
template <Record T, class Fn, class Make>
constexpr auto make_field_table(Make make) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, field_count<T>>{make.template operator()<I>()...};
  }
  (std::make_index_sequence<field_count<T>>{});
}

}  // namespace ovix::core::codec
