/*
 * Reads one parameter from a device and turns it into a report for the command line.
 * `run_get_command` hands the work to a device session, awaits it and prints the outcome.
 * `get_param_value` first refuses internal and inaccessible paths, then takes one of two ways: a
 * typed read for virtual resources, or a raw read decoded by schema id for the rest.
 */
#include <fmt/format.h>

#include "commands/param/param_codec.hpp"
#include "commands/param/param_commands.hpp"
#include "commands/param/param_device.hpp"
#include "commands/param/param_paths.hpp"
#include "commands/param/param_session.hpp"
#include "commands/param/param_typed.hpp"
#include "output/report.hpp"

namespace ovix::cli {
namespace {

// Searches the whole failure chain, not just its first link, so an SDK error wrapped in added
// context is still found. Links of other types are skipped.
bool is_sdk_error(const CommandFailure& failure, std::initializer_list<sdk::SdkError::Kind> kinds) {
  for (const FailureLink& link : failure.chain) {
    if (const auto* e = std::get_if<sdk::SdkError>(&link)) {
      for (const auto kind : kinds) {
        if (e->kind() == kind) return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<GetReport, CommandFailure> get_param_value(const sdk::OvixDevice& device,
                                                  std::string_view path) {
  using Kind = sdk::SdkError::Kind;
  const std::string typed(path);
  // Runs before the access check, so an internal resource gets the same answer as an unknown path
  // rather than an access refusal.
  if (names_internal_resource(device, path))
    return fail(sdk_error_failure(path_not_recognized_message(path)));
  const std::string slash = to_slash_path(path);
  // Both the typed and the slash spelling are passed, so the check sees the resource under either
  // form.
  if (auto refused = check_resource_access(listed_resources(device), {typed, slash}, path,
                                           ResourceOperation::Get, device.serial_number())) {
    return fail(CommandFailure(std::move(*refused)));
  }
  if (device.is_virtual_resource(path)) {
    const auto id = parameter_schema_id(device, path);
    // A virtual resource without a schema id is a success without a value, and no read is
    // attempted.
    if (!id) return GetReport{typed, std::nullopt};
    auto value = dispatch_typed_get(device, path, *id);
    if (!value) {
      if (is_sdk_error(value.error(), {Kind::PathNotFound, Kind::ParamNotSet})) {
        return fail(sdk_error_failure(virtual_without_value_message(path)));
      }
      return fail(std::move(value.error()));
    }
    return GetReport{typed, std::move(*value)};
  }
  // Repeats the first check on the slash spelling, but only for paths that are not virtual; those
  // have returned by now.
  if (names_internal_resource(device, slash))
    return fail(sdk_error_failure(path_not_recognized_message(path)));
  auto payload = device.get_raw(path);
  if (!payload) {
    if (payload.error().kind() == Kind::PathNotFound)
      return fail(sdk_error_failure(path_not_recognized_message(path)));
    return fail(CommandFailure(std::move(payload.error())));
  }
  // Looked up after the read, so a read error takes precedence over a missing schema.
  const auto id = parameter_schema_id(device, path);
  if (!id) return fail(sdk_error_failure(path_not_recognized_message(path)));
  auto value = decode_payload_by_schema(*id, *payload);
  if (!value) {
    // Index 0 is `NoSchema`: the id is known but has no member type to decode into. This is
    // reported as a path without a value, while bytes that do not decode are a failure.
    if (value.error().kind.index() == 0) return GetReport{typed, std::nullopt};
    return fail(CommandFailure(std::move(value.error()))
                    .context(fmt::format("failed to decode '{}'", path)));
  }
  return GetReport{typed, std::move(*value)};
}

asio::awaitable<CommandResult> run_get_command(RunContext& context, const GetArgs& args) {
  const DeviceSelection selection = selection_of(context);
  // Named, not temporaries in the co_await: GCC 12 mishandles a lambda temporary there.
  auto work = [path = args.path](DeviceSession& session) {
    return get_param_value(session.device, path);
  };
  auto waiting = in_device_session(selection, std::move(work));
  auto report = co_await std::move(waiting);
  CommandResult result = print_command_report(context, report);
  co_return result;
}

}  // namespace ovix::cli
