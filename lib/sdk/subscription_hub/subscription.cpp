/*
 * Hands payloads from a channel receiver to the caller and turns channel errors into SDK errors.
 * The receive steps loop: a payload is returned, a lag is recorded and passed over, and an ended
 * channel is reported as disconnected. The plain waiting step takes queued results first and
 * suspends only when none is given. The hub handle sends its reference back through a flag that
 * moves along with it, so one owner does the release.
 */
#include "sdk/subscription_hub/subscription.hpp"

#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "sdk/stream_stats.hpp"

namespace ovix::sdk {

namespace {

constexpr std::string_view kSubscriptionTarget = "ovix_sdk::subscription";
using base::channel::ChannelErrc;
// Results a receive takes in a row without a wait before it waits once.
constexpr std::uint32_t kReceiveQueuedRun = 32;

}  // namespace

HubSubscription& HubSubscription::operator=(HubSubscription&& other) noexcept {
  if (this != &other) {
    // The reference held so far goes back first, since release() needs the old hub, device, topic
    // and flag that the next lines overwrite.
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

Result<std::uint16_t, SdkError> HubSubscription::set_rate(std::uint16_t hz) {
  if (released_ || !hub_) return fail(SdkError::stream_closed());
  return hub_->set_stream_rate(device_, topic_, hz);
}

std::optional<SdkError> UntypedSubscription::ended() const {
  if (handle_.released()) return SdkError::stream_closed();
  if (handle_.closed()) return SdkError::disconnected();
  return std::nullopt;
}

std::optional<SdkError> UntypedSubscription::receive_failure(
    const base::channel::ChannelError& error) {
  if (error.code != ChannelErrc::Lagged) return SdkError::disconnected();
  record_subscription_lag(handle_.device(), handle_.topic(), error.missed);
  OVIX_LOG_WARN(kSubscriptionTarget, "Subscription for '{}' lagged {} messages", handle_.topic(),
                error.missed);
  return std::nullopt;
}

std::optional<base::channel::RecvResult<HubMessage>> UntypedSubscription::take_queued() {
  return receiver_.try_recv_in_run(queued_run_, kReceiveQueuedRun);
}

Result<HubMessage, SdkError> UntypedSubscription::try_recv_message() {
  for (;;) {
    auto item = receiver_.try_recv();
    if (item) return std::move(*item);
    // Handled before receive_failure, which would turn an empty queue into Disconnected.
    if (item.error().code == ChannelErrc::Empty) return fail(SdkError::no_data());
    if (auto failure = receive_failure(item.error())) return fail(std::move(*failure));
  }
}

asio::awaitable<Result<HubMessage, SdkError>> UntypedSubscription::recv_message(bool test_flags) {
  if (test_flags) {
    if (auto error = ended()) co_return fail(std::move(*error));
  }
  for (;;) {
    auto queued = take_queued();
    if (!queued) queued.emplace(co_await receiver_.async_recv(asio::use_awaitable));
    auto item = std::move(*queued);
    if (item) co_return std::move(*item);
    if (auto failure = receive_failure(item.error())) co_return fail(std::move(*failure));
  }
}

asio::awaitable<std::optional<Result<HubMessage, SdkError>>>
UntypedSubscription::recv_message_unless(const std::atomic<bool>& woken) {
  for (;;) {
    auto item = co_await receiver_.async_recv_unless(woken, asio::use_awaitable);
    if (item) co_return Result<HubMessage, SdkError>(std::move(*item));
    // A wake-up is no failure: it has to be caught here, because receive_failure maps each code
    // but Lagged to Disconnected.
    if (item.error().code == ChannelErrc::Cancelled) co_return std::nullopt;
    if (auto failure = receive_failure(item.error()))
      co_return Result<HubMessage, SdkError>(fail(std::move(*failure)));
  }
}

std::uint8_t uniform_byte_value(std::span<const std::uint8_t> values) {
  // {7, 7, 7} gives 7 and {7, 8} gives 255. A leading 255 returns at once, so the caller can't
  // tell a list of 255s from a mixed or empty one.
  if (values.empty() || values.front() == 255) return 255;
  for (std::uint8_t v : values) {
    if (v != values.front()) return 255;
  }
  return values.front();
}

}  // namespace ovix::sdk
