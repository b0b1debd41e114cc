/*
 * Announces parameter operations on one broadcast channel per node. The registry maps the first
 * segment of a path to a shared observation; `begin` returns a guard that has already sent
 * Started, and the guard's `finish`, or failing that its destructor, sends the closing event.
 * Sequence number and in-flight count change only in `emit`, under the lock that also covers the
 * send, so events go out in sequence order. The registry's lock guards only its map and is
 * released before an observation's lock is taken.
 */
#include "sdk/device/param_observation.hpp"

#include <chrono>
#include <limits>

namespace ovix::sdk {

std::uint64_t observation_time_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(since);
  if (ns.count() <= 0) return 0;
  // Converting a floating value that does not fit the integer is undefined, so the limit is tested
  // first. Where `long double` rounds the maximum up to 2^64, `>=` still catches it.
  if (ns.count() >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ns.count());
}

ParamObservation::ParamObservation()
    : sender_(base::channel::make_broadcast<ParamObservationEvent>(kCapacity).first) {}

base::channel::BroadcastReceiver<ParamObservationEvent> ParamObservation::subscribe() {
  std::lock_guard lock(mutex_);
  return sender_.subscribe();
}

ParamObservation::WriteState ParamObservation::write_state() {
  std::lock_guard lock(mutex_);
  return {seq_, active_};
}

void ParamObservation::emit(const std::shared_ptr<const std::string>& path,
                            ParamObservationKind kind) {
  std::lock_guard lock(mutex_);
  ++seq_;
  // Every kind but Started ends an operation. Started, Started, Failed gives 1, 2, 1; the test for
  // zero keeps the unsigned count from wrapping.
  if (kind == ParamObservationKind::Started) {
    ++active_;
  } else if (active_ > 0) {
    --active_;
  }
  // No receiver: the event is simply dropped.
  (void)sender_.send(ParamObservationEvent{path, seq_, observation_time_ns(), active_, kind});
}

ParamObservationGuard::ParamObservationGuard(std::shared_ptr<ParamObservation> observation,
                                             std::string path)
    : observation_(std::move(observation)),
      path_(std::make_shared<const std::string>(std::move(path))) {
  observation_->emit(path_, ParamObservationKind::Started);
}

ParamObservationGuard::ParamObservationGuard(ParamObservationGuard&& other) noexcept
    : observation_(std::move(other.observation_)),
      path_(std::move(other.path_)),
      finished_(other.finished_) {
  // The moved-from guard must not report Abandoned for an operation that the new guard now owns.
  other.finished_ = true;
}

ParamObservationGuard::~ParamObservationGuard() {
  if (!finished_ && observation_) observation_->emit(path_, ParamObservationKind::Abandoned);
}

void ParamObservationGuard::finish(bool success) {
  if (finished_ || !observation_) return;
  observation_->emit(path_,
                     success ? ParamObservationKind::Succeeded : ParamObservationKind::Failed);
  finished_ = true;
  observation_.reset();
}

ParamObservationRegistry::ParamObservationRegistry(const std::vector<std::string>& nodes) {
  for (const auto& node : nodes) nodes_.emplace(node, std::make_shared<ParamObservation>());
}

std::shared_ptr<ParamObservation> ParamObservationRegistry::observation_for(std::string_view node) {
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(std::string(node));
  if (found != nodes_.end()) return found->second;
  auto created = std::make_shared<ParamObservation>();
  // Lookup and insertion share one lock, so concurrent first callers get the same observation.
  nodes_.emplace(std::string(node), created);
  return created;
}

std::pair<std::shared_ptr<ParamObservation>,
          base::channel::BroadcastReceiver<ParamObservationEvent>>
ParamObservationRegistry::observe_parameter(std::string_view node) {
  auto observation = observation_for(node);
  auto receiver = observation->subscribe();
  return {std::move(observation), std::move(receiver)};
}

std::string_view observed_node_of(std::string_view path) noexcept {
  const auto cut = path.find_first_of("./");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

std::optional<ParamObservationGuard> ParamObservationRegistry::begin(std::string_view path) {
  std::shared_ptr<ParamObservation> observation;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(std::string(observed_node_of(path)));
    // Unlike `observation_for`, this never adds a node: operations on unobserved nodes send
    // nothing.
    if (found == nodes_.end()) return std::nullopt;
    observation = found->second;
  }
  return std::optional<ParamObservationGuard>(std::in_place, std::move(observation),
                                              std::string(path));
}

}  // namespace ovix::sdk
