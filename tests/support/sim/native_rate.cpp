/*
 * Changes the IMU rate in two steps: `set` checks and stores the gear with a due time, and a later
 * call of `apply_due` moves it to the stream.
 */
#include "native_rate.hpp"

#include "core/compact/compact.hpp"

namespace ovix::sim {

std::uint16_t NativeRateGear::set(SimResource& gear, std::span<const std::uint8_t> body) {
  auto hz = core::compact_decode<std::uint16_t>(body);
  if (!hz) return 14;
  if (*hz == 0) return 2;  // no stream runs at 0 Hz
  gear.value.assign(body.begin(), body.end());
  if (never_) return 0;
  pending_hz_ = *hz;
  // Another SET before this time replaces the pending gear and restarts the delay.
  due_ = std::chrono::steady_clock::now() + kApplyDelay;
  return 0;
}

void NativeRateGear::apply_due(ResourceTable& table) {
  if (!pending_hz_ || std::chrono::steady_clock::now() < due_) return;
  if (auto imu = table.find_path("imu")) imu->second->rate_hz = *pending_hz_;
  pending_hz_.reset();
}

}  // namespace ovix::sim
