#include "commands/upgrade/firmware_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/session.hpp"
#include "cli/target.hpp"
#include "core/compact/compact.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {

void write_text_if_present(base::json::Writer& writer, std::string_view key,
                           const std::optional<std::string>& value) {
  if (!value) return;
  writer.key(key);
  writer.string(*value);
}

std::string text_or_dash(const std::optional<std::string>& value) {
  return value ? *value : std::string("-");
}

std::string seconds_or_dash(const std::optional<std::uint64_t>& seconds) {
  return seconds ? fmt::format("{}s", *seconds) : std::string("-");
}

std::string version_cell(const std::optional<std::string>& version,
                         const std::optional<std::string>& commit) {
  if (!version) return "-";
  if (commit && !commit->empty()) return fmt::format("{} ({})", *version, *commit);
  return *version;
}

std::optional<std::uint8_t> progress_byte(const sdk::FeedbackEvent& event, std::string_view key) {
  const auto* value = event.find(key);
  if (!value) return std::nullopt;
  if (auto byte = core::compact_decode<std::uint8_t>(value->bytes)) return *byte;
  if (auto wide = core::compact_decode<std::uint32_t>(value->bytes)) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(*wide, 255));
  }
  return std::nullopt;
}

void release_restarted_device(const DeviceSelection& selection, DeviceSession& session) {
  close_device_session(session);
  (void)selection.sdk().disconnect(session.name);
}

}  // namespace ovix::cli
