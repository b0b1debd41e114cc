#pragma once

// The streams of one attempt of an IMU-mount calibration step: the glove's topics subscribed
// and forwarded, one task per subscription, into one unbounded channel that the step's loop
// reads. IMU readings arrive as `ImuSample`s (time in seconds from the header's
// `timestamp_us`; readings with a non-finite vector component or a time not above 0 are
// dropped), EMF frames and joint angles as received. Each message carries the tag its stream
// was added with. Dropping the streams raises their stop signal: every forwarder ends at its
// next wait and gives its subscription back.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel/cancellation.hpp"
#include "base/channel/queue.hpp"
#include "base/result.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "sdk/algorithms/kf_calib/kf_calib.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk::glove {

/// The tags of the thumb-pinch step's streams; a finger or palm step uses the first and the
/// EMF one.
inline constexpr std::uint8_t kThumbImuStream = 0;  ///< also a finger or palm step's own IMU
inline constexpr std::uint8_t kPalmImuStream = 1;
inline constexpr std::uint8_t kEmfStream = 2;
inline constexpr std::uint8_t kJointAnglesStream = 3;

/// One message of a step's channel.
struct StepMessage {
  std::uint8_t stream = 0;
  std::variant<algorithms::ImuSample, core::EmfPoseArray, core::HandJointAngles> value;
};

/// The `ImuSample` of a reading: t = `timestamp_us` × 1e-6, the angular velocity and the
/// linear acceleration; none when a component is not finite or t is not above 0.
std::optional<algorithms::ImuSample> imu_sample_of(const core::ImuData& reading);

/// The execution error of a failed subscription: code 0x4306 of "calibrate_imu_mount" with
/// "subscribe '<topic>': <the error's text>".
SdkError step_subscribe_error(std::string_view topic, const SdkError& error);

class StepStreams {
 public:
  /// Forwarders run on `executor`.
  explicit StepStreams(asio::any_io_executor executor);
  StepStreams(StepStreams&&) noexcept = default;
  StepStreams& operator=(StepStreams&&) noexcept = default;
  StepStreams(const StepStreams&) = delete;
  StepStreams& operator=(const StepStreams&) = delete;
  /// Raises the stop signal.
  ~StepStreams();

  /// Subscribes `topic` of `device` as `ImuData` and forwards its samples; a failure is
  /// `step_subscribe_error`.
  Result<void, SdkError> add_imu(const OvixDevice& device, std::string_view topic,
                                 std::uint8_t stream);
  /// Subscribes "emf_poses" as `EmfPoseArray` and forwards every frame.
  Result<void, SdkError> add_emf(const OvixDevice& device, std::uint8_t stream);
  /// Subscribes "hand_joint_angles" as `HandJointAngles` and forwards every message.
  Result<void, SdkError> add_joint_angles(const OvixDevice& device, std::uint8_t stream);

  /// The forwarders of subscriptions made elsewhere.
  void forward(Subscription<core::ImuData> subscription, std::uint8_t stream);
  void forward(Subscription<core::EmfPoseArray> subscription, std::uint8_t stream);
  void forward(Subscription<core::HandJointAngles> subscription, std::uint8_t stream);

  /// The next message; none once one of the subscriptions has ended (from then on always
  /// none, and `ended` is true), or when the wait was cancelled through asio (nothing was
  /// taken). Single consumer.
  asio::awaitable<std::optional<StepMessage>> next();
  bool ended() const;

  /// Raises the stop signal now (the destructor does it too).
  void stop() const;
  /// How many forwarders are still running.
  std::size_t running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

/// Subscribes a finger or palm step's streams: `imu_topic` (for example "imu_raw/palm") as
/// `ImuData`, tagged `kThumbImuStream`, and with `with_emf` "emf_poses", tagged `kEmfStream`.
/// A failed subscription fails with `step_subscribe_error`; the streams already made stop.
Result<StepStreams, SdkError> subscribe_step_streams(const OvixDevice& device,
                                                     std::string_view imu_topic, bool with_emf,
                                                     asio::any_io_executor executor);

}  // namespace ovix::sdk::glove
