#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {

HubSubscription& HubSubscription::operator=(HubSubscription&& other) noexcept {
  if (this != &other) {
    release();
    hub_ = std::move(other.hub_);
    device_ = std::move(other.device_);
    topic_ = std::move(other.topic_);
    closed_ = std::move(other.closed_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

void HubSubscription::release() {
  if (released_) return;
  released_ = true;
  if (hub_) hub_->release_subscription(device_, topic_, closed_);
}

Result<void, SdkError> HubSubscription::set_rate(std::uint16_t hz) {
  if (released_ || !hub_) return fail(SdkError::stream_closed());
  auto applied = hub_->set_stream_rate(device_, topic_, hz);
  if (!applied) return fail(std::move(applied.error()));
  return {};
}

std::uint8_t uniform_byte_value(std::span<const std::uint8_t> values) {
  if (values.empty() || values.front() == 255) return 255;
  for (std::uint8_t v : values) {
    if (v != values.front()) return 255;
  }
  return values.front();
}

}  // namespace ovix::sdk
