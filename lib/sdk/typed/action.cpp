/*
 * Checks and runs one named action on a device, and turns the tactile calibrator's reports into
 * progress events. A run validates parameter names, then the device type, and then takes one of
 * two paths: a name in the executor table goes to the factory registered for it, while another
 * name must match an executable resource, to which true is written. Factories live in one
 * process-wide registry behind a mutex, so they have to be registered before the run looks them
 * up. The builder only gathers the parts of a run; the coroutine takes them over when it starts.
 */
#include "sdk/typed/action.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <unordered_map>

#include "base/text/debug_text.hpp"
#include "client/manager/client_manager.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/ids.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device/virtual_resources.hpp"
#include "sdk/typed/typed_routines.hpp"

namespace ovix::sdk {
namespace {

// A list of names in its debug form: ["a", "b"].
template <class Names>
std::string name_list(const Names& names) {
  // An empty range gives "[]"; the flag puts the separator before each name but the first, so none
  // trails.
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += base::debug_quoted(name);
  }
  return out + "]";
}

// The mutex guards the map; both functions that use the map hold it for the whole lookup or
// change.
struct ExecutorRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, ExecutorFactory> factories;
};

ExecutorRegistry& executors() {
  // Built on first use, so an executor that registers during static initialisation of another
  // source file finds the map ready.
  static ExecutorRegistry registry;
  return registry;
}

}  // namespace

void emit_feedback(const ProgressCallback& sink, const FeedbackEvent& event) {
  // Calling an empty std::function would throw, hence the test. The callback runs synchronously,
  // so a slow one holds up the executor that reports.
  if (sink) sink(event);
}

ExecutorFactory register_action_executor(std::string_view action, ExecutorFactory factory) {
  ExecutorRegistry& registry = executors();
  std::lock_guard lock(registry.mutex);
  // A name seen for the first time gets an empty slot here, so its first registration returns an
  // empty factory.
  ExecutorFactory& slot = registry.factories[std::string(action)];
  return std::exchange(slot, std::move(factory));
}

std::optional<ExecutorFactory> action_executor(std::string_view action) {
  ExecutorRegistry& registry = executors();
  std::lock_guard lock(registry.mutex);
  auto it = registry.factories.find(std::string(action));
  // An empty factory counts as none, so registering {} switches an action off. The caller receives
  // a copy and the lock is released before the executor runs.
  if (it == registry.factories.end() || !it->second) return std::nullopt;
  return it->second;
}

Result<void, SdkError> validate_action_parameters(std::string_view action,
                                                  const ActionParams& parameters) {
  const ExecutorSpec* spec = executor_spec_for_action(action);
  if (!spec) {
    if (parameters.empty()) return {};
    std::vector<std::string_view> given;
    // The views point into the map's keys, which outlive the list; map order makes the message
    // list the names sorted.
    for (const auto& [name, value] : parameters) given.push_back(name);
    return fail(SdkError::internal(fmt::format("Operation '{}' does not accept parameters, got: {}",
                                               action, name_list(given))));
  }
  // Runs before the search for unknown names: "upgrade" given only "zzz" reports the missing
  // 'file_path', not the unknown name.
  for (std::string_view required : spec->required) {
    if (!parameters.contains(required)) {
      return fail(SdkError::internal(
          fmt::format("Missing required parameter '{}' for operation '{}'", required, action)));
    }
  }
  for (const auto& [name, value] : parameters) {
    bool accepted = false;
    // Names must match exactly, case included. The values are not looked at here; a wrong type is
    // left to the executor that reads it.
    for (std::string_view allowed : spec->accepted) accepted = accepted || allowed == name;
    if (!accepted) {
      return fail(
          SdkError::internal(fmt::format("Unknown parameter '{}' for operation '{}', allowed: {}",
                                         name, action, name_list(spec->accepted))));
    }
  }
  return {};
}

Result<void, SdkError> check_action_device_support(std::string_view action,
                                                   std::optional<std::uint8_t> device_type) {
  const ExecutorSpec* spec = executor_spec_for_action(action);
  // A device type of 0 in the table means no restriction, so such an action passes even when the
  // device type is unknown.
  if (!spec || spec->device_type == 0) return {};
  if (!device_type) {
    return fail(SdkError::unsupported_operation(fmt::format(
        "Cannot determine device type for operation '{}'. Device info unavailable.", action)));
  }
  // The device's own type is printed in hex and the supported one in decimal, as in "device 0x01.
  // Supported devices: [2]".
  if (*device_type != spec->device_type) {
    return fail(SdkError::unsupported_operation(
        fmt::format("Operation '{}' is not supported by device 0x{:02X}. Supported devices: [{}]",
                    action, *device_type, spec->device_type)));
  }
  return {};
}

ExecuteBuilder::ExecuteBuilder(const OvixDevice& device, std::string_view action)
    : device_(device), name_(action) {}

