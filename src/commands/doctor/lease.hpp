#pragma once

// How a doctor item's blocking recipe borrows the command's open device session and gives it
// back: the command parks the session in a shared cleanup slot, the recipe's thread takes it
// out as a lease, and the lease puts it back when it ends, whatever the recipe did. A holder
// that throws while it holds the slot's lock poisons the slot; a poisoned slot never hands out
// or takes back a session (a returning lease then releases its session itself).
//
// The slot is a template over the session so that its rules can be tried without a device;
// the command instantiates it with `DeviceSession`. `release_session(Session&)` (found by
// argument-dependent lookup) ends a session.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "base/result.hpp"

namespace ovix::cli::doctor {

inline constexpr const char* kSlotPoisoned = "doctor device cleanup slot was poisoned";
inline constexpr const char* kAlreadyTaken = "doctor device was already taken";
inline constexpr const char* kNotReturned = "doctor device was not returned by the recipe task";
inline constexpr const char* kLeaseEmpty = "blocking device lease must contain a device";
inline constexpr const char* kItemPanicked = "doctor item task panicked";

template <class Session>
class DeviceCleanupSlot {
 public:
  explicit DeviceCleanupSlot(std::optional<Session> session = std::nullopt)
      : session_(std::move(session)) {}
  DeviceCleanupSlot(const DeviceCleanupSlot&) = delete;
  DeviceCleanupSlot& operator=(const DeviceCleanupSlot&) = delete;

  /// Runs `body(content)` under the lock, where `content` is the slot's optional session;
  /// an exception leaving `body` poisons the slot and goes on to the caller. Fails with
  /// `kSlotPoisoned`, without running `body`, once poisoned.
  template <class F>
  auto with_lock(F&& body)
      -> Result<decltype(body(std::declval<std::optional<Session>&>())), std::string> {
    using R = decltype(body(std::declval<std::optional<Session>&>()));
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(std::string(kSlotPoisoned));
    try {
      if constexpr (std::is_void_v<R>) {
        body(session_);
        return {};
      } else {
        return body(session_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<Session> session_;
};

template <class Session>
using SlotRef = std::shared_ptr<DeviceCleanupSlot<Session>>;

/// The session taken out of a slot, with a reference to that slot. Ending it (destruction or
/// `end`) puts a session it still holds back into the slot; the session the slot held in the
/// meantime is released. When the slot is poisoned the lease releases its session itself.
template <class Session>
class BlockingDeviceLease {
 public:
  BlockingDeviceLease(std::optional<Session> session, SlotRef<Session> slot)
      : session_(std::move(session)), slot_(std::move(slot)) {}
  BlockingDeviceLease(BlockingDeviceLease&& other) noexcept
      : session_(std::exchange(other.session_, std::nullopt)), slot_(std::move(other.slot_)) {}
  BlockingDeviceLease& operator=(BlockingDeviceLease&&) = delete;
  BlockingDeviceLease(const BlockingDeviceLease&) = delete;
  BlockingDeviceLease& operator=(const BlockingDeviceLease&) = delete;
  ~BlockingDeviceLease() { end(); }

  std::optional<Session>& session() { return session_; }

  /// Gives the session back (once); nothing when the lease holds none.
  void end() noexcept {
    if (!session_ || !slot_) return;
    Session mine = std::move(*session_);
    session_.reset();
    std::optional<Session> displaced;
    bool returned = false;
    try {
      auto put = slot_->with_lock([&](std::optional<Session>& content) {
        displaced = std::exchange(content, std::move(mine));
      });
      returned = put.has_value();
    } catch (...) {
      returned = false;  // cannot happen: the body does not throw
    }
    if (!returned) release_session(mine);
    if (displaced) release_session(*displaced);
    slot_.reset();
  }

 private:
  std::optional<Session> session_;
  SlotRef<Session> slot_;
};

/// Moves the session out of `slot` into a lease that refers to the slot. Fails with
/// `kSlotPoisoned` or, for an empty slot, `kAlreadyTaken`; the reference handed in is
/// released on failure.
template <class Session>
Result<BlockingDeviceLease<Session>, std::string> take_device_lease(SlotRef<Session> slot) {
  auto taken = slot->with_lock(
      [](std::optional<Session>& content) { return std::exchange(content, std::nullopt); });
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return fail(std::string(kAlreadyTaken));
  return BlockingDeviceLease<Session>(std::move(*taken), std::move(slot));
}

/// The lease's session; a lease without one is the internal error `kLeaseEmpty`.
template <class Session>
Result<Session*, std::string> expect_lease_device(BlockingDeviceLease<Session>& lease) {
  if (!lease.session()) return fail(std::string(kLeaseEmpty));
  return &*lease.session();
}

/// The command takes the session back after the recipe's thread has ended: `kSlotPoisoned`,
/// or `kNotReturned` for an empty slot.
template <class Session>
Result<Session, std::string> take_doctor_device(DeviceCleanupSlot<Session>& slot) {
  auto taken = slot.with_lock(
      [](std::optional<Session>& content) { return std::exchange(content, std::nullopt); });
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return fail(std::string(kNotReturned));
  return std::move(**taken);
}

/// The body of an item's blocking task: takes the lease, runs `body` with its session and ends
/// the lease, so that the session is back in the slot. An exception leaving `body` is the crash
/// of the item: logged, and the error `kItemPanicked`, the session given back all the same.
template <class Session, class Body>
auto run_with_lease(SlotRef<Session> slot, Body&& body)
    -> decltype(body(std::declval<Session&>())) {
  auto lease = take_device_lease(std::move(slot));
  if (!lease) return fail(std::move(lease.error()));
  auto session = expect_lease_device(*lease);
  if (!session) return fail(std::move(session.error()));
  try {
    return body(**session);
  } catch (...) {
    OVIX_LOG_ERROR("ovix_cli::doctor", "{}: {}", kItemPanicked,
                   base::exception_text(std::current_exception()));
  }
  return fail(std::string(kItemPanicked));
}

}  // namespace ovix::cli::doctor
