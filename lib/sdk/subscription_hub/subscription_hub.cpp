/*
 * Keeps the registered devices with their real and virtual streams, and answers which virtual
 * resources a device offers. Registration creates an entry under a name; the setters then fill in
 * its client, topics and resources, and only warn when the name is absent. Queries take the
 * device's class from its entry, look paths up in the catalog and resolve dependencies against the
 * device's real resources. Unregistering removes the entry and, unless the name is held, ends its
 * streams. Devices, real streams and virtual streams have separate mutexes, and what is taken out
 * of a map is destroyed after its lock is released.
 */
#include "sdk/subscription_hub/subscription_hub.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "core/schema/ids.hpp"
#include "sdk/client_error.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/subscription_hub/handler_refusals.hpp"
#include "sdk/subscription_hub/hub_registries.hpp"

namespace ovix::sdk {

std::string not_registered(std::string_view device) {
  return fmt::format("Device '{}' not registered", device);
}

// --- keys --------------------------------------------------------------------------------

std::size_t HubKeyHash::seed() {
  // Drawn once per process: the seed has to stay the same while a map lives, or keys stored
  // earlier would no longer be found. Hash values therefore differ between runs and must not be
  // saved.
  static const std::size_t value = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
  return value;
}

std::size_t HubKeyHash::operator()(std::string_view a) const {
  return std::hash<std::string_view>{}(a) ^ (seed() + 0x9e3779b97f4a7c15ULL);
}

std::size_t HubKeyHash::operator()(const std::pair<std::string_view, std::string_view>& k) const {
  std::size_t h = (*this)(k.first);
  // The first hash is mixed in shifted form as well, so the order counts: swapping the two strings
  // of a pair gives, in general, another hash.
  h ^= std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// --- the hub -------------------------------------------------------------------------------

SubscriptionHub::SubscriptionHub(std::shared_ptr<VirtualCatalog> catalog)
    : catalog_(std::move(catalog)), impl_(std::make_unique<Impl>()) {}

SubscriptionHub::~SubscriptionHub() {
  // Tasks still running hold nothing of the hub; stop them with their entries.
  for (auto& [key, entry] : impl_->real) entry->task.abort();
  for (auto& [key, entry] : impl_->virtuals) {
    entry->task.abort();
    for (auto& t : entry->member_tasks) t.abort();
  }
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::create(std::shared_ptr<VirtualCatalog> catalog) {
  return std::shared_ptr<SubscriptionHub>(new SubscriptionHub(std::move(catalog)));
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::global() {
  // The pointer is never deleted, so the process-wide hub stays alive through static destruction
  // and this reference doesn't let its destructor run at exit.
  static auto* hub =
      new std::shared_ptr<SubscriptionHub>(create(process_virtual_catalog_handle()));  // kept
  return *hub;
}

// --- registration --------------------------------------------------------------------------

void SubscriptionHub::register_device(std::string_view name, std::uint8_t device_class,
                                      std::shared_ptr<SdkParamStore> store) {
  // Registering a name again replaces the whole entry. The client and the real topics and
  // resources set earlier are gone and have to be set once more.
  HubDeviceEntry fresh;
  fresh.device_class = device_class;
  fresh.param_store = std::move(store);
  HubDeviceEntry old;
  {
    std::unique_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) {
      old = std::move(it->second);
      it->second = std::move(fresh);
    } else {
      impl_->devices.emplace(std::string(name), std::move(fresh));
    }
  }
  // `old` goes here, outside the lock.
}

namespace {

// Runs `update` on the registered entry of `name` under the write lock; false without one.
template <class F>
bool update_device(SubscriptionHub::Impl& impl, std::string_view name, F update) {
  // The callback runs with the exclusive lock held, so it must not call a hub method that takes
  // devices_mutex itself.
  std::unique_lock lock(impl.devices_mutex);
  auto it = impl.devices.find(name);
  if (it == impl.devices.end()) return false;
  update(it->second);
  return true;
}

}  // namespace

void SubscriptionHub::set_device(std::string_view name, std::shared_ptr<HubClient> device) {
  std::shared_ptr<HubClient> previous;  // dropped outside the lock
  if (!update_device(*impl_, name, [&](HubDeviceEntry& e) {
        previous = std::exchange(e.device, std::move(device));
      })) {
    OVIX_LOG_WARN(kSubscriptionHubTarget, "set_device: device '{}' not registered", name);
  }
}

void SubscriptionHub::set_real_topics(std::string_view name,
                                      std::unordered_set<std::string> topics) {
  // After the swap the former set sits in the by-value parameter, so it is freed when the call
  // returns, with the lock already released.
  if (!update_device(*impl_, name, [&](HubDeviceEntry& e) { e.real_topics.swap(topics); })) {
    OVIX_LOG_WARN(kSubscriptionHubTarget, "set_real_topics: device '{}' not registered", name);
  }
}

void SubscriptionHub::set_real_resources(std::string_view name,
                                         std::unordered_set<std::string> resources) {
  // The availability queries below resolve dependencies against this set, not against real_topics.
  if (!update_device(*impl_, name, [&](HubDeviceEntry& e) { e.real_resources.swap(resources); })) {
    OVIX_LOG_WARN(kSubscriptionHubTarget, "set_real_resources: device '{}' not registered", name);
  }
}

// A name without a device entry still goes through the stream cleanup; only the debug line depends
// on `removed`. The three mutexes are taken one after the other and not nested here, so no lock
// order arises between them.
void SubscriptionHub::unregister_device(std::string_view name) {
  bool removed = false;
  HubDeviceEntry old;
  {
    std::unique_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) {
      old = std::move(it->second);
      impl_->devices.erase(it);
      removed = true;
    }
  }
  if (removed)
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, "unregister_device: device '{}' removed from hub", name);
  if (is_held(name)) return;  // its subscriptions wait for the device's next link

  // Entries are only collected under real_mutex and ended further down, so that closing a fanout
  // does not run with that lock held.
  std::vector<std::unique_ptr<RealSubscriptionEntry>> real;
  {
    std::unique_lock lock(impl_->real_mutex);
    for (auto it = impl_->real.begin(); it != impl_->real.end();) {
      if (it->first.first == name) {
        real.push_back(std::move(it->second));
        it = impl_->real.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The device's virtual entries come out before any of its real streams ends: a virtual
  // forwarder whose input closes retires its own entry and gives its dependencies back, which
  // must not happen beside this removal (those real entries are gone already).
  std::vector<std::unique_ptr<VirtualSubscriptionEntry>> virtuals;
  {
    std::unique_lock lock(impl_->virtual_mutex);
    for (auto it = impl_->virtuals.begin(); it != impl_->virtuals.end();) {
      if (it->first.first == name) {
        auto& entry = it->second;
        // The flag goes up before the tasks are stopped, so a reader that notices the end of the
        // stream through them finds it already set.
        entry->closed->store(true);
        entry->task.abort();
        for (auto& t : entry->member_tasks) t.abort();
        OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                       "unregister_device: aborted stale virtual subscription for '{}' on '{}'",
                       it->first.second, name);
        virtuals.push_back(std::move(entry));
        it = impl_->virtuals.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their dependencies were real subscriptions of this device, taken out above.
  for (auto& entry : real) {
    // An entry can be without a fanout, hence the test; its task is aborted either way.
    if (entry->fanout) close_root_stream_fanout(*entry->fanout);
    entry->task.abort();
  }
  // Locals are destroyed in reverse order, which would drop `virtuals` first. Clearing here makes
  // the real entries go before the virtual ones.
  real.clear();
}

// --- queries ---------------------------------------------------------------------------------

Result<std::uint8_t, SdkError> SubscriptionHub::device_class(std::string_view name) const {
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) return it->second.device_class;
  }
  OVIX_LOG_ERROR(kSubscriptionHubTarget, "device routing lookup: device '{}' not registered", name);
  return fail(SdkError::internal(not_registered(name)));
}

// Null stands for an unknown device as well as for one registered without a store, so the result
// alone does not tell them apart.
std::shared_ptr<SdkParamStore> SubscriptionHub::sdk_param_store(std::string_view name) const {
  std::shared_lock lock(impl_->devices_mutex);
  auto it = impl_->devices.find(name);
  return it == impl_->devices.end() ? nullptr : it->second.param_store;
}

bool SubscriptionHub::is_virtual_resource(std::string_view name, std::string_view path) const {
  // The class is copied out under the lock, and logging and the catalog lookup happen after it is
  // released.
  std::optional<std::uint8_t> cls;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) cls = it->second.device_class;
  }
  if (!cls) {
    OVIX_LOG_WARN(kSubscriptionHubTarget, "is_virtual_resource: device '{}' not registered", name);
    return false;
  }
  return class_has_virtual_resource(*cls, path);
}

bool SubscriptionHub::class_has_virtual_resource(std::uint8_t device_class,
                                                 std::string_view path) const {
  return catalog_->find(device_class, path) != nullptr;
}

bool SubscriptionHub::is_virtual_parameter(std::uint8_t device_class, std::string_view path) const {
  const VirtualResourceSpec* spec = catalog_->find(device_class, path);
  // A resource that can be read or written counts only if it can't be subscribed: GET with SET
  // gives true, GET with SUB gives false.
  return spec != nullptr && (spec->can_get() || spec->can_set()) && !spec->can_sub();
}

std::optional<std::uint16_t> SubscriptionHub::virtual_resource_schema_id(
    std::string_view name, std::string_view path) const {
  std::optional<std::uint8_t> cls;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) cls = it->second.device_class;
  }
  // Unlike is_virtual_resource, an unknown device is not logged here; it gives the same empty
  // result as a path the catalog lacks.
  if (!cls) return std::nullopt;
  const VirtualResourceSpec* spec = catalog_->find(*cls, path);
  if (spec == nullptr) return std::nullopt;
  return spec->value_schema_id();
}

