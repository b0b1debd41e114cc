/*
 * Two input handlers feed raw IMU samples into the finger filters that `KfRegistry` shares between
 * the tasks of one glove. Each takes its filter handles at its first message, thins the samples
 * through its own rate accumulator, steps the filter under that filter's lock, and returns a copy
 * of the received bytes. At the end a handler first drops its handles and then asks the registry
 * to clear what nobody holds.
 */
#include "sdk/device/glove/handlers/kf_imu.hpp"

#include <chrono>

#include "core/compact/compact.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {
namespace {

using SteadyClock = std::chrono::steady_clock;

algorithms::Vec3 vec(const core::Vector3F64& v) { return {v.x, v.y, v.z}; }

std::vector<std::uint8_t> copy_of(const HubMessage& message) {
  return std::vector<std::uint8_t>(*message);
}

class FingerImuHandler {
 public:
  static constexpr HandlerTexts kTexts{kKfImuTarget, {}, {}, {}, false};
  static constexpr Intake kIntake = Intake::EachMessage;

  FingerImuHandler(const HandlerContext& ctx, std::string finger)
      : ctx_(ctx), finger_(std::move(finger)), side_(hand_side_from_dep_params(ctx.params).side) {}

  void on_lag(std::uint64_t n) {
    OVIX_LOG_WARN_LIMITED(limiter_, SteadyClock::now(), kKfImuTarget,
                          "kf_imu[{}] handler: lagged {} messages", finger_, n);
  }

  OutputBytes on_message(const HubMessage& message) {
    // Created at the first message, so a topic that receives nothing adds no filter and logs no
    // mount warnings.
    if (!filter_) {
      filter_ = KfRegistry::global().get_or_create(ctx_.serial, side_ == HandSide::Right, finger_,
                                                   store_mount_reader(ctx_.store, side_));
      window_start_ = SteadyClock::now();
    }
    // Decoding comes before `admit`, so a bad message does not use up a place in the five-of-eight
    // pattern.
    auto imu = core::compact_decode<core::ImuData>(*message);
    if (!imu) {
      OVIX_LOG_WARN_LIMITED(limiter_, SteadyClock::now(), kKfImuTarget,
                            "kf_imu handler: failed to deserialize ImuData: {}",
                            core::to_string(imu.error()));
      return std::nullopt;
    }
    if (rate_.admit()) step(*imu);
    // The bytes are copied rather than encoded again, so the output equals the input whether or
    // not the sample was stepped.
    return copy_of(message);
  }

  void on_end() {
    // Must come before the release: while this handle exists the use count is at least two and the
    // registry would keep the entry.
    filter_.reset();
    KfRegistry::global().release_unheld(ctx_.serial);
  }

 private:
  void step(const core::ImuData& imu) {
    // Taken before the lock, so the measured time includes waiting for another task that holds the
    // filter.
    const auto start = SteadyClock::now();
    {
      std::lock_guard lock(filter_->mutex);
      filter_->kf.step_finger_imu(vec(imu.linear_acceleration), vec(imu.angular_velocity));
    }
    const auto now = SteadyClock::now();
    const double us = std::chrono::duration<double, std::micro>(now - start).count();
    // Moving average with weight 0.02, starting at 0: steady steps of 100 us give 2, then 3.96, so
    // early values read low.
    ema_us_ += 0.02 * (us - ema_us_);
    ++total_;
    // At 500 steps per second the window fills in 5 s, and 2500 / 5 logs as 500 Hz.
    if (++window_ == 2500) {
      const double seconds = std::chrono::duration<double>(now - window_start_).count();
      OVIX_LOG_DEBUG(kKfImuTarget,
                     "kf step health [{}]: ema={:.0f}us/step (budget 2000), rate={:.0f}Hz (target "
                     "500), total {}",
                     finger_, ema_us_, seconds > 0 ? window_ / seconds : 0.0, total_);
      window_start_ = now;
      window_ = 0;
    }
  }

  HandlerContext ctx_;
  std::string finger_;
  HandSide side_;
  SharedKf filter_;
  RateAccumulator rate_;
  double ema_us_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t window_ = 0;
  SteadyClock::time_point window_start_{};
  base::log::RateLimiter limiter_;
};

class PalmImuHandler {
 public:
  static constexpr HandlerTexts kTexts{kKfImuTarget, {}, {}, {}, false};
  static constexpr Intake kIntake = Intake::EachMessage;

  explicit PalmImuHandler(const HandlerContext& ctx)
      : ctx_(ctx), side_(hand_side_from_dep_params(ctx.params).side) {}

  void on_lag(std::uint64_t n) {
    OVIX_LOG_WARN_LIMITED(limiter_, SteadyClock::now(), kKfImuTarget,
                          "kf_imu palm handler: lagged {} messages", n);
  }

  OutputBytes on_message(const HubMessage& message) {
    // Filled once, with one handle per finger name, and kept until `on_end`.
    if (filters_.empty()) {
      const auto read = store_mount_reader(ctx_.store, side_);
      for (std::string_view f : algorithms::kFingerNames) {
        filters_.push_back(
            KfRegistry::global().get_or_create(ctx_.serial, side_ == HandSide::Right, f, read));
      }
    }
    // Here the rate check comes first, unlike in the finger handler: skipped samples cost no
    // decoding, and an undecodable one goes unnoticed unless it is admitted.
    if (rate_.admit()) {
      auto imu = core::compact_decode<core::ImuData>(*message);
      if (!imu) {
        OVIX_LOG_WARN_LIMITED(limiter_, SteadyClock::now(), kKfImuTarget,
                              "kf_imu palm handler: failed to deserialize ImuData: {}",
                              core::to_string(imu.error()));
      } else {
        for (const SharedKf& f : filters_) {
          // Released at the end of each pass, so one finger's filter is locked at a time and the
          // others stay free for their own tasks.
          std::lock_guard lock(f->mutex);
          f->kf.step_palm_imu(vec(imu->linear_acceleration), vec(imu->angular_velocity));
        }
      }
    }
    // Reached after a decode error too, so the palm topic forwards messages that a finger topic
    // would drop.
    return copy_of(message);
  }

  void on_end() {
    filters_.clear();
    KfRegistry::global().release_unheld(ctx_.serial);
  }

 private:
  HandlerContext ctx_;
  HandSide side_;
  std::vector<SharedKf> filters_;
  RateAccumulator rate_;
  base::log::RateLimiter limiter_;
};

}  // namespace

VirtualHandlerSpawnFn kf_imu_finger_handler(std::string finger) {
  std::string topic = "kf_imu/" + finger;
  // Captures the finger by value because the spawn function outlives this call.
  return input_handler(std::move(topic), 1024, [finger](const HandlerContext& ctx) {
    return FingerImuHandler(ctx, finger);
  });
}

VirtualHandlerSpawnFn kf_imu_palm_handler() {
  return input_handler("kf_imu/palm", 1024,
                       [](const HandlerContext& ctx) { return PalmImuHandler(ctx); });
}

}  // namespace ovix::sdk::glove
