#pragma once

// The hand's IMU gear: a SET of "rate/imu_native" changes the native rate of the "imu" stream,
// which "rate/capabilities" reports once the device has applied it, a few milliseconds later
// (never with --imu-gear-never).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

class NativeRateGear {
 public:
  /// How long the device takes to apply a new gear.
  static constexpr std::chrono::milliseconds kApplyDelay{10};

  explicit NativeRateGear(const SimOptions& options) : never_(options.imu_gear_never) {}

  /// A SET of the gear resource `gear` with `body`: stores the value and schedules the gear.
  /// The reply status (14 when the body is no u16).
  std::uint16_t set(SimResource& gear, std::span<const std::uint8_t> body);

  /// Applies a scheduled gear whose delay has passed to the table's "imu" stream.
  void apply_due(ResourceTable& table);

 private:
  bool never_;
  std::optional<std::uint16_t> pending_hz_;
  std::chrono::steady_clock::time_point due_{};
};

}  // namespace ovix::sim
