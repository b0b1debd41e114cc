/*
 * Drives the glove calibration as one coroutine: the parameters are checked, the device's lock is
 * taken, and a TactileRun goes through recording, dataset check, training and, when asked,
 * verification and installation. The stages must run in that order, since they share the run's
 * directory name, user, store and cancellation token and fill in one summary that becomes the JSON
 * result. Blocking work goes to jobs that capture copies, and each job's result has two layers:
 * whether the job itself ended properly, then what the work returned. The current user is checked
 * again before each pose and before the dataset check, training and installation, so a run never
 * carries on for a user who is no longer current.
 */
#include "sdk/calibration/tactile/calibrate_tactile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "core/codec/toml_library.hpp"
#include "sdk/calibration/calibration_code.hpp"
#include "sdk/calibration/current_user.hpp"
#include "sdk/calibration/tactile/tactile_api.hpp"
#include "sdk/calibration/tactile/tactile_calibration.hpp"
#include "sdk/calibration/tactile/tactile_guard.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using tactile_calibration::CollectEvent;
using tactile_calibration::CollectProgress;
using tactile_calibration::CollectStats;

constexpr std::string_view kTarget = "ovix_sdk::execute::executors::calibrate_tactile::real";
constexpr std::string_view kAction = "calibrate_tactile";
// Taken from the pose table, so the recording loop and the reported step_total follow it; 4 with
// the present table.
constexpr std::uint32_t kPoseTotal = TACTILE_POSES.size();
constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";

FeedbackEvent state_event(std::string_view state) {
  FeedbackEvent e{std::string(kAction)};
  e.with_string("state", state);
  return e;
}

// The index goes out zero-based: the first pose reports step_index 0 with step_total 4, although
// its bag is numbered step 1.
FeedbackEvent step_event(std::string_view state, std::uint32_t index, std::string_view pose) {
  FeedbackEvent e = state_event(state);
  e.with_u32("step_index", index).with_u32("step_total", kPoseTotal).with_string("step_name", pose);
  return e;
}

// The collector behind the glove's collect step: one pose into its bag, the statistics kept.
class BagCollector final : public glove::TactileCollector {
 public:
  // The request arrives without a bag path; collect fills it in once it is handed the directory.
  BagCollector(OvixDevice device, tactile_calibration::CollectRequest request, std::uint32_t step)
      : device_(std::move(device)), request_(std::move(request)), step_(step) {}

  Result<glove::TactileCollection, std::string> collect(const fs::path& bag_dir) override {
    request_.bag_path = bag_dir / glove::calibration_bag_file_name(step_, request_.pose_name);
    auto collected = tactile_calibration::collect_tactile_bag(device_, request_);
    // The collector interface reports errors as plain strings, so the typed error is reduced to
    // its display text here.
    if (!collected) return fail(collected.error().display());
    // The returned TactileCollection carries only the path and the frame count. The full
    // statistics stay in the member because the quality warnings also need the signal, joint and
    // drop figures.
    stats_ = std::move(*collected);
    return glove::TactileCollection{{stats_->bag_path}, stats_->frames};
  }
  // Call only after collect has succeeded: the optional is dereferenced without a check, and the
  // statistics are moved out, so one call is all it is good for.
  CollectStats take() { return std::move(*stats_); }

 private:
  OvixDevice device_;
  tactile_calibration::CollectRequest request_;
  std::uint32_t step_;
  std::optional<CollectStats> stats_;
};

// The user check: the registry's current user, then the store's bound user.
Result<void, SdkError> ensure_tactile_user(const SdkParamStore& store, std::string_view user_id) {
  auto current = current_sdk_user();
  if (!current) return fail(std::move(current.error()));
  // The run keeps the user id it started with. If another user is current by now, the run ends
  // here instead of working on under the old id.
  if (current->user_id != user_id) {
    return fail(calibrate_tactile_error("SDK user changed during calibration"));
  }
  // The store is bound to a user of its own, so a matching registry is not enough; both have to
  // agree with the run's id.
  return store.ensure_user(user_id);
}

}  // namespace

