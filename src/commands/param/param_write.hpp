#pragma once

// What `set` reports around a write: the `outcome_unknown` error of a write that may or may not
// have reached the device, and the notice after a write of an address parameter.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "output/cli_error.hpp"
#include "sdk/error.hpp"

namespace ovix::cli {

/// How the outcome of an uncertain write can be checked.
enum class ReadbackMode : unsigned char {
  Readable,     ///< the resource allows GET: verify with `get`
  AddressOnly,  ///< "ip_address" of a second-generation hand: its read-back is the running address
  NotReadable,  ///< the resource does not allow GET
};

/// The `outcome_unknown` error for a write failure whose chain holds the SDK errors
/// `chain_errors` (outermost first) and whose full text is `failure_text`; none when no link
/// says the write was sent without answer (connection or operation time-out) or dropped
/// (disconnected, stream closed), so the failure stands as it is. The message names the first
/// cause ("the write request was sent but no response was received" when any link timed out,
/// else "the write result is unknown: the connection dropped before the request was confirmed
/// sent"), the verification command by `mode` ("ovix get {path} {hint}" or "ovix device list
/// {hint}"), which is also the hint, and the failure text.
std::optional<CliError> outcome_unknown_error(std::span<const sdk::SdkError> chain_errors,
                                              std::string_view failure_text, std::string_view path,
                                              std::string_view selector_hint, ReadbackMode mode);

/// The line written on standard error after a successful write of "ip_address" or "data_port"
/// (with its "\n"); none for every other path.
std::optional<std::string> reboot_notice(std::string_view path);

}  // namespace ovix::cli
