/*
 * Builds a table of ids and names from the type list at compile time, sorted by id, and answers
 * name lookups by binary search in it.
 */
#include "core/schema/ids.hpp"

#include <algorithm>
#include <array>

#include "core/schema/types.hpp"

namespace ovix::core {
namespace {

struct IdName {
  SchemaId id;
  std::string_view name;
};

template <class T>
constexpr std::string_view name_for_id() {
  if constexpr (Described<T>) {
    return type_name<T>();
  } else {
    return PrimitiveSchemaId<T>::name;
  }
}

// Built from the type list, sorted by id: a type named in the list has its name here.
constexpr auto kSchemaNames = []<class... Ts>(TypeList<Ts...>) {
  std::array<IdName, sizeof...(Ts) + 1> names{IdName{kInvalidSchemaId, "INVALID"},
                                              IdName{schema_id_of<Ts>, name_for_id<Ts>()}...};
  std::sort(names.begin(), names.end(),
            [](const IdName& a, const IdName& b) { return a.id < b.id; });
  return names;
}(SchemaTypes{});

// Sorting puts equal ids side by side, so comparing neighbours finds every duplicate.
static_assert(std::adjacent_find(kSchemaNames.begin(), kSchemaNames.end(),
                                 [](const IdName& a, const IdName& b) { return a.id == b.id; }) ==
                  kSchemaNames.end(),
              "every schema id names exactly one type");

}  // namespace

std::string_view schema_type_name(SchemaId id) noexcept {
  // Finds the first entry not below `id`, which may belong to another type: 16 lands on the entry
  // for 17, so the ids are compared before the name is used.
  auto it = std::lower_bound(kSchemaNames.begin(), kSchemaNames.end(), id,
                             [](const IdName& entry, SchemaId value) { return entry.id < value; });
  return it != kSchemaNames.end() && it->id == id ? it->name : std::string_view("Unknown");
}

}  // namespace ovix::core
