/*
 * Turns each palm IMU sample into a waist-to-wrist transform, and on a timer publishes the fixed
 * transforms from the wrist to the EMF transmitter and to the palm IMU. A sample is decoded, its
 * orientation is split into Euler angles, mirrored for the left hand, rebuilt, and joined with an
 * offset read from the parameter store. The timed handler keeps the transform it took from the
 * hand model and compares the store's revision on each tick to decide whether to load again. The
 * spawn functions at the end wire both handlers into the shared loops.
 */
#include "sdk/device/glove/handlers/tf.hpp"

#include <cmath>
#include <numbers>

#include "core/compact/compact.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr std::string_view kTfTarget = TfHandler::kTexts.target;
constexpr float kHalfPi = 1.5707964f;

constexpr std::string_view kTfStaticTarget = "ovix_sdk::devices::ovix_glove::handlers::tf_static";

std::uint64_t unix_now_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // timestamp, so it becomes 0.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

class TfStaticHandler {
 public:
  static constexpr HandlerTexts kTexts{kTfStaticTarget, "", ""};

  TfStaticHandler(const HandlerContext& ctx, HandSide side, RigidTransformF transform,
                  std::uint64_t generation)
      : ctx_(ctx),
        side_(side),
        emf_tx_(emf_tx_frame(ctx.params)),
        palm_imu_(palm_imu_frame(ctx.params)),
        transform_(transform),
        loaded_(generation) {}

  OutputBytes on_tick() {
    const std::uint64_t generation = ctx_.store->revision();
    // Loads only at a revision that is neither the loaded one nor the one that last failed. With
    // loaded_ at 5 and a bad model at 6, the first tick tries and sets failed_ to 6, later ticks
    // at 6 skip the load, and revision 7 is tried again.
    if (generation != loaded_ && failed_ != generation) reload(generation);
    const std::uint64_t now = unix_now_us();
    const std::string parent(wrist_frame_of(side_));
    const auto& r = transform_.rotation;
    // Components run x, y, z, w: the right hand gets a quarter turn about X, the left a half turn
    // about the diagonal between Y and Z.
    const core::Quaternion<float> palm =
        side_ == HandSide::Right ? core::Quaternion<float>{0.70710677f, 0, 0, 0.70710677f}
                                 : core::Quaternion<float>{0, 0.70710677f, 0.70710677f, 0};
    core::FrameTransforms out;
    out.transforms.push_back(
        {now, parent, std::string(emf_tx_), transform_.translation, {r[0], r[1], r[2], r[3]}});
    // The palm IMU shares the transmitter's translation and differs from it in rotation and name.
    out.transforms.push_back({now, parent, std::string(palm_imu_), transform_.translation, palm});
    return output_of(out);
  }

 private:
  // Replaces the transform only once a new one has loaded, so after a failed load on_tick goes on
  // publishing the old one.
  void reload(std::uint64_t generation) {
    auto transform = wrist_to_emf_tx(*ctx_.store, side_);
    if (!transform) {
      failed_ = generation;
      OVIX_LOG_WARN(kTfStaticTarget,
                    "tf_static: failed to reload hand model for sn={} generation={}, keeping "
                    "previous model: {}",
                    ctx_.serial, generation, transform.error().message());
      return;
    }
    transform_ = *transform;
    loaded_ = generation;
    failed_.reset();
    OVIX_LOG_INFO(kTfStaticTarget, "tf_static: reloaded hand model for sn={} generation={}",
                  ctx_.serial, generation);
  }

  HandlerContext ctx_;
  HandSide side_;
  std::string_view emf_tx_;
  std::string_view palm_imu_;
  RigidTransformF transform_;
  std::uint64_t loaded_;
  // Empty until a load fails, and emptied again by the next one that succeeds.
  std::optional<std::uint64_t> failed_;
};

std::optional<std::array<float, 3>> three_numbers(const SdkParamStore& store,
                                                  std::string_view key) {
  auto list = store.get_f32_list(key);
  if (!list || list->size() != 3) return std::nullopt;
  return std::array<float, 3>{(*list)[0], (*list)[1], (*list)[2]};
}

}  // namespace

TfHandler::TfHandler(const HandlerContext& ctx)
    : store_(ctx.store),
      side_(hand_side_from_dep_params(ctx.params).side),
      wrist_(tf_wrist_frame(ctx.params)) {}

OutputBytes TfHandler::on_message(const HubMessage& message) {
  if (auto decoded = core::compact_decode_into(*message, imu_); !decoded) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kTfTarget,
                          "tf handler: deserialize error: {}", core::to_string(decoded.error()));
    return std::nullopt;
  }
  // Read from the store for every sample, so a changed offset shows in the next transform without
  // a restart.
  const WaistToWrist offset = waist_to_wrist_offset(*store_, side_);
  const QuatF r = wrist_rotation(imu_.orientation, side_, offset.rotation);
  // Resizes for the first sample alone; afterwards the same element is overwritten, so each of its
  // fields must be set again below.
  if (out_.transforms.size() != 1) out_.transforms.resize(1);
  core::FrameTransform& t = out_.transforms.front();
  t.timestamp_us = imu_.header.timestamp_us;
  t.parent_frame_id.assign("waist");
  t.child_frame_id.assign(wrist_);
  t.translation = offset.position;
  t.rotation = {r.x, r.y, r.z, r.w};
  return output_of(out_);
}

