/*
 * Passes device log entries to live subscribers while keeping the newest for replay, and maps each
 * device key to one log state shared across the process. The hub's mutex covers both the replay
 * buffer and the send, so entries have the same order in both. The registry of states has a
 * separate mutex.
 */
#include "sdk/services/device_log_hub.hpp"

#include <map>
#include <utility>

#include "sdk/logs/log_dir.hpp"

namespace ovix::sdk {

namespace {

base::channel::BroadcastSender<DeviceLogEntry> new_log_channel() {
  // The first receiver goes at once: only subscribers count as live receivers.
  return base::channel::make_broadcast<DeviceLogEntry>(kDeviceLogChannelCapacity).first;
}

struct StateRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceLogState>> states;
};

StateRegistry& log_state_registry() {
  // Allocated once and never freed, so the registry can still be used while other static objects
  // are destroyed at exit.
  static auto* r = new StateRegistry();
  return *r;
}

}  // namespace

DeviceLogHub::DeviceLogHub() : sender_(new_log_channel()) {}

std::size_t DeviceLogHub::publish(const DeviceLogEntry& entry) {
  std::lock_guard lock(mutex_);
  // The oldest entry leaves before the new one is added, which keeps the buffer within
  // kDeviceLogReplayEntries.
  if (replay_.size() >= kDeviceLogReplayEntries) replay_.pop_front();
  replay_.push_back(entry);
  auto sent = sender_.send(entry);
  // A failed send counts as zero receivers; the entry is in the replay buffer either way.
  return sent ? *sent : 0;
}

base::channel::BroadcastReceiver<DeviceLogEntry> DeviceLogHub::subscribe() const {
  std::lock_guard lock(mutex_);
  return sender_.subscribe();
}

std::vector<DeviceLogEntry> DeviceLogHub::replay() const {
  std::lock_guard lock(mutex_);
  return {replay_.begin(), replay_.end()};
}

void DeviceLogHub::clear_replay() {
  std::lock_guard lock(mutex_);
  replay_.clear();
}

std::size_t publish_device_log_entry(DeviceLogHub& hub, const DeviceLogEntry& entry) {
  return hub.publish(entry);
}

Result<std::shared_ptr<DeviceLogDecoder>, std::string> load_log_decoder(
    const std::filesystem::path& elf) {
  return fail("deferred-formatting log decoding is not available in this build (ELF " +
              elf.string() + ")");
}

std::filesystem::path DeviceLogState::log_dir() const { return sdk_log_dir(); }

bool DeviceLogState::write_files() const {
  std::lock_guard lock(mutex_);
  return write_files_;
}

void DeviceLogState::set_write_files(bool on) {
  std::lock_guard lock(mutex_);
  write_files_ = on;
}

std::shared_ptr<DeviceLogState> device_log_state(const std::string& device_key) {
  StateRegistry& r = log_state_registry();
  std::lock_guard lock(r.mutex);
  // operator[] inserts a null pointer for a new key, and it is filled under the same lock, so two
  // threads asking at once get the same state.
  auto& state = r.states[device_key];
  if (!state) state = std::make_shared<DeviceLogState>();
  return state;
}

std::shared_ptr<DeviceLogState> find_device_log_state(const std::string& device_key) {
  StateRegistry& r = log_state_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.states.find(device_key);
  return it == r.states.end() ? nullptr : it->second;
}

bool reset_device_log_state(const std::string& device_key) {
  StateRegistry& r = log_state_registry();
  std::lock_guard lock(r.mutex);
  // Only the registry lets go of the state: holders of the shared pointer keep the old object, and
  // the next device_log_state call for this key makes a fresh one.
  return r.states.erase(device_key) != 0;
}

}  // namespace ovix::sdk
