/*
 * Runs the selected poses one after another in a single coroutine, frame by frame. Frames enter
 * through next_pose_frame alone, which applies the pose's deadline and the cancellation, so both
 * waiting phases end in the same way. collect_poses owns one stillness window and lends it to both
 * phases: wait_for_movement clears it, and capture_pose fills it and judges the hand by it. Hold,
 * collection and event times are measured on the caller's clock. The first failure ends the run,
 * and the frames of poses already finished are not returned.
 */
#include "sdk/calibration/hand_model/pose_collection.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <optional>

#include "base/log/log.hpp"
#include "sdk/calibration/hand_model/calibrate_error.hpp"
#include "sdk/calibration/hand_model/pose_diagnostics.hpp"
#include "sdk/calibration/hand_model/stability_window.hpp"
#include "sdk/calibration/recording/capture.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kCollectorTarget = "ovix_sdk::execute::executors::calibrate::collector";
// Seconds shown in the events only. The loop itself decides by kPoseHold and kPoseCollect, so a
// change to those has to be repeated here.
constexpr float kHoldTarget = 1.0f;
constexpr float kCollectTarget = 1.0f;
constexpr float kVarianceTarget = static_cast<float>(kStillThreshold);

using Clock = std::chrono::steady_clock;

// For events and log lines; the loop compares clock durations directly, without rounding to float.
float seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<float>(to - from).count();
}

// Takes positions only, so a hand that turns without moving its points doesn't count as moving.
// Orientation matters only to the pose checks.
std::vector<std::array<float, 3>> point_frame(const core::EmfPoseArray& frame) {
  std::vector<std::array<float, 3>> points;
  points.reserve(frame.poses.size());
  for (const core::EmfPose& p : frame.poses) points.push_back(p.pose.position);
  return points;
}

// Infinity stands for "no variance yet", so a reader comparing it with the target never takes the
// marker for a still hand.
float variance_f32(double variance) {
  return variance == StabilityWindow::kNoVariance ? std::numeric_limits<float>::infinity()
                                                  : static_cast<float>(variance);
}

// The next frame of a pose, racing its deadline and the cancellation.
asio::awaitable<Result<core::EmfPoseArray, SdkError>> next_pose_frame(const CollectionInputs& in,
                                                                      Clock::time_point deadline,
                                                                      std::string_view pose) {
  using namespace asio::experimental::awaitable_operators;
  const auto timed_out = [&]() -> Result<core::EmfPoseArray, SdkError> {
    OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Pose '{}' timed out after {}s", pose,
                  kPoseTimeout.count());
    return fail(
        calibrate_error(kCalibrationPoseNotCollected,
                        fmt::format("Pose '{}' timed out after {}s", pose, kPoseTimeout.count())));
  };
  const auto cancelled = [&]() -> Result<core::EmfPoseArray, SdkError> {
    OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Cancelled by user during pose '{}'", pose);
    return fail(calibrate_error(kCalibrationCancelled, "Calibration cancelled by user"));
  };
  // Cancellation is tested before the deadline, so a cancelled run reports the cancellation even
  // if its time is also up.
  if (in.cancel.is_cancelled()) co_return cancelled();
  // The deadline is on the caller's clock but the timer runs on the real one, so only the
  // remainder is carried over: 119.5 s into a 120 s pose, the timer gets 0.5 s.
  const auto left = deadline - in.now();
  if (left <= Clock::duration::zero()) co_return timed_out();

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(left);
  auto wait_deadline = timer.async_wait(asio::use_awaitable);
  auto wait_cancel = in.cancel.async_wait(asio::use_awaitable);
  // The first operation to succeed cancels the other two, and the race returns only once those
  // have ended. A source's recv therefore has to react to cancellation, or it would hold up a
  // timeout.
  auto wait_frame = in.frames->recv();
  // On the action's strand (see `ExecuteBuilder::run`).
  auto race = std::move(wait_deadline) || std::move(wait_cancel) || std::move(wait_frame);
  auto woke = co_await std::move(race);
  // The index follows the order of the operands in the race: 0 deadline, 1 cancellation, 2 frame.
  // Reordering them means changing these tests too.
  if (woke.index() == 0) co_return timed_out();
  if (woke.index() == 1) co_return cancelled();
  Result<core::EmfPoseArray, SdkError>& frame = std::get<2>(woke);
  if (!frame) {
    const SdkError::Kind kind = frame.error().kind();
    // Both kinds mean that no more frames will come, so they share one calibration error. Other
    // receive errors are passed on as they are.
    if (kind == SdkError::Kind::Disconnected || kind == SdkError::Kind::StreamClosed) {
      OVIX_LOG_WARN(kCollectorTarget, "[calibrate] EMF data stream closed during pose '{}'", pose);
      co_return fail(calibrate_error(kCalibrationStreamClosed,
                                     fmt::format("EMF data stream closed during pose '{}'", pose)));
    }
    OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Unexpected error during pose '{}': {}", pose,
                  frame.error().message());
    co_return fail(std::move(frame.error()));
  }
  // A frame can win the race and still be late by the caller's clock, which may run faster than
  // the timer. It is dropped before it reaches the recording.
  if (in.now() >= deadline) co_return timed_out();
  // The recording gets each frame accepted here, including those seen while waiting for movement
  // and those capture_pose later discards. It has to come before the move below.
  if (in.recording) in.recording->submit_emf_frame(*frame);
  co_return std::move(*frame);
}

