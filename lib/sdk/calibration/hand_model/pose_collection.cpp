#include "sdk/calibration/hand_model/pose_collection.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "sdk/calibration/recording/capture.hpp"
#include "sdk/calibration/hand_model/calibrate_error.hpp"
#include "sdk/calibration/hand_model/pose_diagnostics.hpp"
#include "sdk/calibration/hand_model/stability_window.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kCollectorTarget = "ovix_sdk::execute::executors::calibrate::collector";
constexpr float kHoldTarget = 1.0f;
constexpr float kCollectTarget = 1.0f;
constexpr float kVarianceTarget = static_cast<float>(kStillThreshold);

using Clock = std::chrono::steady_clock;

float seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<float>(to - from).count();
}

std::vector<std::array<float, 3>> point_frame(const core::EmfPoseArray& frame) {
  std::vector<std::array<float, 3>> points;
  points.reserve(frame.poses.size());
  for (const core::EmfPose& p : frame.poses) points.push_back(p.pose.position);
  return points;
}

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
    OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Pose '{}' timed out after {}s", pose, kPoseTimeout.count());
    return fail(calibrate_error(kCalibrationPoseNotCollected, fmt::format("Pose '{}' timed out after {}s", pose, kPoseTimeout.count())));
  };
  const auto cancelled = [&]() -> Result<core::EmfPoseArray, SdkError> {
    OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Cancelled by user during pose '{}'", pose);
    return fail(calibrate_error(kCalibrationCancelled, "Calibration cancelled by user"));
  };
  if (in.cancel.is_cancelled()) co_return cancelled();
  const auto left = deadline - in.now();
  if (left <= Clock::duration::zero()) co_return timed_out();

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(left);
  auto wait_deadline = timer.async_wait(asio::use_awaitable);
  auto wait_cancel = in.cancel.async_wait(asio::use_awaitable);
  auto wait_frame = in.frames->recv();
  auto race = std::move(wait_deadline) || std::move(wait_cancel) || std::move(wait_frame);
  auto woke = co_await std::move(race);
  if (woke.index() == 0) co_return timed_out();
  if (woke.index() == 1) co_return cancelled();
  Result<core::EmfPoseArray, SdkError>& frame = std::get<2>(woke);
  if (!frame) {
    const SdkError::Kind kind = frame.error().kind();
    if (kind == SdkError::Kind::Disconnected || kind == SdkError::Kind::StreamClosed) {
      OVIX_LOG_WARN(kCollectorTarget, "[calibrate] EMF data stream closed during pose '{}'", pose);
      co_return fail(calibrate_error(kCalibrationStreamClosed, fmt::format("EMF data stream closed during pose '{}'", pose)));
    }
    OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Unexpected error during pose '{}': {}", pose,
                  frame.error().message());
    co_return fail(std::move(frame.error()));
  }
  if (in.now() >= deadline) co_return timed_out();
  if (in.recording) in.recording->submit_emf_frame(*frame);
  co_return std::move(*frame);
}

}  // namespace

