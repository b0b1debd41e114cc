/*
 * Puts an SDK device handle behind the run's port, and the steady clock behind its notion of time.
 * Calls go to the device layer, whose typed errors are reduced to their message text on the way
 * back. Subscriptions and the command publisher are moved into small owning adapters that the
 * caller holds. The writes of control modes and gains take the MIT guard before their SET and keep
 * it until they return.
 */
#include "doctor/opposition/hand_port.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/transport/link.hpp"
#include "client/transport/usb.hpp"
#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::doctor::opposition {
namespace {

class SteadyRunClock final : public RunClock {
 public:
  RunClockPoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(RunClockPoint at) override { std::this_thread::sleep_until(at); }
};

// Owns the subscription, so the topic is read for as long as the caller keeps this source. An
// empty queue arrives from the SDK as a NoData error and becomes a plain false, since a tick that
// finds no frame is normal; other errors end as text.
template <class Frame>
class SubscriptionSource final : public FeedbackSource<Frame> {
 public:
  explicit SubscriptionSource(sdk::Subscription<Frame> s) : subscription_(std::move(s)) {}
  Result<bool, std::string> poll(Frame& frame) override {
    auto next = subscription_.try_recv_into(frame);
    if (next) return true;
    if (next.error().kind() == sdk::SdkError::Kind::NoData) return false;
    return fail(next.error().message());
  }

 private:
  sdk::Subscription<Frame> subscription_;
};

class PublisherStream final : public CommandStream {
 public:
  explicit PublisherStream(std::unique_ptr<sdk::JointCommandPublisher> p)
      : publisher_(std::move(p)) {}
  Result<void, std::string> send(const JointCommands& joints) override {
    auto sent = publisher_->send_joint_command(joints);
    if (!sent) return fail(sent.error().message());
    return {};
  }