Result<TactileCalibrationParams, SdkError> parse_tactile_params(const ActionParams& parameters) {
  TactileCalibrationParams out;
  // Without a value the struct's default of 30 stays; the same pattern leaves epochs at 60.
  if (auto seconds = read_number_param(parameters, "seconds_per_pose")) {
    auto checked = glove::check_seconds_per_pose(*seconds);
    if (!checked) return fail(calibrate_tactile_error(checked.error()));
    out.seconds_per_pose = *checked;
  }
  if (auto epochs = read_number_param(parameters, "epochs")) {
    auto checked = glove::check_tactile_epochs(*epochs);
    if (!checked) return fail(calibrate_tactile_error(checked.error()));
    out.epochs = *checked;
  }
  if (auto it = parameters.find("install"); it != parameters.end()) {
    // A value that gives no bool counts as true, so only an explicit false turns installation off.
    out.install = it->second.as_bool().value_or(true);
  }
  // Has to come after install has been read, because the check below depends on it. The range
  // check runs first, so a sensitivity out of range is reported as such even when install is
  // false.
  if (auto sensitivity = read_number_param(parameters, "sensitivity")) {
    if (auto checked = glove::check_tactile_sensitivity(*sensitivity); !checked) {
      return fail(calibrate_tactile_error(checked.error()));
    }
    // A sensitivity is written only by the installation step, so with install=false it would be
    // silently dropped; it is refused instead. For example, sensitivity 2.0 with install=false
    // fails here.
    if (!out.install)
      return fail(calibrate_tactile_error("sensitivity only applies when install=true"));
    out.sensitivity = *sensitivity;
  }
  return out;
}

// Warnings never fail a pose by themselves. An empty list lets record_poses send "pose_ok";
// otherwise the texts are logged and shown in the review prompt, where the user decides.
std::vector<std::string> pose_quality_warnings(const CollectStats& stats) {
  std::vector<std::string> out;
  if (stats.no_signal) {
    out.emplace_back(
        "no tactile signal (pressure dynamic range ~0) — is the glove worn and powered?");
  }
  if (!stats.joints_moved)
    out.emplace_back("joints did not move — was the motion actually performed?");
  // Strictly more than half: a fraction of 0.5 gives no warning, while 0.75 gives "75% of frames
  // dropped".
  if (stats.drop_fraction > 0.5f) {
    out.push_back(
        fmt::format("{:.0f}% of frames dropped (no fresh pose pairing) — check the pose stream",
                    static_cast<double>(stats.drop_fraction) * 100.0));
  }
  return out;
}

