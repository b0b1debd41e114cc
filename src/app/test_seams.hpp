#pragma once

// The points where the test build of the program (tests/e2e/ovix_test_hooks.cpp, built as
// bin/ovix-test-hooks) steps into a run: to replace a command's body, to land a stop or park
// the run at one exact moment, to shorten a limit, or to honour the device-I/O switch. The
// program that users build sets none: every seam is empty, and the code that reads one does
// what it does without it.
//
// The seams are written once, before anything reads them: by the test build's `main` before
// `cli_main` (so before the interrupt handler, the runtime and every other thread start). From
// then on they are only read, so a seam read on several threads at once needs no lock; what a
// seam's body does on several threads is its own care. They are for what tests of the built
// program steer from outside: a unit test steers the function or class it tests through that
// one's own parameters.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::cli {

struct CommandFailure;
struct RunContext;
enum class GateMoment;

struct TestSeams {
  // Steps run at one moment of a run. Each runs on the thread that reached the moment.

  /// Before a command's dispatch, with the run's context: a result (a `CommandResult`) ends the
  /// run with it, none lets the command run.
  std::function<asio::awaitable<std::optional<Result<unsigned, CommandFailure>>>(RunContext&)>
      command;
  /// At each `GateMoment` of every `begin_change`.
  std::function<void(GateMoment moment)> change_gate;
  /// On the waiting thread of `run_unless_interrupted`, whenever a step's end reaches its wait
  /// before a stop does, right before the wait looks whether a stop has come meanwhile.
  std::function<void()> step_end;
  /// On a blocking command's work thread (`run_blocking_until_stopped`) once the work has
  /// returned, just before its end is handed back.
  std::function<void()> blocking_work_end;
  /// At each of `upgrade rollback`'s progress reports (its state, its percent or -1), before
  /// the command takes the report.
  std::function<void(int state, int percent)> rollback_report;
  /// `logs export`: once the bundle is packed whole, before its change begins.
  std::function<void()> bundle_packed;
  /// `logs export`: once the change has begun, right before the bundle is put at its path.
  std::function<void()> bundle_placing;
  /// On the stop listener beside a command's body (`run_until_ctrl_c`), once it heard the stop
  /// and before it acts on it: a step the listener awaits (the test build's takes a while, as a
  /// loaded machine may, in which the body can hand the end of a step back first). A body that
  /// ends meanwhile cancels the step, and the listener then does nothing more.
  std::function<asio::awaitable<void>()> stop_heard;
  /// `logs dump`: once a device's files are whole in its staging folder, before they move.
  std::function<void()> dump_staged;
  /// `logs dump`: after each of a device's files landed in the output folder but the last
  /// (what `DumpStaging::publish` runs between the files).
  std::function<void()> dump_between_files;

  // What a command uses instead of its own.

  /// What `viz` does where its viewer would open the browser at `url`.
  std::function<void(const std::string& url)> viz_open_url;
  /// Makes, for each attempt of `calib hand-model`, where its live guide writes (true: the text
  /// was written); none: standard error.
  std::function<std::function<bool(std::string_view text)>()> hand_model_guide_write;
  /// The moment `logs list` and `logs export` take as now, which decides the days they cover;
  /// none: the system clock's.
  std::optional<std::chrono::system_clock::time_point> now;

  // Limits; none: the command's own.

  /// How long `device reboot` and `device set-ip` wait for the device to come back (60 s).
  std::optional<std::chrono::milliseconds> reboot_wait;
  /// How long `update` waits for the downloaded program's answer to --version (30 s).
  std::optional<std::chrono::milliseconds> version_check;
  /// Each collection of the doctor's glove recipe (30 s).
  std::optional<std::chrono::milliseconds> glove_collection;

  /// Whether `device_io_disabled` reads the switch OVIX_CLI_TEST_DISABLE_DEVICE_IO.
  bool device_io_switch = false;
};

/// Sets the seams every later read sees. Call before anything reads them (see above).
void set_test_seams(TestSeams seams);

/// The seams set, all empty unless `set_test_seams` set others.
const TestSeams& test_seams() noexcept;

}  // namespace ovix::cli
