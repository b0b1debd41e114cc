#include "sdk/device_log/device_log_hub.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <utility>

#include "sdk/device_log/device_log_decoding.hpp"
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

/// Decodes packets with one firmware build's log table.
class TableLogDecoder final : public DeviceLogDecoder {
 public:
  explicit TableLogDecoder(LogTable table) : table_(std::move(table)) {}
  Result<DeviceLogEntry, std::string> decode(std::uint64_t timestamp,
                                             std::span<const std::uint8_t> data) const override {
    auto record = render_log_packet(table_, data, timestamp);
    if (!record) return fail(record.error().text());
    return DeviceLogEntry{std::move(record->level), std::move(record->message), record->value};
  }

 private:
  LogTable table_;
};

StateRegistry& log_state_registry() {
  static auto* r = new StateRegistry();
  return *r;
}

}  // namespace

DeviceLogHub::DeviceLogHub() : sender_(new_log_channel()) {}

std::size_t DeviceLogHub::publish(const DeviceLogEntry& entry) {
  std::lock_guard lock(mutex_);
  if (replay_.size() >= kDeviceLogReplayEntries) replay_.pop_front();
  replay_.push_back(entry);
  auto sent = sender_.send(entry);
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
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(elf, ec);
  if (ec) return fail(fmt::format("cannot read {}: {}", elf.string(), ec.message()));
  if (size > kLogElfSizeLimit) {
    return fail(fmt::format("{} is {} bytes, above the limit of {} bytes for an ELF file",
                            elf.string(), size, kLogElfSizeLimit));
  }
  std::ifstream in(elf, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof()) {
    return fail(fmt::format("cannot read {}: the file changed while it was read", elf.string()));
  }
  auto table = log_table_from_elf(bytes);
  if (!table) return fail(table.error().text());
  return std::shared_ptr<DeviceLogDecoder>(std::make_shared<TableLogDecoder>(std::move(*table)));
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
  return r.states.erase(device_key) != 0;
}

}  // namespace ovix::sdk
