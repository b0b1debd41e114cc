#pragma once

// Running a device's actions: the SDK's own actions through their local executors (the table
// of `executor_spec_for_action`, whose factories the executors register when they are linked
// in), every other name on the device, by writing true to the resource of that name.

#include <any>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"
#include "sdk/upgrade/install_end.hpp"

namespace ovix::sdk {

/// One typed value (an action parameter, a value of a feedback event): its primitive schema
/// id and its compact binary form.
struct ActionParamValue {
  std::uint16_t schema_id = 0;
  std::vector<std::uint8_t> bytes;

  static ActionParamValue from_bool(bool value);
  static ActionParamValue from_string(std::string_view value);
  static ActionParamValue from_u8(std::uint8_t value);
  static ActionParamValue from_u32(std::uint32_t value);
  static ActionParamValue from_f32(float value);
  static ActionParamValue from_f64(double value);

  /// Readers: the value when the schema id is the reader's own and the payload decodes (no
  /// coercion between types); none otherwise. `as_u8` reads the first byte (none when empty).
  std::optional<std::string> as_string() const;
  std::optional<bool> as_bool() const;
  std::optional<float> as_f32() const;
  std::optional<double> as_f64() const;
  std::optional<std::uint8_t> as_u8() const;
  std::optional<std::uint16_t> as_u16() const;
  std::optional<std::uint32_t> as_u32() const;
  std::optional<std::int32_t> as_i32() const;
  std::optional<std::int64_t> as_i64() const;

  friend bool operator==(const ActionParamValue&, const ActionParamValue&) = default;
};
using TypedValue = ActionParamValue;

/// An action's parameters by exact name (in name order).
using ActionParams = std::map<std::string, ActionParamValue, std::less<>>;

/// A number parameter: f64, f32, i64, u32 or i32, as f64; another type counts as absent.
std::optional<double> read_number_param(const ActionParams& parameters, std::string_view name);

/// A progress report of an executor: an event name and named typed values.
struct FeedbackEvent {
  std::string name;
  std::map<std::string, ActionParamValue, std::less<>> values;

  explicit FeedbackEvent(std::string event) : name(std::move(event)) {}
  /// Builders: set (or replace) the value under `key`.
  FeedbackEvent& with_string(std::string key, std::string_view value);
  FeedbackEvent& with_bool(std::string key, bool value);
  FeedbackEvent& with_u8(std::string key, std::uint8_t value);
  FeedbackEvent& with_u32(std::string key, std::uint32_t value);
  FeedbackEvent& with_f32(std::string key, float value);
  FeedbackEvent& with_f64(std::string key, double value);

  /// Readers by key, as `ActionParamValue`'s: none when the key is missing, of another schema
  /// id, or does not decode.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<float> f32(std::string_view key) const;
  std::optional<std::uint8_t> u8(std::string_view key) const;
  std::optional<std::uint32_t> u32(std::string_view key) const;
  /// The value under `key`, or nullptr.
  const ActionParamValue* find(std::string_view key) const;
};

using ProgressCallback = std::function<void(const FeedbackEvent&)>;

/// A question an executor asks its caller: the prompt's name and its data as compact JSON.
struct TactilePrompt {
  std::string name;
  std::string data;
};
/// The caller's answer to a prompt; any other byte is possible and each prompt says what it
/// means.
enum class PromptDecision : std::uint8_t { Accept = 0, Retry = 1, Abort = 2 };
/// Answers a prompt; called on a blocking thread, so it may block (waiting for a key).
using PromptCallback = std::function<std::uint8_t(TactilePrompt)>;

/// Hands `event` to the run's progress callback, or drops it when none is set.
void emit_feedback(const ProgressCallback& sink, const FeedbackEvent& event);

/// A device-side action that completed: the action's name.
struct DeviceActionOutcome {
  std::string action;
  friend bool operator==(const DeviceActionOutcome&, const DeviceActionOutcome&) = default;
};
/// The firmware upgrade that completed: the device's firmware version before and after (absent
/// when the device did not answer), and how the device's processing of the image was seen to
/// end (an end the host only inferred leaves the version read back as the only evidence).
struct UpgradeOutcome {
  std::optional<std::string> firmware_version_before;
  std::optional<std::string> firmware_version_after;
  InstallEnd install_end = InstallEnd::Reported;
  friend bool operator==(const UpgradeOutcome&, const UpgradeOutcome&) = default;
};
/// An executor's outcome given as a document: the action's name and the text (the rollback's
/// TOML outcome).
struct TextActionOutcome {
  std::string action;
  std::string text;
  friend bool operator==(const TextActionOutcome&, const TextActionOutcome&) = default;
};
/// The hand-model calibration that completed: its result object.
struct CalibrateOutcome {
  base::json::Value result;
  friend bool operator==(const CalibrateOutcome&, const CalibrateOutcome&) = default;
};
/// What a successful run gives. Local executors add their own outcomes here.
using ActionOutcome =
    std::variant<DeviceActionOutcome, UpgradeOutcome, TextActionOutcome, CalibrateOutcome>;

/// What a local executor's factory is given: every part of the run (moved out of the builder).
struct ExecutorRun {
  OvixDevice device;
  ActionParams parameters;
  base::channel::CancellationToken cancellation;
  ProgressCallback progress;
  std::any extra;
  /// Shared with the blocking tasks that call it; empty: every prompt is accepted.
  std::shared_ptr<const PromptCallback> prompt;
};
using ExecutorFactory =
    std::function<asio::awaitable<Result<ActionOutcome, SdkError>>(ExecutorRun run)>;

/// Installs the factory of the SDK action `action` (one of `executor_spec_for_action`'s
/// names); returns the one it replaced. Executors register themselves once per process.
ExecutorFactory register_action_executor(std::string_view action, ExecutorFactory factory);
/// The installed factory of `action`, or none.
std::optional<ExecutorFactory> action_executor(std::string_view action);

/// The parameter check of an action: without an SDK executor no parameter is accepted; with one
/// every required name must be given (in the executor table's order), then every given name
/// must be an accepted one (in name order). Failures are `Internal` with the texts "Operation '{}'
/// does not accept parameters, got: {}", "Missing required parameter '{}' for operation '{}'" and
/// "Unknown parameter '{}' for operation '{}', allowed: {}" (lists as ["a", "b"]).
Result<void, SdkError> validate_action_parameters(std::string_view action,
                                                  const ActionParams& parameters);

/// Whether the action runs on a device of `device_type` (none when unknown): only SDK actions
/// with a device type restriction can fail, with `UnsupportedOperation` "Cannot determine
/// device type for operation '{}'. Device info unavailable." or "Operation '{}' is not
/// supported by device 0x{:02X}. Supported devices: {}".
Result<void, SdkError> check_action_device_support(std::string_view action,
                                                   std::optional<std::uint8_t> device_type);

/// Collects one action run. Built from a device (the builder keeps a copy of the handle) and the
/// action's exact name; the command line
/// adds parameters and a progress callback, then `run` consumes it.
class ExecuteBuilder {
 public:
  ExecuteBuilder(const OvixDevice& device, std::string_view action);

