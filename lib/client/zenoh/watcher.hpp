#pragma once

// Following a shared device's alive token: the watcher reports when the bridge that serves
// the device comes up and when it goes away.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "client/zenoh/session_open.hpp"
#include "zenoh/session.hpp"

namespace ovix::client::zenoh {

inline constexpr std::string_view kWatcherLogTarget = "ovix_client::zenoh::watcher";

/// Called with the device key id of the event.
using BridgeEvent = std::function<void(const std::string& device_key_id)>;

/// A running watcher; dropping it (or `release`) ends it, and no callback starts afterwards.
class BridgeWatcher {
 public:
  BridgeWatcher() = default;
  BridgeWatcher(::ovix::zenoh::Declared subscriber, std::shared_ptr<std::atomic<bool>> released)
      : subscriber_(std::move(subscriber)), released_(std::move(released)) {}
  BridgeWatcher(BridgeWatcher&&) noexcept = default;
  BridgeWatcher& operator=(BridgeWatcher&&) noexcept = default;
  ~BridgeWatcher() { release(); }
  void release() {
    if (released_) released_->store(true);
    subscriber_.undeclare();
  }

 private:
  ::ovix::zenoh::Declared subscriber_;
  std::shared_ptr<std::atomic<bool>> released_;
};

/// Watches "ovix/<key id of device_id>/@alive": an alive token present now is reported as up
/// at once; a token that goes away calls `on_down` (warning "Bridge down: device {}"), one that
/// appears `on_up` when given (info "Bridge up: device {}"). Fails with the session's error text.
Result<BridgeWatcher, std::string> spawn_bridge_watcher(const SessionHandle& session,
                                                        std::string_view device_id,
                                                        BridgeEvent on_down,
                                                        BridgeEvent on_up = {});

}  // namespace ovix::client::zenoh
