/*
 * Merges several device subscriptions into one queue from which a calibration step reads tagged
 * messages. A `forward` call counts a new forwarder and spawns it with its own copies of the
 * sender, the stop signal and the counter; the coroutine then passes messages on until the stop,
 * the subscription's end or the loss of the reader. `next` takes from the other end, where an
 * empty item marks one stream's end and finishes reading for all of them. Forwarders do not hold
 * `Shared` itself, so the queue's receiver can go while they are still winding down.
 */
#include "sdk/calibration/imu_mount/imu_mount_streams.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "base/log/log.hpp"
#include "sdk/calibration/calibration_code.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr std::string_view kStreamsTarget = "ovix_sdk::execute::calibrate_imu_mount";

/// A forwarded message, or none: the stream of that forwarder has ended.
using Item = std::optional<StepMessage>;
using Sender = base::channel::QueueSender<Item>;

// An unusable reading gives none, which the forwarder skips. It must not become an empty `Item`,
// since that would tell the reader that the stream has ended.
std::optional<StepMessage> message_of(const core::ImuData& reading, std::uint8_t stream) {
  auto sample = imu_sample_of(reading);
  if (!sample) return std::nullopt;
  return StepMessage{stream, std::move(*sample)};
}
std::optional<StepMessage> message_of(core::EmfPoseArray frame, std::uint8_t stream) {
  return StepMessage{stream, std::move(frame)};
}
std::optional<StepMessage> message_of(core::HandJointAngles angles, std::uint8_t stream) {
  return StepMessage{stream, std::move(angles)};
}

/// Waits for the stop signal (first) or the next message; ends at the stop, at the end of the
/// subscription (announced with an empty item) or once the channel takes nothing more.
template <class T>
asio::awaitable<void> forward_messages(Subscription<T> subscription, Sender tx,
                                       base::channel::CancellationToken stop,
                                       std::shared_ptr<std::atomic<std::size_t>> running,
                                       std::uint8_t stream) {
  using namespace asio::experimental::awaitable_operators;
  while (!stop.is_cancelled()) {
    // Named first: GCC 12 destroys temporaries built inside a co_await operand twice.
    auto stopped = stop.async_wait();
    auto received = subscription.recv();
    // On the action's strand, where `StepStreams` spawns its forwards (see `ExecuteBuilder::run`).
    auto event = co_await (std::move(stopped) || std::move(received));
    // Index 0 is the stop. The second test covers a message that won the race while the stop was
    // being raised: it is discarded, so nothing is forwarded after a stop has been seen.
    if (event.index() == 0 || stop.is_cancelled()) break;
    auto& message = std::get<1>(event);
    if (!message) {
      // Undecodable bytes cost one message only; any other error counts as the end of the
      // subscription.
      if (message.error().kind() == SdkError::Kind::DeserializeError) continue;
      OVIX_LOG_DEBUG(kStreamsTarget, "calibrate_imu_mount: stream '{}' ended: {}",
                     subscription.topic(), message.error().message());
      (void)tx.try_send(Item{});
      break;
    }
    auto item = message_of(std::move(*message), stream);
    if (!item) continue;
    if (!tx.try_send(Item(std::move(*item)))) break;  // the step is gone
  }
  // Reached from every break above. The subscription is a parameter of the coroutine and is
  // released after this, so a count of 0 can be seen shortly before the last subscription is given
  // back.
  --*running;
}

}  // namespace

std::optional<algorithms::ImuSample> imu_sample_of(const core::ImuData& reading) {
  const auto& w = reading.angular_velocity;
  const auto& a = reading.linear_acceleration;
  algorithms::ImuSample s;
  s.t = static_cast<double>(reading.header.timestamp_us) * 1e-6;
  s.gyro = {w.x, w.y, w.z};
  s.accel = {a.x, a.y, a.z};
  // One bad component drops the whole reading. A timestamp of 0 is refused, while 1 µs passes as t
  // = 1e-6.
  if (!s.gyro.allFinite() || !s.accel.allFinite() || !(s.t > 0)) return std::nullopt;
  return s;
}

// The cause survives only as text: its own kind and code are replaced by those of the execution
// error.
SdkError step_subscribe_error(std::string_view topic, const SdkError& error) {
  return SdkError::execute_error("calibrate_imu_mount", kImuMountSubscribeFailed,
                                 fmt::format("subscribe '{}': {}", topic, error.message()));
}

