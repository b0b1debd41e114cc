/*
 * Turns raw upgrade status from a device into progress reports, verdicts and readable text.
 * handle_upgrade_status judges a status report that did arrive, while check_device_silence judges
 * how long the device has gone without progress; both send updates through the caller's sink and
 * return either a verdict or an SdkError. The deadline helpers do overflow-checked clock
 * arithmetic, and the remaining functions decode node bitmaps and per-node records into text. No
 * mutable state is kept here, so the caller must carry the timestamps and poll flags from one call
 * to the next.
 */
#include "sdk/upgrade/upgrade_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "base/log/log.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {
namespace {

// The size must match the number of entries. With fewer initializers the spare slots would be
// zero-filled, and a lookup of code 0 would return an empty name instead of the fallback text.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 21> kErrorNames{{
    {1, "Flash write failed"},
    {2, "SHA-256 verification failed"},
    {3, "Firmware too large"},
    {4, "Invalid offset"},
    {5, "Upgrade timeout"},
    {6, "Channel full"},
    {7, "Invalid upgrade session"},
    {8, "Invalid device state for upgrade operation"},
    {9, "Flash erase failed"},
    {10, "Upgrade aborted"},
    {11, "Failed to restore flash memory-mapped mode"},
    {12, "Slave upgrade failed (joint/tactile node failure)"},
    {13, "Firmware product does not match this device"},
    {14, "Full-hand upgrade rejected: not all 20 joints are online"},
    {15, "Full-hand upgrade rejected: tactile modules are only partially online"},
    {16, "Full-hand upgrade rejected: the firmware bundle is missing a module"},
    {17, "A selected node's device type does not fit the bundle module"},
    {18, "A selected node went offline during the upgrade"},
    {255, "Device internal error"},
    {256, "Device could not parse the firmware bundle"},
    {512, "Device found no module for the target node type in the bundle"},
}};

constexpr std::array<std::string_view, 5> kFingers{"thumb", "index", "middle", "ring", "pinky"};
// Five fingers times five slots. node_label divides a bit by 5 to index kFingers, so this limit is
// also what keeps that index in range.
constexpr unsigned kNodeBits = 25;

// Adds a duration to a time point, or returns the supplied error if the duration is negative or
// the sum would pass the clock's maximum.
Result<UpgradeClock::time_point, SdkError> add_checked(UpgradeClock::time_point now,
                                                       std::chrono::milliseconds duration,
                                                       SdkError error) {
  using Rep = UpgradeClock::duration::rep;
  constexpr Rep kPerMs =
      std::chrono::duration_cast<UpgradeClock::duration>(std::chrono::milliseconds(1)).count();
  const Rep room =
      UpgradeClock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  // The comparison is made in whole milliseconds, dividing the remaining ticks rather than
  // multiplying the duration, so the check itself cannot overflow. Only after it passes is the
  // conversion to clock ticks known to fit.
  if (duration.count() < 0 || duration.count() > room / kPerMs) return fail(std::move(error));
  return now + std::chrono::duration_cast<UpgradeClock::duration>(duration);
}

// An empty sink is allowed and simply drops the update. The message may view a string the caller
// formatted in the call expression, which lives only until this call returns.
void report(const UpgradeProgressSink& progress, UpgradeState state, std::uint8_t percent,
            std::string_view message) {
  if (progress) progress(UpgradeProgress{state, percent, message, std::nullopt});
}

}  // namespace

Result<UpgradeClock::time_point, SdkError> erase_reconnect_deadline(
    std::uint64_t erase_reconnect_timeout_ms, UpgradeClock::time_point now) {
  auto error =
      SdkError::invalid_config("erase_reconnect_timeout_ms exceeds the supported duration");
  // This must come before the signed cast below: a huge unsigned value could otherwise turn
  // negative or wrap.
  if (erase_reconnect_timeout_ms >
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    return fail(std::move(error));
  }
  return add_checked(
      now, std::chrono::milliseconds(static_cast<std::int64_t>(erase_reconnect_timeout_ms)),
      std::move(error));
}

Result<UpgradeClock::time_point, SdkError> deadline_after(std::chrono::milliseconds duration,
                                                          UpgradeClock::time_point now) {
  return add_checked(now, duration, SdkError::operation_timeout());
}

std::string_view upgrade_error_name(std::uint16_t code) noexcept {
  for (const auto& [c, name] : kErrorNames) {
    if (c == code) return name;
  }
  return "Unknown error";
}