 private:
  std::unique_ptr<sdk::JointCommandPublisher> publisher_;
};

// Takes the result by value so that its content can be moved out instead of copied. The void case
// needs its own compile-time branch, because there is no value to dereference.
template <class T, class E>
Result<T, std::string> text_error(Result<T, E> r) {
  if (!r) return fail(r.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

class DevicePort final : public HandPort {
 public:
  explicit DevicePort(sdk::OvixDevice device) : device_(std::move(device)), hand_(device_) {}

  std::string serial_number() const override { return device_.serial_number(); }

  // Three answers: an empty optional means the serial number names no side, while a left hand is
  // an optional that holds false. Testing the optional itself therefore does not tell right from
  // left.
  std::optional<bool> right_hand() const override {
    const std::uint8_t side =
        client::handedness_from_serial(core::kDeviceClassHand2, device_.serial_number());
    if (side == client::kHandLeft) return false;
    if (side == client::kHandRight) return true;
    return std::nullopt;
  }

  bool connected() const override { return device_.connection()->backend_is_connected(); }

  Result<std::unique_ptr<JointStatesSource>, std::string> subscribe_joint_states() override {
    return subscribe<core::JointStateFrame>("joint_states");
  }
  Result<std::unique_ptr<JointDiagnosticsSource>, std::string> subscribe_joint_diagnostics()
      override {
    return subscribe<core::JointDiagnosticsFrame>("joint_diagnostics");
  }

  Result<void, std::string> motor_enable() override { return text_error(hand_.motor_enable()); }
  Result<void, std::string> motor_disable() override { return text_error(hand_.motor_disable()); }
  Result<void, std::string> emergency_stop() override { return text_error(hand_.emergency_stop()); }
  Result<void, std::string> clear_fault() override { return text_error(hand_.clear_fault()); }

  Result<std::vector<std::uint8_t>, std::string> read_control_modes() override {
    return text_error(sdk::read_control_modes(device_));
  }
  Result<std::vector<std::optional<float>>, std::string> read_effort_limits() override {
    return text_error(sdk::read_effort_limits(device_));
  }
  Result<std::vector<std::optional<MitPair>>, std::string> read_mit_params() override {
    auto read = sdk::read_mit_params(device_);
    if (!read) return fail(read.error().message());
    std::vector<std::optional<MitPair>> out;
    // Entries without a reading stay in the list as empty ones, so an index keeps meaning the same
    // joint.
    for (const auto& e : *read)
      out.push_back(e ? std::optional<MitPair>(MitPair{e->kp, e->kd}) : std::nullopt);
    return out;
  }

  // The order matters: the guard comes first and is held to the end, and a list with mode 2
  // anywhere in it is refused before anything is set if the device lacks support for it.
  Result<void, std::string> write_control_modes(std::span<const std::uint8_t> modes) override {
    auto guard = sdk::lock_mit_state(device_);
    if (!guard) return fail(guard.error().message());
    if (std::find(modes.begin(), modes.end(), std::uint8_t{2}) != modes.end()) {
      if (auto ok = sdk::require_position_mode_support(device_); !ok)
        return fail(ok.error().message());
    }
    const std::vector<std::uint8_t> payload = core::compact_to_bytes(
        core::ControlModeVec{std::vector<std::uint8_t>(modes.begin(), modes.end())});
    if (auto ok = sdk::set_control_modes(device_, payload); !ok) return fail(ok.error().message());
    // Reached after a successful SET only, so a failed write leaves the handle's noted mode as it
    // was. Twenty times 1 notes 1.
    hand_.note_control_mode(sdk::uniform_control_mode(modes));
    return {};
  }

  Result<void, std::string> write_effort_limits(std::span<const float> limits) override {
    return text_error(device_.set<core::EffortLimitVec>(
        "effort_limit", core::EffortLimitVec{{limits.begin(), limits.end()}}));
  }

  // The list is validated before the guard is taken, so a list of 19 entries or a negative gain is
  // refused without touching the device. What is sent is the validated list.
  Result<void, std::string> write_mit_params(std::span<const MitPair> gains) override {
    std::vector<core::MitParam> list;
    for (const MitPair& g : gains) list.push_back({g.kp, g.kd});
    auto checked = sdk::validate_mit_params(std::move(list));
    if (!checked) return fail(checked.error().message());
    auto guard = sdk::lock_mit_state(device_);
    if (!guard) return fail(guard.error().message());
    return text_error(device_.set<core::MitParams>(
        "mit_params", core::MitParams{{checked->begin(), checked->end()}}));
  }

  Result<std::unique_ptr<CommandStream>, std::string> open_joint_command() override {
    auto publisher = sdk::open_joint_command(device_);
    if (!publisher) return fail(publisher.error().message());
    return std::unique_ptr<CommandStream>(std::make_unique<PublisherStream>(std::move(*publisher)));
  }

 private:
  template <class Frame>
  Result<std::unique_ptr<FeedbackSource<Frame>>, std::string> subscribe(std::string_view topic) {
    auto s = device_.subscribe<Frame>(topic);
    if (!s) return fail(s.error().message());
    return std::unique_ptr<FeedbackSource<Frame>>(
        std::make_unique<SubscriptionSource<Frame>>(std::move(*s)));
  }

  // Declared before hand_, which is constructed from it; members are initialized in this order.
  sdk::OvixDevice device_;
  sdk::Hand2 hand_;
};

}  // namespace

RunClock& steady_run_clock() {
  static SteadyRunClock clock;
  return clock;
}

// With a period of 10 ms and the last tick at 100, a pass that ends at 104 sleeps until 110. One
// that ends at 113 finds 110 gone, takes 113 as its tick and aims for 123 next; keeping 110 would
// shorten the following wait to catch up.
bool TickSchedule::wait(RunClock& clock) {
  tick_ += period_;
  const RunClockPoint now = clock.now();
  if (tick_ > now) {
    clock.sleep_until(tick_);
    return true;
  }
  tick_ = now;
  return false;
}

std::unique_ptr<HandPort> open_hand_port(const sdk::OvixDevice& device) {
  return std::make_unique<DevicePort>(device);
}

}  // namespace ovix::doctor::opposition