bool run_dir_lacks_step_bag(const std::vector<fs::path>& paths, std::uint32_t n) {
  // The underscore closes the number: for n = 1 the prefix "step1_" does not match a name that
  // starts with "step10_".
  const std::string prefix = fmt::format("step{}_", n);
  for (const fs::path& p : paths) {
    const std::string name = p.filename().string();
    // A name that is not valid UTF-8 is passed over, so it cannot count as the step's bag.
    if (!base::is_valid_utf8(name)) continue;
    if (name.starts_with(prefix) && name.ends_with(".bag")) return false;
  }
  return true;
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Casting a negative count to unsigned would wrap to a huge number, hence the clamp for a clock
  // set before 1970.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Shares its error code with tactile_aborted_error; only the message tells a cancelled run from
// one the user aborted.
SdkError tactile_cancelled_error() {
  return SdkError::execute_error(std::string(kAction), kCalibrationCancelled,
                                 "calibrate_tactile cancelled");
}
SdkError tactile_aborted_error() {
  return SdkError::execute_error(std::string(kAction), kCalibrationCancelled,
                                 "calibrate_tactile aborted by user");
}

std::string tactile_result_text(const TactileRunSummary& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("poses_collected");
  // Counts map entries, one for each accepted pose name, so a pose recorded three times before it
  // is kept still counts once.
  w.integer(static_cast<std::uint64_t>(s.frames_per_pose.size()));
  w.key("frames_per_pose");
  w.begin_object();
  // The map is sorted by name, so the poses come out as abduction, claw_curl, finger_to_palm,
  // four_finger_L_thumb_in, not in recording order.
  for (const auto& [name, frames] : s.frames_per_pose) {
    w.key(name);
    w.integer(frames);
  }
  w.end_object();
  w.key("epochs");
  w.integer(s.epochs);
  w.key("best_val_loss");
  w.number(s.best_val_loss);
  w.key("alive_taxels");
  w.integer(s.alive_taxels);
  w.key("dead_pct");
  w.number(s.dead_pct);
  w.key("installed");
  w.boolean(s.installed);
  w.key("model_dir");
  if (s.model_dir) {
    w.string(s.model_dir->string());
  } else {
    w.null();
  }
  // Only the verification step sets this value, so it is null for a run with install=false.
  base::json::write_or_null(w, "verified_alive_taxels", s.verified_alive_taxels);
  w.end_object();
  return out;
}

namespace {
// Writes members into an object the caller has already begun and will end, which keeps the step
// fields the same in both prompts.
void write_step(json::Writer& w, std::uint32_t index, std::uint32_t total, std::string_view pose) {
  w.key("step_index");
  w.integer(index);
  w.key("step_total");
  w.integer(total);
  w.key("step_name");
  w.string(pose);
}
}  // namespace

std::string pose_ready_text(std::uint32_t index, std::uint32_t total, std::string_view pose,
                            float seconds) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_step(w, index, total, pose);
  w.key("seconds_per_pose");
  w.number(seconds);
  w.end_object();
  return out;
}

std::string pose_review_text(std::uint32_t index, std::uint32_t total, std::string_view pose,
                             std::uint32_t paired_frames,
                             const std::vector<std::string>& warnings) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_step(w, index, total, pose);
  w.key("paired_frames");
  w.integer(paired_frames);
  w.key("warnings");
  w.begin_array();
  // With no warnings the array is written empty rather than left out, so the member is there in
  // either case.
  for (const std::string& text : warnings) w.string(text);
  w.end_array();
  w.end_object();
  return out;
}

asio::awaitable<std::uint8_t> ask_prompt_callback(std::string name, std::string data,
                                                  std::shared_ptr<const PromptCallback> callback,
                                                  base::channel::CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kAbort = static_cast<std::uint8_t>(PromptDecision::Abort);
  // Both the pointer and the function it holds may be empty, and either case means that nobody is
  // there to ask.
  if (!callback || !*callback) co_return static_cast<std::uint8_t>(PromptDecision::Accept);
  TactilePrompt prompt{std::move(name), std::move(data)};
  // The job owns the prompt and a share of the callback, so neither depends on this coroutine's
  // frame while the handler runs.
  std::function<std::uint8_t()> body = [callback, prompt = std::move(prompt)] {
    return (*callback)(prompt);
  };
  auto job = start_blocking_job(std::move(body));
  auto wait_cancel = cancel.async_wait();
  auto wait_answer = job.async_recv(asio::use_awaitable);
  // On the action's strand (see `ExecuteBuilder::run`).
  auto race = std::move(wait_cancel) || std::move(wait_answer);
  // The first wait to finish wins and the other is cancelled; index 0 means the cancellation won.
  // Losing ends only the wait for the answer, not the handler, which keeps running on its thread.
  auto first = co_await std::move(race);
  const bool cancelled_first = first.index() == 0;
  std::optional<base::channel::RecvResult<JobResult<std::uint8_t>>> answer;
  if (cancelled_first) {
    // The handler is never abandoned: its answer is awaited, then ignored.
    auto again = job.async_recv(asio::use_awaitable);
    // A fresh receive is needed because the race has already cancelled the first one.
    answer.emplace(co_await std::move(again));
  } else {
    answer.emplace(std::move(std::get<1>(first)));
  }
  // Two layers, tested from the outside in: the channel may have closed without a result, and a
  // delivered result may itself be an error. The second test is reached only when the first layer
  // holds a value.
  if (!*answer || !**answer) {
    const std::string why =
        !*answer ? std::string("the task ended without a result") : (**answer).error();
    OVIX_LOG_WARN(kTarget, "calibrate_tactile: prompt callback task failed: {}", why);
    co_return kAbort;
  }
  // Comes after the failure check, so a handler that fails is logged even in a cancelled run. A
  // late Accept is dropped here.
  if (cancelled_first) co_return kAbort;
  // The byte is returned as the handler gave it, even when it matches no PromptDecision; the
  // callers decide what an unknown answer means.
  co_return ***answer;
}

