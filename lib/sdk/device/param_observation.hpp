#pragma once

// Observation of a device's parameter writes: every typed SET (and GET) of a parameter whose
// top-level node is observed announces its start and its end on that node's broadcast channel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel/broadcast.hpp"

namespace ovix::sdk {

/// How an observed operation stands: 0 started, 1 succeeded, 2 failed, 3 abandoned.
enum class ParamObservationKind : std::uint8_t {
  Started = 0,
  Succeeded = 1,
  Failed = 2,
  Abandoned = 3
};

struct ParamObservationEvent {
  std::shared_ptr<const std::string> path;
  std::uint64_t seq = 0;      ///< 1 for the first event of the observation
  std::uint64_t time_ns = 0;  ///< wall clock since 1970; 0 before it, saturating
  std::uint64_t active = 0;   ///< operations in flight after this event
  ParamObservationKind kind = ParamObservationKind::Started;
};

/// The event channel and counters of one observed node.
class ParamObservation {
 public:
  static constexpr std::size_t kCapacity = 128;
  ParamObservation();

  base::channel::BroadcastReceiver<ParamObservationEvent> subscribe();
  /// The events sent so far (the write revision) and the operations in flight, read together.
  struct WriteState {
    std::uint64_t revision = 0;
    std::uint64_t in_flight = 0;
  };
  WriteState write_state();
  /// Counts and sends one event under the observation's lock; dropped without receivers.
  void emit(const std::shared_ptr<const std::string>& path, ParamObservationKind kind);

 private:
  std::mutex mutex_;
  base::channel::BroadcastSender<ParamObservationEvent> sender_;
  std::uint64_t seq_ = 0;
  std::uint64_t active_ = 0;
};

/// Brackets one observed operation: `finish` sends its end; dropped unfinished, it sends
/// "abandoned".
class ParamObservationGuard {
 public:
  ParamObservationGuard(std::shared_ptr<ParamObservation> observation, std::string path);
  ParamObservationGuard(ParamObservationGuard&& other) noexcept;
  ParamObservationGuard& operator=(ParamObservationGuard&&) = delete;
  ~ParamObservationGuard();

  void finish(bool success);

 private:
  std::shared_ptr<ParamObservation> observation_;
  std::shared_ptr<const std::string> path_;
  bool finished_ = false;
};

/// The observed nodes of one device handle.
class ParamObservationRegistry {
 public:
  explicit ParamObservationRegistry(const std::vector<std::string>& nodes);

  /// The node's observation, created on first use.
  std::shared_ptr<ParamObservation> observation_for(std::string_view node);
  /// A receiver of the node's events from now on.
  std::pair<std::shared_ptr<ParamObservation>,
            base::channel::BroadcastReceiver<ParamObservationEvent>>
  observe_parameter(std::string_view node);
  /// A guard that has sent "started", when the path's first node is observed.
  std::optional<ParamObservationGuard> begin(std::string_view path);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ParamObservation>> nodes_;
};

/// The node a parameter path belongs to: the part before the first '.' or '/'.
std::string_view observed_node_of(std::string_view path) noexcept;

/// `registry.begin(path)` for the typed routines.
inline std::optional<ParamObservationGuard> begin_parameter_observation(
    ParamObservationRegistry& registry, std::string_view path) {
  return registry.begin(path);
}

/// Ends the observation with the operation's outcome and hands the result through unchanged.
template <class R>
R finish_parameter_observation(std::optional<ParamObservationGuard> guard, R&& result) {
  if (guard) guard->finish(result.has_value());
  return std::forward<R>(result);
}

/// Nanoseconds since 1970 on the wall clock: 0 before it, the largest value on overflow.
std::uint64_t observation_time_ns();

}  // namespace ovix::sdk
