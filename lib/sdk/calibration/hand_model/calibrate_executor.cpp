/*
 * Runs the `calibrate` action from its parameters to its result object: it collects the required
 * poses from the glove's `emf_poses` stream, fits a hand model on a blocking thread and publishes
 * it for the current user. `run_calibrate` drives the steps in order, and a coded error from one
 * of the required steps ends the run. A recording is made beside the collection on a best-effort
 * basis, so its failures are only logged or noted. The outcome of collection and fit is held back
 * until the recording is closed, because the recording's status is derived from it.
 */
#include "sdk/calibration/hand_model/calibrate_executor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/log/log.hpp"
#include "base/sha256.hpp"
#include "base/stop_gates.hpp"
#include "base/text/debug_text.hpp"
#include "base/text/trim.hpp"
#include "core/codec/toml_library.hpp"
#include "korvel/fit/calibrate.hpp"
#include "sdk/calibration/current_user.hpp"
#include "sdk/calibration/hand_model/calibrate_error.hpp"
#include "sdk/calibration/recording/capture.hpp"
#include "sdk/calibration/recording/ik_calibration.hpp"
#include "sdk/calibration/tactile/tactile_guard.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/telemetry/telemetry_worker.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kEntryTarget = "ovix_sdk::execute::executors::calibrate::entry";
// Shared by opening and finishing the recording. With a 5 ms pause between tries, 5000 ms allows
// about 1000 tries before the wait is given up.
constexpr std::chrono::milliseconds kHandoffLimit{5000};
constexpr std::chrono::milliseconds kHandoffPoll{5};

// The code matters beyond the message: `close_recording` compares against it to mark a recording
// as cancelled instead of failed.
SdkError cancelled_error() {
  return calibrate_error(kCalibrationCancelled, "Calibration cancelled by user");
}

// One synchronous request of the action's start-up: the cancellation is looked at before and
// after it, so that a cancelled action asks the glove nothing more, and a request that the
// cancellation cut short (it fails by it) or that ended after it ends the action as cancelled.
template <class Step>
std::invoke_result_t<Step> startup_request(const base::channel::CancellationToken& cancel,
                                           Step step) {
  // Holds the token by reference, which is enough because the step and the checks around it run
  // within this call.
  const std::function<bool()> cancelled = [&cancel] { return cancel.is_cancelled(); };
  return base::stop_wins(cancelled,
                         base::unless_stopped(cancelled, std::move(step), cancelled_error),
                         cancelled_error);
}

// Names are joined by a comma and a space inside brackets; an empty list gives `[]`.
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quoted(names[i]);
  }
  return out + "]";
}

// The `emf_poses` subscription (inside its rate guard) as the collection's frame source.
class EmfSubscriptionFrames final : public PoseFrameSource {
 public:
  explicit EmfSubscriptionFrames(ForcedRateSubscription<Subscription<core::EmfPoseArray>>& guard)
      : guard_(guard) {}
  asio::awaitable<Result<core::EmfPoseArray, SdkError>> recv() override {
    auto next = guard_.subscription().recv();
    Result<core::EmfPoseArray, SdkError> frame = co_await std::move(next);
    co_return frame;
  }

 private:
  // Borrowed, so the guard must outlive each `recv`. `run_calibrate` resets the guard only after
  // the collection has returned, and this source is not read after that.
  ForcedRateSubscription<Subscription<core::EmfPoseArray>>& guard_;
};

// A transform topic of the glove as a recording source.
class TfSubscription final : public TfSource {
 public:
  explicit TfSubscription(Subscription<core::FrameTransforms> s) : subscription_(std::move(s)) {}
  asio::awaitable<Result<core::FrameTransforms, SdkError>> recv() override {
    auto next = subscription_.recv();
    Result<core::FrameTransforms, SdkError> message = co_await std::move(next);
    co_return message;
  }

 private:
  // Owned, unlike the borrowed guard above: the source is handed on as a `unique_ptr`, so the
  // subscription must travel with it.
  Subscription<core::FrameTransforms> subscription_;
};

// Sleeps `d` on the coroutine's executor.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // The timer lives in the coroutine frame and so survives the suspension. Its destruction would
  // cancel the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