// State behind a pointer, so that a `StepStreams` can be moved while its forwarders run and a
// pending `next` can keep the queue alive.
struct StepStreams::Shared {
  explicit Shared(asio::any_io_executor e) : executor(std::move(e)) {
    // With the largest possible capacity a slow reader costs memory, not messages, and a failed
    // send can be taken to mean that the receiver is gone.
    auto [sender, receiver] =
        base::channel::make_queue<Item>(std::numeric_limits<std::size_t>::max());
    tx.emplace(std::move(sender));
    rx.emplace(std::move(receiver));
  }
  asio::any_io_executor executor;
  base::channel::CancellationToken stop;
  std::optional<Sender> tx;  // copied into each forwarder
  std::optional<base::channel::QueueReceiver<Item>> rx;
  // Counted separately from `Shared`, because forwarders still decrement it after the streams have
  // been dropped.
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
  // Set by `next` at the first empty item and never cleared.
  bool ended = false;
};

StepStreams::StepStreams(asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(executor))) {}

StepStreams::~StepStreams() {
  // A moved-from object has no shared state and must not stop the forwarders that now belong to
  // the new owner.
  if (shared_) shared_->stop.cancel();
}

// Wakes waiting forwarders but leaves queued messages readable. A stopped forwarder sends no empty
// item, so `ended` does not become true through a stop.
void StepStreams::stop() const { shared_->stop.cancel(); }

std::size_t StepStreams::running() const { return shared_->running->load(); }

bool StepStreams::ended() const { return shared_->ended; }

void StepStreams::forward(Subscription<core::ImuData> subscription, std::uint8_t stream) {
  // Counted here and not in the coroutine, which may start later on another thread: `running` is
  // right as soon as this call returns.
  ++*shared_->running;
  asio::co_spawn(shared_->executor,
                 forward_messages(std::move(subscription), *shared_->tx, shared_->stop,
                                  shared_->running, stream),
                 asio::detached);
}
void StepStreams::forward(Subscription<core::EmfPoseArray> subscription, std::uint8_t stream) {
  ++*shared_->running;
  asio::co_spawn(shared_->executor,
                 forward_messages(std::move(subscription), *shared_->tx, shared_->stop,
                                  shared_->running, stream),
                 asio::detached);
}
void StepStreams::forward(Subscription<core::HandJointAngles> subscription, std::uint8_t stream) {
  ++*shared_->running;
  asio::co_spawn(shared_->executor,
                 forward_messages(std::move(subscription), *shared_->tx, shared_->stop,
                                  shared_->running, stream),
                 asio::detached);
}

Result<void, SdkError> StepStreams::add_imu(const OvixDevice& device, std::string_view topic,
                                            std::uint8_t stream) {
  auto subscription = device.subscribe<core::ImuData>(topic);
  // Returns before anything is counted or spawned; streams added earlier keep running until the
  // owner stops or drops them.
  if (!subscription) return fail(step_subscribe_error(topic, subscription.error()));
  forward(std::move(*subscription), stream);
  return {};
}

Result<void, SdkError> StepStreams::add_emf(const OvixDevice& device, std::uint8_t stream) {
  auto subscription = device.subscribe<core::EmfPoseArray>("emf_poses");
  if (!subscription) return fail(step_subscribe_error("emf_poses", subscription.error()));
  forward(std::move(*subscription), stream);
  return {};
}

Result<void, SdkError> StepStreams::add_joint_angles(const OvixDevice& device,
                                                     std::uint8_t stream) {
  auto subscription = device.subscribe<core::HandJointAngles>("hand_joint_angles");
  if (!subscription) return fail(step_subscribe_error("hand_joint_angles", subscription.error()));
  forward(std::move(*subscription), stream);
  return {};
}

asio::awaitable<std::optional<StepMessage>> StepStreams::next() {
  // Holds the queue through the wait, even if the `StepStreams` is dropped meanwhile. The
  // coroutine starts only when awaited or spawned, so the object must still exist at that point.
  std::shared_ptr<Shared> shared = shared_;
  if (shared->ended) co_return std::nullopt;
  auto received = co_await shared->rx->async_recv(asio::use_awaitable);
  // A wait cancelled through asio (a race the caller's step lost) took nothing. The channel
  // itself never closes while the streams hold their sender; the empty item is a stream's end.
  if (!received) co_return std::nullopt;
  // The outer value is the receive's result, the inner one the item. Messages of other streams
  // queued behind the empty item are not delivered any more.
  if (!*received) {
    shared->ended = true;
    co_return std::nullopt;
  }
  co_return std::move(**received);
}

Result<StepStreams, SdkError> subscribe_step_streams(const OvixDevice& device,
                                                     std::string_view imu_topic, bool with_emf,
                                                     asio::any_io_executor executor) {
  StepStreams streams(std::move(executor));
  if (auto ok = streams.add_imu(device, imu_topic, kThumbImuStream); !ok)
    return fail(std::move(ok.error()));
  if (with_emf) {
    // When this fails the IMU forwarder is already running; leaving the function destroys
    // `streams`, whose destructor stops it.
    if (auto ok = streams.add_emf(device, kEmfStream); !ok) return fail(std::move(ok.error()));
  }
  return streams;
}

}  // namespace ovix::sdk::glove
