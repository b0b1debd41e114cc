#pragma once

// Test support: runs glove handlers with no device and no subscription hub. The fixture owns a
// runtime standing in for the hub's, an in-memory parameter store of a glove, and for each
// started topic the sending end of its primary input and the receiving end of its output.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "client/runtime.hpp"
#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"
#include "support/sanitizers.hpp"

namespace ovix::sdk::glove::testing {

/// One started handler: feed `input`, read `output`. At its end it closes the input and, for a
/// handler whose task holds that input, waits until the task has ended (its output closes), so
/// that no task is still ending when the hub's runtime stops (a task left in a stopped runtime
/// keeps its frame and its channels).
struct RunningTopic {
  RunningTopic(HubSender in, HubMessageReceiver out)
      : input(std::move(in)), output(std::move(out)), awaits_end_(input_held()) {}
  RunningTopic(RunningTopic&& other) noexcept
      : input(std::exchange(other.input, std::nullopt)),
        output(std::move(other.output)),
        awaits_end_(std::exchange(other.awaits_end_, false)),
        output_dropped_(other.output_dropped_) {}
  RunningTopic& operator=(RunningTopic&&) = delete;
  ~RunningTopic() {
    input.reset();
    if (!awaits_end_ || output_dropped_) return;
    auto item = output.recv_for(kOutputWait);
    while (item || item.error().code == base::channel::ChannelErrc::Lagged) {
      item = output.recv_for(kOutputWait);
    }
    EXPECT_EQ(item.error().code, base::channel::ChannelErrc::Closed)
        << "the handler's task did not end within " << kOutputWait.count()
        << " ms of its input's close";
  }

  std::optional<HubSender> input;  ///< reset it to close the handler's input
  HubMessageReceiver output;

  /// Sends the compact form of `value` on the input; whether the handler still listens.
  template <class T>
  bool send(const T& value) {
    return send_bytes(core::compact_to_bytes(value));
  }
  bool send_bytes(std::vector<std::uint8_t> bytes) {
    return input->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)))
        .has_value();
  }
  /// How long `next` waits by default: a handler's first frame (the hand model's planes
  /// among it) takes many times longer in a sanitized build.
  static constexpr std::chrono::milliseconds kOutputWait{ovix::test::kSanitized ? 120'000 : 5'000};

  /// The next output decoded as `T`, or none after `timeout` (or on a lag or a close).
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = kOutputWait) {
    auto item = output.recv_for(timeout);
    if (!item) return std::nullopt;
    auto value = core::compact_decode<T>(**item);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  /// Whether the handler's task still holds its input (it drops it when it ends).
  bool input_held() const { return input && input->receiver_count() > 0; }
  /// Drops the receiving end of the output: the handler's next send finds no receiver.
  void drop_output() {
    { auto gone = std::move(output); }
    output_dropped_ = true;
  }

 private:
  bool awaits_end_ = false;  // the task holds the input: it ends when the input closes
  bool output_dropped_ = false;
};

class FakeGloveHub {
 public:
  explicit FakeGloveHub(std::string serial = "GLOVE-FAKE-0001",
                        std::uint8_t device_class = core::kDeviceClassGlove)
      : runtime_(client::Runtime::create("fake-hub", 2)),
        store_(SdkParamStore::in_memory(std::move(serial), device_class)) {}
  // A handler whose input the test closed is woken by a run posted to the runtime: what was
  // posted runs before the runtime stops, so that the handler's task ends and lets go of its
  // channels (a task left parked in a stopped runtime keeps its input, and the input it).
  ~FakeGloveHub() {
    pause()();
    runtime_->shutdown();
  }
  FakeGloveHub(const FakeGloveHub&) = delete;
  FakeGloveHub& operator=(const FakeGloveHub&) = delete;

  const std::shared_ptr<SdkParamStore>& store() const { return store_; }
  const std::string& serial() const { return store_->device_sn(); }
  client::Runtime& runtime() { return *runtime_; }

  /// Starts `spawn` with a fresh input channel of `input_capacity` messages.
  Result<RunningTopic, SdkError> start(const VirtualHandlerSpawnFn& spawn,
                                       VirtualHandlerParams params = {},
                                       std::size_t input_capacity = 1024) {
    auto [tx, rx] = base::channel::make_broadcast<HubMessage>(input_capacity);
    auto output = spawn(std::move(rx), store_, std::move(params), *runtime_);
    if (!output) return fail(std::move(output.error()));
    return RunningTopic(std::move(tx), std::move(*output));
  }

  /// Occupies every worker of the runtime until the returned function is called, so that
  /// messages sent meanwhile queue up in the handlers' inputs.
  std::function<void()> pause() {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entered = std::make_shared<std::atomic<unsigned>>(0);
    for (unsigned i = 0; i < runtime_->workers(); ++i) {
      asio::post(runtime_->executor(), [released, entered] {
        ++*entered;
        released.wait();
      });
    }
    while (entered->load() < runtime_->workers()) std::this_thread::yield();
    return [release] { release->set_value(); };
  }

  /// Messages counted as lost for `topic` of this device so far.
  std::uint64_t lagged(std::string_view topic) const {
    auto stats = StreamStatsRegistry::global().find(serial(), topic);
    return stats ? stats->counters().lagged : 0;
  }

 private:
  std::shared_ptr<client::Runtime> runtime_;
  std::shared_ptr<SdkParamStore> store_;
};

/// The parameter input `hand_side` as a device's raw GET reply of a text.
inline VirtualHandlerParams hand_side_params(std::string_view side) {
  VirtualHandlerParams params;
  params["hand_side"] = core::compact_to_bytes(std::string(side));
  return params;
}

}  // namespace ovix::sdk::glove::testing