// Walks depth first from `path` down through its inputs and returns the first refusal recorded, so
// a topic's own note comes before those of its inputs. An unknown device gives none, after
// device_class has logged the error.
std::optional<std::string> SubscriptionHub::handler_refusal(std::string_view name,
                                                            std::string_view path) const {
  auto cls = device_class(name);
  if (!cls) return std::nullopt;
  // These are views into the caller's path and the catalog's input names, so both must stay alive
  // during the walk.
  std::vector<std::string_view> pending{path};
  std::unordered_set<std::string_view> seen;
  while (!pending.empty()) {
    const std::string_view topic = pending.back();
    pending.pop_back();
    // Ends cycles and keeps an input shared by several topics from being examined twice.
    if (!seen.insert(topic).second) continue;
    const VirtualResourceSpec* spec = catalog_->find(*cls, topic);
    // A topic outside the catalog has no inputs to follow, and no refusal is looked up for it.
    if (spec == nullptr) continue;
    if (auto note = HandlerRefusals::global().find(name, topic)) return *note;
    // Pushed in reverse because the last one in is taken first: for inputs {a, b} the stack gets
    // b, then a, so a and its inputs are examined before b.
    for (auto it = spec->inputs.rbegin(); it != spec->inputs.rend(); ++it) pending.push_back(*it);
  }
  return std::nullopt;
}

