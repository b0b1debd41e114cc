#pragma once

// Pending object operations of one hand link, matched to replies by object key.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "hand/device/sdo.hpp"

namespace ovix::hand {

/// Values of a finished read, by object key.
using SdoResults = std::map<SdoKey, SdoValue>;

/// The completion record of one read or write request, shared by the waiting caller and by
/// every pending entry of the request.
struct SdoBatch {
  explicit SdoBatch(std::vector<SdoKey> request_keys)
      : keys(std::move(request_keys)), remaining(keys.size()) {}

  /// The request's keys in request order (fixed at creation).
  const std::vector<SdoKey> keys;
  std::mutex mutex;
  /// Signalled (all waiters) when `remaining` reaches 0.
  std::condition_variable done;
  // Guarded by `mutex`:
  SdoResults results;
  std::vector<SdoKey> missing;  ///< in completion order
  std::size_t remaining;        ///< entries not yet completed
};

/// One registered operation, as the link's I/O side sees it: the address (with its data
/// type) and, for a write, the value to write.
struct SdoRequest {
  SdoAddress address;
  std::optional<SdoValue> write;  ///< none: a read
};

/// The table of pending object operations: at most one per object key.
class SdoDemux {
 public:
  /// Registers one read per address under one new batch. Fails with `InFlight`(key), and
  /// registers nothing, when a key already has a pending operation or appears twice.
  Result<std::shared_ptr<SdoBatch>, SdoError> register_reads(std::span<const SdoAddress> addresses);
  /// As `register_reads`, for writes with their values.
  Result<std::shared_ptr<SdoBatch>, SdoError> register_writes(std::span<const SdoWrite> entries);

  /// Delivers one result to `batch`: a value goes into its results, `SdoValue::none()` into its
  /// missing list; wakes the waiters when this was the last outstanding entry.
  static void complete_entry(SdoBatch& batch, SdoKey key, SdoValue value);

  /// Completes every pending entry with no value and empties the table.
  void fail_all();

  struct Outcome {
    SdoResults results;
    std::vector<SdoKey> missing;
  };
  /// Waits until every entry of `batch` is completed or `deadline` passes; on the deadline the
  /// batch's still-pending entries are withdrawn (so their keys can register again) and added to
  /// `missing` in request order. Takes the batch's results and missing list out of it.
  Outcome wait_batch(SdoBatch& batch, std::chrono::steady_clock::time_point deadline);

  // Reader side.

  /// Removes the pending entry of `key` and completes its batch with `value` (any value for a
  /// completed write, `SdoValue::none()` for a refused object). Returns false, doing nothing,
  /// when no operation is pending for `key`: such a reply is dropped.
  bool complete(SdoKey key, SdoValue value);
  /// A snapshot of the pending operations, for the I/O side that sends the requests.
  std::vector<SdoRequest> pending() const;

 private:
  struct Entry {
    SdoRequest request;
    std::shared_ptr<SdoBatch> batch;
  };
  struct KeyHash {
    std::size_t operator()(SdoKey key) const noexcept {
      return std::hash<std::uint32_t>{}(std::uint32_t{key.index} << 8 | key.sub_index);
    }
  };
  Result<std::shared_ptr<SdoBatch>, SdoError> register_requests(std::vector<SdoRequest> requests);

  mutable std::mutex mutex_;
  std::unordered_map<SdoKey, Entry, KeyHash> entries_;  // guarded by mutex_
};

}  // namespace ovix::hand
