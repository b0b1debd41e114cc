#pragma once

// Files left for the independent check: when OVIX_MCAP_CHECK_DIR is set (ctest sets it), a
// test copies each MCAP file it wrote there with a sidecar of what it wrote, and a later test
// reads every file with the published MCAP readers (tests/support/mcap_check).

#include <string>
#include <string_view>
#include <vector>

#include "support/mcap/reader.hpp"

namespace ovix::test::mcap {

/// What a test put into a file, for the check to compare against.
struct Sidecar {
  /// Messages in the order they were written (and stand in the file).
  std::vector<Message> messages;
  /// The file was cut short: only a front-to-back read applies.
  bool partial = false;
};

/// Leaves `bytes` as `<name>.mcap` with `<name>.json` beside it in OVIX_MCAP_CHECK_DIR; does
/// nothing when the variable is unset. `name` is made of letters, digits, '-' and '_'.
void leave_for_check(std::string_view name, std::string_view bytes, const Sidecar& sidecar);

}  // namespace ovix::test::mcap
