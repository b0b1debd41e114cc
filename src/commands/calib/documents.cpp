/*
 * Maps failures to names and error codes, and writes the command's phase documents as JSON text. A
 * failed step becomes a HandModelFailure, which pairs a command error with a kind;
 * error_event_text reports both. Each document is built in order on a Writer: write_head opens the
 * outer object, the device and user follow, then the phase's own part, and the caller of
 * write_head closes the object. Keys appear in the order of the calls, so moving a call changes
 * the output. recordings_relative_path stands apart and works on path components only.
 */
#include "commands/calib/documents.hpp"

#include <algorithm>
#include <array>

#include "base/json/reader.hpp"
#include "base/json/value_members.hpp"
#include "base/log/log.hpp"
#include "output/cli_error.hpp"
#include "output/error_code.hpp"
#include "sdk/typed/feedback_fields.hpp"

namespace ovix::cli::calib {
namespace {

// Indexed by the numeric value of FailureKind, like kKindCodes below, so both must follow the
// enum's order: Timeout is 7 and finds "timeout" here and NotReached there.
constexpr std::array<std::string_view, 10> kKindNames = {
    "user",       "default_user", "not_applicable", "ambiguous",     "access_not_supported",
    "connection", "execution",    "timeout",        "result_decode", "output"};
constexpr std::array<CliErrorCode, 10> kKindCodes = {
    CliErrorCode::SdkError,        CliErrorCode::ProtectedObject,    CliErrorCode::NotApplicable,
    CliErrorCode::AmbiguousDevice, CliErrorCode::AccessNotSupported, CliErrorCode::ConnectionLost,
    CliErrorCode::SdkError,        CliErrorCode::NotReached,         CliErrorCode::SdkError,
    CliErrorCode::SdkError};

using base::json::Style;
using base::json::Writer;

// Leaves the object open for the caller to fill and end. Progress passes no status, and the key is
// then left out.
void write_head(Writer& w, std::string_view event, std::optional<std::string_view> status) {
  w.begin_object();
  w.key("schema_version");
  w.integer(3);
  w.key("event");
  w.string(event);
  w.key("operation");
  w.string("calibrate");
  w.key("calibration");
  w.string("hand_model");
  if (status) {
    w.key("status");
    w.string(*status);
  }
}

void write_device(Writer& w, const DeviceIdentity& device) {
  w.key("device");
  w.begin_object();
  w.key("sn");
  w.string(device.sn);
  w.end_object();
}

void write_user(Writer& w, const UserIdentity& user) {
  w.key("user");
  w.begin_object();
  w.key("user_id");
  w.string(user.user_id);
  w.key("display_name");
  w.string(user.display_name);
  w.end_object();
}

Style style_of(bool pretty) { return pretty ? Style::Pretty : Style::Compact; }

}  // namespace

std::string_view failure_kind_name(FailureKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A value beyond the table, which a cast can produce, falls back to the last kind's word instead
  // of reading outside the array.
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("output");
}

CliErrorCode failure_kind_error_code(FailureKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindCodes.size() ? kKindCodes[i] : CliErrorCode::SdkError;
}

// Not the inverse of failure_kind_error_code: RequestTimeout gives Timeout, whose table code is
// NotReached.
FailureKind failure_kind_of_cli_error(CliErrorCode code) noexcept {
  switch (code) {
    case CliErrorCode::AmbiguousDevice:
      return FailureKind::Ambiguous;
    case CliErrorCode::NotApplicable:
      return FailureKind::NotApplicable;
    case CliErrorCode::AccessNotSupported:
      return FailureKind::AccessNotSupported;
    case CliErrorCode::NoResponse:
    case CliErrorCode::RequestTimeout:
      return FailureKind::Timeout;
    default:
      return FailureKind::Connection;
  }
}

HandModelFailure HandModelFailure::of(FailureKind kind, std::string message) {
  return HandModelFailure{CliError::make(failure_kind_error_code(kind), std::move(message)), kind};
}

HandModelFailure HandModelFailure::from_cli_error(CliError error) {
  // Taken before the move on the next line, which may leave the error without its contents.
  const FailureKind kind = failure_kind_of_cli_error(error.reason);
  return HandModelFailure{std::move(error), kind};
}

void write_ik_feedback(Writer& w, const sdk::FeedbackEvent& event) {
  const sdk::CalibrateProgressView view = sdk::CalibrateProgressView::from_event(event);
  w.begin_object();
  // These four helpers drop an absent value together with its key; a key written without a value
  // would break the JSON.
  const auto u32 = [&](std::string_view key, const std::optional<std::uint32_t>& v) {
    if (!v) return;
    w.key(key);
    w.integer(*v);
  };
  const auto f32 = [&](std::string_view key, const std::optional<float>& v) {
    if (!v) return;
    w.key(key);
    w.number(*v);
  };
  const auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    w.key(key);
    w.boolean(*v);
  };
  const auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
  };
  u32("step_index", view.step_index);
  u32("step_total", view.step_total);
  text("step_name", view.step_name);
  text("state", view.state);
  w.key("progress");
  w.number(view.progress);
  f32("hold_elapsed", view.hold_elapsed);
  f32("hold_target", view.hold_target);
  f32("collect_elapsed", view.collect_elapsed);
  f32("collect_target", view.collect_target);
  u32("frames_collected", view.frames_collected);
  flag("variance_ok", view.variance_ok);
  flag("constraints_ok", view.constraints_ok);
  f32("variance", view.variance);
  f32("variance_target", view.variance_target);
  // The metrics arrive as JSON text inside a string. Text that does not parse, or is no array,
  // logs a warning and costs only the metrics and hints; the rest of the feedback object is still
  // written.
  if (auto metrics_text = event.string("diag_metrics_json")) {
    auto parsed = base::json::parse(*metrics_text);
    if (!parsed || !parsed->is_array()) {
      OVIX_LOG_WARN("ovix_sdk::execute::feedback", "Failed to parse calibrate diagnostic metrics");
    } else {
      w.key("metrics");
      w.value(*parsed);
      std::vector<std::string> hints;
      for (const base::json::Value& m : parsed->as_array()) {
        const auto error = base::json::json_number_member(m, "error");
        const auto hint = base::json::json_text_member(m, "hint");
        // A hint counts only for an error above 0.0001: exactly 0.0001 gives none, and an error of
        // 0.02 with an empty hint gives none either.
        if (error && *error > 0.0001 && hint && !hint->empty()) hints.push_back(*hint);
      }
      if (!hints.empty()) {
        w.key("hints");
        w.begin_array();
        for (const std::string& h : hints) w.string(h);
        w.end_array();
      }
    }
  }
  w.end_object();
}

