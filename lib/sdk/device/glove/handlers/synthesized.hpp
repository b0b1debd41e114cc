#pragma once

// The synthesized topics (`synthesized/hand_joint_angles`, `synthesized/hand_skeleton`,
// `synthesized/tip_poses`): while one runs for a glove, `hand_joint_angles` fuses the EMF
// solution with the finger IMU filters and leaves the three results in the
// `SynthesizedRegistry`; each synthesized task publishes the newest one on every
// `hand_joint_angles` trigger, never the same value twice. Also the example class's `example`
// topic, a template of the framework.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/schema/types/hand_pose.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/device/glove/handlers/registry.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kSynthesizedTarget =
    "ovix_sdk::devices::ovix_glove::handlers::synthesized";

class SynthesizedRegistry {
 public:
  static SynthesizedRegistry& global();

  /// The number of synthesized tasks running for `serial` (0 when none).
  std::uint64_t consumers(std::string_view serial) const;
  /// One more consumer (the count created at 0 first).
  void add_consumer(std::string_view serial);
  /// One consumer less: not below 0, and the entry removed when it held 0 or 1. An unknown
  /// serial is ignored.
  void release_consumer(std::string_view serial);

  SerialRegistry<core::FusedHandJointAngles> joint_angles;
  SerialRegistry<core::HandSkeleton> skeleton;
  SerialRegistry<core::FingertipPoses> tip_poses;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

/// A consumer registration, released when the guard goes (move-only).
class SynthesizedConsumer {
 public:
  explicit SynthesizedConsumer(std::string serial);
  SynthesizedConsumer(SynthesizedConsumer&& other) noexcept;
  SynthesizedConsumer& operator=(SynthesizedConsumer&&) = delete;
  ~SynthesizedConsumer();

 private:
  std::string serial_;
  bool active_ = true;
};

VirtualHandlerSpawnFn synthesized_joint_angles_handler();
VirtualHandlerSpawnFn synthesized_skeleton_handler();
VirtualHandlerSpawnFn synthesized_tip_poses_handler();

/// The example class's `example`: "EXAMPLE: received {} bytes" per input message.
VirtualHandlerSpawnFn example_handler();

}  // namespace ovix::sdk::glove
