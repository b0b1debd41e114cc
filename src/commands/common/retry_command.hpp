#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "args/command.hpp"
#include "base/text/shell_word.hpp"

namespace ovix::cli {

/// Which command line is suggested to name one device of several that matched (a column of
/// the command table). No rule is 0, so a row that names none is told apart.
enum class RetryRule : unsigned char {
  /// "ovix device list --sn SN": the device's listing.
  DeviceList = 1,
  /// The run's own arguments with "--sn SN" added ("ovix get p --sn SN1").
  SameCommandWithSn = 2,
};

/// The command line that repeats this run with the serial number `sn`, by the retry rule of the
/// command table's row of the run's command: for `SameCommandWithSn` the arguments as POSIX
/// shell words ("ovix get p --sn SN1"), the two words "--sn" and `sn` before a lone "--" or at
/// the end; for `DeviceList`, and for a run without a command, "ovix device list --sn " and
/// `sn` (as a shell word).
std::string sn_retry_command(const args::Command& root, const std::vector<std::string>& argv,
                             std::string_view sn);

/// Every device text in a suggested command line goes through `posix_shell_word`.
using base::posix_shell_word;
using base::posix_single_quoted;

}  // namespace ovix::cli
