#pragma once

// The process-wide registries through which the glove's handlers of one device share state:
// one map per registry from device serial number to an immutable shared value, behind a
// reader-writer lock. Writers insert, replace or remove whole values; readers take a reference
// under the read lock and use it after the lock is released. Locks are held only for the map
// operation.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ovix::sdk::glove {

template <class V>
class SerialRegistry {
 public:
  using Value = std::shared_ptr<const V>;

  /// The value of `serial`, or nullptr.
  Value get(std::string_view serial) const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(serial);
    return it == values_.end() ? nullptr : it->second;
  }

  /// Replaces the value of `serial` (nullptr removes it).
  void set(std::string_view serial, Value value) {
    std::unique_lock lock(mutex_);
    if (!value) {
      if (auto it = values_.find(serial); it != values_.end()) values_.erase(it);
      return;
    }
    if (auto it = values_.find(serial); it != values_.end()) {
      it->second = std::move(value);
    } else {
      values_.emplace(std::string(serial), std::move(value));
    }
  }

  /// Removes the value of `serial` when it is still `expected`; whether it did.
  bool remove_if_same(std::string_view serial, const Value& expected) {
    std::unique_lock lock(mutex_);
    auto it = values_.find(serial);
    if (it == values_.end() || it->second != expected) return false;
    values_.erase(it);
    return true;
  }

  /// Replaces the value of `serial` by `next(previous)` (previous nullptr when there was none;
  /// a nullptr result removes the entry) under the write lock, and returns both. `next` must
  /// not throw and must not touch this registry.
  template <class Next>
  std::pair<Value, Value> update(std::string_view serial, Next&& next) {
    std::unique_lock lock(mutex_);
    auto it = values_.find(serial);
    Value previous = it == values_.end() ? nullptr : it->second;
    Value replaced = next(previous);
    if (!replaced) {
      if (it != values_.end()) values_.erase(it);
    } else if (it != values_.end()) {
      it->second = replaced;
    } else {
      values_.emplace(std::string(serial), replaced);
    }
    return {std::move(previous), std::move(replaced)};
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Value, std::less<>> values_;
};

/// The last tactile shape verdicts of one device (0 current layout, 1 legacy, 2 corrupt):
/// one for flat tactile frames and one for zone frames.
struct TactileVerdicts {
  int frame = -1;  ///< -1: none yet
  int zones = -1;
};

/// `LenMismatchMemory`: the last tactile length verdicts per serial number.
SerialRegistry<TactileVerdicts>& len_mismatch_memory();

}  // namespace ovix::sdk::glove