namespace {

using StepResult = Result<void, SdkError>;

// One run of the procedure: the device, its user and the run directory, and the summary that
// the steps fill in.
struct TactileRun {
  // calibrate_tactile_run fills these members by position, so adding or moving one means changing
  // that list too. The steps are member coroutines, so the object has to outlive each one it
  // starts.
  OvixDevice device;
  std::string serial;
  std::shared_ptr<SdkParamStore> store;
  std::string user_id;
  TactileCalibrationParams params;
  // Only the directory's name, such as "run_1700000000000.partial"; the glove functions receive it
  // along with the user id and serial. trained_dir, by contrast, is a path built on the data
  // directory.
  std::string partial_name;
  fs::path trained_dir;
  base::channel::CancellationToken cancel;
  ProgressCallback sink;
  std::shared_ptr<const PromptCallback> prompt;
  TactileRunSummary summary;

  // The four poses, each asked for, recorded and reviewed; a pose the user rejects is recorded
  // again.
  asio::awaitable<StepResult> record_poses() {
    const float seconds = params.seconds_per_pose;
    // The loop header has no increment: the index advances only when a review is accepted. A retry
    // goes back through the user check, the ready prompt and the recording with the same index, so
    // the answers retry, retry, accept make three recordings of one pose.
    for (std::uint32_t i = 0; i < kPoseTotal;) {
      if (auto same = ensure_tactile_user(*store, user_id); !same)
        co_return fail(std::move(same.error()));
      if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
      const std::string pose(TACTILE_POSES[i]);

      auto ask_ready = ask_prompt_callback(
          "pose_ready", pose_ready_text(i, kPoseTotal, pose, seconds), prompt, cancel);
      const std::uint8_t go = co_await std::move(ask_ready);
      // Only an exact Abort stops here, so any other byte, even an unknown 5, starts the pose. A
      // cancellation during the prompt also comes back as Abort and therefore ends with the
      // aborted message.
      if (go == static_cast<std::uint8_t>(PromptDecision::Abort))
        co_return fail(tactile_aborted_error());

      auto collect_task = record_pose(i, pose);
      auto collected = co_await std::move(collect_task);
      if (!collected) co_return fail(std::move(collected.error()));
      const CollectStats stats = std::move(*collected);

      const std::vector<std::string> warnings = pose_quality_warnings(stats);
      // The review prompt follows in both cases; "pose_ok" is sent only for a recording without
      // warnings.
      if (warnings.empty()) {
        FeedbackEvent ok = step_event("pose_ok", i, pose);
        ok.with_u32("frames_collected", stats.frames);
        emit_feedback(sink, ok);
      } else {
        OVIX_LOG_WARN(kTarget, "calibrate_tactile: pose {} quality warnings: {}", pose,
                      fmt::join(warnings, "; "));
      }

      auto ask_review = ask_prompt_callback(
          "pose_review", pose_review_text(i, kPoseTotal, pose, stats.frames, warnings), prompt,
          cancel);
      const std::uint8_t kept = co_await std::move(ask_review);
      // Stricter than the ready prompt: only Accept and Retry carry on, and any other byte, such
      // as 5, ends the run as aborted.
      if (kept == static_cast<std::uint8_t>(PromptDecision::Accept)) {
        // Written on acceptance only, so the frame count of a rejected recording never reaches the
        // summary.
        summary.frames_per_pose[pose] = stats.frames;
        ++i;
      } else if (kept != static_cast<std::uint8_t>(PromptDecision::Retry)) {
        co_return fail(tactile_aborted_error());
      }
    }
    co_return StepResult{};
  }

