#pragma once

// The code-hosting service's reply to a request for a branch's git reference; only the commit
// id is read, every other key is skipped.

#include <string>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

struct RefObject {
  /// The commit id, used unchanged.
  std::string sha;
};
OVIX_FIELDS(RefObject, sha);

struct Ref {
  RefObject object;
};
OVIX_FIELDS(Ref, object);

}  // namespace ovix::core::documents