// Sends `Finish` and waits for the writer's reply as for the handoff: polled every 5 ms for at
// most 5 s, so that the runtime never blocks on the writer thread.
asio::awaitable<FinishReply> finish_recording(CalibrationRecordingHandle& recording,
                                              std::string status,
                                              std::optional<CalibrationOutputManifest> output) {
  auto reply = recording.send_finish(status, std::move(output));
  if (!reply) co_return fail(std::move(reply.error()));
  const auto deadline = std::chrono::steady_clock::now() + kHandoffLimit;
  while (true) {
    auto got = reply->try_recv();
    if (got) co_return std::move(*got);
    // Any other error means that no reply has come yet, and polling goes on. A closed channel can
    // no longer deliver one, so waiting for the deadline would gain nothing.
    if (got.error().code == base::channel::ChannelErrc::Closed) {
      co_return fail(std::string("calibration recording worker stopped before replying"));
    }
    // Tested after the receive, so a reply that arrived during the last pause is still taken even
    // when the deadline has passed meanwhile.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail(
          fmt::format("calibration recording worker timed out after {} ms", kHandoffLimit.count()));
    }
    co_await pause(kHandoffPoll);
  }
}

// What opening the recording came to: a handle, or why there is none (the action goes on).
struct OpenedRecording {
  std::optional<CalibrationRecordingHandle> handle;
  std::string unavailable;
};

// Keeps two kinds of failure apart. Cancellation is the only one returned as an error, and it ends
// the action; a worker that fails or takes too long gives a successful result with an empty
// `handle` and the reason in `unavailable`, and the calibration goes on without a recording.
asio::awaitable<Result<OpenedRecording, SdkError>> open_recording(
    CalibrationRecordingConfig config, const base::channel::CancellationToken& cancel) {
  // Looked at before the start, so that a run already cancelled does not set up a recording at
  // all.
  if (cancel.is_cancelled()) co_return fail(cancelled_error());
  PendingCalibrationRecording pending = PendingCalibrationRecording::start(std::move(config));
  const auto deadline = std::chrono::steady_clock::now() + kHandoffLimit;
  OpenedRecording out;
  while (true) {
    if (cancel.is_cancelled()) {
      pending.abandon();
      co_return fail(cancelled_error());
    }
    // Two layers: an empty optional means the worker is not ready yet, while a filled one holds
    // either the handle or the reason there is none.
    if (auto taken = pending.try_take()) {
      if (!*taken) {
        out.unavailable = std::move(taken->error().error);
        co_return out;
      }
      // The cancellation may have come after the check at the top of this round; the handle just
      // taken is then not passed on.
      if (cancel.is_cancelled()) co_return fail(cancelled_error());
      out.handle.emplace(std::move(**taken));
      co_return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      pending.abandon();
      out.unavailable =
          fmt::format("calibration recording worker timed out after {} ms", kHandoffLimit.count());
      co_return out;
    }
    co_await pause(kHandoffPoll);
  }
}

bool is_sdk_managed_model(const std::filesystem::path& path, std::string_view user_id) {
  auto models = user_models_dir(user_id);
  if (!models) return false;
  const std::string name = path.filename().string();
  // All three conditions must hold: `left_hand.urdf` directly in the user's models directory
  // matches, the same name in a subdirectory does not. Paths are compared as written, without
  // consulting the file system, so another spelling of the directory does not match either.
  return path.parent_path() == *models && name.find("_hand") != std::string::npos &&
         name.ends_with(".urdf");
}

