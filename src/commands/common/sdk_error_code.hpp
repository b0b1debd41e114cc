#pragma once

#include "output/cli_error.hpp"
#include "output/error_code.hpp"
#include "sdk/error.hpp"

namespace ovix::cli {

/// The command line's code for an SDK failure, by its variant (device-not-found
/// `device_not_found`, disconnected and stream-closed `connection_lost`, connection time-out
/// `no_response`, operation time-out `request_timeout`, session-already-exists `session_held`,
/// path-not-found `object_not_found`, no-data `no_data`, ...); `sdk_error` for the rest.
CliErrorCode sdk_error_code(const sdk::SdkError& error) noexcept;

/// The `CliError` of an SDK failure: its code and its display text.
CliError cli_error_from_sdk(const sdk::SdkError& error);

}  // namespace ovix::cli
