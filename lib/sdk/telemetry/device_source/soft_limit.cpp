/*
 * Gathers soft-limit hits per serial number in one process-wide map and turns each batch into a
 * single summary event. A start call registers a batch under a stamp; pushes and flushes reach it
 * only with that same stamp, while a take ignores the stamp and removes the entry. One mutex
 * guards the map. The records are moved out while it is held and summarised after it is released,
 * so sorting and formatting do not hold up other devices.
 */
#include "sdk/telemetry/device_source/soft_limit.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/catalog/components.hpp"
#include "core/catalog/fault_codes.hpp"

namespace ovix::sdk {

namespace {

struct SoftLimitBatch {
  std::vector<SoftLimitRecord> records;
  std::uint64_t stamp = 0;
  std::uint8_t device_code = 0;
};

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a std::string for
  // each hit.
  std::map<std::string, SoftLimitBatch, std::less<>> batches;
};

Registry& batch_registry() {
  static Registry r;
  return r;
}

std::optional<std::uint16_t> soft_limit_fault_code(std::uint8_t device_code) {
  std::span<const core::FaultCodeInfo> catalog;
  if (device_code == core::kHandDeviceType) {
    catalog = core::hand_fault_codes();
  } else if (device_code == core::kGloveDeviceType) {
    catalog = core::glove_fault_codes();
  } else {
    return std::nullopt;
  }
  for (const auto& entry : catalog) {
    if (entry.name == "SoftLimitHit") return entry.code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JointSoftLimit> summarize_soft_limit_hits(std::uint8_t device_code,
                                                        std::vector<SoftLimitRecord> records) {
  if (records.empty()) return std::nullopt;
  // Looked up before any other work: without a code no error code can be formed, so the whole
  // batch is discarded.
  auto fault = soft_limit_fault_code(device_code);
  if (!fault) return std::nullopt;
  JointSoftLimit out;
  // Dereferencing the result is valid because empty input has already returned.
  out.active_min =
      std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.active_min < b.active_min;
      })->active_min;
  // Stability keeps arrival order within a node: nodes 7, 2, 7, 2 with currents 1, 2, 3, 4 come
  // out as currents 2, 4, 1, 3. Index i then means the same hit in all three output vectors.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  for (const auto& r : records) {
    out.error_codes.push_back(core::full_code(device_code, r.node_id, *fault));
    out.iq_a.push_back(r.iq_a);
    out.speed_rad_s.push_back(r.speed_rad_s);
  }
  out.count = static_cast<std::uint32_t>(records.size());
  return out;
}

void start_soft_limit_batch(std::string_view serial_number, std::uint64_t stamp,
                            std::uint8_t device_code) {
  auto& r = batch_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.batches.find(serial_number);
  // With stamp 10 registered, starting 10 or 3 changes nothing, while 11 replaces the batch and
  // drops its unsent hits.
  if (it != r.batches.end() && it->second.stamp >= stamp) return;
  r.batches.insert_or_assign(std::string(serial_number), SoftLimitBatch{{}, stamp, device_code});
}

std::optional<JointSoftLimit> push_soft_limit_hit(std::string_view serial_number,
                                                  std::uint64_t stamp, SoftLimitRecord record) {
  auto& r = batch_registry();
  std::vector<SoftLimitRecord> full;
  std::uint8_t device_code = 0;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.batches.find(serial_number);
    if (it == r.batches.end() || it->second.stamp != stamp) return std::nullopt;
    auto& batch = it->second;
    batch.records.push_back(record);
    if (batch.records.size() < kSoftLimitBatchSize) return std::nullopt;
    // Swapping with an empty vector leaves the entry registered under its stamp, so the next hit
    // starts a new batch without another start call.
    full.swap(batch.records);
    device_code = batch.device_code;
  }
  return summarize_soft_limit_hits(device_code, std::move(full));
}

std::optional<JointSoftLimit> flush_soft_limit_batch(std::string_view serial_number,
                                                     std::uint64_t stamp) {
  auto& r = batch_registry();
  std::vector<SoftLimitRecord> taken;
  std::uint8_t device_code = 0;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.batches.find(serial_number);
    if (it == r.batches.end() || it->second.stamp != stamp) return std::nullopt;
    taken.swap(it->second.records);
    device_code = it->second.device_code;
  }
  return summarize_soft_limit_hits(device_code, std::move(taken));
}

std::optional<JointSoftLimit> take_soft_limit_batch(std::string_view serial_number) {
  auto& r = batch_registry();
  SoftLimitBatch taken;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.batches.find(serial_number);
    if (it == r.batches.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    taken = std::move(it->second);
    r.batches.erase(it);
  }
  return summarize_soft_limit_hits(taken.device_code, std::move(taken.records));
}

}  // namespace ovix::sdk
