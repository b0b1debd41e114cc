/*
 * Builds the texts shown around a parameter write purely from its arguments, without contacting a
 * device. One function inspects the kinds of the SDK errors in a failure and, if they leave the
 * outcome open, composes an error with a command to check it; the other picks out the two paths
 * whose new value needs a reboot.
 */
#include "commands/param/param_write.hpp"

#include <fmt/format.h>

namespace ovix::cli {

std::optional<CliError> outcome_unknown_error(std::span<const sdk::SdkError> chain_errors,
                                              std::string_view failure_text, std::string_view path,
                                              std::string_view selector_hint, ReadbackMode mode) {
  using Kind = sdk::SdkError::Kind;
  bool timed_out = false;
  bool dropped = false;
  // The whole chain is scanned, so the position of a link does not matter. A chain of StreamClosed
  // and OperationTimeout sets both flags, and the time-out wording then wins.
  for (const sdk::SdkError& e : chain_errors) {
    if (e.kind() == Kind::ConnectionTimeout || e.kind() == Kind::OperationTimeout) timed_out = true;
    if (e.kind() == Kind::Disconnected || e.kind() == Kind::StreamClosed) dropped = true;
  }
  if (!timed_out && !dropped) return std::nullopt;
  const std::string_view first =
      timed_out ? "the write request was sent but no response was received"
                : "the write result is unknown: the connection dropped before the request was "
                  "confirmed sent";
  std::string command;
  std::string message;
  // Each case builds the command before the message, because the message quotes it. Path "gain"
  // with hint "--sn S" gives "ovix get gain --sn S" when readable.
  switch (mode) {
    case ReadbackMode::Readable:
      command = fmt::format("ovix get {} {}", path, selector_hint);
      message =
          fmt::format("{}; the device may have applied it — verify with `{}` before retrying ({})",
                      first, command, failure_text);
      break;
    case ReadbackMode::AddressOnly:
      command = fmt::format("ovix device list {}", selector_hint);
      message = fmt::format(
          "{}; Zede 2 readback only shows the running address, so whether '{}' was saved "
          "remains unknown — check device status with `{}` before deciding whether to retry "
          "({})",
          first, path, command, failure_text);
      break;
    case ReadbackMode::NotReadable:
      command = fmt::format("ovix device list {}", selector_hint);
      message = fmt::format(
          "{}; '{}' is not readable so its outcome remains unknown — check device status with "
          "`{}` before deciding whether to retry ({})",
          first, path, command, failure_text);
      break;
  }
  CliError error = CliError::make(CliErrorCode::OutcomeUnknown, std::move(message));
  // The command is moved only now, after the message has taken its copy.
  error.hint = std::move(command);
  return error;
}

std::optional<std::string> reboot_notice(std::string_view path) {
  if (path != "ip_address" && path != "data_port") return std::nullopt;
  return fmt::format(
      "💡 '{}' is saved but takes effect after device reboot (power-cycle the device); until then "
      "the running value stays unchanged\n",
      path);
}

}  // namespace ovix::cli