namespace {

// Whether every input of `spec` is available, stopping at the first that is not.
bool inputs_available(const VirtualResourceSpec& spec, const std::unordered_set<std::string>& real,
                      std::span<const VirtualResourceSpec> table,
                      std::unordered_set<std::string>& visited) {
  // A spec without inputs counts as available, since all_of is true for an empty list.
  return std::ranges::all_of(spec.inputs, [&](std::string_view input) {
    return is_dependency_available(input, real, table, visited);
  });
}

}  // namespace

bool is_dependency_available(std::string_view path, const std::unordered_set<std::string>& real,
                             std::span<const VirtualResourceSpec> table,
                             std::unordered_set<std::string>& visited) {
  const std::string key(path);
  // A path already on the current chain means a cycle, which makes it unavailable. With a needing
  // b, b needing a and neither real, the check goes a, b, a and ends false instead of recursing
  // forever.
  if (!visited.insert(key).second) return false;
  // A real resource is enough by itself; the table is searched only for paths the device lacks.
  bool available = real.contains(key);
  if (!available) {
    const VirtualResourceSpec* spec = find_virtual_resource(table, path);
    available = spec != nullptr && inputs_available(*spec, real, table, visited);
  }
  // Removed again so that `visited` holds just the current chain. If a and b both need c, c is
  // checked once for each; left in the set, the second check would take it for a cycle and fail.
  visited.erase(key);
  return available;
}

