/*
 * Keeps a short queue of solved frames per device under a reader/writer lock; readers receive
 * shared pointers, so a snapshot they hold outlives its removal from the queue.
 */
#include "sdk/algorithms/fk_snapshot_share.hpp"

#include <mutex>

namespace ovix::sdk::algorithms {

FkSnapshotShare::Value FkSnapshotShare::get(std::string_view serial) const {
  std::shared_lock lock(mutex_);
  auto it = held_.find(serial);
  return it == held_.end() ? nullptr : it->second.back();
}

FkSnapshotShare::Value FkSnapshotShare::next_after(std::string_view serial,
                                                   std::uint32_t seq) const {
  std::shared_lock lock(mutex_);
  auto it = held_.find(serial);
  if (it == held_.end()) return nullptr;
  for (const Value& snapshot : it->second) {
    // Unsigned subtraction survives the wrap: snapshot 1 after seq 0xFFFFFFFF gives 2, while an
    // older snapshot gives a value of 2^31 or more.
    const std::uint32_t ahead = snapshot->seq - seq;
    if (ahead != 0 && ahead < 0x8000'0000u) return snapshot;
  }
  return it->second.back();
}

void FkSnapshotShare::set(std::string_view serial, Value snapshot) {
  std::unique_lock lock(mutex_);
  auto it = held_.find(serial);
  if (!snapshot) {
    if (it != held_.end()) held_.erase(it);
    return;
  }
  // A queue is created only right before a push, so back() in the readers always has an element.
  if (it == held_.end()) it = held_.emplace(std::string(serial), std::deque<Value>{}).first;
  it->second.push_back(std::move(snapshot));
  if (it->second.size() > kHeldSnapshots) it->second.pop_front();
}

FkSnapshotShare& fk_snapshot_share() {
  static auto* share = new FkSnapshotShare();  // never destroyed
  return *share;
}

}  // namespace ovix::sdk::algorithms
