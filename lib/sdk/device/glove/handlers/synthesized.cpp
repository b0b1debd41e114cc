/*
 * Publishes the results that another task leaves in a process-wide registry, one topic per
 * registry slot. An incoming message is only a trigger: its bytes are ignored and the handler
 * looks up the current value for its glove's serial. Holding a SynthesizedConsumer for its whole
 * life, the handler also keeps the per-serial consumer count up, which other code can read through
 * consumers(). The three factories differ just in topic and slot, while ExampleHandler reads its
 * message and needs no registry.
 */
#include "sdk/device/glove/handlers/synthesized.hpp"

#include <chrono>

#include "core/compact/compact.hpp"
#include "core/schema/types/device_info.hpp"

namespace ovix::sdk::glove {
namespace {

using SteadyClock = std::chrono::steady_clock;

template <class V>
class SynthesizedHandler {
 public:
  static constexpr HandlerTexts kTexts{kSynthesizedTarget, {}, {}, {}, false};
  static constexpr Intake kIntake = Intake::DrainToLatest;
  using Slot = SerialRegistry<V> SynthesizedRegistry::*;

  SynthesizedHandler(const HandlerContext& ctx, Slot slot)
      : ctx_(ctx), slot_(slot), consumer_(ctx.serial) {}

  // kTexts carries no lag text for this handler, so the line is built here, where the topic is
  // known, and rate limited.
  void on_lag(std::uint64_t n) {
    OVIX_LOG_WARN_LIMITED(limiter_, SteadyClock::now(), kSynthesizedTarget,
                          "{} handler: lagged {} messages", ctx_.topic, n);
  }

  OutputBytes on_message(const HubMessage&) {
    auto value = (SynthesizedRegistry::global().*slot_).get(ctx_.serial);
    if (!value) {
      // Forgetting the last value means that whatever appears after a gap is published, even if it
      // is the same object as before.
      last_.reset();
      return std::nullopt;
    }
    // This compares pointers, not contents: a new object with equal numbers is published again.
    // Keeping last_ alive also stops a new object from reusing its address and passing for the old
    // one.
    if (value == last_) return std::nullopt;
    auto bytes = output_of(*value);
    last_ = std::move(value);
    return bytes;
  }

 private:
  HandlerContext ctx_;
  Slot slot_;
  SynthesizedConsumer consumer_;
  std::shared_ptr<const V> last_;
  base::log::RateLimiter limiter_;
};

template <class V>
VirtualHandlerSpawnFn synthesized_handler(std::string topic,
                                          SerialRegistry<V> SynthesizedRegistry::*slot) {
  return input_handler(std::move(topic), 16, [slot](const HandlerContext& ctx) {
    return SynthesizedHandler<V>(ctx, slot);
  });
}

class ExampleHandler {
 public:
  static constexpr std::string_view kTarget = "ovix_sdk::devices::example::handlers";
  static constexpr HandlerTexts kTexts{
      kTarget, "Example handler: lagged {} messages", {}, {}, false};
  static constexpr Intake kIntake = Intake::EachMessage;

  OutputBytes on_message(const HubMessage& message) {
    return output_of(
        core::ExampleOutput{fmt::format("EXAMPLE: received {} bytes", message->size())});
  }
};

}  // namespace

SynthesizedRegistry& SynthesizedRegistry::global() {
  // A consumer guard destroyed late in process exit can therefore still reach the registry.
  static auto* registry = new SynthesizedRegistry();  // never destroyed
  return *registry;
}

std::uint64_t SynthesizedRegistry::consumers(std::string_view serial) const {
  std::shared_lock lock(mutex_);
  auto it = counts_.find(serial);
  return it == counts_.end() ? 0 : it->second;
}

void SynthesizedRegistry::add_consumer(std::string_view serial) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(serial);
  // The lookup works on the string_view; a string is built only for a serial not yet in the map.
  if (it == counts_.end()) it = counts_.emplace(std::string(serial), 0).first;
  ++it->second;
}

void SynthesizedRegistry::release_consumer(std::string_view serial) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(serial);
  if (it == counts_.end()) return;
  // The count is unsigned, so decrementing a 0 would wrap to a huge number.
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

SynthesizedConsumer::SynthesizedConsumer(std::string serial) : serial_(std::move(serial)) {
  SynthesizedRegistry::global().add_consumer(serial_);
}

SynthesizedConsumer::SynthesizedConsumer(SynthesizedConsumer&& other) noexcept
    : serial_(std::move(other.serial_)), active_(other.active_) {
  // The registration moves with the guard: the count stays as it was, and the emptied source must
  // not release it a second time.
  other.active_ = false;
}

SynthesizedConsumer::~SynthesizedConsumer() {
  if (active_) SynthesizedRegistry::global().release_consumer(serial_);
}

VirtualHandlerSpawnFn synthesized_joint_angles_handler() {
  return synthesized_handler("synthesized/hand_joint_angles", &SynthesizedRegistry::joint_angles);
}
VirtualHandlerSpawnFn synthesized_skeleton_handler() {
  return synthesized_handler("synthesized/hand_skeleton", &SynthesizedRegistry::skeleton);
}
VirtualHandlerSpawnFn synthesized_tip_poses_handler() {
  return synthesized_handler("synthesized/tip_poses", &SynthesizedRegistry::tip_poses);
}

VirtualHandlerSpawnFn example_handler() {
  return input_handler("example", 16, [](const HandlerContext&) { return ExampleHandler(); });
}

}  // namespace ovix::sdk::glove