  // One pose's bag, recorded on a blocking thread.
  asio::awaitable<Result<CollectStats, SdkError>> record_pose(std::uint32_t i,
                                                              const std::string& pose) {
    const float seconds = params.seconds_per_pose;
    FeedbackEvent first = step_event("collect", i, pose);
    first.with_f32("collect_target", seconds);
    emit_feedback(sink, first);

    const base::channel::CancellationToken step_cancel = cancel.child_token();
    // The closure takes copies instead of this, because it runs on another thread and must not
    // touch the run's members.
    std::function<Result<CollectStats, SdkError>()> collect =
        [device = device, user_id = user_id, serial = serial, pose, partial_name = partial_name,
         sink = sink, step_cancel, i, seconds]() -> Result<CollectStats, SdkError> {
      const TactileCollectStep step{i, kPoseTotal, pose, seconds};
      tactile_calibration::CollectRequest request;
      request.seconds = seconds;
      request.pose_name = pose;
      request.progress = [sink, step](const CollectEvent& event) {
        // Other kinds of collect event are ignored; only progress becomes feedback.
        if (const auto* p = std::get_if<CollectProgress>(&event)) {
          tactile_collect_feedback(
              sink, step,
              TactileCollectNumbers{p->elapsed_s, static_cast<std::uint32_t>(p->paired_frames)});
        }
      };
      request.cancelled = [step_cancel] { return cancellation_check(step_cancel); };
      // Bag steps count from 1: pose index 0 is written as "step1_...", the numbering
      // run_dir_lacks_step_bag looks for.
      BagCollector collector(device, std::move(request), i + 1);
      auto collected = glove::tactile_collect(user_id, serial, fs::path(partial_name), collector);
      if (!collected) return fail(std::move(collected.error()));
      return collector.take();
    };
    auto collect_task = await_blocking_job(std::move(collect));
    auto collected = co_await std::move(collect_task);
    // The outer layer means the job itself failed, so the text names the task; the step's own
    // error is passed on unchanged below.
    if (!collected) co_return fail(calibrate_tactile_error("collect task: " + collected.error()));
    if (!*collected) {
      // Whatever error the interrupted work returned, a cancelled run reports the same cancelled
      // error.
      if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
      co_return fail(std::move(collected->error()));
    }
    co_return std::move(**collected);
  }

  // The dataset check of the recorded bags.
  asio::awaitable<StepResult> check_dataset() {
    // Tested before the event is sent, so a run that is already cancelled does not announce this
    // phase.
    if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
    emit_feedback(sink, state_event("check"));
    if (auto same = ensure_tactile_user(*store, user_id); !same)
      co_return fail(std::move(same.error()));
    // The check is given no way to stop early. A cancellation that arrives while it runs is
    // noticed at the start of train().
    std::function<Result<glove::TactileDatasetReport, SdkError>()> check =
        [user_id = user_id, serial = serial, partial_name = partial_name] {
          return glove::tactile_dataset_check(user_id, serial, fs::path(partial_name));
        };
    auto check_task = await_blocking_job(std::move(check));
    auto checked = co_await std::move(check_task);
    if (!checked) co_return fail(calibrate_tactile_error("check task: " + checked.error()));
    if (!*checked) co_return fail(std::move(checked->error()));
    // The check can complete and still list problems in the dataset; any entry ends the run before
    // training.
    if (const auto& errors = (**checked).errors; !errors.empty()) {
      co_return fail(calibrate_tactile_error(
          fmt::format("dataset check failed: {}", fmt::join(errors, "; "))));
    }
    co_return StepResult{};
  }

