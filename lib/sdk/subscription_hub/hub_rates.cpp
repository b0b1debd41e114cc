// The hub's rate control: the rate of a device stream behind a rate-control entry point.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "sdk/client_error.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/hub_ops.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

using internal::key_of;

// --- rates ------------------------------------------------------------------------------------

std::optional<std::string_view> rate_control_root(std::uint8_t device_class,
                                                  std::string_view topic) {
  // Each row ties a class and topic to the device stream whose rate is really changed. Topics may
  // share a root: for class 2, "joint_diagnostics" and "joint_states" both give "realtime_stream",
  // so a rate set through one holds for the other too.
  struct Row {
    std::uint8_t cls;
    std::string_view topic;
    std::string_view root;
  };
  static constexpr Row kRows[] = {
      {1, "emf_poses", "emf_raw_data"},
      {1, "imu_raw/index", "imu_raw/index"},
      {1, "imu_raw/middle", "imu_raw/middle"},
      {1, "imu_raw/palm", "imu_raw/palm"},
      {1, "imu_raw/pinky", "imu_raw/pinky"},
      {1, "imu_raw/ring", "imu_raw/ring"},
      {1, "imu_raw/thumb", "imu_raw/thumb"},
      {1, "tactile", "tactile"},
      {1, "tactile_zones", "tactile_zones"},
      {2, "carry_count", "carry_count"},
      {2, "fingertip/index/data", "fingertip/index/data"},
      {2, "fingertip/middle/data", "fingertip/middle/data"},
      {2, "fingertip/pinky/data", "fingertip/pinky/data"},
      {2, "fingertip/ring/data", "fingertip/ring/data"},
      {2, "fingertip/thumb/data", "fingertip/thumb/data"},
      {2, "imu", "imu"},
      {2, "joint_diagnostics", "realtime_stream"},
      {2, "joint_states", "realtime_stream"},
  };
  // No class and topic pair repeats, so the first match is the only one. The class counts: "imu"
  // is found for class 2, while class 1 gets none for it.
  for (const Row& row : kRows) {
    if (row.cls == device_class && row.topic == topic) return row.root;
  }
  return std::nullopt;
}

Result<std::uint16_t, SdkError> SubscriptionHub::set_stream_rate(std::string_view device,
                                                                 std::string_view topic,
                                                                 std::uint16_t hz) {
  // Answered before the registry is read, so the result does not depend on which devices are
  // registered.
  if (device == kGlobalDevice) {
    return fail(SdkError::unsupported_operation(
        fmt::format("global topic '{}' does not support rate control", topic)));
  }
  std::uint8_t cls = 0;
  std::shared_ptr<HubClient> client;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(device);
    if (it == impl_->devices.end()) {
      lock.unlock();
      OVIX_LOG_ERROR(kSubscriptionHubTarget, "set_stream_rate: device '{}' not registered", device);
      return fail(SdkError::internal(not_registered(device)));
    }
    // Both are copied out so that the client calls below run without the devices lock. The shared
    // pointer keeps the client alive if the device is unregistered meanwhile.
    cls = it->second.device_class;
    client = it->second.device;
  }
  // From here on the root stands in for the topic: the capability, the registry entry, the request
  // and the statistics all go by it. For class 1, "emf_poses" is handled as "emf_raw_data".
  auto root = rate_control_root(cls, topic);
  if (!root) {
    return fail(SdkError::unsupported_operation(
        fmt::format("'{}' is not a rate-control entry point", topic)));
  }
  // A device can be registered before its link is set, and then there is no client to ask.
  if (!client) return fail(SdkError::device_not_found());
  auto caps = client->rate_capabilities();
  if (!caps) return fail(from_client_error(std::move(caps.error())));
  // Two levels of result: the outer one failing is a client error, while an empty inner one means
  // the device answered that it has no rate control.
  if (!*caps) {
    return fail(SdkError::unsupported_operation(
        fmt::format("device '{}' runs firmware without rate control", device)));
  }
  std::optional<std::uint16_t> native;
  for (const auto& cap : **caps) {
    if (cap.path == *root) native = cap.native_hz;
  }
  if (!native) {
    return fail(SdkError::unsupported_operation(
        fmt::format("device '{}' cannot change the rate of '{}'", device, *root)));
  }
  {
    // A rate cannot be set ahead of a subscription. The lock is let go again before the request,
    // so this entry may leave the registry while the client works.
    std::shared_lock lock(impl_->real_mutex);
    if (!impl_->real.contains(key_of(device, *root))) {
      lock.unlock();
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "set_stream_rate: root stream '{}' of '{}' has no active subscription on '{}'",
                     *root, topic, device);
      return fail(SdkError::stream_closed());
    }
  }
  auto applied = client->set_stream_rate(*root, hz);
  if (!applied) {
    const auto& error = applied.error();
    // The same error as for a missing entry above, so a caller handles a stream that is gone in
    // one way, whichever side noticed it.
    if (error.kind() == client::ClientError::Kind::StreamNotFound) {
      return fail(SdkError::stream_closed());
    }
    if (error.kind() == client::ClientError::Kind::Unsupported) {
      return fail(SdkError::unsupported_operation(error.text()));
    }
    return fail(from_client_error(std::move(applied.error())));
  }
  {
    std::unique_lock lock(impl_->real_mutex);
    // Looked up again because the lock was not held during the request. If the entry has gone,
    // there is nothing to record the rate on.
    auto it = impl_->real.find(key_of(device, *root));
    if (it != impl_->real.end()) {
      // The rate the client returned is kept, not the one asked for. A request of 0 stores none,
      // so `current_stream_rate` then reports an empty value and a reopened stream has no rate to
      // set again.
      it->second->rate = hz != 0 ? std::optional<std::uint16_t>(*applied) : std::nullopt;
    }
  }
  // Kept per root stream, like the rate. `subscribe_real` puts the divisor back to 1 when it
  // registers a new entry.
  StreamStatsRegistry::global().set_divisor(device, *root, divisor_from_rates(*native, hz));
  return *applied;
}

Result<std::optional<std::uint16_t>, SdkError> SubscriptionHub::current_stream_rate(
    std::string_view device, std::string_view path) const {
  std::uint8_t cls = 0;
  bool is_topic = false;
  bool is_resource = false;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(device);
    if (it == impl_->devices.end()) return fail(SdkError::device_not_found());
    cls = it->second.device_class;
    is_topic = it->second.real_topics.contains(std::string(path));
    is_resource = it->second.real_resources.contains(std::string(path));
  }
  if (is_topic) {
    std::shared_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // No subscription is not an error here: it gives the same empty value as an entry on which no
    // rate was set.
    if (it == impl_->real.end()) return std::optional<std::uint16_t>();
    return it->second->rate;
  }
  // Unlike `set_stream_rate`, this does not map a topic to its root. A class 2 rate set through
  // "joint_states" is read back under "realtime_stream".
  if (class_has_virtual_resource(cls, path)) {
    return fail(SdkError::unsupported_operation(fmt::format(
        "'{}' is a virtual topic; current rate is stored on its real device stream", path)));
  }
  if (is_resource) {
    return fail(SdkError::unsupported_operation(
        fmt::format("'{}' is not a subscribable real device stream", path)));
  }
  return fail(SdkError::path_not_found(std::string(path)));
}

}  // namespace ovix::sdk