// One pose of the run: its place in the plan, its deadline and its checks.
struct PoseStep {
  // Points at the inputs held by collect_poses, which outlive each step.
  const CollectionInputs* in = nullptr;
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::string name;
  // A view of the pose's checks, empty when the constraints are skipped.
  std::span<const PoseCheck> checks;
  // Set once per pose. Movement, hold, collection and restarts all draw on the same time.
  Clock::time_point deadline;

  FeedbackEvent event(std::string_view state) const {
    FeedbackEvent e("calibrate");
    e.with_u32("step_index", index)
        .with_string("step_name", name)
        .with_u32("step_total", total)
        .with_string("state", state);
    return e;
  }
  void send(FeedbackEvent e) const {
    if (in->feedback) in->feedback(std::move(e));
  }
};

// The frames kept for a pose, with how often its collection started and how many frames were
// thrown away because the hand moved.
struct PoseCapture {
  // Holds the current attempt only, so a finished capture is one unbroken run of good frames.
  std::vector<core::EmfPoseArray> frames;
  std::uint32_t attempts = 0;
  std::uint64_t discarded = 0;
};

// Waits until the hand moves away from the previous pose; `still` starts over then.
asio::awaitable<Result<void, SdkError>> wait_for_movement(const PoseStep& step,
                                                          StabilityWindow& still) {
  step.send(step.event("waiting_movement"));
  OVIX_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' waiting for movement",
                step.index + 1, step.total, step.name);
  // A new window for each pose, so movement is judged only on frames received since this wait
  // began.
  StabilityWindow movement(kMovementWindowLen, kMovementThreshold);
  while (true) {
    auto frame = co_await next_pose_frame(*step.in, step.deadline, step.name);
    if (!frame) co_return fail(std::move(frame.error()));
    const auto points = point_frame(*frame);
    movement.push(points);
    const double v = movement.last_variance();
    // The marker for "no variance" is excluded first, as it is not a measurement.
    if (v != StabilityWindow::kNoVariance && v > kMovementThreshold) {
      OVIX_LOG_INFO(kCollectorTarget,
                    "[calibrate] Pose {}/{}: '{}' movement detected (variance={:.6f})",
                    step.index + 1, step.total, step.name, v);
      // Drops the previous pose's points, so stillness has to be shown again from frames after the
      // movement.
      still.reset();
      co_return Result<void, SdkError>{};
    }
  }
}