  /// Adds or replaces a parameter.
  ExecuteBuilder& param(std::string name, ActionParamValue value);
  ExecuteBuilder& param_bool(std::string name, bool value) {
    return param(std::move(name), ActionParamValue::from_bool(value));
  }
  ExecuteBuilder& param_string(std::string name, std::string_view value) {
    return param(std::move(name), ActionParamValue::from_string(value));
  }
  ExecuteBuilder& param_f64(std::string name, double value) {
    return param(std::move(name), ActionParamValue::from_f64(value));
  }
  ExecuteBuilder& param_f32(std::string name, float value) {
    return param(std::move(name), ActionParamValue::from_f32(value));
  }
  ExecuteBuilder& param_u32(std::string name, std::uint32_t value) {
    return param(std::move(name), ActionParamValue::from_u32(value));
  }
  /// Replaces the progress callback.
  ExecuteBuilder& on_progress(ProgressCallback callback);
  ExecuteBuilder& extra(std::any handle);
  /// Replaces the prompt handler (an empty callable removes it).
  ExecuteBuilder& with_prompt_handler(PromptCallback handler);

  /// The run's cancellation token: cancelling it asks a local executor to stop early.
  const base::channel::CancellationToken& cancellation() const { return cancellation_; }
  const std::string& name() const { return name_; }
  const ActionParams& parameters() const { return parameters_; }

  /// Validates the parameters, then the device type, then runs the SDK's executor or the
  /// device-side action (true written to the resource of the action's name with the handle's
  /// asynchronous SET, observed). Nothing is sent before both checks pass. An SDK action whose
  /// executor is not linked into this program answers `UnsupportedOperation` "action '{}' is
  /// not available in this build". Await it on a strand or on a runtime of one thread: the
  /// executors race their waits (`a || b`), and the branch that wins cancels the others from
  /// the thread it runs on.
  asio::awaitable<Result<ActionOutcome, SdkError>> run() &&;

 private:
  OvixDevice device_;  // copies share the device
  std::string name_;
  ActionParams parameters_;
  base::channel::CancellationToken cancellation_;
  ProgressCallback progress_;
  std::any extra_;
  std::shared_ptr<const PromptCallback> prompt_;
};

/// A collect report of the tactile calibrator: numbers, or a text.
struct TactileCollectNumbers {
  float elapsed = 0;
  std::uint32_t frames_collected = 0;
};
using TactileCollectReport = std::variant<TactileCollectNumbers, std::string>;
/// A train report of the tactile calibrator: numbers, or a text.
struct TactileTrainNumbers {
  std::uint32_t epoch = 0;
  std::uint32_t epoch_total = 0;
  float train_loss = 0;
  float val_loss = 0;
  float best_val = 0;
};
using TactileTrainReport = std::variant<TactileTrainNumbers, std::string>;

/// The step values the tactile executor holds when a collect report comes.
struct TactileCollectStep {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::string step_name;
  float collect_target = 0;
};

/// The progress events of the tactile calibration (both named "calibrate_tactile"): a text
/// report gives none.
void tactile_collect_feedback(const ProgressCallback& sink, const TactileCollectStep& step,
                              const TactileCollectReport& report);
void tactile_train_feedback(const ProgressCallback& sink, const TactileTrainReport& report);
/// The calibrator's cancellation check: the run's token was cancelled.
bool cancellation_check(const base::channel::CancellationToken& token);

}  // namespace ovix::sdk
