/*
 * Runs the tactile calibration command from connecting to the exit code. The session is opened in
 * a blocking job, then the action is built, raced against Ctrl+C and turned into a report.
 * Failures to open return at once, as there is no session to close. After that, success and
 * failure both flow into one `result`, which passes through `close_device_session` and then
 * `finish_tactile_command`. Each ending is also recorded with the time since the command began.
 */
#include "commands/calib/tactile.hpp"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/session.hpp"
#include "cli/target.hpp"
#include "commands/calib/calib_events.hpp"
#include "commands/calib/tactile_prompt.hpp"
#include "commands/calib/tactile_report.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "sdk/calibration/tactile/calibrate_tactile.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli {
namespace {

using Outcome = Result<sdk::ActionOutcome, sdk::SdkError>;

// The calibration as its own task: the action, then its outcome as the command's.
asio::awaitable<Result<std::optional<std::string>, CommandFailure>> calibration(
    asio::awaitable<Outcome> action) {
  Outcome outcome = co_await std::move(action);
  // Past this check `outcome` is dereferenced, so `tactile_outcome` must reject an outcome that
  // holds an error.
  if (auto ok = calib::tactile_outcome(outcome); !ok) {
    Result<std::optional<std::string>, CommandFailure> failed = fail(std::move(ok.error()));
    co_return failed;
  }
  std::optional<std::string> text;
  // An outcome of another kind leaves `text` empty and still counts as success here;
  // `tactile_calibration_report` then decides whether a report can be made of it.
  if (const auto* document = std::get_if<sdk::TextActionOutcome>(&*outcome)) text = document->text;
  Result<std::optional<std::string>, CommandFailure> done = std::move(text);
  co_return done;
}

}  // namespace

// The install line is fixed text and has to agree with the `install` parameter set in
// `run_tactile_command`. Seconds show one decimal, so 8 appears as "8.0s".
std::string tactile_command_banner(const std::string& sn, const CalibrateArgs& args) {
  std::string out = fmt::format(
      "Ovix Glove tactile calibration\n"
      "  device serial number: {}\n"
      "  operation: collect four guided actions, check data, train, and verify the model\n"
      "  collection time per action: {:.1f}s\n"
      "  training epochs: {}\n"
      "  install model: true\n",
      sn, args.seconds, args.epochs);
  if (args.non_interactive) {
    out += "  prompts: automatically accepted (--non-interactive)\n  abort: press Ctrl+C\n";
  } else {
    out += "  abort: type q at a prompt, or press Ctrl+C\n";
  }
  return out;
}

CommandResult finish_tactile_command(Result<void, CommandFailure> result, RunContext& context) {
  if (result) return 0u;
  // A cancellation becomes an exit code, not a failure, so the notice is written and the error
  // code recorded here. 130 is the shell convention of 128 plus SIGINT's number, 2.
  if (calib::is_tactile_cancellation(result.error())) {
    write_to(Stream::Stderr, std::string(kCalibrationCancelled) + "\n");
    context.outcome->record_error_code(CliErrorCode::Interrupted);
    return 130u;
  }
  return fail(std::move(result.error()));
}

