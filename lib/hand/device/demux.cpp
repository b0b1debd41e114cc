/*
 * Matches replies to pending object operations by key and gathers them into batches that a caller
 * waits on. Registration adds one table entry per key, all sharing one batch; `complete` and
 * `fail_all` take entries out and hand their values to that batch, while `wait_batch` sleeps until
 * the batch's count is zero or the deadline passes. The table and each batch have their own mutex.
 * Where both are held, the table's is taken first, so code that holds a batch's mutex must not go
 * on to take the table's.
 */
#include "hand/device/demux.hpp"

#include <algorithm>

namespace ovix::hand {

Result<std::shared_ptr<SdoBatch>, SdoError> SdoDemux::register_reads(
    std::span<const SdoAddress> addresses) {
  std::vector<SdoRequest> requests;
  requests.reserve(addresses.size());
  for (const SdoAddress& address : addresses) requests.push_back({address, std::nullopt});
  return register_requests(std::move(requests));
}

Result<std::shared_ptr<SdoBatch>, SdoError> SdoDemux::register_writes(
    std::span<const SdoWrite> entries) {
  std::vector<SdoRequest> requests;
  requests.reserve(entries.size());
  for (const SdoWrite& entry : entries) requests.push_back({entry.address, entry.value});
  return register_requests(std::move(requests));
}

Result<std::shared_ptr<SdoBatch>, SdoError> SdoDemux::register_requests(
    std::vector<SdoRequest> requests) {
  std::lock_guard lock(mutex_);
  // Every key is checked before the first insertion and under the same lock, so a refusal leaves
  // the table untouched and no other thread can claim a key in between.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const SdoKey key = requests[i].address.key();
    // A key named twice in one request would leave one entry for two completions, and the
    // batch could never finish: it is an operation already in flight, too.
    const bool repeated = std::any_of(requests.begin(), requests.begin() + i,
                                      [&](const SdoRequest& r) { return r.address.key() == key; });
    if (repeated || entries_.contains(key)) return fail(SdoError::in_flight(key));
  }
  std::vector<SdoKey> keys;
  keys.reserve(requests.size());
  for (const SdoRequest& request : requests) keys.push_back(request.address.key());
  auto batch = std::make_shared<SdoBatch>(std::move(keys));
  for (SdoRequest& request : requests) {
    // The key is copied out first because the request is moved into its entry on the next line.
    const SdoKey key = request.address.key();
    entries_.emplace(key, Entry{std::move(request), batch});
  }
  return batch;
}

void SdoDemux::complete_entry(SdoBatch& batch, SdoKey key, SdoValue value) {
  std::lock_guard lock(batch.mutex);
  if (value.has_value()) {
    batch.results.insert_or_assign(key, value);
  } else {
    batch.missing.push_back(key);
  }
  const std::size_t before = batch.remaining;
  // The count is unsigned, so decrementing it at 0 would wrap to a huge number and the batch would
  // look unfinished.
  if (batch.remaining > 0) --batch.remaining;
  if (before <= 1) batch.done.notify_all();
}

void SdoDemux::fail_all() {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_) complete_entry(*entry.batch, key, SdoValue::none());
  entries_.clear();
}

SdoDemux::Outcome SdoDemux::wait_batch(SdoBatch& batch,
                                       std::chrono::steady_clock::time_point deadline) {
  std::size_t remaining = 0;
  {
    std::unique_lock lock(batch.mutex);
    // The count is tested again after each wake-up, so a spurious one only waits again. An empty
    // batch starts at 0 and skips the loop.
    while (batch.remaining != 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (batch.done.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    remaining = batch.remaining;
  }
  if (remaining != 0) {
    std::vector<SdoKey> withdrawn;
    {
      // The batch's mutex has been released by now: `fail_all` locks the table and then the batch,
      // and the opposite order here could deadlock with it.
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.batch.get() == &batch) {
          withdrawn.push_back(it->first);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The table's order is arbitrary; report the withdrawn keys in request order.
    std::sort(withdrawn.begin(), withdrawn.end());
    std::lock_guard lock(batch.mutex);
    for (SdoKey key : batch.keys) {
      if (std::binary_search(withdrawn.begin(), withdrawn.end(), key)) batch.missing.push_back(key);
    }
    batch.remaining = 0;
  }
  std::lock_guard lock(batch.mutex);
  Outcome outcome{std::move(batch.results), std::move(batch.missing)};
  // A moved-from container is valid but its content is unspecified, so both are emptied
  // explicitly.
  batch.results.clear();
  batch.missing.clear();
  return outcome;
}

bool SdoDemux::complete(SdoKey key, SdoValue value) {
  std::shared_ptr<SdoBatch> batch;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // Holding the batch's pointer keeps it alive after its entry is erased, so it can be completed
    // without the table's lock.
    batch = std::move(it->second.batch);
    entries_.erase(it);
  }
  complete_entry(*batch, key, value);
  return true;
}

std::vector<SdoRequest> SdoDemux::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<SdoRequest> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry.request);
  return out;
}

}  // namespace ovix::hand
