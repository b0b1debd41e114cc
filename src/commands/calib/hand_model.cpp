/*
 * Runs the hand model calibration command from the choice of the user to the exit code.
 * HandModelRun::run repeats one round: take the user, open the glove's session, check both, run
 * one attempt and report it. A step before the attempt yields its value, an Early or a
 * HandModelFailure, and ended_by turns the last two into an exit code. Prompts, scans and connects
 * run on threads of their own, while the action, its feedback, the time limit and Ctrl+C race in a
 * coroutine. An open session is closed before its round ends, unless a stuck action is left
 * behind.
 */
#include "commands/calib/hand_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/interrupt.hpp"
#include "app/runtime.hpp"
#include "app/test_seams.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "base/json/reader.hpp"
#include "cli/progress.hpp"
#include "cli/prompt.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "cli/theme.hpp"
#include "client/stop_deadline.hpp"
#include "commands/calib/calib_events.hpp"
#include "commands/calib/documents.hpp"
#include "commands/calib/guide.hpp"
#include "commands/calib/progress_renderer.hpp"
#include "commands/calib/user_texts.hpp"
#include "commands/user/user_views.hpp"
#include "output/cli_error.hpp"
#include "output/diagnostics.hpp"
#include "output/error_code.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"
#include "sdk/calibration/hand_model/calibrate_executor.hpp"
#include "sdk/device/virtual_resources.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/typed/action.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli {
namespace {

using calib::FailureKind;
using calib::HandModelFailure;
using namespace std::chrono_literals;

// How long a stopped action may take to end; attempt() shortens it to the process's own stop
// deadline when that comes first.
constexpr auto kGrace = 5s;
// The sender ignores whether an event was accepted, so a rejected one is lost and the action is
// not held up.
constexpr std::size_t kFeedbackQueue = 1024;
constexpr std::string_view kDefaultUserRefusal =
    "the default SDK user cannot run hand model calibration; create a named user with `ovix user "
    "create <name> "
    "--switch`, or select one with `ovix user switch <name>` first";
// Shown when the overwrite is declined and when a later attempt of the same invocation fails or is
// cancelled.
constexpr std::string_view kKeepPrevious = "The previously saved hand model remains active.";
constexpr std::string_view kUserNamePlaceholder = "letters, digits, '_' or '-'";

// Any mode but Human gets documents on standard output; only Json gets them pretty-printed. A
// failed write of a document is ignored.
struct Printer {
  OutputMode mode;
  bool pretty() const { return mode == OutputMode::Json; }
  bool structured() const { return mode != OutputMode::Human; }
  void document(const std::string& text) const { (void)write_to(Stream::Stdout, text + "\n"); }
};

std::string styled(const Style& style, std::string_view text) {
  return paint_shown(style.for_stderr(), text);
}

calib::UserIdentity identity_of(const sdk::UserInfo& user) {
  return {user.user_id, user.display_name};
}

// Runs `body` on a thread of its own (prompts, scans and connects block) and waits for it.
template <class T>
asio::awaitable<std::optional<T>> off_the_runtime(std::function<T()> body) {
  // The body outlives the caller's statement and runs on another thread, so the closures passed in
  // hold copies of what they need.
  auto job = sdk::start_blocking_job(std::move(body));
  auto got = co_await job.async_recv(asio::use_awaitable);
  // Empty both when the channel closed and when the job delivered no value; callers turn either
  // into a failure of their own.
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// How a step before the attempt left the flow.
enum class Early : unsigned char {
  Exit,             // "Exit" chosen in the user menu
  PromptCancelled,  // Esc or Ctrl+C at a prompt, "Exit" in the glove list
  Declined,         // No to the overwrite question
  Interrupted,      // Ctrl+C while the target was resolved
};

// Holds exactly one of three: the step's value, a way of leaving that is no error, or a failure to
// report.
template <class T>
using Step = std::variant<T, Early, HandModelFailure>;

HandModelFailure output_failure(const PromptFailure& failure) {
  // The prompt's own text is preferred; the fallback keeps the message from being empty.
  return HandModelFailure::of(FailureKind::Output,
                              failure.text.empty() ? "cannot show the prompt" : failure.text);
}

// --- the user menu (interactive) --------------------------------------------------------

Step<sdk::UserInfo> choose_user() {
  // Creating a user, switching or going back returns to the top, where the user, the list and the
  // status are read again. "Continue" therefore always refers to the user that is current now.
  while (true) {
    auto current = sdk::current_sdk_user();
    if (!current) return HandModelFailure::of(FailureKind::User, current.error().message());
    auto users = sdk::list_sdk_users();
    if (!users) return HandModelFailure::of(FailureKind::User, users.error().message());
    const user::CalibrationStatus status = user::user_calibration_status(*current);
    note_styled("Current User Calibration Info",
                fmt::format("User name: {}\nLeft Hand: {}\nRight Hand: {}",
                            calib::styled_user_name(*current, false),
                            calib::calibrated_word(status.left_hand.has_value()),
                            calib::calibrated_word(status.right_hand.has_value())));
    if (current->is_default) {
      log_styled(theme::warning_symbol(),
                 styled(kWarningStyle, "The Default user cannot store hand model calibration."));
    }
    // The switch list leaves out the default user, which cannot hold a calibration.
    std::vector<sdk::UserInfo> named;
    for (const sdk::UserInfo& u : *users) {
      if (!u.is_default) named.push_back(u);
    }
    enum Choice { Continue, Create, Switch, Exit };
    // `choices` and `items` grow together, because the prompt returns a position. For the default
    // user with no named ones the list is Create, Exit, and position 1 means Exit.
    std::vector<Choice> choices;
    std::vector<SelectItem> items;
    // The default user gets no "Continue", so the menu cannot return it.
    if (!current->is_default) {
      choices.push_back(Continue);
      items.push_back({"Continue as " + current->display_name, ""});
    }
    choices.push_back(Create);
    items.push_back({"User Create", "create and switch"});
    if (!named.empty()) {
      choices.push_back(Switch);
      items.push_back({"User Switch", ""});
    }
    choices.push_back(Exit);
    items.push_back({"Exit", ""});
    auto chosen = select("What do you want?", items);
    if (!chosen) {
      if (chosen.error().interrupted()) return Early::PromptCancelled;
      return output_failure(chosen.error());
    }
    switch (choices.at(*chosen)) {
      case Continue:
        return *current;
      case Exit:
        return Early::Exit;
      case Create: {
        // Includes the default user's display name, so the validation sees that one as well.
        std::vector<std::string> existing;
        for (const sdk::UserInfo& u : *users) existing.push_back(u.display_name);
        InputOptions options;
        options.placeholder = std::string(kUserNamePlaceholder);
        // The names are copied into the closure, which keeps it independent of this block.
        options.validate = [existing](const std::string& name) {
          return calib::validate_new_user_name(existing, name);
        };
        auto name = input("User name", options);
        if (!name) {
          if (name.error().interrupted()) return Early::PromptCancelled;
          return output_failure(name.error());
        }
        auto created = sdk::create_sdk_user(*name, std::nullopt, std::nullopt);
        if (!created) return HandModelFailure::of(FailureKind::User, created.error().message());
        // Creating and selecting are two calls. If the second fails the flow ends, and the new
        // user is not removed here.
        auto switched = sdk::switch_sdk_user(created->user_id);
        if (!switched) return HandModelFailure::of(FailureKind::User, switched.error().message());
        log_styled(
            theme::success_symbol(),
            styled(kSuccessStyle, fmt::format("Created and switched to {}.", visible_text(*name))));
        // Leaves the switch statement only; the menu is shown again with the new user.
        break;
      }
      case Switch: {
        std::vector<SelectItem> rows;
        // The rows keep the order of `named`, so a picked position is also an index into it.
        for (const sdk::UserInfo& u : named) {
          const user::CalibrationStatus s = user::user_calibration_status(u);
          rows.push_back(
              {u.display_name,
               fmt::format("left: {}, right: {}", s.left_hand ? "calibrated" : "uncalibrated",
                           s.right_hand ? "calibrated" : "uncalibrated")});
        }
        rows.push_back({"Back", ""});
        auto picked = select("Select a user", rows);
        if (!picked) {
          if (picked.error().interrupted()) return Early::PromptCancelled;
          return output_failure(picked.error());
        }
        // "Back" is the last row and its position equals named.size(): with two users it is 2. The
        // test has to come before the access below.
        if (*picked >= named.size()) break;
        auto switched = sdk::switch_sdk_user(named[*picked].user_id);
        if (!switched) return HandModelFailure::of(FailureKind::User, switched.error().message());
        log_styled(theme::success_symbol(),
                   styled(kSuccessStyle,
                          fmt::format("Switched to {}.", visible_text(switched->display_name))));
        break;
      }
    }
  }
}

// --- the glove and its session ----------------------------------------------------------

// The interactive scan and choice: a serial number to connect to.
Step<TargetRef> scan_and_choose_glove(const DeviceSelection& selection) {
  // The spinner is stopped on both paths before a line is logged.
  StatusSpinner spinner = start_status_spinner(false, "Scanning for Ovix Gloves...");
  auto found = scan_unless_interrupted(selection);
  if (!found) {
    stop_status_spinner(spinner);
    // Ctrl+C during the scan: the run ends as interrupted.
    if (found.error().reason == CliErrorCode::Interrupted) return Early::Interrupted;
    log_styled(theme::error_symbol(), styled(kErrorStyle, "Device scan failed"));
    return HandModelFailure::of(FailureKind::Connection, found.error().message);
  }
  stop_status_spinner(spinner);
  log_styled(theme::step_symbol(), styled(kDimStyle, "Device scan complete"));
  std::vector<FoundDevice> gloves;
  for (const FoundDevice& d : *found) {
    // Either the type code or the kind name is enough to count as a glove.
    if (d.device_type == kOvixGlove.code || d.kind_name == "ovix_glove") gloves.push_back(d);
  }
  // std::unique removes only neighbouring duplicates, so the sort by serial number has to come
  // first. It also gives the list a stable order.
  std::sort(gloves.begin(), gloves.end(), [](const FoundDevice& a, const FoundDevice& b) {
    return a.serial_number < b.serial_number;
  });
  gloves.erase(std::unique(gloves.begin(), gloves.end(),
                           [](const FoundDevice& a, const FoundDevice& b) {
                             return a.serial_number == b.serial_number;
                           }),
               gloves.end());
  if (gloves.empty()) {
    return HandModelFailure::from_cli_error(
        CliError::make(CliErrorCode::NoDevice, "no Ovix Glove found; connect a glove and retry"));
  }
  // The list is offered with an extra "Exit" entry; any result that is not a chosen device leaves
  // as a cancelled prompt.
  auto choice = select_device(OutputMode::Human, gloves, "Available Devices", std::nullopt,
                              std::string("Exit"));
  if (!choice) return HandModelFailure::from_cli_error(std::move(choice.error()));
  if (choice->kind != DeviceChoice::Kind::Chosen) return Early::PromptCancelled;
  return TargetRef{TargetRef::Kind::Serial, choice->device.serial_number};
}

using SessionStep = Step<std::shared_ptr<DeviceSession>>;

SessionStep open_glove_session(const DeviceSelection& selection, bool interactive) {
  const RunTarget& target = selection.target;
  std::optional<TargetRef> chosen;
  // The scan and the list appear only when nothing names the glove. A given serial number or
  // address, or a run without prompts, goes through resolve_single_target instead.
  if (interactive && target.sn.empty() && !target.address) {
    auto picked = scan_and_choose_glove(selection);
    if (auto* early = std::get_if<Early>(&picked)) return *early;
    if (auto* failure = std::get_if<HandModelFailure>(&picked)) return std::move(*failure);
    chosen = std::get<TargetRef>(std::move(picked));
  }
  if (!chosen) {
    auto resolved = resolve_single_target(selection);
    if (!resolved) {
      // A stop can surface as some other error, so the process-wide flag is asked as well.
      if (resolved.error().reason == CliErrorCode::Interrupted || interrupted())
        return Early::Interrupted;
      return HandModelFailure::from_cli_error(std::move(resolved.error()));
    }
    chosen = *resolved;
  }
  std::optional<StatusSpinner> spinner;
  if (interactive)
    spinner.emplace(start_status_spinner(false, "Connecting to the selected glove..."));
  auto session = open_device_session(selection, *chosen, "cli", selection.writes());
  if (!session) {
    if (spinner) {
      stop_status_spinner(*spinner);
      log_styled(theme::error_symbol(), styled(kErrorStyle, "Connection failed"));
    }
    // Asked before the error is used: a connect that failed after Ctrl+C is reported as an
    // interruption, not as a connection failure.
    if (interrupted()) return Early::Interrupted;
    return HandModelFailure::from_cli_error(std::move(session.error()));
  }
  if (spinner) {
    stop_status_spinner_with_message(*spinner,
                                     fmt::format("Connected to {}", session->device.device_name()));
  }
  // Shared ownership lets the session travel from this thread inside a Step to the coroutine that
  // closes it.
  return std::make_shared<DeviceSession>(std::move(*session));
}

// The overwrite question and the hand side (interactive).
struct SideStep {
  // 1 for the right hand, 0 for the left.
  std::optional<unsigned> side_flag;
};

Step<SideStep> confirm_hand_side(const sdk::OvixDevice& device, const sdk::UserInfo& user) {
  auto side = device.get<std::string>("hand_side");
  if (!side) return HandModelFailure::of(FailureKind::Connection, side.error().message());
  // Checked before anything is shown, since the overwrite question and the flag know two sides
  // only.
  if (*side != "left" && *side != "right") {
    return HandModelFailure::of(
        FailureKind::Execution,
        fmt::format("device reported invalid hand_side '{}'", visible_text(*side)));
  }
  note("Selected Device", fmt::format("SN: {}\nHandedness: {}", device.serial_number(), *side));
  const bool right = *side == "right";
  const user::CalibrationStatus status = user::user_calibration_status(user);
  // Asks only when this user already has a calibration for the same hand; an existing left-hand
  // one does not matter to a right glove.
  if (right ? status.right_hand : status.left_hand) {
    std::vector<SelectItem> answers{{"Yes", ""}, {"No", ""}};
    auto answer = select(
        fmt::format("Recalibration will overwrite the existing {}-hand URDF. Continue?", *side),
        answers);
    if (!answer) {
      if (answer.error().interrupted()) return Early::PromptCancelled;
      return output_failure(answer.error());
    }
    // Position 0 is "Yes"; the other answer keeps the stored model.
    if (*answer != 0) return Early::Declined;
  }
  return SideStep{right ? 1u : 0u};
}

// --- one attempt ------------------------------------------------------------------------

struct AttemptEnd {
  enum class Kind : unsigned char { Success, Cancelled, Failure };
  // Whenever the kind stays Failure, `failure` must be set: guide_outcome and report dereference
  // it without a check.
  Kind kind = Kind::Failure;
  // Filled only on success.
  base::json::Value result;
  std::optional<HandModelFailure> failure;
};

// The action's result object, or the failure that it is unusable.
Result<base::json::Value, HandModelFailure> decode_result(const sdk::CalibrateOutcome& outcome) {
  const base::json::Value& result = outcome.result;
  // Null, text and object are told apart here, so that a success always carries a JSON object.
  if (result.is_null())
    return fail(
        HandModelFailure::of(FailureKind::ResultDecode, "calibrate returned no result data"));
  // The result may arrive as JSON text. It is parsed once and must then be an object, so text that
  // holds another quoted string is refused.
  if (result.is_string()) {
    auto parsed = base::json::parse(result.as_string());
    if (!parsed) {
      return fail(HandModelFailure::of(
          FailureKind::ResultDecode,
          fmt::format("failed to decode calibrate result: {}", parsed.error().text())));
    }
    if (!parsed->is_object()) {
      return fail(HandModelFailure::of(FailureKind::ResultDecode,
                                       "calibrate result data is not a JSON object"));
    }
    return std::move(*parsed);
  }
  if (!result.is_object()) {
    return fail(HandModelFailure::of(FailureKind::ResultDecode,
                                     "calibrate result data is not a JSON object"));
  }
  return result;
}

// A step's thread gave no answer: the flow ends with `lost`.
template <class T>
asio::awaitable<Step<T>> step_off_the_runtime(std::function<Step<T>()> body,
                                              HandModelFailure lost) {
  auto got = co_await off_the_runtime(std::move(body));
  // Two levels of failure: no answer from the thread becomes `lost`, while a failure the step
  // itself returned passes through unchanged.
  if (!got) co_return std::move(lost);
  co_return std::move(*got);
}

// The exit code of a step that ended the flow (`on_early` or `on_failure`), or none when it gave
// its value.
template <class T, class OnEarly, class OnFailure>
std::optional<unsigned> ended_by(const Step<T>& step, OnEarly on_early, OnFailure on_failure) {
  // The callbacks print, record and may close the session, so this is to be called once per step,
  // and the caller returns the code at once.
  if (const auto* early = std::get_if<Early>(&step)) return on_early(*early);
  if (const auto* failure = std::get_if<HandModelFailure>(&step)) return on_failure(*failure);
  return std::nullopt;
}

// How the attempt's wait for the action was stopped.
enum class Woke : unsigned char { Interrupt, TimeLimit, RenderFailed };

using ActionResult = Result<sdk::ActionOutcome, sdk::SdkError>;

// The attempt's end and how the command leaves after it.
struct AttemptRun {
  AttemptEnd end;
  bool leave_quickly_now = false;  // the action did not end within the grace after a stop
};

// The attempt's outcome from how the action ended and how its wait was stopped.
AttemptEnd attempt_end(const std::optional<ActionResult>& ended, std::optional<Woke> stop,
                       const calib::HandModelProgressRenderer& renderer, const IkArgs& args) {
  // A usable or unusable result comes first, then the reason for the stop, then the action's own
  // error. An action that delivers its result shortly after Ctrl+C is thus a success, and one that
  // ends with an error because it was cancelled is reported as cancelled or timed out.
  AttemptEnd end;
  // `ended` is empty when the action never finished; the error and the kind of outcome are tested
  // only after that.
  const bool has_result = ended && *ended && std::holds_alternative<sdk::CalibrateOutcome>(**ended);
  if (has_result) {
    auto decoded = decode_result(std::get<sdk::CalibrateOutcome>(**ended));
    if (decoded) {
      end.kind = AttemptEnd::Kind::Success;
      end.result = std::move(*decoded);
    } else {
      end.failure = std::move(decoded.error());
    }
  } else if (stop == Woke::RenderFailed) {
    end.failure = HandModelFailure::of(
        FailureKind::Output,
        fmt::format(
            "cannot write the calibration progress to {}",
            renderer.progress_stream() == Stream::Stdout ? "standard output" : "standard error"));
  } else if (stop == Woke::TimeLimit) {
    end.failure = HandModelFailure::of(
        FailureKind::Timeout,
        fmt::format("hand model calibration timed out after {} seconds", args.timeout_s));
  } else if (stop == Woke::Interrupt) {
    end.kind = AttemptEnd::Kind::Cancelled;
  } else if (ended && !*ended) {
    end.failure = HandModelFailure::of(FailureKind::Execution, ended->error().message());
  } else {
    // Reached when the action ended without an error and without a stop, but with an outcome of
    // another kind.
    end.failure =
        HandModelFailure::of(FailureKind::ResultDecode, "calibrate returned no result data");
  }
  return end;
}

// How the attempt's guide ends.
calib::GuideOutcome guide_outcome(const AttemptEnd& end) {
  switch (end.kind) {
    case AttemptEnd::Kind::Success:
      return {calib::GuideOutcome::Kind::Success, {}};
    case AttemptEnd::Kind::Cancelled:
      return {calib::GuideOutcome::Kind::Cancelled, {}};
    case AttemptEnd::Kind::Failure:
      break;
  }
  // Relies on attempt_end having set `failure` for this kind.
  return {calib::GuideOutcome::Kind::Failure, end.failure->error.message};
}

// The running action: its result, its feedback (unless the renderer takes it on its own
// thread) and its cancellation.
struct RunningAction {
  base::channel::OneshotReceiver<ActionResult> result;
  base::channel::QueueReceiver<sdk::FeedbackEvent> feedback;
  // Held while the attempt waits, so that the queue stays open when the action drops its copy.
  std::shared_ptr<base::channel::QueueSender<sdk::FeedbackEvent>> feedback_tx;
  base::channel::CancellationToken cancel;
};

// Starts the `calibrate` action on `executor`; the stop that `stop` hears cancels it, from the
// listener's own thread.
RunningAction start_action(const sdk::OvixDevice& device, const sdk::ExecutorSpec* spec,
                           const std::shared_ptr<calib::HandModelProgressRenderer>& renderer,
                           const asio::any_io_executor& executor, sdk::InterruptSource& stop) {
  auto feedback = base::channel::make_queue<sdk::FeedbackEvent>(kFeedbackQueue);
  // Shared between the progress callback and the returned RunningAction.
  auto feedback_tx =
      std::make_shared<base::channel::QueueSender<sdk::FeedbackEvent>>(std::move(feedback.first));
  sdk::ExecuteBuilder builder(device, "calibrate");
  builder.param_bool("include_quality_metrics", true);
  // The parameter is sent only to an executor whose specification lists it; without a
  // specification it is left out.
  bool takes_source = false;
  if (spec) {
    for (std::string_view name : spec->accepted)
      takes_source = takes_source || name == "recording_source";
  }
  if (takes_source) builder.param_string("recording_source", "ovix_cli");
  // Once the process is stopping, the action's progress is no longer shown: the run is ending.
  if (renderer->threaded()) {
    // The renderer takes the event directly on the thread that calls back. The closure shares
    // ownership, so the renderer stays alive even if the action is left behind.
    builder.on_progress([renderer](const sdk::FeedbackEvent& e) {
      if (!interrupted()) renderer->deliver(e);
    });
  } else {
    // Here the event only enters the queue, and attempt() renders it in its own coroutine.
    builder.on_progress(
        [feedback_tx](const sdk::FeedbackEvent& e) { (void)feedback_tx->try_send(e); });
  }
  // Has to be taken before run(), which consumes the builder.
  const base::channel::CancellationToken cancel = builder.cancellation();
  stop.on_completed(renderer, [cancel] {
    if (interrupted()) cancel.cancel();  // not on a listener that failed to register
  });
  auto action_slot = base::channel::make_oneshot<ActionResult>();
  auto task = std::move(builder).run();
  // Runs the action independently of this coroutine. The handler sends one result in either case,
  // with an exception turned into an internal error, so the waiting side learns of an abnormal end
  // too.
  asio::co_spawn(executor, std::move(task),
                 [tx = std::make_shared<base::channel::OneshotSender<ActionResult>>(std::move(
                      action_slot.first))](std::exception_ptr error, ActionResult result) {
                   if (error)
                     result = fail(sdk::SdkError::internal("calibrate task ended abnormally"));
                   (void)tx->send(std::move(result));
                 });
  return RunningAction{std::move(action_slot.second), std::move(feedback.second),
                       std::move(feedback_tx), cancel};
}

// What the user chooses after a success (interactive).
enum class After : unsigned char { Recalibrate, Finish, Cancelled, Failed };

After after_success_menu(const sdk::UserInfo& user, const base::json::Value& result) {
  note_styled("Calibration finished", calib::calibration_summary_text(
                                          user, user::user_calibration_status(user), result, true));
  // Only "User show" comes back to the menu; the other answers and a failed prompt leave it.
  while (true) {
    std::vector<SelectItem> items{{"Recalibrate", ""}, {"User show", ""}, {"Finish", ""}};
    auto chosen = select("What do you want?", items);
    if (!chosen) return chosen.error().interrupted() ? After::Cancelled : After::Failed;
    // The numbers are positions in `items`: 0 recalibrates, 2 finishes, and 1 falls through to the
    // user's details.
    if (*chosen == 0) return After::Recalibrate;
    if (*chosen == 2) return After::Finish;
    // Shows the user that is current now, which need not be the one the calibration was stored
    // for.
    auto current = sdk::current_sdk_user();
    if (!current) return After::Failed;
    note_styled("User Show",
                user::user_show_text(
                    user::build_show_view(*current, true, user::user_calibration_status(*current)),
                    Stream::Stderr));
  }
}

// One invocation of the command: its settings, and the success of an earlier attempt that a
// later one may replace.
class HandModelRun {
 public:
  // Keeps references to the context and the arguments, so both must outlive the run. Prompting
  // needs human output as well as a terminal that can prompt; the two together decide
  // `interactive_` for the whole invocation.
  HandModelRun(RunContext& context, const IkArgs& args)
      : context_(context),
        args_(args),
        out_{context.mode},
        started_(std::chrono::steady_clock::now()),
        interactive_(context.mode == OutputMode::Human && can_prompt(false)),
        selection_(selection_of(context)) {}

  // Attempts until one ends the run; the run's exit code.
  asio::awaitable<unsigned> run() {
    if (interactive_) intro("Hand Model Calibration");
    while (true) {
      // Each round starts over with the user and opens a new session, since the previous one was
      // closed at the end of its attempt.
      Step<sdk::UserInfo> chosen = co_await take_user();
      // Neither a device nor a user is known at this point, so the report names none.
      const auto no_device = [&](const HandModelFailure& f) {
        return end_with_failure(std::nullopt, std::nullopt, f);
      };
      if (auto code = ended_by(
              chosen, [this](Early why) { return end_early(why); }, no_device))
        co_return *code;
      // Catches a Ctrl+C that arrived while the user was being taken, before any connect begins.
      if (auto code = stopped_before_attempt(nullptr)) co_return *code;
      sdk::UserInfo user = std::get<sdk::UserInfo>(std::move(chosen));
      // Mainly for runs without a menu, where the current user is taken unseen.
      if (user.is_default) {
        co_return end_with_failure(
            std::nullopt, std::nullopt,
            HandModelFailure::of(FailureKind::DefaultUser, std::string(kDefaultUserRefusal)));
      }
      // The glove's session, opened off the runtime (scans and connects block).
      std::function<SessionStep()> open = [selection = selection_, interactive = interactive_] {
        return open_glove_session(selection, interactive);
      };
      SessionStep opened = co_await step_off_the_runtime(
          std::move(open),
          HandModelFailure::of(FailureKind::Connection, "failed to open the device session"));
      // The user is known by now and is named in the report; the device is not.
      const auto no_session = [&](const HandModelFailure& f) {
        return end_with_failure(std::nullopt, identity_of(user), f);
      };
      if (auto code = ended_by(
              opened, [this](Early why) { return end_early(why); }, no_session))
        co_return *code;
      auto ended = co_await calibrate_in_session(
          std::get<std::shared_ptr<DeviceSession>>(std::move(opened)), std::move(user));
      // Empty only after "Recalibrate", which starts the next round.
      if (ended) co_return *ended;
    }
  }

 private:
  // Counts from the start of the invocation, so it includes the prompts and any earlier attempt.
  std::chrono::steady_clock::duration elapsed() const {
    return std::chrono::steady_clock::now() - started_;
  }

  // A failure before or after the attempt: rendered in the run's form.
  unsigned end_with_failure(const std::optional<calib::DeviceIdentity>& device,
                            const std::optional<calib::UserIdentity>& user,
                            const HandModelFailure& failure) {
    // The outcome and the usage record come first and do not depend on the output form, which
    // differs below: a document, a closing line or a plain line on standard error.
    context_.outcome->record_error(failure.error);
    std::optional<std::string_view> sn;
    // A failure before the session has no serial number to record.
    if (device) sn = device->sn;
    sdk::record_ik_calib(calib::ik_calib_failed(failure.kind, elapsed()), sn);
    if (interactive_ && previous_)
      log_styled(theme::warning_symbol(), styled(kWarningStyle, kKeepPrevious));
    if (out_.structured()) {
      out_.document(calib::error_event_text(device, user, failure, out_.pretty()));
    } else if (interactive_) {
      outro_cancel(failure.error.message);
    } else {
      (void)write_to(Stream::Stderr, paint_shown(kErrorStyle.for_stderr(), "\u2718") + " " +
                                         failure.error.message + "\n");
    }
    // An earlier success does not soften this: the code is that of the failure.
    return exit_code_of_error(failure.error);
  }

  // Once the process is stopping, the flow takes no further step towards an attempt: `session`
  // (when one is open) is closed and the run ends as interrupted. None before the stop.
  std::optional<unsigned> stopped_before_attempt(DeviceSession* session) {
    if (!interrupted()) return std::nullopt;
    // The session is closed before the run's end is recorded and shown. Callers without one pass
    // null.
    if (session != nullptr) close_device_session(*session);
    return end_early(Early::Interrupted);
  }

  // A flow that ended before an attempt ran.
  unsigned end_early(Early why) {
    // Cancelled before a report existed (a success of this invocation was recorded already).
    if (!previous_) sdk::record_ik_calib(calib::ik_calib_aborted(elapsed()), std::nullopt);
    // With an earlier success in hand, leaving is no error and gives 0. "Finished" is printed for
    // a deliberate Exit or No, but not after a cancelled prompt or Ctrl+C.
    if (previous_) {
      if (why != Early::PromptCancelled && why != Early::Interrupted) {
        outro_styled(styled(kSuccessStyle, "\u2714 Finished"));
      }
      return 0u;
    }
    // Without prompts the one way to get here is an interruption.
    if (!interactive_) {
      context_.outcome->record_error_code(CliErrorCode::Interrupted);
      (void)write_to(Stream::Stderr, "Calibration cancelled.\n");
      return 130u;
    }
    // Answering No is a decision, so the exit code is 0, while the outcome is still recorded as a
    // cancelled operation.
    if (why == Early::Declined) {
      log_styled(theme::warning_symbol(), styled(kWarningStyle, kKeepPrevious));
      outro_cancel("Calibration cancelled");
      context_.outcome->record_error_code(CliErrorCode::OperationCancelled);
      return 0u;
    }
    // Exit, a cancelled prompt and an interruption share code 130; only Exit gets a closing line.
    if (why == Early::Exit) outro_cancel("Calibration cancelled");
    context_.outcome->record_error_code(CliErrorCode::Interrupted);
    return 130u;
  }

  // The user: chosen in the menu, or the current one.
  asio::awaitable<Step<sdk::UserInfo>> take_user() {
    if (interactive_) {
      std::function<Step<sdk::UserInfo>()> menu = [] { return choose_user(); };
      co_return co_await step_off_the_runtime(
          std::move(menu), HandModelFailure::of(FailureKind::Output, "the user menu failed"));
    }
    // The current user is returned even if it is the default one; run() refuses that afterwards.
    auto current = sdk::current_sdk_user();
    if (!current) co_return HandModelFailure::of(FailureKind::User, current.error().message());
    co_return std::move(*current);
  }

  // The device bound to its own SDK user while connecting: that user gets the calibration.
  Step<sdk::UserInfo> bound_user(const sdk::OvixDevice& device, sdk::UserInfo user) const {
    // A device without a parameter store gives an error here, which the next line treats as "no
    // other user".
    auto bound_id = device.param_store()
                        ? device.param_store()->current_sdk_user_id()
                        : Result<std::string, sdk::SdkError>(fail(sdk::SdkError::no_data()));
    // An unreadable binding or the same id keeps the user chosen before.
    if (!bound_id || *bound_id == user.user_id) return user;
    auto bound = sdk::find_sdk_user(*bound_id);
    if (!bound) {
      return HandModelFailure::of(
          FailureKind::User, fmt::format("device is bound to unknown SDK user '{}'", *bound_id));
    }
    // The check in run() covered only the user chosen before the connect, so the bound one is
    // tested again.
    if (bound->is_default) {
      return HandModelFailure::of(
          FailureKind::DefaultUser,
          "SDK user changed to the default user before the device was bound; the default SDK user "
          "cannot run hand "
          "model calibration. Select a named user with `ovix user switch <name>` and retry");
    }
    // The change is announced to people only; a structured run shows it through the user named in
    // its document.
    if (interactive_) {
      log_styled(
          theme::warning_symbol(),
          styled(kWarningStyle,
                 fmt::format("The device bound to '{}' while connecting; calibration will be "
                             "stored there.",
                             visible_text(bound->display_name))));
    } else if (!out_.structured()) {
      (void)write_to(
          Stream::Stderr,
          fmt::format("SDK user changed while connecting: '{}' \u2192 '{}'. This calibration is "
                      "attributed to '{}'.\n",
                      visible_text(user.display_name), visible_text(bound->display_name),
                      visible_text(bound->display_name)));
    }
    return std::move(*bound);
  }

  // The user, the device type and the hand side checked, one attempt, and its report. None:
  // the user chose to calibrate again.
  asio::awaitable<std::optional<unsigned>> calibrate_in_session(
      std::shared_ptr<DeviceSession> session, sdk::UserInfo user) {
    const sdk::OvixDevice device = session->device;
    const calib::DeviceIdentity identity{device.serial_number()};
    // Recorded before the checks, so a failure below already belongs to this device.
    context_.outcome->set_device(
        device.serial_number(), kind_name_for_device(device.device_type(), device.serial_number()));
    // Closes the session first and then reports. `user` is captured by reference, so once the
    // bound user has been adopted, later failures name that one.
    const auto fail_in_session = [&](const HandModelFailure& failure) {
      close_device_session(*session);
      return end_with_failure(identity, identity_of(user), failure);
    };
    // Connecting can take long; a Ctrl+C during it ends here, before the binding is read.
    if (auto code = stopped_before_attempt(session.get())) co_return *code;
    Step<sdk::UserInfo> adopted = bound_user(device, user);
    if (auto code = ended_by(
            adopted, [this](Early why) { return end_early(why); }, fail_in_session))
      co_return *code;
    // From here on, the overwrite question, the attempt and the report all concern the adopted
    // user.
    user = std::get<sdk::UserInfo>(std::move(adopted));

    // Capability: the device type the SDK's executor accepts.
    const sdk::ExecutorSpec* spec = sdk::executor_spec_for_action("calibrate");
    // A missing specification or a device type of 0 sets no limit, and the check is skipped.
    if (spec && spec->device_type != 0 && device.device_type() != spec->device_type) {
      co_return fail_in_session(HandModelFailure::of(
          FailureKind::NotApplicable,
          fmt::format(
              "hand model calibration requires a connected Ovix Glove; {} ({}) does not support it",
              device.device_name(),
              kind_name_for_device(device.device_type(), device.serial_number()))));
    }

    // The hand side and the overwrite question.
    std::optional<unsigned> side_flag;
    // Without prompts nothing is asked: an existing model is not mentioned, and the side flag
    // stays empty.
    if (interactive_) {
      // The closure runs on another thread and therefore owns copies of the device and the user.
      std::function<Step<SideStep>()> ask = [device, user] {
        return confirm_hand_side(device, user);
      };
      Step<SideStep> answered = co_await step_off_the_runtime(
          std::move(ask), HandModelFailure::of(FailureKind::Output, "the device prompt failed"));
      // Unlike the early ends in run(), this one has an open session to close first.
      const auto early_in_session = [&](Early why) {
        close_device_session(*session);
        return end_early(why);
      };
      if (auto code = ended_by(answered, early_in_session, fail_in_session)) co_return *code;
      side_flag = std::get<SideStep>(answered).side_flag;
    }

    // The last look at the stop flag before the glove is put to work.
    if (auto code = stopped_before_attempt(session.get())) co_return *code;
    AttemptRun attempted = co_await attempt(*session, spec, identity, user, side_flag);
    co_return co_await report(std::move(attempted), identity, user);
  }

  // The renderer of an attempt.
  std::shared_ptr<calib::HandModelProgressRenderer> make_renderer(
      const calib::DeviceIdentity& identity, const sdk::UserInfo& user,
      std::optional<unsigned> side_flag) const {
    calib::HandModelProgressRenderer::Options render_options;
    render_options.mode = context_.mode;
    render_options.terminal = interactive_;
    render_options.side_flag = side_flag;
    render_options.device = identity;
    render_options.user = identity_of(user);
    // Tests can put their own writer in place of the terminal's.
    if (const auto& write = test_seams().hand_model_guide_write)
      render_options.terminal_write = write();
    return std::make_shared<calib::HandModelProgressRenderer>(std::move(render_options));
  }

  // The attempt: the action beside Ctrl+C, the time limit and the feedback queue; the renderer
  // finished and the session closed (unless the action is left behind).
  asio::awaitable<AttemptRun> attempt(DeviceSession& session, const sdk::ExecutorSpec* spec,
                                      const calib::DeviceIdentity& identity,
                                      const sdk::UserInfo& user,
                                      std::optional<unsigned> side_flag) {
    using namespace asio::experimental::awaitable_operators;
    const sdk::OvixDevice device = session.device;
    // Created before the action, whose progress callback may need it at once.
    auto renderer = make_renderer(identity, user, side_flag);
    const auto executor = co_await asio::this_coro::executor;
    // The action begins on this strand at once and asks the glove synchronously through its
    // start-up, holding the strand meanwhile: the race below hears a stop only once the action
    // first waits. The stop is also heard beside it, on the runtime's own executor, and cancels
    // the action from there (its next step sees the cancellation).
    sdk::InterruptSource stop_beside([] { return ctrl_c_listener(); });
    // Without a current runtime the stop is heard on the command's own executor.
    if (Runtime* runtime = Runtime::current()) {
      stop_beside.start(runtime->executor());
    } else {
      stop_beside.start(executor);
    }
    // Comes after the stop listener has been started, so a Ctrl+C during the action's start-up can
    // already reach it.
    RunningAction action = start_action(device, spec, renderer, executor, stop_beside);
    const base::channel::CancellationToken cancel = action.cancel;
    base::channel::OneshotReceiver<ActionResult>& action_rx = action.result;
    base::channel::QueueReceiver<sdk::FeedbackEvent>& feedback_rx = action.feedback;
    asio::steady_timer limit(executor);
    // The limit covers this attempt alone; time spent in prompts and connects does not count.
    limit.expires_after(std::chrono::seconds(args_.timeout_s));

    bool render_failed = false;
    const auto render = [&](const sdk::FeedbackEvent& e) {
      // The first failed rendering is final: later events are taken from the queue but not drawn,
      // and the same holds once the process is stopping.
      if (!render_failed && !interrupted()) render_failed = !renderer->render(e);
    };
    std::optional<ActionResult> ended;
    // Renders the feedback until the action ends (true), `deadline` fires or a rendering fails
    // (false).
    const auto wait_for_action = [&](asio::steady_timer& deadline,
                                     bool in_grace) -> asio::awaitable<bool> {
      while (true) {
        // Each round builds new waits, because the race cancels the ones that lost. The deadline
        // is a fixed time point, so waiting on it again after each event does not extend it.
        auto wait_action = action_rx.async_recv(asio::use_awaitable);
        auto wait_feedback = feedback_rx.async_recv(asio::use_awaitable);
        auto wait_deadline = deadline.async_wait(asio::use_awaitable);
        // On the `calib` command's own strand, as the race below.
        auto race = std::move(wait_action) || std::move(wait_feedback) || std::move(wait_deadline);
        auto woke = co_await std::move(race);
        // The index follows the order in the race: 0 the action, 1 a feedback event, 2 the
        // deadline.
        if (woke.index() == 0) {
          auto& got = std::get<0>(woke);
          // A channel that closed without a result still counts as an end, with an internal error
          // in its place.
          ended = got ? std::move(*got)
                      : ActionResult(fail(sdk::SdkError::internal("calibrate task ended")));
          co_return true;
        }
        if (woke.index() == 2) co_return false;
        if (auto& e = std::get<1>(woke)) render(*e);
        // During the grace a failed rendering no longer matters, since the wait is then for the
        // action to end.
        if (render_failed && !in_grace) co_return false;
      }
    };

    std::optional<Woke> stop;
    {
      auto waited = wait_for_action(limit, false);
      auto listen = ctrl_c_listener();
      auto race = std::move(waited) || std::move(listen);
      auto woke = co_await std::move(race);
      if (woke.index() == 0) {
        // The wait gives false for two reasons, and `render_failed` tells them apart.
        if (!std::get<0>(woke)) stop = render_failed ? Woke::RenderFailed : Woke::TimeLimit;
      } else if (std::get<1>(woke)) {
        stop = Woke::Interrupt;
      } else {
        // The listener itself failed, which is no stop. The wait goes on without Ctrl+C and on the
        // same timer, so the time limit is not prolonged.
        print_warning(
            fmt::format("cannot listen for Ctrl+C: {}", std::get<1>(woke).error().message()));
        auto alone = wait_for_action(limit, false);
        if (!co_await std::move(alone)) stop = render_failed ? Woke::RenderFailed : Woke::TimeLimit;
      }
    }

    // A progress stream whose reader has gone takes every write (the renderer counts it as
    // written), so only the time limit, Ctrl+C or a write that really failed stop the action.
    AttemptRun out;
    if (stop) {
      // Cancel, then give the action up to 5 s to end, rendering what still arrives. An action
      // that ends with a result in the grace counts as that result.
      cancel.cancel();
      // A timer of its own, since `limit` may already have fired.
      asio::steady_timer grace(executor);
      // After a stop, no longer than the bound of the cleanup: an action that cannot end
      // without its silent device is left behind.
      grace.expires_at(
          std::min(asio::steady_timer::clock_type::now() + kGrace, client::stop_deadline()));
      auto within = wait_for_action(grace, true);
      // False from the wait means the grace ran out with the action still running.
      out.leave_quickly_now = !co_await std::move(within);
    }
    while (auto e = feedback_rx.try_recv()) render(*e);
    // After such a grace `ended` is still empty, and the outcome then comes from `stop` alone.
    out.end = attempt_end(ended, stop, *renderer, args_);

    // The renderer finishes before the session closes; standard error is back by then.
    renderer->finish(guide_outcome(out.end));
    // An action left behind may still be using the session, so it stays open and the process is
    // asked to leave quickly instead.
    if (!out.leave_quickly_now) close_device_session(session);
    if (out.leave_quickly_now) request_leave_quickly();
    co_return out;
  }

  // The attempt's report and exit code; none when the user chose to calibrate again.
  asio::awaitable<std::optional<unsigned>> report(AttemptRun attempted,
                                                  const calib::DeviceIdentity& identity,
                                                  const sdk::UserInfo& user) {
    AttemptEnd& end = attempted.end;
    if (end.kind == AttemptEnd::Kind::Failure)
      co_return end_with_failure(identity, identity_of(user), *end.failure);
    if (end.kind == AttemptEnd::Kind::Cancelled) {
      // An interruption or cancellation of a running attempt gives 130 even when an earlier
      // attempt succeeded, unlike leaving between attempts.
      context_.outcome->record_error_code(CliErrorCode::Interrupted);
      sdk::record_ik_calib(calib::ik_calib_aborted(elapsed()), identity.sn);
      if (out_.structured()) {
        out_.document(calib::cancelled_event_text(identity, identity_of(user), out_.pretty()));
      } else if (interactive_) {
        if (previous_) log_styled(theme::warning_symbol(), styled(kWarningStyle, kKeepPrevious));
        outro_cancel("Calibration cancelled");
      } else {
        (void)write_to(Stream::Stderr, "Calibration cancelled.\n");
      }
      co_return 130u;
    }

    // Recorded before the menu, so each successful attempt counts whatever is chosen next.
    sdk::record_ik_calib(calib::ik_calib_succeeded(end.result, elapsed()), identity.sn);
    if (out_.structured()) {
      out_.document(
          calib::result_event_text(identity, identity_of(user), end.result, out_.pretty()));
      co_return 0u;
    }
    if (!interactive_) {
      // Read after the attempt, so the summary shows what is stored now.
      const user::CalibrationStatus status = user::user_calibration_status(user);
      (void)write_to(Stream::Stdout,
                     fmt::format("Calibration finished\n{}\n",
                                 calib::calibration_summary_text(user, status, end.result, false)));
      co_return 0u;
    }
    // The menu runs on another thread and gets its own copies of the user and the result.
    std::function<After()> menu = [user, result = end.result] {
      return after_success_menu(user, result);
    };
    auto after = co_await off_the_runtime(std::move(menu));
    // A broken menu ends the run as a failure, although the calibration itself has already been
    // recorded as a success.
    if (!after || *after == After::Failed) {
      co_return end_with_failure(
          identity, identity_of(user),
          HandModelFailure::of(FailureKind::Output, "the calibration menu failed"));
    }
    if (*after == After::Recalibrate) {
      // Marks that a success exists: from now on an early end returns 0, and a failed attempt says
      // that the saved model stays active.
      previous_ = std::move(end.result);
      co_return std::nullopt;
    }
    // A cancelled menu skips the closing line but still gives 0, since the calibration had
    // succeeded.
    if (*after == After::Finish) outro_styled(styled(kSuccessStyle, "\u2714 Finished"));
    co_return 0u;
  }

  // This reference and the next are read after suspensions, so their targets have to live until
  // run() has finished.
  RunContext& context_;
  const IkArgs& args_;
  const Printer out_;
  const std::chrono::steady_clock::time_point started_;  // the usage event's duration
  const bool interactive_;
  // Fixed at the start, so each round looks for the glove by the same criteria.
  const DeviceSelection selection_;
  std::optional<base::json::Value> previous_;  // an earlier success of this invocation
};

}  // namespace

asio::awaitable<CommandResult> run_hand_model_command(RunContext& context, const IkArgs& args) {
  // Lives in this coroutine's frame until run() ends, which keeps `this` valid for the closures
  // inside. The caller has to keep `context` and `args` alive for as long.
  HandModelRun run(context, args);
  const unsigned code = co_await run.run();
  co_return code;
}

}  // namespace ovix::cli