std::string progress_event_text(const DeviceIdentity& device, const UserIdentity& user,
                                const sdk::FeedbackEvent& event) {
  std::string out;
  Writer w(out);
  write_head(w, "progress", std::nullopt);
  write_device(w, device);
  write_user(w, user);
  w.key("feedback");
  write_ik_feedback(w, event);
  w.end_object();
  return out;
}

std::string result_event_text(const DeviceIdentity& device, const UserIdentity& user,
                              const base::json::Value& result, bool pretty) {
  std::string out;
  Writer w(out, style_of(pretty));
  write_head(w, "result", "ok");
  write_device(w, device);
  write_user(w, user);
  w.key("result");
  w.value(result);
  w.end_object();
  return out;
}

std::string error_event_text(const std::optional<DeviceIdentity>& device,
                             const std::optional<UserIdentity>& user,
                             const HandModelFailure& failure, bool pretty) {
  std::string out;
  Writer w(out, style_of(pretty));
  write_head(w, "error", "failed");
  if (device) write_device(w, *device);
  if (user) write_user(w, *user);
  const CliErrorCode code = failure.error.reason;
  const auto category = error_category_index(code);
  w.key("error");
  w.begin_object();
  w.key("code");
  // The number is the exit code of the error, not the value of the enum: not_reached gives 4.
  w.integer(exit_code_of_error(failure.error));
  w.key("kind");
  // A code without a category, such as OperationCancelled, gives an empty word and the key stays,
  // as it does for a missing hint below.
  w.string(category ? error_category_word(*category) : std::string_view());
  w.key("reason");
  w.string(error_code_name(code));
  w.key("message");
  w.string(failure.error.message);
  w.key("hint");
  w.string(failure.error.hint.value_or(""));
  w.key("failure");
  w.string(failure_kind_name(failure.kind));
  w.end_object();
  w.end_object();
  return out;
}

std::string cancelled_event_text(const DeviceIdentity& device, const UserIdentity& user,
                                 bool pretty) {
  std::string out;
  Writer w(out, style_of(pretty));
  write_head(w, "cancelled", "cancelled");
  write_device(w, device);
  write_user(w, user);
  w.key("reason");
  w.string("interrupt");
  w.end_object();
  return out;
}

std::optional<std::string> recordings_relative_path(const std::filesystem::path& path,
                                                    const std::filesystem::path& base) {
  // A trailing separator of the base names the same directory.
  const std::filesystem::path root = base.has_filename() ? base : base.parent_path();
  auto p = path.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++p) {
    // The end is tested before the component is read, so a path shorter than the base gives none.
    // Whole components are compared, so recordingsX does not pass as recordings.
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string name = p->string();
    // A trailing separator of the path yields an empty last component, which adds nothing.
    if (name.empty()) continue;
    // Dots are refused rather than resolved, as "../x" after the base would lead out of it;
    // nothing here looks at the disk. A root part is refused too, which is what an absolute path
    // meets when the base is empty.
    if (name == "." || name == ".." || p->has_root_name() || p->has_root_directory())
      return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ovix::cli::calib
