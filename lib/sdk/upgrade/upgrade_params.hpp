#pragma once

// The optional parameters of the firmware actions ("upgrade_self", "slave_bitmap",
// "device_type"): read from the action's parameter map by one reader.

#include <optional>
#include <string_view>

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "sdk/typed/action.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::sdk {

/// Where the firmware actions' entries log.
inline constexpr std::string_view kUpgradeEntryTarget =
    "ovix_sdk::execute::executors::upgrade::entry";

/// The parameter `name` when it is present with T's schema id and bytes that decode as a T
/// (bytes after the value are ignored); none when it is absent. Present with another type, or
/// with bytes that do not decode: the warning "upgrade: param '<name>' present but type
/// mismatch (expected <type>), ignored" and none.
template <class T>
std::optional<T> optional_action_param(const ActionParams& params, std::string_view name,
                                       std::string_view type) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  if (it->second.schema_id == core::schema_id_of<T>) {
    if (auto value = core::compact_decode<T>(it->second.bytes)) return *value;
  }
  OVIX_LOG_WARN(kUpgradeEntryTarget,
                "upgrade: param '{}' present but type mismatch (expected {}), ignored", name, type);
  return std::nullopt;
}

/// The procedure's progress as feedback events named `event` with "state" and "percent" (u8)
/// and "message" (text), handed to `sink`.
inline UpgradeProgressSink upgrade_feedback_sink(ProgressCallback sink, std::string event) {
  return [sink = std::move(sink), event = std::move(event)](
             UpgradeState state, std::uint8_t percent, std::string_view message) {
    FeedbackEvent report(event);
    const auto byte = [](std::uint8_t value) {
      return ActionParamValue{core::schema_id_of<std::uint8_t>, core::compact_to_bytes(value)};
    };
    report.values.insert_or_assign("state", byte(static_cast<std::uint8_t>(state)));
    report.values.insert_or_assign("percent", byte(percent));
    report.with_string("message", message);
    emit_feedback(sink, report);
  };
}

}  // namespace ovix::sdk
