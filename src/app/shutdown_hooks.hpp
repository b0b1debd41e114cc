#pragma once

namespace ovix::cli {

/// Writes out the SDK log queue (retried every millisecond for at most one second; nothing to do
/// when the SDK file logger never started). Safe to call from the crash report.
void flush_sdk_log_at_exit() noexcept;

}  // namespace ovix::cli
