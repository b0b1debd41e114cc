#include "sdk/device_log/device_log_frame.hpp"

#include <fmt/format.h>

#include "core/compact/compact_impl.hpp"  // the codec for the text payload
#include "core/schema/fields.hpp"

namespace ovix::sdk {

namespace {

/// A version-1 frame's payload: the level's number and the two texts.
struct TextLogPayload {
  std::uint32_t level = 0;
  std::string first;
  std::string second;
};
OVIX_FIELDS(TextLogPayload, level, first, second);

std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

std::optional<std::string_view> log_level_name(std::uint64_t level) {
  static constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
  if (level >= std::size(kNames)) return std::nullopt;
  return kNames[level];
}

std::optional<DeviceLogEntry> parse_log_frame_v1(std::span<const std::uint8_t> frame) {
  if (frame.size() < kLogFrameV1Header || frame[0] != 1) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(le_value(frame.subspan(9, 2)));
  if (length >= kLogFrameV1PayloadLimit || frame.size() != kLogFrameV1Header + length) {
    return std::nullopt;
  }
  // The codec checks every length against the bytes left and the texts' UTF-8.
  auto payload = core::compact_decode_with_rest<TextLogPayload>(frame.subspan(kLogFrameV1Header));
  if (!payload || !payload->rest.empty()) return std::nullopt;
  auto level = log_level_name(payload->value.level);
  if (!level) return std::nullopt;
  DeviceLogEntry entry;
  entry.level = std::string(*level);
  entry.message = fmt::format("[{}] {}", payload->value.first, payload->value.second);
  entry.timestamp = le_value(frame.subspan(1, 8));
  return entry;
}

std::span<const std::uint8_t> log_frame_v1_payload(std::span<const std::uint8_t> frame) {
  return frame.size() < kLogFrameV1Header ? std::span<const std::uint8_t>()
                                          : frame.subspan(kLogFrameV1Header);
}

std::optional<DeferredLogFrame> parse_deferred_log_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kDeferredFrameHeader) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(le_value(frame.subspan(8, 2)));
  if (frame.size() - kDeferredFrameHeader < length) return std::nullopt;
  return DeferredLogFrame{le_value(frame.subspan(0, 8)),
                          frame.subspan(kDeferredFrameHeader, length)};
}

std::string leading_bytes_text(std::span<const std::uint8_t> frame) {
  return fmt::format("[{}]", fmt::join(frame.first(std::min<std::size_t>(frame.size(), 32)), ", "));
}

}  // namespace ovix::sdk