  // The contact model's training, with its epochs as progress.
  asio::awaitable<StepResult> train() {
    if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
    {
      FeedbackEvent train = state_event("train");
      // Epoch 0 marks the start of training, ahead of the reports that come from the training
      // itself.
      train.with_u32("epoch", 0).with_u32("epoch_total", params.epochs);
      emit_feedback(sink, train);
    }
    if (auto same = ensure_tactile_user(*store, user_id); !same)
      co_return fail(std::move(same.error()));
    const base::channel::CancellationToken step_cancel = cancel.child_token();
    const std::uint32_t epochs = params.epochs;
    std::function<Result<tactile::TrainOutcome, SdkError>()> body =
        [user_id = user_id, serial = serial, partial_name = partial_name, sink = sink, step_cancel,
         epochs] {
          const std::function<void(const tactile::TrainEvent&)> on_event =
              [sink](const tactile::TrainEvent& event) {
                if (const auto* e = std::get_if<tactile::TrainEpoch>(&event)) {
                  tactile_train_feedback(
                      sink, TactileTrainNumbers{e->epoch, e->max_epoch, e->train_loss, e->val_loss,
                                                e->best_val_loss});
                }
              };
          // Handed to the training so that it can ask, from its own thread, whether to stop.
          const std::function<bool()> cancelled = [step_cancel] {
            return cancellation_check(step_cancel);
          };
          return glove::tactile_train(user_id, serial, fs::path(partial_name), epochs, on_event,
                                      cancelled);
        };
    auto train_task = await_blocking_job(std::move(body));
    auto trained = co_await std::move(train_task);
    if (!trained) co_return fail(calibrate_tactile_error("train task: " + trained.error()));
    if (!*trained) {
      if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
      co_return fail(std::move(trained->error()));
    }
    const tactile::TrainOutcome& outcome = **trained;
    // Taken from the outcome, not from the requested parameter.
    summary.epochs = outcome.epochs;
    summary.best_val_loss = outcome.best_val_loss;
    summary.alive_taxels = outcome.alive_taxels;
    summary.dead_pct = outcome.dead_pct;
    co_return StepResult{};
  }

  // The trained model verified, installed as the glove's model and, when asked, the
  // sensitivity stored.
  asio::awaitable<StepResult> verify_and_install() {
    if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
    emit_feedback(sink, state_event("verify"));
    std::function<Result<tactile::ContactModelStatus, SdkError>()> verify =
        [trained_dir = trained_dir] { return glove::tactile_verify(trained_dir); };
    auto verify_task = await_blocking_job(std::move(verify));
    auto verified = co_await std::move(verify_task);
    if (!verified) co_return fail(calibrate_tactile_error("verify task: " + verified.error()));
    if (!*verified) co_return fail(std::move(verified->error()));
    const tactile::ContactModelStatus status = **verified;
    // Both flags are required, and the test stands before the promotion, so a model that fails it
    // never replaces the installed one.
    if (!status.loaded || !status.threshold_ok) {
      co_return fail(calibrate_tactile_error(
          fmt::format("trained model failed validation (loaded={}, threshold_ok={})", status.loaded,
                      status.threshold_ok)));
    }
    summary.verified_alive_taxels = status.alive_taxels;

    // The last look at the token: from here the promotion, the sensitivity and the final rename go
    // on until they succeed or fail.
    if (cancel.is_cancelled()) co_return fail(tactile_cancelled_error());
    if (auto same = ensure_tactile_user(*store, user_id); !same)
      co_return fail(std::move(same.error()));
    emit_feedback(sink, state_event("install"));
    std::function<Result<TactileModelPaths, SdkError>()> promote =
        [user_id = user_id, serial = serial, trained_dir = trained_dir, store = store] {
          return glove::tactile_promote(user_id, serial, trained_dir, *store);
        };
    auto promote_task = await_blocking_job(std::move(promote));
    auto promoted = co_await std::move(promote_task);
    if (!promoted) co_return fail(calibrate_tactile_error("promote task: " + promoted.error()));
    if (!*promoted) co_return fail(std::move(promoted->error()));
    // The installed location, which replaces the run directory's path as the model's place in the
    // result.
    summary.model_dir = (**promoted).dir;

    // Stored only after the promotion, so the new value is not written for a model that was never
    // installed. The value is set in the store first and then saved.
    if (params.sensitivity) {
      if (auto set = store->set_value(kSensitivityKey, toml::value<double>(*params.sensitivity));
          !set) {
        co_return fail(std::move(set.error()));
      }
      if (auto saved = store->save(); !saved) co_return fail(std::move(saved.error()));
    }
    co_return StepResult{};
  }
};

}  // namespace