// Holds the pose still and within its checks for a second, then keeps a second of frames; a
// frame that leaves the pose throws the collected ones away and restarts the hold.
asio::awaitable<Result<PoseCapture, SdkError>> capture_pose(const PoseStep& step,
                                                            StabilityWindow& still) {
  const CollectionInputs& in = *step.in;
  OVIX_LOG_INFO(
      kCollectorTarget,
      "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {:.1f}s, collect {:.1f}s)",
      step.index + 1, step.total, step.name, 1.0, 1.0);
  // The two times are the loop's state: neither set means not yet in the pose, only hold_start
  // means holding, both mean collecting. collect_start is never set without hold_start.
  std::optional<Clock::time_point> hold_start;
  std::optional<Clock::time_point> collect_start;
  PoseCapture capture;
  Clock::time_point last_progress = in.now();
  while (true) {
    auto frame = co_await next_pose_frame(in, step.deadline, step.name);
    if (!frame) co_return fail(std::move(frame.error()));
    const auto points = point_frame(*frame);
    // The window and the checks both run on every frame, with no short cut between them: the
    // window needs each frame, and the events report both results.
    const bool stable = still.push(points);
    const bool ok = evaluate_pose_checks(step.checks, *frame, in.mirror);
    const Clock::time_point now = in.now();
    const float variance = variance_f32(still.last_variance());
    // Reads the current frame for the diagnostics, so events have to be built before that frame is
    // moved into the capture.
    const auto with_state = [&](FeedbackEvent e, bool variance_ok, bool constraints_ok) {
      e.with_bool("variance_ok", variance_ok)
          .with_bool("constraints_ok", constraints_ok)
          .with_f32("variance", variance)
          .with_f32("variance_target", kVarianceTarget);
      add_pose_diagnostics(e, step.checks, *frame, in.mirror);
      return e;
    };
    // A progress event at most every `kProgressInterval`.
    const auto progress_due = [&] {
      // Answering true also restarts the interval, so ask once per frame. With frames 10 ms apart,
      // 300 ms is still 12 ns short of the interval, and the next event comes at 310 ms.
      if (now - last_progress < kProgressInterval) return false;
      last_progress = now;
      return true;
    };
    if (!(stable && ok)) {
      if (collect_start) {
        OVIX_LOG_WARN(kCollectorTarget,
                      "[calibrate] Pose '{}' moved during collection, discarding {} frames and "
                      "restarting hold",
                      step.name, capture.frames.size());
        const std::uint64_t lost = capture.frames.size();
        // The sum stops at the largest value instead of wrapping to a small count.
        capture.discarded =
            capture.discarded > UINT64_MAX - lost ? UINT64_MAX : capture.discarded + lost;
        collect_start.reset();
        capture.frames.clear();
      }
      if (progress_due() && in.feedback) {
        FeedbackEvent e = step.event("waiting_stable");
        e.with_f32("hold_elapsed", 0).with_f32("hold_target", kHoldTarget);
        in.feedback(with_state(std::move(e), stable, ok));
      }
      // One bad frame costs the whole hold; the second isn't added up from pieces.
      hold_start.reset();
      continue;
    }
    if (!hold_start) hold_start = now;
    if (!collect_start) {
      // With frames 10 ms apart and a window that fills on frame 19, the hold starts at frame 19
      // and is confirmed at frame 119.
      if (now - *hold_start >= kPoseHold) {
        OVIX_LOG_INFO(
            kCollectorTarget,
            "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={:.6f}), collecting",
            step.index + 1, step.total, step.name, still.last_variance());
        collect_start = now;
        capture.attempts = capture.attempts == UINT32_MAX ? capture.attempts : capture.attempts + 1;
        capture.frames.clear();
        // Sent at once, whatever the progress interval says, and without restarting it, so a
        // regular progress event may follow soon after.
        if (in.feedback) {
          FeedbackEvent e = step.event("collecting");
          e.with_f32("collect_elapsed", 0).with_f32("collect_target", kCollectTarget);
          in.feedback(with_state(std::move(e), true, true));
        }
        // The frame that completes the hold is already the first one collected.
        capture.frames.push_back(std::move(*frame));
      } else if (progress_due() && in.feedback) {
        FeedbackEvent e = step.event("waiting_stable");
        e.with_f32("hold_elapsed", seconds_between(*hold_start, now))
            .with_f32("hold_target", kHoldTarget);
        in.feedback(with_state(std::move(e), true, true));
      }
      continue;
    }
    if (progress_due() && in.feedback) {
      FeedbackEvent e = step.event("collecting");
      e.with_f32("collect_elapsed", seconds_between(*collect_start, now))
          .with_f32("collect_target", kCollectTarget);
      in.feedback(with_state(std::move(e), true, true));
    }
    // Kept before the time is tested, so the closing frame counts too: frames 119 to 219 at 10 ms
    // make 101.
    capture.frames.push_back(std::move(*frame));
    if (now - *collect_start >= kPoseCollect) {
      OVIX_LOG_INFO(kCollectorTarget,
                    "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {:.1f}s)",
                    step.index + 1, step.total, step.name, capture.frames.size(),
                    seconds_between(*collect_start, now));
      FeedbackEvent e = step.event("done");
      e.with_u32("frames_collected", static_cast<std::uint32_t>(capture.frames.size()));
      step.send(std::move(e));
      co_return capture;
    }
  }
}

}  // namespace

// Takes the inputs by value, so the coroutine owns them while each step points at them. Every pose
// pointer must be non-null and stay valid for the run. An empty selection returns an empty map.
asio::awaitable<Result<PoseFrames, SdkError>> collect_poses(CollectionInputs in) {
  PoseFrames out;
  StabilityWindow still(kStillWindowLen, kStillThreshold);
  const auto n = static_cast<std::uint32_t>(in.poses.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const CalibrationPoseSpec& pose = *in.poses[i];
    const PoseStep step{&in,
                        i,
                        n,
                        std::string(pose.name),
                        in.skip_constraints ? std::span<const PoseCheck>() : pose.checks,
                        in.now() + kPoseTimeout};
    // The first pose has no earlier pose to leave, so it goes straight to the hold.
    if (i > 0) {
      auto moved = co_await wait_for_movement(step, still);
      if (!moved) co_return fail(std::move(moved.error()));
    }
    auto captured = co_await capture_pose(step, still);
    if (!captured) co_return fail(std::move(captured.error()));
    // The recording takes its step while the frames are still in the capture; the line after moves
    // them into the result.
    if (in.recording)
      in.recording->queue_step(i, step.name, captured->frames, captured->attempts,
                               captured->discarded);
    // If a pose is selected twice, the later capture replaces the earlier one under the same name.
    out.insert_or_assign(step.name, std::move(captured->frames));
  }
  co_return out;
}

}  // namespace ovix::sdk
