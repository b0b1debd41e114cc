/*
 * Solves raw EMF frames into hand-frame receiver poses and, in a second handler, shifts such poses
 * by calibrated coil offsets. The first handler refreshes its planes when the store changed,
 * decodes, solves, updates confidence codes, changes axes, mirrors a right hand and last chooses
 * between each position and its negative. That choice feeds back into the solver, so one handler
 * must see one glove's frames in order. The second handler keeps no pose state between frames.
 * Both classify the spatial calibration through the same reader, but without a usable one the
 * first falls back and the second refuses to start.
 */
#include "sdk/device/glove/handlers/emf_poses.hpp"

#include <Eigen/Geometry>
#include <cmath>

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {
namespace {

// One code serves all five channels; the part number, 20 plus the channel index, tells them apart.
constexpr std::uint16_t kEmfConfidenceLow = 0x0003;
constexpr float kLowConfidence = 0.85f;
constexpr auto kLowFor = std::chrono::milliseconds(500);

// Eigen's four-scalar constructor takes w first, while the schema type is filled x, y, z, w.
// Passing x first would still compile and give a different rotation.
Eigen::Quaternionf emf_quat(const core::Quaternion<float>& q) {
  return Eigen::Quaternionf(q.w, q.x, q.y, q.z);
}
core::Quaternion<float> emf_quat(const Eigen::Quaternionf& q) {
  return {q.x(), q.y(), q.z(), q.w()};
}

// The negated comparison also catches a NaN norm, for which n > 0 is false. Zero, NaN and infinite
// quaternions become identity, so the products in to_hand_axes stay finite.
Eigen::Quaternionf normalized_or_identity(const Eigen::Quaternionf& q) {
  const float n = q.norm();
  if (!(n > 0.0f) || !std::isfinite(n)) return Eigen::Quaternionf::Identity();
  return Eigen::Quaternionf(q.coeffs() / n);
}

constexpr std::string_view kStructuralTarget =
    "ovix_sdk::devices::ovix_glove::handlers::emf_poses_structural";

// (x, y, z) → (−x, z, y); q → B ⊗ q ⊗ A.
void to_hand_axes(core::EmfPoseArray& out) {
  static const Eigen::Quaternionf a(-0.5f, 0.5f, 0.5f,
                                    -0.5f);  // (x, y, z, w) = (0.5, 0.5, -0.5, -0.5)
  // b is the half turn about (0, 1, 1)/√2, which is the position map itself: (0.1, 0.2, 0.3) goes
  // to (−0.1, 0.3, 0.2). Change it and the position line together, or position and orientation end
  // up in different axes. a acts on the receiver's side of the rotation, so the position has no
  // counterpart to it.
  static const Eigen::Quaternionf b(0.0f, 0.0f, 0.70710677f, 0.70710677f);
  for (auto& pose : out.poses) {
    auto& p = pose.pose.position;
    p = {-p[0], p[2], p[1]};
    pose.pose.orientation =
        emf_quat(b * normalized_or_identity(emf_quat(pose.pose.orientation)) * a);
  }
}

// Adds to a finger's position a shift built from its transmitter and receiver coil centres.
// Orientation and confidence pass through as they came, and so do whole poses that are inactive,
// invalid or past the fifth.
class EmfPosesStructuralHandler {
 public:
  static constexpr HandlerTexts kTexts{kStructuralTarget,
                                       "emf_poses_structural handler lagged {} messages",
                                       "emf_poses_structural handler: source closed"};
  static constexpr Intake kIntake = Intake::EachMessage;

  // The two centres count only while active is set; an inactive entry leaves its finger's pose
  // alone.
  struct Entry {
    bool active = false;
    Eigen::Vector3f rx_center = Eigen::Vector3f::Zero();
    Eigen::Vector3f tx_center = Eigen::Vector3f::Zero();
  };

  EmfPosesStructuralHandler(HandSide side, std::array<Entry, 5> entries)
      : side_(side), entries_(entries) {}

  OutputBytes on_message(const HubMessage& message) {
    auto poses = core::compact_decode<core::EmfPoseArray>(*message);
    if (!poses) {
      OVIX_LOG_WARN_LIMITED(warnings_, std::chrono::steady_clock::now(), kStructuralTarget,
                            "emf_poses_structural: failed to deserialize EmfPoseArray: {}",
                            core::to_string(poses.error()));
      return std::nullopt;
    }
    // p is the axis map of to_hand_axes, and s on a right hand is the x and y sign change of
    // EmfPosesHandler, so the shift lands in the axes that handler publishes. n is its own
    // inverse: with identity orientation on a left hand, n·rᵀ·s·n cancels and the shift is p·q·(tx
    // − rx).
    Eigen::Matrix3f p, q, n, s;
    p << -1, 0, 0, 0, 0, 1, 0, 1, 0;
    q = Eigen::Vector3f(-1, -1, 1).asDiagonal();
    n << -1, 0, 0, 0, 0, -1, 0, -1, 0;
    s = side_ == HandSide::Right ? Eigen::Matrix3f(Eigen::Vector3f(-1, -1, 1).asDiagonal())
                                 : Eigen::Matrix3f::Identity();
    for (std::size_t i = 0; i < 5 && i < poses->poses.size(); ++i) {
      core::EmfPose& pose = poses->poses[i];
      if (!entries_[i].active || !is_valid_pose(pose)) continue;
      Eigen::Quaternionf orientation = emf_quat(pose.pose.orientation);
      const float length = orientation.norm();
      // is_valid_pose does not look at the orientation, so a degenerate quaternion can get here;
      // it counts as no rotation and the pose is still shifted.
      const Eigen::Matrix3f r =
          (length <= 1e-8f || !std::isfinite(length))
              ? Eigen::Matrix3f::Identity()
              : Eigen::Quaternionf(orientation.coeffs() / length).toRotationMatrix();
      const Eigen::Vector3f shift =
          s * p * q * (entries_[i].tx_center - n * r.transpose() * s * n * entries_[i].rx_center);
      for (int k = 0; k < 3; ++k) pose.pose.position[k] += shift[k];
    }
    return output_of(*poses);
  }

 private:
  HandSide side_;
  std::array<Entry, 5> entries_;
  base::log::RateLimiter warnings_;
};

}  // namespace

// The text goes into log lines and into the structural handler's start error. UnsupportedModel
// quotes the id from data, so data must be filled for that kind.
std::string SpatialInput::class_name() const {
  switch (kind) {
    case Kind::Undecodable:
      return "Undecodable";
    case Kind::Empty:
      return "Empty";
    case Kind::UnsupportedModel:
      return fmt::format("UnsupportedModel({})", data.model_id);
    case Kind::NotProvided:
      return "NotProvided";
    case Kind::Usable:
      break;
  }
  return {};
}

// The order of checks decides the kind. Model id 0 gives Empty even with channels present, and
// model 2 without channels is Empty too; UnsupportedModel needs a non-zero id and at least one
// channel.
SpatialInput read_spatial_input(const VirtualHandlerParams& params) {
  auto it = params.find("emf_spatial_calib_data");
  if (it == params.end()) return {SpatialInput::Kind::NotProvided, {}};
  auto decoded = core::compact_decode<core::EmfSpatialCalibrationData>(it->second);
  if (!decoded) return {SpatialInput::Kind::Undecodable, {}};
  if (decoded->model_id == 0 || decoded->channels.empty())
    return {SpatialInput::Kind::Empty, std::move(*decoded)};
  if (decoded->model_id != 1) return {SpatialInput::Kind::UnsupportedModel, std::move(*decoded)};
  return {SpatialInput::Kind::Usable, std::move(*decoded)};
}

EmfPosesHandler::EmfPosesHandler(const HandlerContext& ctx, HandSideFrames side,
                                 algorithms::EmfSolver solver, MonotonicClock clock)
    : ctx_(ctx),
      side_(side),
      solver_(std::move(solver)),
      clock_(std::move(clock)),
      health_(health_code_handle(ctx.serial)) {}

// Confidence during the skipped frames is unknown, so the low period must build up again from the
// next low frame. Codes already raised stay.
void EmfPosesHandler::on_lag(std::uint64_t) { low_since_ = {}; }

// Clears all five parts whether or not they were raised, so no low-confidence warning outlives the
// task that would have cleared it.
void EmfPosesHandler::on_end() {
  for (std::uint8_t part = 20; part <= 24; ++part)
    clear_part_code(health_, part, kEmfConfidenceLow);
}

OutputBytes EmfPosesHandler::on_message(const HubMessage& message) {
  // The revision is read before the planes are built, so a store change during the build shows up
  // as a new revision on the next frame. It is recorded even if no planes result; a failed build
  // is then retried on a store change, not on every frame.
  const std::uint64_t generation = ctx_.store->revision();
  if (!planes_generation_ || *planes_generation_ != generation) {
    planes_ = emf_planes_for(*ctx_.store, side_.side);
    planes_generation_ = generation;
  }
  auto raw = core::compact_decode<core::EmfRawData>(*message);
  if (!raw) {
    // An unreadable frame breaks the run of low confidence just as lag does.
    low_since_ = {};
    OVIX_LOG_WARN_LIMITED(warnings_, std::chrono::steady_clock::now(), kEmfPosesTarget,
                          "Failed to deserialize EmfRawData: {}", core::to_string(raw.error()));
    return std::nullopt;
  }
  core::EmfPoseArray out = solver_.solve(*raw, side_.emf_tx_frame);
  update_confidence_warnings(out);
  to_hand_axes(out);
  // Positions are kept here before the right-hand mirroring below. resolve_hemispheres measures
  // distances on these copies, while its plane tests use the mirrored poses.
  std::array<Eigen::Vector3f, 5> settle_ref;
  settle_ref.fill(Eigen::Vector3f::Zero());
  bool settling = false;
  if (first_frame_) {
    bool any_valid = false;
    // One valid channel is enough to settle. Without any, first_frame_ stays true and the next
    // frame tries again, but this frame is still published.
    for (const auto& p : out.poses) any_valid = any_valid || is_valid_pose(p);
    if (!any_valid) {
      OVIX_LOG_DEBUG(kEmfPosesTarget,
                     "Deferring Ovix Glove first-frame EMF flip: pose frame has no valid channels");
    } else {
      settling = true;
      for (std::size_t i = 0; i < 5 && i < out.poses.size(); ++i) {
        const auto& p = out.poses[i].pose.position;
        settle_ref[i] = Eigen::Vector3f(p[0], p[1], p[2]);
      }
    }
  }
  // Negating x and y is a half turn about z. The same turn on both sides of the rotation negates
  // the quaternion's x and y and leaves z and w, so position and orientation stay consistent.
  if (side_.side == HandSide::Right) {
    for (auto& pose : out.poses) {
      pose.pose.position[0] = -pose.pose.position[0];
      pose.pose.position[1] = -pose.pose.position[1];
      pose.pose.orientation.x = -pose.pose.orientation.x;
      pose.pose.orientation.y = -pose.pose.orientation.y;
    }
  }
  resolve_hemispheres(out, settling, settle_ref);
  if (settling) first_frame_ = false;
  return output_of(out);
}

void EmfPosesHandler::update_confidence_warnings(const core::EmfPoseArray& out) {
  const auto now = clock_();
  for (std::size_t i = 0; i < 5; ++i) {
    const auto part = static_cast<std::uint8_t>(20 + i);
    // A missing channel or a NaN confidence says nothing either way: the timer restarts, but a
    // raised code is neither cleared nor raised again.
    if (i >= out.poses.size() || !std::isfinite(out.poses[i].confidence)) {
      low_since_[i].reset();
      OVIX_LOG_DEBUG(kEmfPosesTarget,
                     "EMF confidence unavailable on part {}; keeping its HMS state", part);
      continue;
    }
    if (out.poses[i].confidence < kLowConfidence) {
      if (!low_since_[i]) low_since_[i] = now;
      // A clock reading at or before the start counts as zero elapsed time instead of a negative
      // duration.
      const auto elapsed =
          now > *low_since_[i] ? now - *low_since_[i] : std::chrono::steady_clock::duration{};
      if (elapsed >= kLowFor) {
        // The timer keeps running after the threshold, so the raise is repeated on each further
        // low frame; one that failed is thereby retried.
        if (auto raised = raise_part_code(health_, part, kEmfConfidenceLow); !raised) {
          OVIX_LOG_ERROR(kEmfPosesTarget, "Cannot update EMF confidence warning on part {}: {}",
                         part, to_string(raised.error()));
        }
      }
    } else {
      low_since_[i].reset();
      clear_part_code(health_, part, kEmfConfidenceLow);
    }
  }
}

// Position and solver state must change together, or the next solve would continue from the
// rejected side. Axis change and mirroring are linear, so negating here matches negating in the
// solver's own axes. The orientation holds for both signs and is left alone.
void EmfPosesHandler::flip(core::EmfPose& pose, std::size_t i) {
  for (auto& v : pose.pose.position) v = -v;
  solver_.flip_last_position(i);
}

void EmfPosesHandler::resolve_hemispheres(core::EmfPoseArray& out, bool settling,
                                          const std::array<Eigen::Vector3f, 5>& e) {
  enum class Class { Keep, Flip, Undecided };
  // A plane decides only when exactly one of the position and its negative lies inside. Both
  // inside, neither inside, or no planes at all leave it undecided.
  auto classify = [&](std::size_t i) {
    if (!planes_) return Class::Undecided;
    const auto& p = out.poses[i].pose.position;
    const bool inside = (*planes_)[i].contains(p);
    const bool mirror_inside = (*planes_)[i].contains({-p[0], -p[1], -p[2]});
    if (inside && !mirror_inside) return Class::Keep;
    if (mirror_inside && !inside) return Class::Flip;
    return Class::Undecided;
  };
  // A thumb its plane leaves undecided in the settling frame takes the side nearer to the index
  // coil where the index plane decides that one: the thumb's plane (no margin) leaves most thumb
  // positions undecided, and the sign of x alone mirrors a thumb bent across the palm.
  std::optional<Eigen::Vector3f> index_reference;
  // Channel 1 is only classified here; its own flip waits for its turn in the loop. Its reference
  // is the unmirrored copy, with the sign it will settle on.
  if (settling && out.poses.size() > 1 && is_valid_pose(out.poses[1])) {
    const Class index = classify(1);
    if (index != Class::Undecided)
      index_reference = index == Class::Flip ? Eigen::Vector3f(-e[1]) : e[1];
  }
  // The previous finger's settled position, when that finger had a valid pose.
  Eigen::Vector3f previous = Eigen::Vector3f::Zero();
  bool has_previous = false;
  for (std::size_t i = 0; i < 5 && i < out.poses.size(); ++i) {
    core::EmfPose& pose = out.poses[i];
    if (!is_valid_pose(pose)) {
      // The chain breaks at an invalid finger: an undecided finger right after it keeps the
      // solver's sign instead of being compared with an older neighbour.
      has_previous = false;
      continue;
    }
    const Class cls = classify(i);
    if (!settling) {
      // After settling, only a clear plane decision changes a sign; an undecided finger stays on
      // the side the solver is following.
      if (cls == Class::Flip) flip(pose, i);
      continue;
    }
    bool flipped = cls == Class::Flip;
    if (cls == Class::Undecided) {
      if (i == 0 && index_reference) {
        // True exactly when the thumb and index vectors have a negative dot product. Thumb (−0.03,
        // −0.05, 0) against index (0.02, 0.09, 0.03) is 0.152 away, its negative 0.051, so it
        // flips; a tie keeps the sign.
        flipped = (e[0] - *index_reference).norm() > (-e[0] - *index_reference).norm();
      } else if (i == 0) {
        const float x = e[0].x();
        // e is unmirrored, so the test is reversed for the right hand. On both sides the published
        // x ends up at or above zero.
        flipped = side_.side == HandSide::Right ? x > 0 : x < 0;
      } else {
        flipped = has_previous && (e[i] - previous).norm() > (-e[i] - previous).norm();
      }
    }
    if (flipped) flip(pose, i);
    previous = flipped ? Eigen::Vector3f(-e[i]) : e[i];
    has_previous = true;
  }
}

bool is_valid_pose(const core::EmfPose& pose) noexcept {
  const auto& p = pose.pose.position;
  return std::isfinite(pose.confidence) && pose.confidence > 0 && std::isfinite(p[0]) &&
         std::isfinite(p[1]) && std::isfinite(p[2]);
}

Result<EmfPosesHandler, SdkError> make_emf_poses_handler(const HandlerContext& ctx,
                                                         MonotonicClock clock) {
  auto calib = ctx.params.find("emf_calib_data");
  if (calib == ctx.params.end()) {
    return fail(SdkError::internal("Missing emf_calib_data in dep_params"));
  }
  auto calibration = core::compact_decode<core::EmfCalibrationData>(calib->second);
  if (!calibration) {
    return fail(SdkError::internal(fmt::format("Failed to deserialize EmfCalibrationData: {}",
                                               core::to_string(calibration.error()))));
  }
  const HandSideFrames side = hand_side_from_dep_params(ctx.params);
  algorithms::EmfSolver solver(*calibration);
  SpatialInput spatial = read_spatial_input(ctx.params);
  if (spatial.kind == SpatialInput::Kind::Usable) {
    // Must happen before the solver is moved into the handler. The coefficient calibration is
    // required either way, while the spatial one is laid over it when usable.
    const std::size_t filled = solver.apply_spatial_calibration(spatial.data);
    OVIX_LOG_INFO(kEmfPosesTarget,
                  "emf_poses: spatial calibration active on {}/{} channels (model_id={})", filled,
                  5, spatial.data.model_id);
  } else if (spatial.kind == SpatialInput::Kind::NotProvided) {
    OVIX_LOG_DEBUG(kEmfPosesTarget,
                   "emf_poses: no spatial calibration provided; using legacy gain path");
  } else {
    OVIX_LOG_INFO(kEmfPosesTarget,
                  "emf_poses: spatial calibration not used ({}); using legacy gain path",
                  spatial.class_name());
  }
  return EmfPosesHandler(ctx, side, std::move(solver), clock);
}

VirtualHandlerSpawnFn emf_poses_handler(MonotonicClock clock) {
  // The clock is captured by value, since the returned function runs after this call has ended.
  return input_handler("emf_poses", 1024, [clock](const HandlerContext& ctx) {
    return make_emf_poses_handler(ctx, clock);
  });
}

VirtualHandlerSpawnFn emf_poses_structural_handler() {
  return input_handler(
      "emf_poses_structural", 1024,
      [](const HandlerContext& ctx) -> Result<EmfPosesStructuralHandler, SdkError> {
        SpatialInput spatial = read_spatial_input(ctx.params);
        if (spatial.kind != SpatialInput::Kind::Usable) {
          return fail(SdkError::dependency_not_met(
              "emf_poses_structural",
              fmt::format("emf_spatial_calib_data ({})", spatial.class_name())));
        }
        const HandSide side = hand_side_from_dep_params(ctx.params).side;
        std::array<EmfPosesStructuralHandler::Entry, 5> entries{};
        std::size_t active = 0;
        for (const auto& channel : spatial.data.channels) {
          // The bound keeps rx_id a valid index, and the first channel for a finger wins over
          // later duplicates. If all channels are skipped, the handler still starts, with 0 of 5
          // active, and passes poses through.
          if (channel.rx_id >= 5 || entries[channel.rx_id].active) continue;
          auto& entry = entries[channel.rx_id];
          entry.active = true;
          const auto& r = channel.runtime.rx_center_offset_m;
          const auto& t = channel.runtime.tx_center_offset_m;
          entry.rx_center = Eigen::Vector3f(r[0], r[1], r[2]);
          entry.tx_center = Eigen::Vector3f(t[0], t[1], t[2]);
          ++active;
        }
        OVIX_LOG_INFO(
            kStructuralTarget,
            "emf_poses_structural: structural-origin poses on {}/{} fingers (model_id={})", active,
            5, spatial.data.model_id);
        return EmfPosesStructuralHandler(side, entries);
      });
}

}  // namespace ovix::sdk::glove