// Writes the model for the side, then the store's hand-model keys and the caches.
Result<std::filesystem::path, SdkError> publish_calibrated_model(const OvixDevice& device,
                                                                 std::string_view user_id,
                                                                 bool right,
                                                                 const std::string& urdf) {
  // The file is written before anything else is touched: if the path or the write fails, the
  // function returns with the store's keys and the hub unchanged.
  auto target = user_hand_model_path(user_id, right ? HandSide::Right : HandSide::Left);
  if (!target) return fail(std::move(target.error()));
  std::error_code ec;
  std::filesystem::create_directories(target->parent_path(), ec);
  if (auto written = write_file_atomically(*target, urdf, "hand model"); !written) {
    return fail(SdkError::internal(std::move(written.error())));
  }
  const std::shared_ptr<SdkParamStore>& store = device.param_store();
  if (store) {
    // Custom means a path that is neither blank nor one of the SDK's own model files. In that case
    // `hand_model_content` is left as it is, so that the new model does not replace the one the
    // user chose, although the file for the side is still written.
    bool custom = false;
    if (auto path = store->get_string("calibration.hand_model_path")) {
      const std::string trimmed(base::trim_ascii_whitespace(*path));
      custom = !trimmed.empty() && !is_sdk_managed_model(trimmed, user_id);
    }
    if (!custom) (void)store->set_value("hand_model_content", toml::value<std::string>(urdf));
    bool removed = false;
    for (std::string_view key :
         {"calibration.hand_profile", "calibration.hand_model_paths.ovixhand",
          "calibration.hand_model_paths.ovixhand2", "calibration.hand_model_paths.hand_1",
          "calibration.hand_model_paths.hand_2"}) {
      // The removal stands on the left of `||` so that it runs for each key. With `removed` first,
      // short-circuiting would stop the removals after the first key found.
      removed = store->remove_value(key) != nullptr || removed;
    }
    if (removed) {
      // A failed save is only logged: the model is already on disk by now, and leftover keys do
      // not undo the publication.
      if (auto saved = store->save_if_dirty(user_id); !saved) {
        OVIX_LOG_WARN(kEntryTarget, "[calibrate] failed to persist legacy IK param cleanup: {}",
                      saved.error().message());
      } else {
        OVIX_LOG_INFO(kEntryTarget,
                      "[calibrate] removed legacy hand profile params from user params");
      }
    }
  }
  // Comes last, once the new file is in place, so that a reload triggered by the mark finds the
  // new model. It also runs for a device without a store.
  SubscriptionHub::global()->mark_user_hand_urdf_updated(user_id,
                                                         right ? HandSide::Right : HandSide::Left);
  return *target;
}

// The fit a test put in the place of lib/korvel's, if any.
std::mutex g_fit_mutex;
CalibrateFit g_fit;

// Returns a copy made under the lock. The fit then runs without holding the mutex, and a later
// `set_calibrate_fit` affects only fits whose copy has not been taken yet.
CalibrateFit current_fit() {
  std::lock_guard lock(g_fit_mutex);
  return g_fit;
}

}  // namespace

// Absent parameters keep the defaults of `CalibrateParams`. The checks stop at the first bad
// value, `recording_source` before `hand_profile`, so a call with both wrong reports only the
// former.
Result<CalibrateParams, SdkError> parse_calibrate_params(const ActionParams& parameters) {
  CalibrateParams out;
  if (auto it = parameters.find("recording_source"); it != parameters.end()) {
    auto text = it->second.as_string();
    if (!text) {
      return fail(calibrate_error(
          kCalibrationRecordingSource,
          "Invalid recording_source parameter type; expected ovix_cli, ovix_studio, or ovix_sdk"));
    }
    auto source = recording_source_from_name(*text);
    if (!source) {
      return fail(calibrate_error(
          kCalibrationRecordingSource,
          fmt::format("invalid recording_source {}; expected ovix_cli, ovix_studio, or ovix_sdk",
                      base::debug_quoted(*text))));
    }
    out.source = *source;
  }
  const auto flag = [&](std::string_view name) {
    auto it = parameters.find(name);
    // A missing flag and one that is not a boolean both read as false; unlike the two text
    // parameters, a wrong type here is no error.
    return it != parameters.end() && it->second.as_bool().value_or(false);
  };
  out.skip_constraints = flag("skip_constraints");
  out.include_quality_metrics = flag("include_quality_metrics");
  if (auto it = parameters.find("hand_profile"); it != parameters.end()) {
    auto text = it->second.as_string();
    if (!text) {
      return fail(calibrate_error(
          kCalibrationHandProfileType,
          "Invalid hand_profile parameter type; expected string ovixhand or ovixhand2"));
    }
    const std::string_view trimmed = base::trim_ascii_whitespace(*text);
    // The value has no effect on the fit but is still checked: `" ovixhand2 "` passes after
    // trimming and gives only the warning below, while an unknown name ends the action.
    if (trimmed != "ovixhand" && trimmed != "ovixhand2") {
      return fail(calibrate_error(
          kCalibrationHandProfileValue,
          fmt::format("Invalid hand_profile \"{}\"; expected ovixhand or ovixhand2", *text)));
    }
    OVIX_LOG_WARN(kEntryTarget,
                  "[calibrate] hand_profile=\"{}\" is deprecated and ignored: the profile "
                  "dimension was removed and "
                  "calibration now always produces one hand model per side using the canonical "
                  "baseline. Remove "
                  "this parameter from your call.",
                  trimmed);
  }
  return out;
}

