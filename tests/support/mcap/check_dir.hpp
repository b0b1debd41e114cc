#pragma once

// Files left for the independent check: a test copies each MCAP file it wrote, with a sidecar
// of what it wrote, into OVIX_MCAP_CHECK_DIR (by default the build tree's mcap_check_files,
// which ctest empties first), and a later test reads every file with the published MCAP
// readers (tests/support/mcap_check).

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

/// Leaves `bytes` as `<name>.mcap` with `<name>.json` beside it in the check folder. `name` is
/// made of letters, digits, '-' and '_'.
void leave_for_check(std::string_view name, std::string_view bytes, const Sidecar& sidecar);

}  // namespace ovix::test::mcap