asio::awaitable<CommandResult> run_tactile_command(RunContext& context, const CalibrateArgs& args) {
  const auto started = std::chrono::steady_clock::now();
  // Evaluated anew at each call, so a recorded duration includes the time spent connecting. The
  // steady clock ignores changes to the system time.
  const auto elapsed = [started] { return std::chrono::steady_clock::now() - started; };

  // The glove's session, opened on a thread of its own (the connect is synchronous).
  const DeviceSelection selection = selection_of(context);
  // Captures its own copy of the selection, as it runs on another thread.
  std::function<Result<std::shared_ptr<DeviceSession>, CliError>()> open = [selection] {
    auto session = open_session_for_target(selection, "tactile-calibrate");
    if (!session)
      return Result<std::shared_ptr<DeviceSession>, CliError>(fail(std::move(session.error())));
    // Shared ownership lets the Ctrl+C callback below hold the session together with this
    // coroutine.
    return Result<std::shared_ptr<DeviceSession>, CliError>(
        std::make_shared<DeviceSession>(std::move(*session)));
  };
  auto opening = sdk::start_blocking_job(std::move(open));
  auto opened = co_await opening.async_recv(asio::use_awaitable);
  // The result has three layers: whether the job delivered anything, whether it ran without an
  // error of its own, and whether the session opened. The first two are handled here and get a
  // context line.
  if (!opened || !*opened) {
    std::string why = !opened ? std::string("the task ended without a result") : (*opened).error();
    CommandFailure failure =
        CommandFailure(std::move(why)).context("failed to open the device session");
    // No serial number is known until the session is open, so none is recorded.
    sdk::record_tactile_calib(calib::tactile_calib_failed(failure, elapsed()), std::nullopt);
    CommandResult failed = fail(std::move(failure));
    co_return failed;
  }
  // The innermost layer is the connect's own error, passed on without added context.
  if (!**opened) {
    CommandFailure failure((**opened).error());
    sdk::record_tactile_calib(calib::tactile_calib_failed(failure, elapsed()), std::nullopt);
    CommandResult failed = fail(std::move(failure));
    co_return failed;
  }
  std::shared_ptr<DeviceSession> session = std::move(***opened);
  const sdk::OvixDevice device = session->device;
  const std::string sn = device.serial_number();
  context.outcome->set_device(sn, kind_name_for_device(device.device_type(), sn));

  write_to(Stream::Stderr, tactile_command_banner(sn, args));

  sdk::ExecuteBuilder request(device, "calibrate_tactile");
  request.param("seconds_per_pose", sdk::ActionParamValue::from_f32(args.seconds))
      .param("epochs", sdk::ActionParamValue::from_u32(args.epochs))
      .param_bool("install", true);
  calib::add_sensitivity_param(request, args.sensitivity);
  // Progress lines appear in human mode only, while the banner above is printed in each mode.
  if (context.mode == OutputMode::Human) request.on_progress(calib::tactile_progress_line);
  // Taken before `run`, which consumes the request. The prompt handler and the Ctrl+C callback
  // both cancel through this token.
  const base::channel::CancellationToken cancel = request.cancellation();
  // Without a handler no key is ever asked for, which is what the banner announces for
  // --non-interactive.
  if (!args.non_interactive) request.with_prompt_handler(calib::tactile_prompt_handler(cancel));

  auto action = std::move(request).run();
  // An awaitable coroutine starts suspended, so `calibration` does nothing until the race below
  // awaits it.
  auto task = calibration(std::move(action));
  // A second Ctrl+C ends the process without the session's close: the glove is told it is
  // over all the same, so that the next command does not find it held.
  auto raced = tactile_calibration_with_ctrl_c(
      std::move(task), [cancel] { cancel.cancel(); },
      [session] { end_device_session_at_exit(*session); });
  Result<std::optional<std::string>, CommandFailure> ended = co_await std::move(raced);

  Result<void, CommandFailure> result;
  if (!ended) {
    // The error is recorded before the next line moves it away; the report branch keeps the same
    // order.
    sdk::record_tactile_calib(calib::tactile_calib_failed(ended.error(), elapsed()), sn);
    result = fail(std::move(ended.error()));
  } else {
    auto report = calib::tactile_calibration_report(sn, *ended);
    if (!report) {
      sdk::record_tactile_calib(calib::tactile_calib_failed(report.error(), elapsed()), sn);
      result = fail(std::move(report.error()));
    } else {
      // Recorded before rendering: if the report cannot be written, the command fails but the
      // calibration still counts as succeeded.
      sdk::record_tactile_calib(calib::tactile_calib_succeeded(*report, elapsed()), sn);
      if (auto shown = render_report(context.mode, *report); !shown)
        result = fail(CommandFailure(shown.error().message));
    }
  }
  // Reached after success, failure and a first Ctrl+C alike, and before the cancellation notice is
  // printed.
  close_device_session(*session);
  CommandResult finished = finish_tactile_command(std::move(result), context);
  co_return finished;
}

}  // namespace ovix::cli
