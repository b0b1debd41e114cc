#include "commands/calib/hand_model.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/interrupt.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "commands/calib/documents.hpp"
#include "commands/calib/guide.hpp"
#include "output/error_code.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "sdk/device/virtual_resources.hpp"
#include "sdk/execute/calibrate/calibrate_executor.hpp"
#include "sdk/services/blocking_job.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli {
namespace {

using calib::FailureKind;
using calib::HandModelFailure;
using namespace std::chrono_literals;

constexpr auto kGrace = 5s;
constexpr std::size_t kFeedbackQueue = 1024;

struct Printer {
  OutputMode mode;
  bool pretty() const { return mode == OutputMode::Json; }
  bool structured() const { return mode != OutputMode::Human; }
  void document(const std::string& text) const { (void)write_to(Stream::Stdout, text + "\n"); }
};

// The failure's rendering and its exit code (recorded as the run's error code).
unsigned end_with_failure(RunContext& context, const Printer& out, const std::optional<calib::DeviceIdentity>& device,
                          const std::optional<calib::UserIdentity>& user, const HandModelFailure& failure) {
  context.outcome->record_error_code(failure.error.reason);
  if (out.structured()) {
    out.document(calib::error_event_text(device, user, failure, out.pretty()));
  } else {
    (void)write_to(Stream::Stderr,
                   paint_shown(kErrorStyle.for_stderr(), "\u2718") + " " + failure.error.message + "\n");
  }
  return error_code_exit_code(failure.error.reason);
}

std::string summary_text(const calib::UserIdentity& user, const base::json::Value& result) {
  std::string side = "Unknown";
  std::string urdf = "Unavailable";
  if (result.is_object()) {
    if (const auto* h = result.as_object().find("handedness"); h && h->is_string()) {
      side = h->as_string() == "left" ? "Left Hand" : h->as_string() == "right" ? "Right Hand" : "Unknown";
    }
    if (const auto* u = result.as_object().find("calibrated_urdf"); u && u->is_string()) urdf = u->as_string();
  }
  return fmt::format("\u2022 User: {}\n\u2022 Handedness: {}\n\u2022 URDF Result: {}",
                     paint_shown(kAccentStyle, user.display_name), side, paint_shown(kAccentStyle, urdf));
}

// What stopped an attempt before its action ended.
enum class Woke { Interrupt, TimeLimit, RenderFailed };

}  // namespace