ExecuteBuilder& ExecuteBuilder::param(std::string name, ActionParamValue value) {
  parameters_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

ExecuteBuilder& ExecuteBuilder::on_progress(ProgressCallback callback) {
  progress_ = std::move(callback);
  return *this;
}

ExecuteBuilder& ExecuteBuilder::with_prompt_handler(PromptCallback handler) {
  // An empty callable becomes a null pointer, so executors need to test only the pointer to learn
  // that no handler was given.
  prompt_ = handler ? std::make_shared<const PromptCallback>(std::move(handler)) : nullptr;
  return *this;
}

ExecuteBuilder& ExecuteBuilder::extra(std::any handle) {
  extra_ = std::move(handle);
  return *this;
}

// An asio awaitable starts its body when it is first awaited, not when run() is called, so the
// builder must still exist at that moment.
asio::awaitable<Result<ActionOutcome, SdkError>> ExecuteBuilder::run() && {
  // The run owns what it needs: the builder may go before the run completes.
  const OvixDevice device = device_;
  std::string name = std::move(name_);
  ActionParams parameters = std::move(parameters_);
  base::channel::CancellationToken cancellation = std::move(cancellation_);
  ProgressCallback progress = std::move(progress_);
  std::any extra = std::move(extra_);
  std::shared_ptr<const PromptCallback> prompt = std::move(prompt_);

  if (auto ok = validate_action_parameters(name, parameters); !ok)
    co_return fail(std::move(ok.error()));
  // Code 0 stands for an unknown type and becomes nullopt; of any other code the low byte is
  // compared.
  const std::uint16_t type_code = device.connection()->device_type_code();
  const std::optional<std::uint8_t> device_type =
      type_code == 0 ? std::nullopt
                     : std::optional<std::uint8_t>(static_cast<std::uint8_t>(type_code));
  if (auto ok = check_action_device_support(name, device_type); !ok)
    co_return fail(std::move(ok.error()));

  // A name in the table never falls through to the device: without a factory the run fails here,
  // even if the device has a resource of that name.
  if (executor_spec_for_action(name)) {
    std::optional<ExecutorFactory> factory = action_executor(name);
    if (!factory) {
      co_return fail(SdkError::unsupported_operation(
          fmt::format("action '{}' is not available in this build", name)));
    }
    // Arguments are built before the await (no temporaries inside the await expression).
    ExecutorRun executor_run{
        device,           std::move(parameters), std::move(cancellation), std::move(progress),
        std::move(extra), std::move(prompt)};
    // The factory copy stays in this coroutine's frame until the task ends. That matters when the
    // factory is a lambda coroutine, whose captures live in the callable and not in the task.
    asio::awaitable<Result<ActionOutcome, SdkError>> task = (*factory)(std::move(executor_run));
    Result<ActionOutcome, SdkError> result = co_await std::move(task);
    co_return result;
  }

  // Two flags keep the errors apart: an unknown name is "path not found", a known resource without
  // the exec right is "access denied".
  bool found = false;
  bool executable = false;
  {
    const std::vector<DeviceResourceEntry> resources = device.resource_list_with_hidden_virtual();
    for (const DeviceResourceEntry& entry : resources) {
      std::string_view path = entry.path;
      // Only the entry's path loses a slash: the entry "/slashed" answers to the action "slashed",
      // not to "/slashed".
      if (path.starts_with('/')) path.remove_prefix(1);
      if (path == name) {
        found = true;
        executable = entry.can_exec;
        break;
      }
    }
  }
  if (!found) co_return fail(SdkError::path_not_found(name));
  if (!executable) co_return fail(SdkError::access_denied(name, "ACTION"));
  asio::awaitable<Result<void, SdkError>> write = set_async<bool>(device, name, true);
  Result<void, SdkError> written = co_await std::move(write);
  if (!written) co_return fail(std::move(written.error()));
  // The name is moved only here, since the lookup, the write and the error texts above still need
  // it.
  co_return ActionOutcome(DeviceActionOutcome{std::move(name)});
}

void tactile_collect_feedback(const ProgressCallback& sink, const TactileCollectStep& step,
                              const TactileCollectReport& report) {
  // A text report holds the other alternative, so get_if gives nullptr and no event is sent.
  const auto* numbers = std::get_if<TactileCollectNumbers>(&report);
  if (!numbers) return;
  FeedbackEvent event("calibrate_tactile");
  event.with_string("state", "collect")
      .with_u32("step_index", step.step_index)
      .with_u32("step_total", step.step_total)
      .with_string("step_name", step.step_name)
      .with_f32("collect_elapsed", numbers->elapsed)
      .with_f32("collect_target", step.collect_target)
      .with_u32("frames_collected", numbers->frames_collected);
  emit_feedback(sink, event);
}

void tactile_train_feedback(const ProgressCallback& sink, const TactileTrainReport& report) {
  const auto* numbers = std::get_if<TactileTrainNumbers>(&report);
  if (!numbers) return;
  FeedbackEvent event("calibrate_tactile");
  // The report's train_loss and val_loss are not passed on; listeners get the epoch, the total and
  // the best value.
  event.with_string("state", "train")
      .with_u32("epoch", numbers->epoch)
      .with_u32("epoch_total", numbers->epoch_total)
      .with_f32("best_val", numbers->best_val);
  emit_feedback(sink, event);
}

bool cancellation_check(const base::channel::CancellationToken& token) {
  return token.is_cancelled();
}

std::optional<double> read_number_param(const ActionParams& parameters, std::string_view name) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) return std::nullopt;
  const ActionParamValue& v = it->second;
  // Each reader accepts only its own schema id, so at most one matches and the order does not
  // affect the result. Widening f32, u32 and i32 is exact; an i64 beyond 2^53 may be rounded. A
  // bool, string or u8 falls through to nullopt.
  if (auto d = v.as_f64()) return *d;
  if (auto f = v.as_f32()) return static_cast<double>(*f);
  if (auto i = v.as_i64()) return static_cast<double>(*i);
  if (auto u = v.as_u32()) return static_cast<double>(*u);
  if (auto i = v.as_i32()) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace ovix::sdk