// The result follows the order of `kCalibrationPoses`, not that of `required`, and a repeated name
// adds nothing. With a table A, B, C and required C, A, C the result is A, C. The pointers refer
// to the table's own entries.
Result<std::vector<const CalibrationPoseSpec*>, SdkError> select_calibration_poses(
    const std::vector<std::string>& required) {
  // Gathers all unknown names before failing, so that one error lists them together.
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!find_calibration_pose(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return fail(calibrate_error(
        kCalibrationPoseNotCollected,
        fmt::format("ovix_korvel::required_poses() requires poses {} that are not defined in SDK "
                    "CALIBRATION_POSES. Update SDK CALIBRATION_POSES (with constraints) to match "
                    "the korvel "
                    "rev pinned in lib/korvel/CMakeLists.txt.",
                    debug_list(missing))));
  }
  std::vector<const CalibrationPoseSpec*> out;
  for (const CalibrationPoseSpec& pose : kCalibrationPoses) {
    if (std::find(required.begin(), required.end(), pose.name) != required.end())
      out.push_back(&pose);
  }
  return out;
}

// The match is exact, so `"Left"` or an empty text is refused. Later steps only test for "left"
// and take anything else as a right hand, which holds because of this check.
Result<void, SdkError> check_calibrate_hand_side(std::string_view hand_side) {
  if (hand_side == "left" || hand_side == "right") return {};
  return fail(calibrate_error(
      kCalibrationHandSideUnknown,
      fmt::format(
          "device returned unknown hand_side \"{}\"; expected \"left\" or \"right\". Fix the "
          "device-side metadata before retrying calibrate.",
          hand_side)));
}

base::json::Value sdk_user_json(const UserInfo& user) {
  base::json::Object o;
  o.insert("user_id", user.user_id);
  o.insert("display_name", user.display_name);
  // An absent optional field leaves its key out of the object instead of storing a null.
  if (user.description) o.insert("description", *user.description);
  o.insert("is_default", user.is_default);
  o.insert("created_at", user.created_at);
  o.insert("updated_at", user.updated_at);
  if (user.external_id) o.insert("external_id", *user.external_id);
  return base::json::Value(std::move(o));
}

base::json::Value calibrate_result_json(const PoseFrames& frames, std::string_view handedness,
                                        std::string_view urdf_path, const UserInfo& user) {
  base::json::Object per_pose;
  for (const auto& [name, list] : frames)
    per_pose.insert(name, static_cast<std::uint64_t>(list.size()));
  base::json::Object o;
  // Counts poses, not frames: two poses with 30 and 28 frames give 2 here, and the 30 and 28
  // appear under `frames_per_pose`.
  o.insert("poses_collected", static_cast<std::uint64_t>(frames.size()));
  o.insert("frames_per_pose", base::json::Value(std::move(per_pose)));
  o.insert("handedness", std::string(handedness));
  o.insert("calibrated_urdf", std::string(urdf_path));
  o.insert("sdk_user", sdk_user_json(user));
  return base::json::Value(std::move(o));
}

// An empty function removes the replacement, because the fit falls back to `korvel::calibrate`
// when its copy is empty.
void set_calibrate_fit(CalibrateFit fit) {
  std::lock_guard lock(g_fit_mutex);
  g_fit = std::move(fit);
}

