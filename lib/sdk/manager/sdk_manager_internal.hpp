#pragma once

// What the files of the SDK manager share, not for other callers: the log target and the task
// thread behind the bridges, node tokens and watchers (started at registration, stopped by a
// release). The files: sdk_manager.cpp (hooks, the global manager, its registries and queries,
// scan, users), sdk_manager_connect.cpp (a connect by each kind of target),
// sdk_manager_register.cpp (registration and the per-device tasks), sdk_manager_release.cpp
// (disconnect, release and what the sharing layer asks).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel/cancellation.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sharing_hooks.hpp"

namespace ovix::sdk {
namespace internal {

inline constexpr std::string_view kTarget = "ovix_sdk::manager";

/// The options of a connect by name within a takeover: those the device was last connected
/// with (`saved`; none: the defaults), but a held device is tried again by the takeover's own
/// watcher, not within each of its tries, and the device's sharer has just gone, so a share
/// to wait for is one that is there already.
SdkConnectOptions reconnect_options(const std::optional<SdkConnectOptions>& saved);

}  // namespace internal

struct SdkManager::TaskThread {
  std::string label;
  std::string thread_name;  // what the thread is called (its job, at most 15 bytes kept)
  base::channel::CancellationToken stop;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<std::string> failure;

  static std::shared_ptr<TaskThread> start(
      std::string label, std::string thread_name,
      std::function<void(base::channel::CancellationToken)> body);

  /// `body` as a task through `spawn` when both are there, else `blocking` on a thread.
  static std::shared_ptr<TaskThread> start_task(
      std::string label, std::string thread_name,
      const decltype(ManagerSharingHooks::spawn_task)& spawn,
      const std::function<asio::awaitable<void>(base::channel::CancellationToken)>& body,
      std::function<void(base::channel::CancellationToken)> blocking,
      std::function<void()> after = {});

  // Waits for the end; on a worker of a multi-threaded runtime the runtime stays served.
  bool wait_for(std::chrono::nanoseconds limit);
};

}  // namespace ovix::sdk
