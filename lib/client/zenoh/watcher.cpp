/*
 * Subscribes to one device's alive key and turns its samples into down and up callbacks. The
 * sample handler and the returned BridgeWatcher share one atomic flag, which release sets before
 * it undeclares the subscriber.
 */
#include "client/zenoh/watcher.hpp"

#include "base/log/log.hpp"
#include "client/zenoh/keys.hpp"

namespace ovix::client::zenoh {

Result<BridgeWatcher, std::string> spawn_bridge_watcher(const SessionHandle& session,
                                                        std::string_view device_id,
                                                        BridgeEvent on_down, BridgeEvent on_up) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto declared = session->declare_liveliness_subscriber(
      alive_key(device_key_id(device_id)),
      [released, on_down = std::move(on_down),
       on_up = std::move(on_up)](const ::ovix::zenoh::Sample& s) {
        // Set by release, so a sample delivered while the subscriber is being undeclared returns
        // here before it logs or reaches a callback.
        if (released->load()) return;
        auto id = device_id_from_alive_key(s.key);
        if (!id) return;
        if (s.kind == ::ovix::zenoh::Sample::Kind::Delete) {
          OVIX_LOG_WARN(kWatcherLogTarget, "Bridge down: device {}", *id);
          if (on_down) on_down(*id);
        } else {
          OVIX_LOG_INFO(kWatcherLogTarget, "Bridge up: device {}", *id);
          if (on_up) on_up(*id);
        }
      },
      true);
  if (!declared) return fail(declared.error());
  return BridgeWatcher(std::move(*declared), std::move(released));
}

}  // namespace ovix::client::zenoh