namespace {

// The fitted model's result object and the SHA-256 of its description.
using FitOutcome = Result<std::pair<base::json::Value, std::string>, SdkError>;

// The run's user: the device's store and its current user, who must be a named one.
struct RunUser {
  CalibrationUser current;
  UserInfo info;
};

// Each way to fail has its own code: no current user is 0x4104, an id that the lookup does not
// find is 0x4105, and the default user is 0x4108.
Result<RunUser, SdkError> named_calibration_user(const OvixDevice& device) {
  auto current = calibration_user(device);
  if (!current) {
    return fail(
        calibrate_error(kCalibrationUserUnavailable,
                        fmt::format("SDK user is not available: {}", current.error().error)));
  }
  auto user = find_sdk_user(current->user_id);
  if (!user)
    return fail(calibrate_error(kCalibrationUserUnknown,
                                fmt::format("SDK user is not available: {}", user.error())));
  // An empty id also stands for the default user, so either sign is enough to refuse the run.
  if (user->is_default || user->user_id.empty()) {
    return fail(calibrate_error(
        kCalibrationDefaultUser,
        "Default SDK user cannot run calibrate. Create a user profile first \u2014 e.g. "
        "SdkManager.create_user(\"user1\") then switch_user() \u2014 and calibrate again; "
        "calibration "
        "results are stored per user profile"));
  }
  return RunUser{std::move(*current), std::move(*user)};
}

// The glove's `emf_poses` stream, which the collection reads.
Result<Subscription<core::EmfPoseArray>, SdkError> subscribe_emf_poses(const OvixDevice& device) {
  auto subscription = device.subscribe<core::EmfPoseArray>("emf_poses");
  if (subscription) return subscription;
  OVIX_LOG_ERROR(kEntryTarget, "[calibrate] Failed to subscribe to emf_poses: {}",
                 subscription.error().message());
  return fail(calibrate_error(
      kCalibrationSubscribeFailed,
      fmt::format("Failed to subscribe to emf_poses: {}", subscription.error().message())));
}

// The glove's hand side, "left" or "right".
Result<std::string, SdkError> read_hand_side(const OvixDevice& device) {
  auto hand_side = device.get<std::string>("hand_side");
  if (!hand_side) {
    return fail(calibrate_error(
        kCalibrationHandSideUnreadable,
        fmt::format("Failed to GET hand_side from device: {}", hand_side.error().message())));
  }
  if (auto ok = check_calibrate_hand_side(*hand_side); !ok) return fail(std::move(ok.error()));
  return std::move(*hand_side);
}

CalibrationRecordingConfig recording_config(const OvixDevice& device, const std::string& user_id,
                                            const std::string& hand_side, RecordingSource source) {
  // Type codes of 4 and above become 0 before the cast to `ManifestDeviceType`: 3 stays 3, 7
  // becomes 0.
  const std::uint8_t type_code = device.device_type() >= 4 ? 0 : device.device_type();
  CalibrationRecordingConfig config;
  config.sdk_user_id = user_id;
  config.serial = device.serial_number();
  config.device_name = device.device_name();
  config.handedness = hand_side;
  // The function inside captures the device by value, because it can be called to open a topic
  // after this function has returned and must not depend on the caller's reference.
  config.target = RecordingTarget{
      device.serial_number(),
      [device](std::string_view topic) -> Result<std::unique_ptr<TfSource>, SdkError> {
        auto s = device.subscribe<core::FrameTransforms>(topic);
        if (!s) return fail(std::move(s.error()));
        return std::unique_ptr<TfSource>(std::make_unique<TfSubscription>(std::move(*s)));
      }};
  config.source = source;
  config.device_type = static_cast<ManifestDeviceType>(type_code);
  return config;
}

// The transform forwarders of the recording, one per transform topic, which run beside the
// collection until their stop token is cancelled.
struct TfForwarders {
  struct Forwarder {
    // Shared with the forwarding task, which receives it at its start. `close_recording` reads it
    // after the task has ended, and zero means that nothing was captured on the topic.
    std::shared_ptr<std::atomic<std::uint64_t>> count =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // Stays empty when the recording had no source for the topic, so that `join` does not wait for
    // a task that was never started.
    std::optional<base::channel::OneshotReceiver<bool>> ended;
  };
  std::array<Forwarder, 2> forwarders;  // by TfKind: tf, tf_static

  void start(CalibrationRecordingHandle& recording, const base::channel::CancellationToken& stop,
             const asio::any_io_executor& executor) {
    for (TfKind kind : {TfKind::Tf, TfKind::TfStatic}) {
      std::unique_ptr<TfSource> source = recording.take_tf_source(kind);
      if (!source) continue;
      Forwarder& f = forwarders[static_cast<int>(kind)];
      auto done = base::channel::make_oneshot<bool>();
      f.ended.emplace(std::move(done.second));
      auto task = recording.forward_tf(kind, std::move(source), stop, f.count);
      // The completion handler runs whether the task returned or threw, and it ignores the
      // exception. The end is therefore signalled in both cases, and `join` does not wait forever
      // on a failed forwarder.
      asio::co_spawn(executor, std::move(task),
                     [tx = std::make_shared<base::channel::OneshotSender<bool>>(
                          std::move(done.first))](std::exception_ptr) { (void)tx->send(true); });
    }
  }