// The order of the factors matters: rotating a vector by the product applies b first, then a.
QuatF hamilton(const QuatF& a, const QuatF& b) noexcept {
  return {
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z, a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x};
}

// Works on half angles: a roll of π/2 alone gives cr = sr ≈ 0.7071, so w = x ≈ 0.7071 and y = z =
// 0.
QuatF quat_from_euler(float roll, float pitch, float yaw) noexcept {
  const double cr = std::cos(double(roll) / 2), sr = std::sin(double(roll) / 2);
  const double cp = std::cos(double(pitch) / 2), sp = std::sin(double(pitch) / 2);
  const double cy = std::cos(double(yaw) / 2), sy = std::sin(double(yaw) / 2);
  return {float(cr * cp * cy + sr * sp * sy), float(sr * cp * cy - cr * sp * sy),
          float(cr * sp * cy + sr * cp * sy), float(cr * cp * sy - sr * sp * cy)};
}

// Undoes quat_from_euler for unit quaternions; the input is not normalized here.
std::array<float, 3> euler_from_quat(const QuatF& q) noexcept {
  const float roll = std::atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y));
  const float s = 2 * (q.w * q.y - q.x * q.z);
  // asin gives NaN beyond ±1, which rounding can reach: w = y = 0.7072 makes s about 1.0003, and
  // the pitch is then held at π/2.
  const float pitch =
      std::fabs(s) >= 1 ? std::copysign(std::numbers::pi_v<float> / 2, s) : std::asin(s);
  const float yaw = std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
  return {roll, pitch, yaw};
}

WaistToWrist waist_to_wrist_offset(const SdkParamStore& store, HandSide side) {
  // The defaults mirror the hands: Y is -0.15 on the right and 0.15 on the left, and the yaw is 90
  // or -90 degrees.
  const bool right = side == HandSide::Right;
  std::array<float, 3> position =
      three_numbers(store, "visualization.waist_to_wrist_offset.position")
          .value_or(std::array<float, 3>{0.1f, right ? -0.15f : 0.15f, 0.05f});
  std::array<float, 3> rpy =
      three_numbers(store, "visualization.waist_to_wrist_offset.rpy")
          .value_or(std::array<float, 3>{0.0f, 0.0f, right ? 90.0f : -90.0f});
  // Stored and default angles are both in degrees, so the conversion comes after the fallback.
  constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;
  return {position, quat_from_euler(rpy[0] * kDeg, rpy[1] * kDeg, rpy[2] * kDeg)};
}

QuatF wrist_rotation(const core::Quaternion<double>& imu, HandSide side,
                     const QuatF& offset) noexcept {
  const QuatF q_imu{float(imu.w), float(imu.x), float(imu.y), float(imu.z)};
  const bool left = side == HandSide::Left;
  // A quarter turn about X, opposite for the two hands. It is multiplied on the right and so acts
  // before the body rotation.
  const QuatF q_side = quat_from_euler(left ? kHalfPi : -kHalfPi, 0, 0);
  auto [roll, pitch, yaw] = euler_from_quat(q_imu);
  // Mirrors the left hand: (0.3, -0.2, 0.5) becomes (-0.3, 0.2, 0.5), with the yaw kept.
  if (left) {
    roll = -roll;
    pitch = -pitch;
  }
  const QuatF q_body = hamilton(quat_from_euler(roll, pitch, yaw), q_side);
  // The offset stands on the left, so it turns the finished body rotation; swapping the factors
  // would give another rotation.
  return hamilton(offset, q_body);
}

VirtualHandlerSpawnFn tf_static_handler(std::chrono::milliseconds period) {
  return periodic_handler("tf_static", 4, period,
                          [](const HandlerContext& ctx) -> Result<TfStaticHandler, SdkError> {
                            const HandSide side = hand_side_from_dep_params(ctx.params).side;
                            // The generation the transform is loaded at is read first: a change
                            // during the load makes the first tick load again.
                            const std::uint64_t generation = ctx.store->revision();
                            auto transform = wrist_to_emf_tx(*ctx.store, side);
                            // A model that cannot be loaded here fails the start, as there is no
                            // earlier transform to keep.
                            if (!transform) return fail(std::move(transform.error()));
                            return TfStaticHandler(ctx, side, *transform, generation);
                          });
}

VirtualHandlerSpawnFn tf_handler() {
  return input_handler("tf", 1024, [](const HandlerContext& ctx) { return TfHandler(ctx); });
}

}  // namespace ovix::sdk::glove
