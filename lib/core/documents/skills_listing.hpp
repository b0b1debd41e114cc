#pragma once

// One entry of the code-hosting service's listing of a repository folder (an array of such
// objects); every key but `name` and `type` is skipped.

#include <string>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

struct Entry {
  std::string name;
  /// "dir", "file", ...
  std::string type;
};
OVIX_FIELDS(Entry, name, type);

}  // namespace ovix::core::documents