  // Waits for one forwarder after the other, so the total wait is that of the slowest. Cancel
  // their stop token first; otherwise this lasts until the streams end by themselves.
  asio::awaitable<void> join() {
    for (Forwarder& f : forwarders) {
      if (f.ended) (void)co_await f.ended->async_recv(asio::use_awaitable);
    }
  }
};

// Stops the forwarders and finishes the recording with the run's status and output.
asio::awaitable<void> close_recording(CalibrationRecordingHandle& recording, TfForwarders& tf,
                                      base::channel::CancellationToken& forwarders_stop,
                                      const FitOutcome& outcome) {
  // The order matters: stop, wait, read the counts, then finish. Counts read before the join could
  // miss a message still being handled, and finishing earlier would close the recording while a
  // forwarder was still at work.
  forwarders_stop.cancel();
  co_await tf.join();
  if (tf.forwarders[0].count->load() == 0)
    recording.health()->note_incomplete("no /tf messages were captured during calibration");
  if (tf.forwarders[1].count->load() == 0) {
    recording.health()->note_incomplete("no /tf_static snapshot was captured during calibration");
  }
  std::string status = "success";
  std::optional<CalibrationOutputManifest> output;
  if (outcome) {
    output = CalibrationOutputManifest{outcome->second};
  } else {
    const SdkError& e = outcome.error();
    // The kind is tested along with the code, so only an `ExecuteError` with 0x4103 counts as a
    // cancellation; any other error gives "failed".
    status = e.kind() == SdkError::Kind::ExecuteError && e.code() == kCalibrationCancelled
                 ? "cancelled"
                 : "failed";
  }
  auto finishing = finish_recording(recording, std::move(status), std::move(output));
  auto finished = co_await std::move(finishing);
  if (!finished)
    recording.health()->note_incomplete("failed to finalize full.mcap: " + finished.error());
  for (const std::string& w : recording.warnings_snapshot()) {
    OVIX_LOG_WARN(kEntryTarget, "[calibrate] calibration recording: {}", w);
  }
}

// The poses as usage telemetry, while telemetry runs in this process; a failure (the record
// over its cap among them) only reaches the debug log.
asio::awaitable<void> record_poses_telemetry(const std::string& user_id, const std::string& urdf,
                                             const std::string& sn, const PoseFrames& frames) {
  if (!telemetry_switches().first) co_return;
  // Captures copies of the model text and the frames, because the job runs on another thread and
  // should not lean on references held by this coroutine.
  std::function<Result<void, std::string>()> record_poses = [user = user_id, urdf, sn, frames] {
    auto recorded = record_ik_calibration(user, urdf, sn, frames);
    if (!recorded) return Result<void, std::string>(fail(recorded.error().text()));
    return Result<void, std::string>{};
  };
  auto ik_job = start_blocking_job(std::move(record_poses));
  auto recorded = co_await ik_job.async_recv(asio::use_awaitable);
  std::optional<std::string> why;
  // Failures can sit in three layers: the job gave no result, the job itself failed, or the
  // recording returned an error. Only the first two are wrapped here; the third was already turned
  // into its text inside the job.
  if (!recorded) {
    why = IkCalibrationError{4, "the recording task stopped"}.text();
  } else if (!*recorded) {
    why = IkCalibrationError{4, recorded->error()}.text();
  } else if (!**recorded) {
    why = (**recorded).error();
  }
  if (why) OVIX_LOG_DEBUG(kEntryTarget, "failed to record data.ik_calibration: {}", *why);
}

// What the fit of the collected poses needs.
struct FitInputs {
  // The three pointers are borrowed and must stay valid until the fit has been awaited.
  // `run_calibrate` points them at its own locals and parameter and awaits within the same scope.
  const OvixDevice* device = nullptr;
  const RunUser* user = nullptr;
  const CalibrateParams* params = nullptr;
  std::string hand_side;
  base::channel::CancellationToken cancel;
};

// The user check, the fit on a blocking thread, the model's publication and the result object.
asio::awaitable<FitOutcome> fit_and_publish(const FitInputs& in, const PoseFrames& collected) {
  const std::string& user_id = in.user->current.user_id;
  const bool is_left = in.hand_side == "left";
  // True for a right hand; it is passed on below as the `right` argument that selects the side of
  // the published file.
  const bool mirror = !is_left;
  // Done before the fit, so that when the store has moved to another user the run ends without
  // computing or writing a model.
  if (auto same = in.user->current.store->ensure_user(user_id); !same) {
    co_return fail(calibrate_error(
        kCalibrationUserChanged,
        fmt::format("SDK user changed during calibration: {}", same.error().message())));
  }
  // A copy in the library's own container. The fit consumes it, while `collected` is still needed
  // afterwards for the telemetry and the frame counts of the result.
  korvel::PoseFrames fit_input(collected.begin(), collected.end());
  // Mutable because the frames are moved out of the closure into the fit, so the body can be run
  // only once. The replacement fit is read here, when the job is built, not when it starts.
  std::function<Result<korvel::CalibrationResult, korvel::CalibrateError>()> body =
      [fit_input = std::move(fit_input), is_left, fit = current_fit()]() mutable {
        if (fit) return fit(std::move(fit_input), is_left);
        return korvel::calibrate(std::move(fit_input), is_left, 0);
      };
  auto job = start_blocking_job(std::move(body));
  auto fitted = co_await job.async_recv(asio::use_awaitable);
  // Three layers are checked from the outside in. No result from the job and an error of the job
  // itself both give 0x4202; an error returned by the fit gives 0x4203.
  if (!fitted)
    co_return fail(calibrate_error(kCalibrationFitPanicked,
                                   "Calibration task panicked: calibration worker stopped"));
  if (!*fitted)
    co_return fail(calibrate_error(kCalibrationFitPanicked,
                                   fmt::format("Calibration task panicked: {}", fitted->error())));
  if (!**fitted)
    co_return fail(calibrate_error(
        kCalibrationFitFailed, fmt::format("Calibration failed: {}", (**fitted).error().text())));
  // A running fit is not interrupted; a cancellation during it takes effect here, before anything
  // is published. This is the last look at the token, so a later cancellation no longer changes
  // the outcome.
  if (in.cancel.is_cancelled()) co_return fail(cancelled_error());
  const korvel::CalibrationResult& fit = ***fitted;
  // Taken over the same text that is written to the model file. It does not go into the result
  // object but into the recording's output entry.
  const std::string sha = base::sha256_hex(fit.urdf_xml);
  auto path = publish_calibrated_model(*in.device, user_id, mirror, fit.urdf_xml);
  if (!path) {
    co_return fail(calibrate_error(
        kCalibrationPublishFailed,
        fmt::format("Failed to publish calibrated hand model: {}", path.error().message())));
  }
  OVIX_LOG_INFO(kEntryTarget,
                "[calibrate] published user hand model to {}; online IK resources will reload",
                path->string());
  // Follows the publication and returns nothing, so a telemetry failure cannot change the outcome,
  // though the run does wait for the job to end.
  co_await record_poses_telemetry(user_id, fit.urdf_xml, in.device->serial_number(), collected);
  base::json::Value result =
      calibrate_result_json(collected, in.hand_side, path->string(), in.user->info);
  // The quality keys are added only on request; without the flag they are absent, not empty.
  if (in.params->include_quality_metrics) {
    base::json::Object& o = result.as_object();
    o.insert("quality_grade", fit.summary.quality_grade);
    o.insert("position_rms_mm", fit.summary.position_rms_mm);
    o.insert("rotation_rms_deg", fit.summary.rotation_rms_deg);
    o.insert("hyperext_joints", static_cast<std::uint64_t>(fit.summary.hyperext_joints));
  }
  co_return std::pair{std::move(result), sha};
}

}  // namespace

