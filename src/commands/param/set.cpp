#include <fmt/format.h>

#include <vector>

#include "app/change_gate.hpp"
#include "base/json/reader.hpp"
#include "client/manager/client_manager.hpp"
#include "client/request_frames.hpp"
#include "commands/param/param_codec.hpp"
#include "commands/param/param_commands.hpp"
#include "commands/param/param_device.hpp"
#include "commands/param/param_paths.hpp"
#include "commands/param/param_session.hpp"
#include "commands/param/param_typed.hpp"
#include "commands/param/param_write.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

/// The failure unchanged, or `outcome_unknown` when it says the write may have reached the
/// device.
CommandFailure classify_write_failure(CommandFailure failure, std::string_view path,
                                      std::string_view hint, ReadbackMode mode) {
  std::vector<sdk::SdkError> errors;
  for (const FailureLink& link : failure.chain) {
    if (const auto* e = std::get_if<sdk::SdkError>(&link)) errors.push_back(*e);
  }
  if (auto unknown = outcome_unknown_error(errors, failure.text(), path, hint, mode)) {
    return CommandFailure(std::move(*unknown));
  }
  return failure;
}

// The write begins when its request goes to the device (`begin_change` right before it): a stop
// that came first sends nothing; once sent, the reply is waited for (within the stop's bound) and
// the write is reported as done, or as failed or of unknown outcome, as it would be unstopped.

/// The end of a write whose stop came before its request was sent.
CommandFailure stopped_before_write() {
  return CommandFailure(CliError::make(CliErrorCode::Interrupted, "interrupted"));
}

}  // namespace

Result<void, CommandFailure> set_parameter(const sdk::OvixDevice& device, std::string_view path,
                                           std::string_view value_text,
                                           std::optional<std::string> selector_hint) {
  const std::string typed(path);
  const std::string slash = to_slash_path(path);
  if (names_internal_resource(device, path) || names_internal_resource(device, slash)) {
    return fail(sdk_error_failure(not_writable_by_cli_message(path)));
  }
  const std::vector<ListedResource> listed = listed_resources(device);
  const std::vector<std::string> candidates = {typed, slash};
  if (auto refused = check_resource_access(listed, candidates, path, ResourceOperation::Set,
                                           device.serial_number())) {
    return fail(CommandFailure(std::move(*refused)));
  }
  ReadbackMode mode = ReadbackMode::Readable;
  if (check_resource_access(listed, candidates, path, ResourceOperation::Get,
                            device.serial_number())) {
    mode = ReadbackMode::NotReadable;
  } else if (device.device_type() == 2 && path == "ip_address") {
    mode = ReadbackMode::AddressOnly;
  }
  const std::string hint = selector_hint ? *selector_hint : "--sn " + device.serial_number();

  if (device.is_virtual_resource(path)) {
    const auto id = parameter_schema_id(device, path);
    if (!id) return fail(sdk_error_failure(virtual_not_writable_message(path)));
    if (!begin_change()) return fail(stopped_before_write());
    auto written = dispatch_typed_set(device, path, *id, value_text);
    if (!written) return fail(classify_write_failure(std::move(written.error()), path, hint, mode));
    if (!*written) return fail(sdk_error_failure(virtual_not_writable_message(path)));
    return {};
  }

  const auto id = parameter_schema_id(device, path);
  if (!id) return fail(sdk_error_failure(not_writable_by_cli_message(path)));
  std::optional<PayloadDecodeError> first_failure;
  std::optional<std::vector<std::uint8_t>> payload;
  if (auto parsed = base::json::parse(value_text)) {
    auto encoded = encode_value_by_schema(*id, *parsed);
    if (encoded) {
      payload = std::move(*encoded);
    } else if (encoded.error().kind.index() == 0) {
      return fail(sdk_error_failure(not_writable_by_cli_message(path)));
    } else {
      first_failure = std::move(encoded.error());
    }
  }
  if (!payload) {
    auto encoded = encode_value_by_schema(*id, base::json::Value(std::string(value_text)));
    if (encoded) {
      payload = std::move(*encoded);
    } else if (encoded.error().kind.index() == 0) {
      return fail(sdk_error_failure(not_writable_by_cli_message(path)));
    } else {
      const PayloadDecodeError cause =
          first_failure ? std::move(*first_failure) : std::move(encoded.error());
      const CommandFailure failure = CommandFailure(cause).context(
          fmt::format("cannot encode value '{}' for '{}'", value_text, path));
      return fail(sdk_error_failure(failure.text()));
    }
  }
  // A device reached by the device protocol takes one frame per request: a longer value
  // cannot be sent, and is refused before the device is reached.
  const auto& connection = device.connection();
  if (connection && !connection->is_native() && !connection->is_zenoh_backend() &&
      payload->size() > client::kMaxRequestBody) {
    return fail(sdk_error_failure(fmt::format(
        "cannot write '{}': the value is too long: {} bytes encoded, at most {} fit in one request",
        path, payload->size(), client::kMaxRequestBody)));
  }
  if (!begin_change()) return fail(stopped_before_write());
  if (auto written = device.set_raw(path, *payload); !written) {
    return fail(
        classify_write_failure(CommandFailure(std::move(written.error())), path, hint, mode));
  }
  return {};
}

asio::awaitable<CommandResult> run_set_command(RunContext& context, const SetArgs& args) {
  const DeviceSelection selection = selection_of(context);
  std::optional<std::string> hint;
  if (context.target.address) hint = "--address " + *context.target.address;
  // Named, not temporaries in the co_await: GCC 12 mishandles a lambda temporary there.
  auto work = [path = args.path, value = args.value, hint](DeviceSession& session) {
    return set_parameter(session.device, path, value, hint);
  };
  auto waiting = in_device_session(selection, std::move(work));
  auto written = co_await std::move(waiting);
  if (!written) co_return fail(std::move(written.error()));
  // Written, the value is the device's now: the run ends as a done write, stopped or not.
  if (auto notice = reboot_notice(args.path)) write_to(Stream::Stderr, *notice);
  co_return 0u;
}

}  // namespace ovix::cli
