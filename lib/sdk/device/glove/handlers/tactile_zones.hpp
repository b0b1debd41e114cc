#pragma once

// `tactile_zones_cache`: the glove's `tactile_zones` frames checked for the current zone layout,
// republished, and kept (the last 64 per device) in the `ZonesCache` for the tactile point cloud
// to look up by time.

#include <deque>
#include <memory>
#include <string_view>

#include "core/schema/types/tactile.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/device/glove/handlers/registry.hpp"

namespace ovix::sdk::glove {

/// The last zone frames of one device, newest last.
using ZonesQueue = std::deque<std::shared_ptr<const core::TactileZones>>;

/// `ZonesCache`: the last 64 accepted zone frames per serial number.
class ZonesCache {
 public:
  static constexpr std::size_t kDepth = 64;

  /// Appends `frame`, dropping the oldest beyond 64.
  void push(std::string_view serial, std::shared_ptr<const core::TactileZones> frame);
  /// Drops the device's queue.
  void remove(std::string_view serial);
  /// With `timestamp_us` 0 the newest frame; else, newest first, the first frame stamped
  /// between 1 and `timestamp_us`, or the newest when none is; none without a queue.
  std::shared_ptr<const core::TactileZones> lookup(std::string_view serial,
                                                   std::uint64_t timestamp_us) const;

 private:
  SerialRegistry<ZonesQueue> queues_;
};

ZonesCache& zones_cache();

VirtualHandlerSpawnFn tactile_zones_cache_handler();

}  // namespace ovix::sdk::glove