asio::awaitable<Result<PoseFrames, SdkError>> collect_poses(CollectionInputs in) {
  PoseFrames out;
  StabilityWindow still(kStillWindowLen, kStillThreshold);
  const auto n = static_cast<std::uint32_t>(in.poses.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const CalibrationPoseSpec& pose = *in.poses[i];
    const std::string name(pose.name);
    const std::span<const PoseCheck> checks =
        in.skip_constraints ? std::span<const PoseCheck>() : pose.checks;
    const Clock::time_point deadline = in.now() + kPoseTimeout;
    const auto event = [&](std::string_view state) {
      FeedbackEvent e("calibrate");
      e.with_u32("step_index", i).with_string("step_name", name).with_u32("step_total", n).with_string("state", state);
      return e;
    };

    if (i > 0) {
      if (in.feedback) in.feedback(event("waiting_movement"));
      OVIX_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' waiting for movement", i + 1, n, name);
      StabilityWindow movement(kMovementWindowLen, kMovementThreshold);
      while (true) {
        auto frame = co_await next_pose_frame(in, deadline, name);
        if (!frame) co_return fail(std::move(frame.error()));
        const auto points = point_frame(*frame);
        movement.push(points);
        const double v = movement.last_variance();
        if (v != StabilityWindow::kNoVariance && v > kMovementThreshold) {
          OVIX_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' movement detected (variance={:.6f})", i + 1,
                        n, name, v);
          still.reset();
          break;
        }
      }
    }

    OVIX_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {:.1f}s, collect {:.1f}s)",
                  i + 1, n, name, 1.0, 1.0);
    std::optional<Clock::time_point> hold_start;
    std::optional<Clock::time_point> collect_start;
    std::vector<core::EmfPoseArray> collected;
    std::uint32_t attempts = 0;
    std::uint64_t discarded = 0;
    Clock::time_point last_progress = in.now();
    while (true) {
      auto frame = co_await next_pose_frame(in, deadline, name);
      if (!frame) co_return fail(std::move(frame.error()));
      const auto points = point_frame(*frame);
      const bool stable = still.push(points);
      const bool ok = evaluate_pose_checks(checks, *frame, in.mirror);
      const Clock::time_point now = in.now();
      const float variance = variance_f32(still.last_variance());
      const auto with_state = [&](FeedbackEvent e, bool variance_ok, bool constraints_ok) {
        e.with_bool("variance_ok", variance_ok)
            .with_bool("constraints_ok", constraints_ok)
            .with_f32("variance", variance)
            .with_f32("variance_target", kVarianceTarget);
        add_pose_diagnostics(e, checks, *frame, in.mirror);
        return e;
      };
      if (stable && ok) {
        if (!hold_start) hold_start = now;
        const auto held = now - *hold_start;
        if (!collect_start) {
          if (held >= kPoseHold) {
            OVIX_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={:.6f}), collecting",
                          i + 1, n, name, still.last_variance());
            collect_start = now;
            attempts = attempts == UINT32_MAX ? attempts : attempts + 1;
            collected.clear();
            if (in.feedback) {
              FeedbackEvent e = event("collecting");
              e.with_f32("collect_elapsed", 0).with_f32("collect_target", kCollectTarget);
              in.feedback(with_state(std::move(e), true, true));
            }
            collected.push_back(std::move(*frame));
          } else if (now - last_progress >= kProgressInterval) {
            last_progress = now;
            if (in.feedback) {
              FeedbackEvent e = event("waiting_stable");
              e.with_f32("hold_elapsed", seconds_between(*hold_start, now)).with_f32("hold_target", kHoldTarget);
              in.feedback(with_state(std::move(e), true, true));
            }
          }
        } else {
          if (now - last_progress >= kProgressInterval) {
            last_progress = now;
            if (in.feedback) {
              FeedbackEvent e = event("collecting");
              e.with_f32("collect_elapsed", seconds_between(*collect_start, now))
                  .with_f32("collect_target", kCollectTarget);
              in.feedback(with_state(std::move(e), true, true));
            }
          }
          collected.push_back(std::move(*frame));
          if (now - *collect_start >= kPoseCollect) {
            OVIX_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {:.1f}s)",
                          i + 1, n, name, collected.size(), seconds_between(*collect_start, now));
            if (in.feedback) {
              FeedbackEvent e = event("done");
              e.with_u32("frames_collected", static_cast<std::uint32_t>(collected.size()));
              in.feedback(std::move(e));
            }
            break;
          }
        }
      } else {
        if (collect_start) {
          OVIX_LOG_WARN(kCollectorTarget, "[calibrate] Pose '{}' moved during collection, discarding {} frames and restarting hold",
                        name, collected.size());
          const std::uint64_t lost = collected.size();
          discarded = discarded > UINT64_MAX - lost ? UINT64_MAX : discarded + lost;
          collect_start.reset();
          collected.clear();
        }
        if (now - last_progress >= kProgressInterval) {
          last_progress = now;
          if (in.feedback) {
            FeedbackEvent e = event("waiting_stable");
            e.with_f32("hold_elapsed", 0).with_f32("hold_target", kHoldTarget);
            in.feedback(with_state(std::move(e), stable, ok));
          }
        }
        hold_start.reset();
      }
    }
    if (in.recording) in.recording->queue_step(i, name, collected, attempts, discarded);
    out.insert_or_assign(name, std::move(collected));
  }
  co_return out;
}

}  // namespace ovix::sdk
