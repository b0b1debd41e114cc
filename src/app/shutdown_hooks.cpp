/*
 * Forwards the log flush at exit to the SDK's own function.
 */
#include "app/shutdown_hooks.hpp"

#include "sdk/logs/sdk_logger.hpp"

namespace ovix::cli {

void flush_sdk_log_at_exit() noexcept { sdk::flush_sdk_log(); }

}  // namespace ovix::cli