std::vector<const VirtualResourceSpec*> available_virtual_entries(
    std::span<const VirtualResourceSpec> table, const std::unordered_set<std::string>& real,
    bool include_hidden, bool topics_only) {
  // The pointers lead into `table` and keep its order, so they are valid only as long as its
  // storage.
  std::vector<const VirtualResourceSpec*> out;
  for (const VirtualResourceSpec& spec : table) {
    if (topics_only && !spec.can_sub()) continue;
    if (spec.is_hidden() && !include_hidden) continue;
    // Each spec starts with an empty set. Its own name is not in it, yet a cycle through it still
    // ends, as soon as one of its inputs comes up again.
    std::unordered_set<std::string> visited;
    if (inputs_available(spec, real, table, visited)) {
      out.push_back(&spec);
      continue;
    }
    // The level is tested first so that the list of real names is built only when the line will be
    // logged.
    if (topics_only && base::log::enabled(base::log::Level::Debug, kSubscriptionHubTarget)) {
      std::vector<std::string_view> real_names(real.begin(), real.end());
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})",
                     spec.name, spec.inputs, real_names);
    }
  }
  return out;
}

std::vector<VirtualTopicRow> SubscriptionHub::available_virtual_topics(std::string_view device,
                                                                       bool include_hidden) const {
  std::vector<VirtualTopicRow> rows;
  std::shared_lock lock(impl_->devices_mutex);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end()) {
    OVIX_LOG_WARN(kSubscriptionHubTarget, "available_virtual_topics: device '{}' not registered",
                  device);
    return rows;
  }
  // A reference into the map, so the shared lock is kept until the rows are built. The rows hold
  // their own copy of the name and can outlive the entry.
  const HubDeviceEntry& entry = it->second;
  for (const VirtualResourceSpec* spec : available_virtual_entries(
           catalog_->specs(entry.device_class), entry.real_resources, include_hidden, true)) {
    rows.push_back({std::string(spec->name), spec->value_schema_id(), true, spec->can_pub(),
                    spec->is_global(), false});
  }
  return rows;
}

std::vector<VirtualResourceRow> SubscriptionHub::available_virtual_resources(
    std::string_view device, bool include_hidden) const {
  std::vector<VirtualResourceRow> rows;
  std::shared_lock lock(impl_->devices_mutex);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end()) {
    OVIX_LOG_WARN(kSubscriptionHubTarget, "available_virtual_resources: device '{}' not registered",
                  device);
    return rows;
  }
  const HubDeviceEntry& entry = it->second;
  // The last argument keeps resources without SUB in the result, unlike in
  // available_virtual_topics; it also turns off the debug line for failed dependencies.
  for (const VirtualResourceSpec* spec : available_virtual_entries(
           catalog_->specs(entry.device_class), entry.real_resources, include_hidden, false)) {
    rows.push_back({std::string(spec->name), spec->value_schema_id(), spec->can_get(),
                    spec->can_set(), spec->can_sub(), spec->can_pub(), spec->can_exec(), false});
  }
  return rows;
}

void SubscriptionHub::mark_user_hand_urdf_updated(std::string_view user_id, HandSide side) {
  // A shared lock is enough, because the map itself stays unchanged and only the stores it points
  // to are told to drop their cache.
  std::shared_lock lock(impl_->devices_mutex);
  for (const auto& [name, entry] : impl_->devices) {
    if (!entry.param_store) continue;
    auto user = entry.param_store->current_sdk_user_id();
    // Devices without a current user are passed over. The loop goes on after a match, since
    // several devices can have the same user.
    if (!user || *user != user_id) continue;
    // The call takes no side, so it is the same for either hand; `side` only appears in the log
    // line.
    entry.param_store->invalidate_hand_model_cache();
    OVIX_LOG_DEBUG(
        kSubscriptionHubTarget,
        "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='{}', sn='{}', slot={})",
        user_id, name, side == HandSide::Left ? "Left" : "Right");
  }
}

}  // namespace ovix::sdk
