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

/// The keys of a transfer report's chunk counts in its feedback event (u32 each).
inline constexpr std::string_view kChunksDoneKey = "chunks_done";
inline constexpr std::string_view kChunksTotalKey = "chunks_total";

/// The procedure's progress as feedback events named `event` with "state" and "percent" (u8)
/// and "message" (text), and for a transfer report its chunks, "chunks_done" answered of
/// "chunks_total" (u32), handed to `sink`.
inline UpgradeProgressSink upgrade_feedback_sink(ProgressCallback sink, std::string event) {
  return [sink = std::move(sink), event = std::move(event)](const UpgradeProgress& progress) {
    FeedbackEvent report(event);
    const auto byte = [](std::uint8_t value) {
      return ActionParamValue{core::schema_id_of<std::uint8_t>, core::compact_to_bytes(value)};
    };
    report.values.insert_or_assign("state", byte(static_cast<std::uint8_t>(progress.state)));
    report.values.insert_or_assign("percent", byte(progress.percent));
    report.with_string("message", progress.message);
    if (progress.chunks) {
      // An image holds at most 0xFFFFFFFF bytes, so its chunks fit 32 bits.
      report.with_u32(std::string(kChunksDoneKey),
                      static_cast<std::uint32_t>(progress.chunks->done));
      report.with_u32(std::string(kChunksTotalKey),
                      static_cast<std::uint32_t>(progress.chunks->count));
    }
    emit_feedback(sink, report);
  };
}

/// The chunks a feedback event of `upgrade_feedback_sink` counts: none for an event without
/// both counts, with no chunk to send, or with more chunks answered than there are.
inline std::optional<TransferChunks> transfer_chunks(const FeedbackEvent& event) {
  const auto done = event.u32(kChunksDoneKey);
  const auto count = event.u32(kChunksTotalKey);
  if (!done || !count || *count == 0 || *done > *count) return std::nullopt;
  return TransferChunks{*done, *count};
}

}  // namespace ovix::sdk
