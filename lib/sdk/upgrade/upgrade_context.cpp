/*
 * Turns phases and states into display text and start percents through tables indexed by the
 * enum's numeric value, and builds and updates the working record of a firmware run. A record is
 * made from a device handle and starts in phase Idle with no start time. The clock and the phase
 * are set by separate calls afterwards, so the elapsed time reads 0 until the clock has been
 * started.
 */
#include "sdk/upgrade/upgrade_context.hpp"

#include <array>

#include "base/log/log.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {
namespace {

struct PhaseRow {
  std::string_view name;
  std::uint8_t start_percent;
};
// Row order must match the numbers of UpgradePhase: Transferring is 3, so kPhases[3] gives its
// name and 10 percent. A phase inserted in the enum needs its row at the same index, or later
// phases take a neighbour's values.
constexpr std::array<PhaseRow, 8> kPhases{{{"Idle", 0},
                                           {"Preparing", 0},
                                           {"WaitingErase", 3},
                                           {"Transferring", 10},
                                           {"WaitingDevice", 45},
                                           {"WaitingReboot", 85},
                                           {"WaitingStable", 95},
                                           {"Done", 100}}};

// Follows the enum's numbering, not the order of work: Stabilising is 6 and so stands after Done,
// which is 5.
constexpr std::array<std::string_view, 7> kStates{"Preparing",  "Transferring",       "Writing",
                                                  "Verifying",  "Waiting for reboot", "Done",
                                                  "Stabilising"};

}  // namespace

std::string_view to_string(UpgradePhase phase) noexcept {
  const auto i = static_cast<std::size_t>(phase);
  // A value cast from outside the enum, such as 8, falls past the table and reads "Unknown"
  // instead of indexing out of bounds.
  return i < kPhases.size() ? kPhases[i].name : std::string_view("Unknown");
}

std::uint8_t phase_start_percent(UpgradePhase phase) noexcept {
  const auto i = static_cast<std::size_t>(phase);
  return i < kPhases.size() ? kPhases[i].start_percent : 0;
}

std::string_view to_string(UpgradeState state) noexcept {
  const auto i = static_cast<std::size_t>(state);
  return i < kStates.size() ? kStates[i] : std::string_view("Unknown");
}

UpgradeContext UpgradeContext::create(const OvixDevice& device) {
  UpgradeContext context;
  context.device_name = device.device_name();
  context.serial_number = device.serial_number();
  context.device = device;
  context.connect_flag = device.creation_flag() ? 1 : 0;
  return context;
}

void start_clock(UpgradeContext& context) { context.started_at = std::chrono::steady_clock::now(); }

std::uint64_t elapsed_ms(const UpgradeContext& context) {
  if (!context.started_at) return 0;
  // The steady clock does not follow changes of the wall time, so the difference cannot go
  // negative.
  const auto since = std::chrono::steady_clock::now() - *context.started_at;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void set_upgrade_phase(UpgradeContext& context, UpgradePhase phase) {
  // Logged before the store, because the message needs the old phase.
  OVIX_LOG_DEBUG(kUpgradeBaseTarget, "Upgrade phase: {} -> {}", to_string(context.phase),
                 to_string(phase));
  context.phase = phase;
}

JointUpgradeContext upgrade_context_for_device(const OvixDevice& device) {
  JointUpgradeContext context;
  // Assigns the base part only; the fields of the joint record keep their own initialisers.
  static_cast<UpgradeContext&>(context) = UpgradeContext::create(device);
  context.slave_bitmap = JointUpgradeContext::kJointBoards;
  context.upgrade_self = true;
  return context;
}

}  // namespace ovix::sdk