asio::awaitable<Result<ActionOutcome, SdkError>> calibrate_tactile_run(ExecutorRun run) {
  auto params = parse_tactile_params(run.parameters);
  if (!params) co_return fail(std::move(params.error()));

  // The device's one-permit lock, tried once; the handle copy keeps the semaphore alive.
  auto holder = std::make_shared<OvixDevice>(run.device);
  // The aliasing constructor: the pointer refers to the lock inside the device handle but shares
  // ownership of the handle itself.
  std::shared_ptr<TactileCalibrationSemaphore> semaphore(holder,
                                                         &holder->tactile_calibration_lock());
  auto permit = acquire_tactile_calibration_lock(holder->device_name(), semaphore);
  if (!permit) co_return fail(std::move(permit.error()));
  // Held in the coroutine's frame until the run ends, so every co_return below gives the permit
  // back and the next run can start.
  std::optional<TactileCalibrationGuard> guard(std::move(*permit));

  const OvixDevice device = run.device;
  const std::string serial = device.serial_number();
  auto user = calibration_user(device);
  if (!user) co_return fail(user.error().plain());
  auto data_dir = tactile_calibration_data_dir(user->user_id, serial);
  if (!data_dir) co_return fail(std::move(data_dir.error()));
  // Read once and used for both names, so "run_1700000000000.partial" becomes "run_1700000000000".
  const std::uint64_t started = unix_time_ms();
  const std::string partial_name = fmt::format("run_{}.partial", started);
  const fs::path partial_dir = *data_dir / partial_name;
  TactileRun steps{device,
                   serial,
                   user->store,
                   user->user_id,
                   *params,
                   partial_name,
                   partial_dir / "trained_model",
                   run.cancellation.child_token(),
                   run.progress,
                   run.prompt,
                   {}};

  if (auto recorded = co_await steps.record_poses(); !recorded)
    co_return fail(std::move(recorded.error()));
  if (auto checked = co_await steps.check_dataset(); !checked)
    co_return fail(std::move(checked.error()));
  if (auto trained = co_await steps.train(); !trained) co_return fail(std::move(trained.error()));
  // Set ahead of the installation, which is harmless: if that step fails, the run returns its
  // error and the summary is never written out.
  steps.summary.installed = params->install;
  if (params->install) {
    if (auto installed = co_await steps.verify_and_install(); !installed)
      co_return fail(std::move(installed.error()));
  }

  // The run directory loses its ".partial" once everything has succeeded.
  const fs::path final_dir = *data_dir / fmt::format("run_{}", started);
  std::error_code ec;
  // The error_code overload reports a failed rename as a value, which becomes an SdkError instead
  // of an exception.
  fs::rename(partial_dir, final_dir, ec);
  if (ec) co_return fail(calibrate_tactile_error("finalize run dir: " + ec.message()));
  // Without installation the model stays in the run directory, so its path has to be built from
  // the new name; trained_dir still points at the ".partial" one.
  if (!params->install) steps.summary.model_dir = final_dir / "trained_model";
  // Sent only after the rename, so a listener that sees "done" can count on the finished directory
  // name.
  emit_feedback(steps.sink, state_event("done"));
  co_return ActionOutcome(
      TextActionOutcome{std::string(kAction), tactile_result_text(steps.summary)});
}

}  // namespace ovix::sdk
