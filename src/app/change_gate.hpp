#pragma once

// Where a command's change begins, as its stop sees it. A command that changes something (a user
// deleted, a value written to a device, the program replaced, a bundle published) marks the
// moment its change begins with `begin_change`, right before its first step that cannot be taken
// back. A stop that comes before that moment means the change does not begin: the command ends by
// its stop with nothing changed. A change that has begun is finished (or undone) by its command,
// whatever stop comes meanwhile, and the command reports what it did with its own code; the
// listeners that end a command at its stop (`hold_off_change`) wait for such a command instead of
// cutting it short.

namespace ovix::cli {

/// Opens the gate for the command about to run: no change has begun and none is held off. The
/// dispatch calls it once before the command's body.
void reset_change_gate() noexcept;

/// Called right before the command's first step that cannot be taken back: true when the change
/// may begin (or has begun already), false when the stop came first (`interrupted()`) or a
/// listener has held the change off: the command then ends by its stop, nothing changed. Safe
/// from any thread.
bool begin_change() noexcept;

/// Marks the command's change as made by a step that heard the stop itself up to its last
/// moment and did not give up (a bundle published by a call given the stop as its cancel check):
/// as after `begin_change`, its result is the command's. For a command whose stop only a listener
/// of its own thread ends (a synchronous one).
void mark_change_made() noexcept;

/// Whether the command's change has begun: its result is then the command's, stopped or not.
bool change_begun() noexcept;

/// The two moments of `begin_change` at which the test build may stop the command on its own
/// (`TestSeams::change_gate`).
enum class GateMoment {
  /// Right before the gate looks for the stop.
  BeforeGate,
  /// Right after it let the change begin.
  AfterGate,
};

/// Called by a listener that heard the stop: true when no change had begun, and then none will
/// (the listener may end the command as stopped); false when one has begun (the listener lets the
/// command finish it and report).
bool hold_off_change() noexcept;

}  // namespace ovix::cli
