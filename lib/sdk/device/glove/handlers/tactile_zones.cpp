/*
 * Checks the zone frames of a glove, passes good ones on byte for byte and keeps them in a
 * process-wide cache keyed by serial number. The handler writes to the cache before it returns its
 * output, so whoever receives a frame can already look it up. Queues are replaced and never
 * changed in place.
 */
#include "sdk/device/glove/handlers/tactile_zones.hpp"

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr std::string_view kZonesCacheTarget =
    "ovix_sdk::devices::ovix_glove::handlers::tactile_zones_cache";

class TactileZonesCacheHandler {
 public:
  static constexpr HandlerTexts kTexts{kZonesCacheTarget,
                                       "tactile_zones_cache handler lagged {} messages",
                                       "tactile_zones_cache handler: source closed"};
  static constexpr Intake kIntake = Intake::EachMessage;

  explicit TactileZonesCacheHandler(std::string serial) : serial_(std::move(serial)) {}

  OutputBytes on_message(const HubMessage& message) {
    auto zones = core::compact_decode<core::TactileZones>(*message);
    if (!zones) {
      OVIX_LOG_WARN_LIMITED(warnings_, std::chrono::steady_clock::now(), kZonesCacheTarget,
                            "tactile_zones_cache: failed to deserialize TactileZones: {}",
                            core::to_string(zones.error()));
      return std::nullopt;
    }
    if (!check_tactile_zones_shape(*zones, serial_)) {
      // Frames of a wrong shape clear the older ones too, so readers wait for new good data. A
      // message that does not decode leaves the queue alone.
      zones_cache().remove(serial_);
      return std::nullopt;
    }
    zones_cache().push(serial_, std::make_shared<const core::TactileZones>(*zones));
    // Republished unchanged: the bytes as they came.
    return std::vector<std::uint8_t>(*message);
  }

 private:
  std::string serial_;
  base::log::RateLimiter warnings_;
};

}  // namespace

// Copies the queue, which copies pointers and not frames, and swaps in the new one. A lookup still
// walking the old queue is not disturbed.
void ZonesCache::push(std::string_view serial, std::shared_ptr<const core::TactileZones> frame) {
  queues_.update(serial, [&](const std::shared_ptr<const ZonesQueue>& previous) {
    auto next = std::make_shared<ZonesQueue>(previous ? *previous : ZonesQueue{});
    next->push_back(frame);
    while (next->size() > kDepth) next->pop_front();
    return std::shared_ptr<const ZonesQueue>(std::move(next));
  });
}

// A null entry reads as no queue in the lookup, and the next push starts from an empty one.
void ZonesCache::remove(std::string_view serial) { queues_.set(serial, nullptr); }

std::shared_ptr<const core::TactileZones> ZonesCache::lookup(std::string_view serial,
                                                             std::uint64_t timestamp_us) const {
  auto queue = queues_.get(serial);
  if (!queue || queue->empty()) return nullptr;
  if (timestamp_us != 0) {
    // Goes by arrival, newest first, and not by sorted time. With frames at 990'000, 1'000'000 and
    // 1'010'000, a request for 1'005'000 gets 1'000'000. Unstamped frames are passed over here but
    // can still be returned as the newest.
    for (auto it = queue->rbegin(); it != queue->rend(); ++it) {
      const std::uint64_t t = (*it)->header.timestamp_us;
      if (t >= 1 && t <= timestamp_us) return *it;
    }
  }
  return queue->back();
}

ZonesCache& zones_cache() {
  // Left alive on purpose of lifetime: a handler task still running during static destruction can
  // go on using it.
  static auto* cache = new ZonesCache();  // never destroyed
  return *cache;
}

VirtualHandlerSpawnFn tactile_zones_cache_handler() {
  return input_handler("tactile_zones_cache", 16, [](const HandlerContext& ctx) {
    return TactileZonesCacheHandler(ctx.serial);
  });
}

}  // namespace ovix::sdk::glove
