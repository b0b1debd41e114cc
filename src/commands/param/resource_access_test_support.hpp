#pragma once

// Listing entries for the tests of the resource access checks and reports.

#include <optional>
#include <string>
#include <utility>

#include "commands/param/resource_access.hpp"

namespace ovix::test {

/// A listing entry of unknown schema.
inline cli::ListedResource listed(std::string path, std::optional<cli::AccessFlags> flags) {
  return cli::ListedResource{std::move(path), 0, flags};
}

}  // namespace ovix::test