std::string upgrade_error_text(std::optional<std::uint16_t> code) {
  if (!code) return "Unknown error (no error code)";
  return fmt::format("{} (code=0x{:04X})", upgrade_error_name(*code), *code);
}

// Only a flag of exactly 1 makes the code meaningful; with any other flag the code is discarded
// and the "no error code" text results.
std::string upgrade_error_text(std::uint16_t error_flag, std::uint16_t code) {
  return upgrade_error_text(error_flag == 1 ? std::optional<std::uint16_t>(code) : std::nullopt);
}

// Scales and truncates toward zero, so 57 at factor 0.2 gives 11. The range is clamped before the
// cast because converting an out-of-range float to an integer is undefined.
std::uint8_t scaled_device_progress(std::uint8_t progress, float factor) noexcept {
  const float p = static_cast<float>(progress) * factor;
  // Written as a negated comparison so that NaN also yields 0.
  if (!(p > 0.0F)) return 0;
  return p >= 255.0F ? 255 : static_cast<std::uint8_t>(p);
}

std::uint8_t capped_percent(unsigned base, unsigned step) noexcept {
  return static_cast<std::uint8_t>(std::min(base + step, 100U));
}

Result<StatusVerdict, SdkError> handle_upgrade_status(const UpgradeProgressSink& progress,
                                                      const DeviceStatusReport& status,
                                                      std::uint8_t base_percent,
                                                      bool announce_completion) {
  // Device progress fills a 20-point band of the overall percentage: a reported 100 adds 20 to the
  // base. While upgrading, the base is 60, so the band ends at 80, the value reported for the
  // reboot. A raw 255 would add 51, which capped_percent holds to 100.
  const std::uint8_t p = scaled_device_progress(status.progress, 0.2F);
  switch (status.state) {
    case static_cast<std::uint8_t>(DeviceUpgradeState::Idle):
      return StatusVerdict::KeepPolling;
    case static_cast<std::uint8_t>(DeviceUpgradeState::Receiving):
      report(progress, UpgradeState::Transferring, capped_percent(base_percent, p),
             fmt::format("Device receiving {}%", status.progress));
      return StatusVerdict::KeepPolling;
    case static_cast<std::uint8_t>(DeviceUpgradeState::Upgrading):
      report(progress, UpgradeState::Writing, capped_percent(60, p),
             fmt::format("Device upgrading {}%", status.progress));
      return StatusVerdict::KeepPolling;
    case static_cast<std::uint8_t>(DeviceUpgradeState::Rebooting):
      OVIX_LOG_INFO(kUpgradeBaseTarget, "Device entering reboot state");
      report(progress, UpgradeState::WaitingForReboot, 80, "Device preparing to reboot...");
      return StatusVerdict::Reboot;
    case static_cast<std::uint8_t>(DeviceUpgradeState::Failed): {
      const std::string text = upgrade_error_text(status.error_code);
      OVIX_LOG_ERROR(kUpgradeBaseTarget, "Device upgrade failed: {}", text);
      return fail(SdkError::internal("Device upgrade failed: " + text));
    }
    case static_cast<std::uint8_t>(DeviceUpgradeState::Completed):
      OVIX_LOG_INFO(kUpgradeBaseTarget,
                    "Device upgrade completed without reboot (all targets version-matched)");
      // The flag silences only the sink update; the verdict is the same either way.
      if (announce_completion)
        report(progress, UpgradeState::Done, 100, "Upgrade completed (no reboot needed)");
      return StatusVerdict::DoneWithoutReboot;
    // The state is a raw byte, so unknown values can arrive. They are logged and polling goes on.
    default:
      OVIX_LOG_WARN(kUpgradeBaseTarget, "Unexpected state {} during device processing",
                    status.state);
      return StatusVerdict::KeepPolling;
  }
}