asio::awaitable<CommandResult> run_hand_model_command(RunContext& context, const IkArgs& args) {
  using namespace asio::experimental::awaitable_operators;
  sdk::install_calibrate_executor();
  const Printer out{context.mode};

  // The user: the current one, never the Default user.
  auto current = sdk::current_sdk_user();
  if (!current) {
    const unsigned code = end_with_failure(context, out, std::nullopt, std::nullopt,
                                           HandModelFailure::of(FailureKind::User, current.error().message()));
    co_return code;
  }
  if (current->is_default) {
    const unsigned code = end_with_failure(
        context, out, std::nullopt, std::nullopt,
        HandModelFailure::of(FailureKind::DefaultUser,
                             "the default SDK user cannot run hand model calibration; create a named user with "
                             "`ovix user create <name> --switch`, or select one with `ovix user switch <name>` first"));
    co_return code;
  }
  calib::UserIdentity user{current->user_id, current->display_name};

  // The glove's session, opened on a thread of its own (the connect is synchronous).
  const DeviceSelection selection = selection_of(context);
  std::function<Result<std::shared_ptr<DeviceSession>, CliError>()> open = [selection] {
    auto session = open_session_for_target(selection, "cli");
    if (!session) return Result<std::shared_ptr<DeviceSession>, CliError>(fail(std::move(session.error())));
    return Result<std::shared_ptr<DeviceSession>, CliError>(std::make_shared<DeviceSession>(std::move(*session)));
  };
  auto opening = sdk::start_blocking_job(std::move(open));
  auto opened = co_await opening.async_recv(asio::use_awaitable);
  if (!opened || !*opened || !**opened) {
    if (interrupted()) {
      context.outcome->record_error_code(CliErrorCode::Interrupted);
      if (!out.structured()) (void)write_to(Stream::Stderr, "Calibration cancelled.\n");
      co_return 130u;
    }
    HandModelFailure failure =
        !opened    ? HandModelFailure::of(FailureKind::Connection, "failed to open the device session")
        : !*opened ? HandModelFailure::of(FailureKind::Connection, (*opened).error())
                   : HandModelFailure::from_cli_error(std::move((**opened).error()));
    const unsigned code = end_with_failure(context, out, std::nullopt, user, failure);
    co_return code;
  }
  std::shared_ptr<DeviceSession> session = std::move(***opened);
  const sdk::OvixDevice device = session->device;
  const calib::DeviceIdentity identity{device.serial_number()};
  context.outcome->set_device(device.serial_number(),
                              kind_name_for_device(device.device_type(), device.serial_number()));

  // The device bound to its own SDK user while connecting: that user gets the calibration.
  if (auto bound_id = device.param_store() ? device.param_store()->current_sdk_user_id()
                                           : Result<std::string, sdk::SdkError>(fail(sdk::SdkError::no_data()));
      bound_id && *bound_id != user.user_id) {
    auto bound = sdk::find_sdk_user(*bound_id);
    if (!bound) {
      close_device_session(*session);
      const unsigned code = end_with_failure(
          context, out, identity, user,
          HandModelFailure::of(FailureKind::User, fmt::format("device is bound to unknown SDK user '{}'", *bound_id)));
      co_return code;
    }
    if (bound->is_default) {
      close_device_session(*session);
      const unsigned code = end_with_failure(
          context, out, identity, user,
          HandModelFailure::of(FailureKind::DefaultUser,
                               "SDK user changed to the default user before the device was bound; the default SDK "
                               "user cannot run hand model calibration. Select a named user with `ovix user switch "
                               "<name>` and retry"));
      co_return code;
    }
    if (!out.structured()) {
      (void)write_to(Stream::Stderr,
                     fmt::format("SDK user changed while connecting: '{}' \u2192 '{}'. This calibration is attributed "
                                 "to '{}'.\n",
                                 user.display_name, bound->display_name, bound->display_name));
    }
    user = calib::UserIdentity{bound->user_id, bound->display_name};
  }

  // Capability: the device type the SDK's executor accepts.
  const sdk::ExecutorSpec* spec = sdk::executor_spec_for_action("calibrate");
  if (spec && spec->device_type != 0 && device.device_type() != spec->device_type) {
    close_device_session(*session);
    const unsigned code = end_with_failure(
        context, out, identity, user,
        HandModelFailure::of(FailureKind::NotApplicable,
                             fmt::format("hand model calibration requires a connected Ovix Glove; {} ({}) does not "
                                         "support it",
                                         device.device_name(),
                                         kind_name_for_device(device.device_type(), device.serial_number()))));
    co_return code;
  }

  // The attempt: the action beside Ctrl+C, the time limit and the feedback queue.
  auto feedback = base::channel::make_queue<sdk::FeedbackEvent>(kFeedbackQueue);
  auto feedback_tx = std::make_shared<base::channel::QueueSender<sdk::FeedbackEvent>>(std::move(feedback.first));
  base::channel::QueueReceiver<sdk::FeedbackEvent> feedback_rx = std::move(feedback.second);
  sdk::ExecuteBuilder builder(device, "calibrate");
  builder.param_bool("include_quality_metrics", true);
  bool takes_source = false;
  if (spec) {
    for (std::string_view name : spec->accepted) takes_source = takes_source || name == "recording_source";
  }
  if (takes_source) builder.param_string("recording_source", "ovix_cli");
  builder.on_progress([feedback_tx](const sdk::FeedbackEvent& e) { (void)feedback_tx->try_send(e); });
  const base::channel::CancellationToken cancel = builder.cancellation();

  const auto executor = co_await asio::this_coro::executor;
  auto action_slot = base::channel::make_oneshot<Result<sdk::ActionOutcome, sdk::SdkError>>();
  base::channel::OneshotReceiver<Result<sdk::ActionOutcome, sdk::SdkError>> action_rx = std::move(action_slot.second);
  {
    auto task = std::move(builder).run();
    asio::co_spawn(executor, std::move(task),
                   [tx = std::make_shared<base::channel::OneshotSender<Result<sdk::ActionOutcome, sdk::SdkError>>>(
                        std::move(action_slot.first))](std::exception_ptr error,
                                                       Result<sdk::ActionOutcome, sdk::SdkError> result) {
                     if (error) result = fail(sdk::SdkError::internal("calibrate task ended abnormally"));
                     (void)tx->send(std::move(result));
                   });
  }
  asio::steady_timer limit(executor);
  limit.expires_after(std::chrono::seconds(args.timeout_s));

  // Human output without a terminal: plain lines on standard error. A write that fails there
  // ends the attempt.
  calib::LinearGuideRenderer linear([](std::string_view text) { return write_to(Stream::Stderr, text); });
  bool render_failed = false;
  const auto render = [&](const sdk::FeedbackEvent& e) {
    if (out.mode == OutputMode::Jsonl) {
      out.document(calib::progress_event_text(identity, user, e));
    } else if (out.mode == OutputMode::Human && !render_failed) {
      render_failed = !linear.render(calib::build_guide_view(e), std::chrono::steady_clock::now());
    }
  };
  const auto drain = [&] {
    while (true) {
      auto e = feedback_rx.try_recv();
      if (!e) break;
      render(*e);
    }
  };

  std::optional<Result<sdk::ActionOutcome, sdk::SdkError>> ended;
  const auto take_end = [&](base::channel::RecvResult<Result<sdk::ActionOutcome, sdk::SdkError>>& got) {
    ended = got ? std::move(*got)
                : Result<sdk::ActionOutcome, sdk::SdkError>(fail(sdk::SdkError::internal("calibrate task ended")));
  };
  // Renders the feedback until the action ends (true), `deadline` fires or a rendering fails
  // (false).
  const auto wait_for_action = [&](asio::steady_timer& deadline, bool in_grace) -> asio::awaitable<bool> {
    while (true) {
      auto wait_action = action_rx.async_recv(asio::use_awaitable);
      auto wait_feedback = feedback_rx.async_recv(asio::use_awaitable);
      auto wait_deadline = deadline.async_wait(asio::use_awaitable);
      auto race = std::move(wait_action) || std::move(wait_feedback) || std::move(wait_deadline);
      auto woke = co_await std::move(race);
      if (woke.index() == 0) {
        take_end(std::get<0>(woke));
        co_return true;
      }
      if (woke.index() == 2) co_return false;
      if (auto& e = std::get<1>(woke)) render(*e);
      if (render_failed && !in_grace) co_return false;
    }
  };

  std::optional<Woke> stop;  // Interrupt or TimeLimit
  {
    auto attempt = wait_for_action(limit, false);
    auto listen = ctrl_c_listener();
    auto race = std::move(attempt) || std::move(listen);
    auto woke = co_await std::move(race);
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) stop = render_failed ? Woke::RenderFailed : Woke::TimeLimit;
    } else if (std::get<1>(woke)) {
      stop = Woke::Interrupt;
    } else {
      (void)write_to(Stream::Stderr,
                     fmt::format("warning: cannot listen for Ctrl+C: {}\n", std::get<1>(woke).error().message()));
      auto alone = wait_for_action(limit, false);
      if (!co_await std::move(alone)) stop = render_failed ? Woke::RenderFailed : Woke::TimeLimit;
    }
  }

  bool leave_quickly_now = false;
  if (stop) {
    // Cancel, then give the action up to 5 s to end, rendering what still arrives. An action
    // that ends with a result in the grace counts as that result.
    cancel.cancel();
    asio::steady_timer grace(executor);
    grace.expires_after(kGrace);
    auto within = wait_for_action(grace, true);
    leave_quickly_now = !co_await std::move(within);
  }
  drain();
  if (!leave_quickly_now) close_device_session(*session);
  if (leave_quickly_now) request_leave_quickly();

  const bool has_result = ended && *ended && std::holds_alternative<sdk::CalibrateOutcome>(**ended);
  if (has_result) {
    const base::json::Value& result = std::get<sdk::CalibrateOutcome>(**ended).result;
    if (out.structured()) {
      out.document(calib::result_event_text(identity, user, result, out.pretty()));
    } else {
      (void)write_to(Stream::Stdout, fmt::format("Calibration finished\n{}\n", summary_text(user, result)));
    }
    co_return 0u;
  }
  if (stop == Woke::RenderFailed) {
    const unsigned code = end_with_failure(
        context, out, identity, user,
        HandModelFailure::of(FailureKind::Output, "cannot write the calibration progress to standard error"));
    co_return code;
  }
  if (stop == Woke::TimeLimit) {
    const unsigned code = end_with_failure(
        context, out, identity, user,
        HandModelFailure::of(FailureKind::Timeout,
                             fmt::format("hand model calibration timed out after {} seconds", args.timeout_s)));
    co_return code;
  }
  if (stop == Woke::Interrupt) {
    context.outcome->record_error_code(CliErrorCode::Interrupted);
    if (out.structured()) {
      out.document(calib::cancelled_event_text(identity, user, out.pretty()));
    } else {
      (void)write_to(Stream::Stderr, "Calibration cancelled.\n");
    }
    co_return 130u;
  }
  if (ended && !*ended) {
    const unsigned code = end_with_failure(context, out, identity, user,
                                           HandModelFailure::of(FailureKind::Execution, ended->error().message()));
    co_return code;
  }
  const unsigned code = end_with_failure(context, out, identity, user,
                                         HandModelFailure::of(FailureKind::ResultDecode, "calibrate returned no result data"));
  co_return code;
}

}  // namespace ovix::cli
