#pragma once

// The `doctor` branch: the item list, the default checkup and a named item on one device.

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/session.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "commands/doctor/items.hpp"
#include "commands/doctor/lease.hpp"
#include "commands/doctor/report.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli {
/// How the doctor's cleanup slot and lease end a session they hold.
inline void release_session(DeviceSession& session) { close_device_session(session); }
}  // namespace ovix::cli

namespace ovix::cli::doctor {

/// What the branch decides before any device is touched: `--list` prints the item list (exit
/// code 0); an item the table does not know fails with `object_not_found`. None for the runs
/// that need devices (the default checkup, a named item).
std::optional<CommandResult> run_doctor_listing(const DoctorArgs& args, OutputMode mode);

/// The whole branch.
asio::awaitable<CommandResult> run_doctor(RunContext& context, const DoctorArgs& args);

/// The exit code of a report's verdict: pass, warn and skip 0; fail, indeterminate and
/// unsupported 1.
unsigned verdict_exit_code(ItemVerdict verdict);

/// The refusal of a device-moving item in a run that cannot ask: the preconditions and what
/// an agent or a script must do.
std::string active_item_refusal(const DoctorItem& item);

/// What a named item's recipe is given.
struct ItemRunInput {
  std::string item;
  std::string sn;
  HandSide side = HandSide::Right;
  OutputMode mode = OutputMode::Human;
  /// Set when Ctrl+C was pressed (or SIGTERM, SIGHUP arrived); the recipe stops and reports
  /// what it did.
  std::shared_ptr<std::atomic<bool>> cancelled;
  /// Set beside `cancelled` when the stop was SIGTERM or SIGHUP.
  std::shared_ptr<std::atomic<bool>> terminated;
};

/// What it gives back: the report and its human card.
struct ItemOutcome {
  ItemReport report;
  CheckCard card;
};

/// The recipe of a named item, run on a blocking thread with the leased session.
using ItemRecipe =
    std::function<Result<ItemOutcome, std::string>(DeviceSession&, const ItemRunInput&)>;

/// The recipe this version builds for item `name`; none for an item whose recipe is not built.
const ItemRecipe* find_item_recipe(std::string_view name);

using SessionSlot = DeviceCleanupSlot<DeviceSession>;

/// The blocking task of a named item: takes the lease, runs `recipe` with its session, and
/// ends the lease (the session is back in the slot, or released when the slot was poisoned);
/// a recipe that throws is "doctor item task panicked" (`run_with_lease`).
Result<ItemOutcome, std::string> run_doctor_item_blocking(SlotRef<DeviceSession> slot,
                                                          const ItemRecipe& recipe,
                                                          const ItemRunInput& input);

/// Runs `recipe` on `session` as the branch does: the session parked in a cleanup slot, the
/// blocking task on a thread of its own, a Ctrl+C (when `listen_for_ctrl_c`) setting the
/// input's cancel flag and the task awaited to its end, the session taken back and released.
/// Fails with "doctor item task failed: {}" when the task failed, or with the take-back's text.
asio::awaitable<Result<ItemOutcome, std::string>> run_item_recipe(DeviceSession session,
                                                                  ItemRecipe recipe,
                                                                  ItemRunInput input,
                                                                  bool listen_for_ctrl_c);

}  // namespace ovix::cli::doctor