// Measures silence from the last progress, or from the start if there was none. With a 30 s
// timeout, progress at 12 s moves expiry to 42 s. Once expired, silence counts as a reboot unless
// the device kept answering without ever starting.
Result<SilenceVerdict, SdkError> check_device_silence(
    const UpgradeProgressSink& progress, std::optional<UpgradeClock::time_point> last_progress,
    UpgradeClock::time_point started, bool any_answered, bool any_poll_failed,
    std::chrono::milliseconds timeout, UpgradeClock::time_point now) {
  const auto reference = last_progress.value_or(started);
  if (now - reference < timeout) return SilenceVerdict::KeepWaiting;
  const double seconds = std::chrono::duration<double>(timeout).count();
  if (last_progress) {
    OVIX_LOG_INFO(
        kUpgradeBaseTarget,
        "Idle timeout ({:.0f}s) exceeded since last progress, assuming device is rebooting",
        seconds);
    report(progress, UpgradeState::WaitingForReboot, 80, "Timeout, device may be rebooting...");
    return SilenceVerdict::AwaitReboot;
  }
  // Every poll succeeded yet no progress was seen, so the device is reachable and a reboot cannot
  // explain the silence. A single failed poll is enough to take the reboot path instead.
  if (any_answered && !any_poll_failed) {
    std::string text = fmt::format(
        "Device did not start the upgrade: upgrade_status stayed Idle for {:.0f}s after the "
        "firmware was "
        "transferred",
        seconds);
    OVIX_LOG_ERROR(kUpgradeBaseTarget, "{}", text);
    return fail(SdkError::internal(std::move(text)));
  }
  OVIX_LOG_INFO(kUpgradeBaseTarget,
                "No upgrade_status response for {:.0f}s, assuming device is rebooting", seconds);
  report(progress, UpgradeState::WaitingForReboot, 80,
         "Device not responding, waiting for reboot...");
  return SilenceVerdict::AwaitReboot;
}

// Bits run finger by finger, with the fifth slot being the tactile one. Bit 7 gives "index_S3
// (B1N3)" and bit 9 gives "index_tactile (B1N5)"; bits from 25 up give an empty string.
std::string node_label(unsigned bit) {
  if (bit >= kNodeBits) return {};
  const unsigned finger = bit / 5;
  const unsigned slot = bit % 5;
  if (slot == 4) return fmt::format("{}_tactile (B{}N{})", kFingers[finger], finger, slot + 1);
  return fmt::format("{}_S{} (B{}N{})", kFingers[finger], slot + 1, finger, slot + 1);
}

namespace {
// Joins the text for each set bit in ascending order, ignoring bits from kNodeBits up.
template <class Piece>
std::string join_bits(std::uint32_t bitmap, Piece piece) {
  std::string out;
  for (unsigned bit = 0; bit < kNodeBits; ++bit) {
    if ((bitmap >> bit & 1U) == 0) continue;
    if (!out.empty()) out += ", ";
    out += piece(bit);
  }
  return out;
}
}  // namespace

std::string node_labels(std::uint32_t bitmap) { return join_bits(bitmap, node_label); }

std::string node_list_text(std::uint32_t bitmap) {
  return join_bits(bitmap, [](unsigned bit) { return std::to_string(bit); });
}

unsigned node_count(std::uint32_t bitmap) noexcept {
  // Masks to the same bits that join_bits visits, so the count agrees with the listed nodes.
  return static_cast<unsigned>(std::popcount(bitmap & ((1U << kNodeBits) - 1)));
}

// Skips a 4-byte head and reads 6-byte records. Input shorter than the head gives nullopt, while a
// head alone gives an empty list.
std::optional<std::vector<SlaveNodeRecord>> parse_slave_status(
    std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHead = 4;
  constexpr std::size_t kRecord = 6;
  if (bytes.size() < kHead) return std::nullopt;
  std::vector<SlaveNodeRecord> records;
  records.reserve((bytes.size() - kHead) / kRecord);
  // A trailing partial record is dropped: 17 bytes yield records at offsets 4 and 10, and the last
  // byte is ignored.
  for (std::size_t at = kHead; at + kRecord <= bytes.size(); at += kRecord) {
    // The code is little-endian, so bytes 0x02, 0x01 become 0x0102.
    records.push_back({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3],
                       static_cast<std::uint16_t>(bytes[at + 4] | bytes[at + 5] << 8)});
  }
  return records;
}

std::optional<std::string> failed_modules_text(std::span<const SlaveNodeRecord> records) {
  std::string out;
  for (const SlaveNodeRecord& r : records) {
    if (r.state != kSlaveNodeFailed) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("B{}N{} (code=0x{:04X})", r.bus, r.node, r.code);
  }
  // No failed record gives nullopt rather than an empty string, so callers can test for failure
  // directly.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ovix::sdk