asio::awaitable<Result<ActionOutcome, SdkError>> run_calibrate(ExecutorRun run) {
  const OvixDevice& device = run.device;
  // A copy for the whole run, which is handed to the start-up requests, the collection and the fit
  // alike.
  const base::channel::CancellationToken cancel = run.cancellation;
  OVIX_LOG_INFO(kEntryTarget, "[calibrate] Starting calibration pipeline");

  // The parameter type checks come first, then the user, then the rest of the
  // parameters: `parse_calibrate_params` reads them all, so the user checks follow it.
  auto params = parse_calibrate_params(run.parameters);
  if (!params) co_return fail(std::move(params.error()));
  // The start-up's requests are synchronous: the cancellation is looked at around each.
  auto user = startup_request(cancel, [&] { return named_calibration_user(device); });
  if (!user) co_return fail(std::move(user.error()));
  auto subscription = startup_request(cancel, [&] { return subscribe_emf_poses(device); });
  if (!subscription) co_return fail(std::move(subscription.error()));

  const std::vector<std::string> required = korvel::required_poses();
  // Checked before the glove's rate is forced or a recording opened, so a mismatch between the
  // library's poses and the table ends the run early.
  auto poses = select_calibration_poses(required);
  if (!poses) co_return fail(std::move(poses.error()));
  OVIX_LOG_INFO(kEntryTarget, "[calibrate] Will collect {} poses (korvel required: {})",
                poses->size(), debug_list(required));

  auto hand_side = startup_request(cancel, [&] { return read_hand_side(device); });
  if (!hand_side) co_return fail(std::move(hand_side.error()));
  const bool is_left = *hand_side == "left";
  OVIX_LOG_INFO(kEntryTarget, "[calibrate] hand_side={}, handedness={}, mirror_y={}", *hand_side,
                is_left ? "Left" : "Right", is_left ? "true" : "false");

  auto hub = SubscriptionHub::global();
  auto guarded = startup_request(cancel, [&] {
    return force_emf_poses_full_rate(*hub, device.serial_number(), std::move(*subscription));
  });
  if (!guarded) co_return fail(std::move(guarded.error()));
  // Optional so that the forced rate can be ended right after the collection instead of at the end
  // of the run. On an early return its destruction takes care of it.
  std::optional<ForcedRateSubscription<Subscription<core::EmfPoseArray>>> guard(
      std::move(*guarded));

  // The calibration recording (best effort).
  auto opened_task = open_recording(
      recording_config(device, user->current.user_id, *hand_side, params->source), cancel);
  auto opened = co_await std::move(opened_task);
  if (!opened) co_return fail(std::move(opened.error()));
  if (!opened->handle) {
    OVIX_LOG_WARN(kEntryTarget, "[calibrate] calibration recording is unavailable: {}",
                  opened->unavailable);
  }
  // From here on an empty handle means running without a recording, so each use tests it first.
  std::optional<CalibrationRecordingHandle>& recording = opened->handle;
  // A child token lets `close_recording` stop the forwarders after a successful run without
  // cancelling the run itself, while a cancelled run stops them too.
  base::channel::CancellationToken forwarders_stop = cancel.child_token();
  TfForwarders tf;
  if (recording) tf.start(*recording, forwarders_stop, co_await asio::this_coro::executor);

  // Collection, then the fit and publication.
  FitOutcome outcome = fail(cancelled_error());
  {
    EmfSubscriptionFrames frames(*guard);
    CollectionInputs in;
    in.frames = &frames;
    in.poses = std::move(*poses);
    in.feedback = run.progress;
    in.cancel = cancel;
    in.skip_constraints = params->skip_constraints;
    in.mirror = !is_left;
    in.recording = recording ? &*recording : nullptr;
    auto collect_task = collect_poses(std::move(in));
    auto collected = co_await std::move(collect_task);
    // Placed before the error check and the fit: both paths release the stream, and the glove does
    // not stay at full rate while the fit computes.
    guard.reset();  // restores the emf_poses rate
    if (!collected) {
      outcome = fail(std::move(collected.error()));
    } else {
      OVIX_LOG_INFO(kEntryTarget, "[calibrate] Collection complete: {} poses", collected->size());
      const FitInputs fit_in{&device, &*user, &*params, *hand_side, cancel};
      auto fit_task = fit_and_publish(fit_in, *collected);
      outcome = co_await std::move(fit_task);
    }
  }

  // Reached on success, failure and cancellation alike, since nothing after the opening returns
  // early. The outcome is passed in for the status and is returned only once the recording has
  // been closed.
  if (recording) co_await close_recording(*recording, tf, forwarders_stop, outcome);
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return ActionOutcome(CalibrateOutcome{std::move(outcome->first)});
}

}  // namespace ovix::sdk
