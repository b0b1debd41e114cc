#pragma once

// The state snapshot of a second-generation hand that `logs dump` and `logs export` write
// beside its flash log: identity, the faults and conditions of one joint diagnostics frame,
// the counters kept in flash, the upgrade counts and the communication diagnostics. A value
// that cannot be read is left empty and named in the snapshot's failure list; only a device
// of another kind fails the whole snapshot.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/result.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli::logs {

/// The time the dump waits for the joint diagnostics frames.
inline constexpr std::chrono::milliseconds kSnapshotFrameDeadline{3000};
/// Further frames read while the first one's communication summary was never sampled.
inline constexpr int kSnapshotFurtherFrames = 4;
inline constexpr std::chrono::milliseconds kSnapshotFramePause{500};
inline constexpr std::string_view kMaskUnavailable =
    "tactile online mask unavailable (comm snapshot never sampled; age_ms == 0xFFFF)";

struct CollectFailure {
  std::string field;
  std::string error;
  friend bool operator==(const CollectFailure&, const CollectFailure&) = default;
};
OVIX_FIELDS(CollectFailure, field, error);

struct PerJointErrorCode {
  std::uint8_t nid = 0;
  std::uint16_t error_code_current = 0;
};
OVIX_FIELDS(PerJointErrorCode, nid, error_code_current);
struct PerJointStatusWord {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
};
OVIX_FIELDS(PerJointStatusWord, nid, status_word);
struct PerJointVoltage {
  std::uint8_t nid = 0;
  float vbus_v_fb = 0;
};
OVIX_FIELDS(PerJointVoltage, nid, vbus_v_fb);
struct PerJointTemp {
  std::uint8_t nid = 0;
  float mcu_temp_c_fb = 0;
};
OVIX_FIELDS(PerJointTemp, nid, mcu_temp_c_fb);

struct FlashKvCounters {
  std::uint32_t boot_count = 0;
  std::uint8_t last_reset_reason = 0;
  std::uint32_t hard_fault = 0;
  std::uint32_t bus_offline = 0;
  std::uint32_t upgrade_fail = 0;
};
OVIX_FIELDS(FlashKvCounters, boot_count, last_reset_reason, hard_fault, bus_offline, upgrade_fail);

struct Hand2Snapshot {
  std::string sn;
  std::string collected_at;
  // Identity.
  std::string firmware_version;
  std::optional<std::string> firmware_git_hash;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> data_port;
  core::HwVersion hw_version;
  std::string handedness = "unknown";
  std::array<std::optional<std::string>, 5> tactile_models;  ///< thumb to pinky
  // Fault.
  std::vector<PerJointErrorCode> error_codes;
  std::vector<PerJointStatusWord> running_state;
  std::uint64_t joints_online = 0;
  std::uint8_t tactile_online_mask = 0;
  // Conditions.
  std::vector<PerJointVoltage> bus_voltage;
  std::vector<PerJointTemp> chip_temperature;
  // History.
  FlashKvCounters flash_kv;
  std::optional<core::UpgradeCount> upgrade_count;
  std::optional<core::HandCommunicationDiagnostics> comm_diag;
  std::vector<CollectFailure> failures;
};

/// The snapshot document: "schema_version" 1, "device_type" "ovix_hand_2", then the members
/// in their document order.
void write_json(base::json::Writer& w, const Hand2Snapshot& snapshot);

/// A stored last reset reason: codes above 255 are kept as 255.
std::uint8_t reset_reason_code(std::uint32_t value) noexcept;

/// Takes the snapshot of the hand over its open session. A device of another kind fails with
/// "dump is not supported for this device". Once `stopped` holds (the command is being
/// stopped) no further request of the dump goes out (those within a tactile status query or a
/// flash key-value read included), its frame waits and pauses end, and it fails with
/// "interrupted".
Result<Hand2Snapshot, std::string> dump_hand2_logs(const sdk::OvixDevice& hand,
                                                   const std::function<bool()>& stopped = {});

/// Writes the snapshot pretty-printed to "<dir>/<sn>_<stamp>_device.json" (the serial number
/// made file-safe), whole or not at all, and gives the path, or "failed to write snapshot
/// <path>: <error>".
Result<std::filesystem::path, std::string> write_device_snapshot(const std::filesystem::path& dir,
                                                                 const Hand2Snapshot& snapshot,
                                                                 const std::string& sn,
                                                                 const std::string& stamp);

}  // namespace ovix::cli::logs
