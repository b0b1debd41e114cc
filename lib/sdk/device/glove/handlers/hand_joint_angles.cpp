/*
 * Solves each EMF frame of a glove into hand joint angles, shares the result with other tasks and
 * feeds the finger fusion. `on_message` decodes, reloads a changed hand model, solves, and returns
 * the encoded angles; `after_message` then fuses the same frame. The two are linked by `frame_`,
 * `solution_` and the flag `solved_`, so they must run in that order for each message. `on_end`
 * takes back what the task had registered.
 */
#include "sdk/device/glove/handlers/hand_joint_angles.hpp"

#include <chrono>

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "sdk/device/glove/handlers/synthesized.hpp"
#include "sdk/device/glove/handlers/tactile_model.hpp"

namespace ovix::sdk::glove {

HandJointAnglesHandler::HandJointAnglesHandler(const HandlerContext& ctx, HandSide side,
                                               algorithms::HandSolver solver,
                                               std::uint64_t generation, WarnLimiter::Clock clock)
    : ctx_(ctx),
      side_(side),
      solver_(std::move(solver)),
      applied_generation_(generation),
      limiter_(std::move(clock)),
      fusion_(ctx.serial, side, ctx.store) {}

void HandJointAnglesHandler::reload_if_needed() {
  const std::uint64_t generation = ctx_.store->revision();
  // A generation that failed to load is not tried again on each frame. If 3 is applied and 4
  // fails, frames keep using model 3 until the store's revision changes again.
  if (generation == applied_generation_ || failed_generation_ == generation) return;
  const auto urdf = hand_model_for_side(*ctx_.store, side_);
  auto solver = algorithms::HandSolver::from_urdf(*urdf, side_);
  if (!solver) {
    failed_generation_ = generation;
    OVIX_LOG_WARN(kHandJointAnglesTarget,
                  "hand_joint_angles: failed to reload hand model for sn={} generation={}, keeping "
                  "previous model: {}",
                  ctx_.serial, generation, solver.error().message());
    return;
  }
  // Solver and filters switch to the new model together, between two frames, and only once it has
  // loaded.
  solver_ = std::move(*solver);
  fusion_.reinstall(*urdf);
  applied_generation_ = generation;
  failed_generation_.reset();
  OVIX_LOG_INFO(kHandJointAnglesTarget,
                "hand_joint_angles: reloaded hand model for sn={} generation={}", ctx_.serial,
                generation);
}

OutputBytes HandJointAnglesHandler::on_message(const HubMessage& message) {
  // Cleared first, so that a failed decode or solve cannot make `after_message` fuse an old
  // solution.
  solved_ = false;
  if (auto decoded = core::compact_decode_into(*message, frame_); !decoded) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kHandJointAnglesTarget,
                          "hand_joint_angles: failed to deserialize EmfPoseArray: {}",
                          core::to_string(decoded.error()));
    return std::nullopt;
  }
  reload_if_needed();
  const auto started = std::chrono::steady_clock::now();
  if (auto solved = solver_.solve_into(frame_, solution_); !solved) {
    if (limiter_.admit())
      OVIX_LOG_WARN(kHandJointAnglesTarget, "hand_joint_angles: {}", solved.error());
    return std::nullopt;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The cast cuts off fractions, so a solve of 10.9 ms counts as 10 and the line appears from 11
  // ms on.
  if (ms.count() > 10)
    OVIX_LOG_DEBUG(kHandJointAnglesTarget, "hand_joint_angles: IK solve took {}ms", ms.count());
  auto snapshot = snapshots_.take();
  algorithms::fk_snapshot_into(solution_, *snapshot);
  algorithms::fk_snapshot_share().set(ctx_.serial, snapshots_.share(std::move(snapshot)));
  auto pose_state = pose_states_.take();
  *pose_state = solution_.angles;
  // The state is filled before it is shared. The member keeps the pointer so that `on_end` can
  // recognise its own entry.
  pose_state_ = pose_states_.share(std::move(pose_state));
  pose_state_registry().set(ctx_.serial, pose_state_);
  solved_ = true;
  return output_of(solution_.angles);
}

void HandJointAnglesHandler::after_message() {
  if (solved_) fuse(frame_, solution_);
}

void HandJointAnglesHandler::fuse(const core::EmfPoseArray& frame,
                                  const algorithms::HandSolution& solution) {
  // Fusion costs time on each frame, so it runs only while someone consumes its results. `active`
  // limits the teardown to the first frame without a consumer; when one returns, `run` builds the
  // set again.
  if (SynthesizedRegistry::global().consumers(ctx_.serial) == 0) {
    if (fusion_.active()) fusion_.tear_down();
    return;
  }
  // `run` indexes five poses and five fingers without checking, and 21 points are one plus four
  // for each finger. A smaller frame is skipped and the last published results stay in place.
  if (frame.poses.size() >= 5 && solution.angles.fingers.size() >= 5 &&
      solution.skeleton.size() >= 21) {
    fusion_.run(frame, solution, solver_, limiter_);
  }
}

void HandJointAnglesHandler::on_end() {
  // Only this task's entry: a newer task of the same glove may have replaced it already.
  if (pose_state_) pose_state_registry().remove_if_same(ctx_.serial, pose_state_);
  fusion_.release();
}

Result<HandJointAnglesHandler, SdkError> make_hand_joint_angles_handler(const HandlerContext& ctx,
                                                                        WarnLimiter::Clock clock) {
  const HandSide side = hand_side_from_dep_params(ctx.params).side;
  // The generation the model is loaded at is read first: a change during the load makes the
  // first frame load again instead of recording the old model as the new generation's.
  const std::uint64_t generation = ctx.store->revision();
  const auto urdf = hand_model_for_side(*ctx.store, side);
  auto solver = algorithms::HandSolver::from_urdf(*urdf, side);
  if (!solver) return fail(std::move(solver.error()));
  return HandJointAnglesHandler(ctx, side, std::move(*solver), generation, std::move(clock));
}

VirtualHandlerSpawnFn hand_joint_angles_handler(WarnLimiter::Clock clock) {
  // The clock is captured by value because the spawn function outlives this call; each handler it
  // makes gets its own copy.
  return input_handler("hand_joint_angles", 16, [clock](const HandlerContext& ctx) {
    return make_hand_joint_angles_handler(ctx, clock);
  });
}

}  // namespace ovix::sdk::glove
