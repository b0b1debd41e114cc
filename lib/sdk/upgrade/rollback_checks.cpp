/*
 * Decides whether a rollback may start, which modules it targets, and, from version tables read
 * before and after, whether it took effect. Modules are bits of a bitmap, five per finger, and
 * both table readers use that numbering. They compare a module's slot record in the two tables:
 * one gives a per-module reading that can be partial, the other demands that the master and each
 * target have switched. Doubtful data gives an empty reading or an unconfirmed error.
 */
#include "sdk/upgrade/rollback_checks.hpp"

#include <algorithm>
#include <array>

#include "base/log/log.hpp"
#include "base/sha256.hpp"

namespace ovix::sdk {
namespace {

constexpr std::size_t kSlotRecord = 11;
// Two address bytes, finger and node, followed by one slot record: 2 + 11 = 13.
constexpr std::size_t kModuleRecord = 13;
constexpr std::uint8_t kSlotValid = 3;

std::string hex_text(const std::vector<std::uint8_t>& bytes) {
  return "0x" + base::hex_lower(bytes);
}

/// A module table that is exactly 13 n + 1 bytes long for its own count n.
bool well_formed_table(std::span<const std::uint8_t> table) noexcept {
  // Byte 0 is the count: 2 modules need 13 * 2 + 1 = 27 bytes. Checking the exact size first is
  // what lets module_record slice without a bounds check of its own.
  return !table.empty() && table.size() == kModuleRecord * std::size_t{table[0]} + 1;
}

std::span<const std::uint8_t> module_record(std::span<const std::uint8_t> table,
                                            std::size_t i) noexcept {
  return table.subspan(1 + i * kModuleRecord, kModuleRecord);
}

SdkError unconfirmed() {
  return SdkError::internal(
      "Rollback outcome unconfirmed. Check the firmware versions before retrying.");
}

}  // namespace

VersionSnapshotToml snapshot_toml(const VersionSnapshot& snapshot) {
  VersionSnapshotToml out;
  out.firmware_version = snapshot.firmware_version;
  if (snapshot.master_version_detail)
    out.master_version_detail_hex = hex_text(*snapshot.master_version_detail);
  if (snapshot.slave_version) out.slave_version_hex = hex_text(*snapshot.slave_version);
  return out;
}

Result<RollbackBitmap, SdkError> select_rollback_bitmap(std::optional<std::uint32_t> requested,
                                                        std::uint32_t online) {
  // An explicit request is taken as it is, neither cropped to the node mask nor compared with the
  // online modules, and even 0 is accepted.
  if (requested) return RollbackBitmap{*requested, "explicit param"};
  const std::uint32_t masked = online & kRollbackNodeMask;
  if (masked == 0) return fail(SdkError::internal("No modules are online; nothing to roll back."));
  return RollbackBitmap{masked, "online bitmap cropped to 0x01FFFFFF"};
}

Result<void, SdkError> refuse_tactile_rollback(bool has_tactile_modules) {
  if (has_tactile_modules) {
    return fail(SdkError::unsupported_operation(
        "Rollback does not support hands with tactile modules yet."));
  }
  return {};
}

bool tactile_modules_in(std::optional<std::uint16_t> tactile_online,
                        std::uint32_t node_online) noexcept {
  for (unsigned f = 0; f < 5; ++f) {
    // A tactile bitmap, when there is one, decides alone, even if it is 0. Without it, node 5 of
    // each finger is looked up in the node bitmap, at bits 4, 9, 14, 19 and 24.
    const bool present =
        tactile_online ? (*tactile_online >> f & 1u) != 0 : (node_online >> (5 * f + 4) & 1u) != 0;
    if (present) return true;
  }
  return false;
}

std::optional<ModuleRollbackHead> parse_module_rollback_head(
    std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() <= 3) return std::nullopt;
  return ModuleRollbackHead{bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::uint8_t module_rollback_percent(const ModuleRollbackHead& head) noexcept {
  using namespace rollback_stage;
  if (head.total == 0) return kModulesTold;
  // Clamped so that a done count above total can't push the result past kModulesDone. The product
  // is formed before the division, as done / total in integers would be 0 until the last module.
  const unsigned done = std::min(head.done, head.total);
  return static_cast<std::uint8_t>(kModulesTold +
                                   done * (kModulesDone - kModulesTold) / head.total);
}

std::string_view health_label(std::uint8_t status) noexcept {
  switch (status) {
    case 1:
      return "Ok";
    case 2:
      return "NodesOffline";
    case 3:
      return "VersionAnomaly";
    case 4:
      return "RolledBack";
    case 5:
      return "RollbackFailed";
    // These values are recognised but have no label; a status above 7 gives "Unknown" instead.
    case 0:
    case 6:
    case 7:
      return "";
    default:
      return "Unknown";
  }
}

void compare_version_snapshots(const VersionSnapshot& before, const VersionSnapshot& after) {
  if (before.firmware_version && after.firmware_version) {
    if (*before.firmware_version == *after.firmware_version) {
      OVIX_LOG_WARN(kRollbackLogTarget,
                    "Master firmware version unchanged after rollback: {} (possible no-op or "
                    "same-version slots)",
                    *after.firmware_version);
    } else {
      OVIX_LOG_INFO(kRollbackLogTarget, "Master firmware version changed: {} -> {}",
                    *before.firmware_version, *after.firmware_version);
    }
  } else {
    OVIX_LOG_WARN(kRollbackLogTarget,
                  "Master firmware version comparison skipped (missing snapshot data)");
  }
  if (before.slave_version && after.slave_version) {
    if (*before.slave_version == *after.slave_version) {
      OVIX_LOG_WARN(kRollbackLogTarget, "Slave versions unchanged after rollback (possible no-op)");
    } else {
      OVIX_LOG_INFO(kRollbackLogTarget, "Slave versions changed ({}B -> {}B payload)",
                    before.slave_version->size(), after.slave_version->size());
    }
  } else {
    OVIX_LOG_WARN(kRollbackLogTarget, "Slave version comparison skipped (missing snapshot data)");
  }
}

// True when byte 0, the active slot, flipped between 0 and 1, bytes 1 to 8 stayed the same, and
// the state byte of the newly active slot is kSlotValid. After a switch from slot 0 to slot 1 that
// is byte 9 + 1 = 10. The flip test also keeps this index inside the record.
bool slot_record_switched(std::span<const std::uint8_t> before,
                          std::span<const std::uint8_t> after) noexcept {
  if (before.size() != kSlotRecord || after.size() != kSlotRecord) return false;
  if (before[0] > 1 || after[0] != (before[0] ^ 1u)) return false;
  if (!std::equal(before.begin() + 1, before.begin() + 9, after.begin() + 1)) return false;
  return after[9 + after[0]] == kSlotValid;
}

// Sorts each module of bitmap into switched or unchanged. A target that is neither, such as one
// whose slot number changed without a valid state, discards the whole reading and not just that
// module.
ModulesReading read_modules_run(std::span<const std::uint8_t> before,
                                std::optional<std::span<const std::uint8_t>> after,
                                std::uint32_t bitmap) {
  if (!after || !well_formed_table(before) || !well_formed_table(*after)) return {};
  // Each target's slot record in a table: none when it is not listed exactly once, or a
  // record names no node of the hand.
  const auto records_of = [](std::span<const std::uint8_t> t, std::array<int, 25>& at) {
    at.fill(-1);
    for (std::size_t i = 0; i < t[0]; ++i) {
      const auto record = module_record(t, i);
      if (record[0] > 4 || record[1] < 1 || record[1] > 5) return false;
      // Finger 2, node 3 gives 5 * 2 + 3 - 1 = bit 12.
      const unsigned bit = 5u * record[0] + record[1] - 1u;
      at[bit] = at[bit] == -1 ? static_cast<int>(i) : -2;  // -2: listed twice
    }
    return true;
  };
  std::array<int, 25> old_at{}, new_at{};
  if (!records_of(before, old_at) || !records_of(*after, new_at)) return {};
  ModulesReading out;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((bitmap >> bit & 1u) == 0) continue;
    // The range test has to come first, as the arrays hold 25 entries. A negative index means not
    // listed (-1) or listed more than once (-2).
    if (bit >= 25 || old_at[bit] < 0 || new_at[bit] < 0) return {};
    const auto was = module_record(before, static_cast<std::size_t>(old_at[bit])).subspan(2);
    const auto now = module_record(*after, static_cast<std::size_t>(new_at[bit])).subspan(2);
    if (slot_record_switched(was, now)) {
      out.switched |= 1u << bit;
    } else if (was[0] == now[0]) {
      out.unchanged |= 1u << bit;
    } else {
      return {};
    }
  }
  out.run = out.unchanged == 0  ? ModulesRun::Switched
            : out.switched == 0 ? ModulesRun::Unchanged
                                : ModulesRun::Partial;
  return out;
}

// Bit 12 becomes "B2N3": the first number counts from 0, the second from 1.
std::string module_list(std::uint32_t bits) {
  std::string out;
  for (unsigned bit = 0; bit < 25; ++bit) {
    if ((bits >> bit & 1u) == 0) continue;
    if (!out.empty()) out += ", ";
    out += "B" + std::to_string(bit / 5) + "N" + std::to_string(bit % 5 + 1);
  }
  return out;
}

Result<void, SdkError> verify_rollback_readback(const VersionSnapshot& before,
                                                const VersionSnapshot& after,
                                                std::uint32_t bitmap) {
  if (!before.master_version_detail || !after.master_version_detail ||
      !slot_record_switched(*before.master_version_detail, *after.master_version_detail)) {
    return fail(unconfirmed());
  }
  // With no modules targeted, the master's switch alone confirms the rollback, and the slave
  // tables are not looked at.
  if (bitmap == 0) return {};
  if (!before.slave_version || !after.slave_version) return fail(unconfirmed());
  const auto& old_table = *before.slave_version;
  const auto& new_table = *after.slave_version;
  if (!well_formed_table(old_table) || !well_formed_table(new_table) || old_table[0] == 0)
    return fail(unconfirmed());
  std::uint32_t verified = 0;
  for (std::size_t i = 0; i < old_table[0]; ++i) {
    const auto record = module_record(old_table, i);
    const std::uint8_t finger = record[0];
    const std::uint8_t node = record[1];
    if (finger > 4 || node < 1 || node > 5) return fail(unconfirmed());
    const std::uint32_t bit = 1u << (5u * finger + node - 1u);
    if ((bitmap & bit) == 0) continue;
    if ((verified & bit) != 0) return fail(unconfirmed());
    std::optional<std::span<const std::uint8_t>> match;
    // Runs to the end of the new table even after a match, because a second record for the same
    // module makes the readback ambiguous.
    for (std::size_t j = 0; j < new_table[0]; ++j) {
      const auto candidate = module_record(new_table, j);
      if (candidate[0] != finger || candidate[1] != node) continue;
      if (match) return fail(unconfirmed());
      match = candidate;
    }
    if (!match || !slot_record_switched(record.subspan(2), match->subspan(2)))
      return fail(unconfirmed());
    verified |= bit;
  }
  // Catches targets that the old table does not list, since the loop walks only listed modules. It
  // also refuses bits above 24, which no accepted record can set.
  if (verified != bitmap) return fail(unconfirmed());
  return {};
}

}  // namespace ovix::sdk
