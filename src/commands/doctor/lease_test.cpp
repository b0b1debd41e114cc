// The doctor's cleanup slot and device lease with sessions that record their release: who
// holds the session after each step, which session is released, and the poisoned slot.
#include "commands/doctor/lease.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "support/log_capture.hpp"

namespace ovix::cli::doctor {
namespace {

/// A session that notes its release in a shared list.
struct FakeSession {
  std::string name;
  std::shared_ptr<std::vector<std::string>> released;
};
void release_session(FakeSession& s) { s.released->push_back(s.name); }

using Slot = DeviceCleanupSlot<FakeSession>;

struct Fixture {
  std::shared_ptr<std::vector<std::string>> released = std::make_shared<std::vector<std::string>>();
  FakeSession session(std::string name) const { return {std::move(name), released}; }
  SlotRef<FakeSession> slot_with(std::string name) const {
    return std::make_shared<Slot>(session(std::move(name)));
  }
  static void poison(Slot& slot) {
    EXPECT_THROW((void)slot.with_lock([](std::optional<FakeSession>&) {
      throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
  }
  /// The name of the session in the slot, or "" when empty, or the slot's error.
  static std::string content(Slot& slot) {
    auto seen =
        slot.with_lock([](std::optional<FakeSession>& s) { return s ? s->name : std::string(); });
    return seen ? *seen : "error: " + seen.error();
  }
};

TEST(DoctorLease, TakeAndGiveBack) {
  const struct {
    const char* name;
    // The steps, then what the slot holds, what was released, and the second take's text.
    std::function<std::string(Fixture&, SlotRef<FakeSession>&)> steps;
    std::string slot_after;
    std::vector<std::string> released;
    std::string outcome;
  } cases[] = {
      {"a second take while the first lease holds the session",
       [](Fixture&, SlotRef<FakeSession>& slot) {
         auto first = take_device_lease(slot);
         EXPECT_TRUE(first);
         auto second = take_device_lease(slot);
         return second ? std::string("taken") : second.error();
       },
       "a",
       {},
       "doctor device was already taken"},
      {"a lease that ends puts its session back",
       [](Fixture&, SlotRef<FakeSession>& slot) {
         auto lease = take_device_lease(slot);
         EXPECT_TRUE(lease);
         EXPECT_EQ(Fixture::content(*slot), "");
         return std::string((*expect_lease_device(*lease))->name);
       },
       "a",
       {},
       "a"},
      {"a lease that ends while the slot holds another session releases that one",
       [](Fixture& f, SlotRef<FakeSession>& slot) {
         auto lease = take_device_lease(slot);
         EXPECT_TRUE(slot->with_lock([&](std::optional<FakeSession>& s) { s = f.session("b"); }));
         return std::string("ok");
       },
       "a",
       {"b"},
       "ok"},
      {"a poisoned slot hands out nothing",
       [](Fixture&, SlotRef<FakeSession>& slot) {
         Fixture::poison(*slot);
         auto lease = take_device_lease(slot);
         return lease ? std::string("taken") : lease.error();
       },
       "error: doctor device cleanup slot was poisoned",
       {},
       "doctor device cleanup slot was poisoned"},
      {"a lease ending on a poisoned slot releases its session itself",
       [](Fixture&, SlotRef<FakeSession>& slot) {
         auto lease = take_device_lease(slot);
         EXPECT_TRUE(lease);
         Fixture::poison(*slot);
         return std::string("ok");
       },
       "error: doctor device cleanup slot was poisoned",
       {"a"},
       "ok"},
      {"the command's take-back after the recipe kept nothing",
       [](Fixture&, SlotRef<FakeSession>& slot) {
         (void)slot->with_lock([](std::optional<FakeSession>& s) { s.reset(); });
         auto back = take_doctor_device(*slot);
         return back ? back->name : back.error();
       },
       "",
       {},
       "doctor device was not returned by the recipe task"},
      {"the command's take-back on a poisoned slot",
       [](Fixture&, SlotRef<FakeSession>& slot) {
         Fixture::poison(*slot);
         auto back = take_doctor_device(*slot);
         return back ? back->name : back.error();
       },
       "error: doctor device cleanup slot was poisoned",
       {},
       "doctor device cleanup slot was poisoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto slot = f.slot_with("a");
    EXPECT_EQ(c.steps(f, slot), c.outcome);
    EXPECT_EQ(Fixture::content(*slot), c.slot_after);
    EXPECT_EQ(*f.released, c.released);
  }
}

TEST(DoctorLease, ReferencesAndTheEmptyLease) {
  Fixture f;
  auto slot = f.slot_with("a");
  {
    auto lease = take_device_lease(slot);
    ASSERT_TRUE(lease);
    EXPECT_EQ(slot.use_count(), 2);  // the lease holds its own reference
    // A lease moved from holds no session: the recipe's internal error.
    BlockingDeviceLease<FakeSession> moved(std::move(*lease));
    auto missing = expect_lease_device(*lease);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "blocking device lease must contain a device");
    EXPECT_TRUE(expect_lease_device(moved));
  }
  EXPECT_EQ(slot.use_count(), 1);
  EXPECT_EQ(Fixture::content(*slot), "a");

  // A failed take lets go of the reference it was handed.
  auto first = take_device_lease(slot);
  ASSERT_TRUE(first);
  auto handed = slot;
  EXPECT_FALSE(take_device_lease(std::move(handed)));
  EXPECT_EQ(slot.use_count(), 2);  // `slot` and the first lease
  EXPECT_TRUE(f.released->empty());
}

// The item's blocking body: what the body returns comes back, a body that throws is the item's
// crash (logged with its text), and either way the session is back in the slot, which stays
// usable; without a session to lease the body never runs.
TEST(DoctorLease, RunWithLeaseGivesTheSessionBackAfterAReturnAndAfterACrash) {
  const struct {
    const char* name;
    std::function<void(SlotRef<FakeSession>&)> arrange;
    std::function<Result<std::string, std::string>(FakeSession&)> body;
    std::string outcome;  // the value, or "error: " and the error
    std::string slot_after;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"a body that returns", [](SlotRef<FakeSession>&) {},
       [](FakeSession& s) -> Result<std::string, std::string> { return "ran with " + s.name; },
       "ran with a", "a", ""},
      {"a body that fails", [](SlotRef<FakeSession>&) {},
       [](FakeSession&) -> Result<std::string, std::string> {
         return fail(std::string("zeroing failed"));
       },
       "error: zeroing failed", "a", ""},
      {"a body that throws", [](SlotRef<FakeSession>&) {},
       [](FakeSession&) -> Result<std::string, std::string> {
         throw std::out_of_range("finger index 7");
       },
       "error: doctor item task panicked", "a", "doctor item task panicked: finger index 7"},
      {"a body that throws something else", [](SlotRef<FakeSession>&) {},
       [](FakeSession&) -> Result<std::string, std::string> { throw 7; },
       "error: doctor item task panicked", "a", "doctor item task panicked: unknown exception"},
      {"an empty slot", [](SlotRef<FakeSession>& slot) { (void)take_doctor_device(*slot); },
       [](FakeSession&) -> Result<std::string, std::string> { return std::string("ran"); },
       "error: doctor device was already taken", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    Fixture f;
    auto slot = f.slot_with("a");
    c.arrange(slot);
    auto out = run_with_lease(slot, c.body);
    EXPECT_EQ(out ? *out : "error: " + out.error(), c.outcome);
    EXPECT_EQ(Fixture::content(*slot), c.slot_after)
        << "the slot is not poisoned and holds the session";
    EXPECT_TRUE(f.released->empty());
    if (c.logged.empty()) {
      EXPECT_FALSE(logs.has_prefix("doctor item task panicked"));
    } else {
      EXPECT_TRUE(logs.has(c.logged)) << logs.all();
    }
    EXPECT_EQ(slot.use_count(), 1) << "the lease let go of the slot";
  }
}

}  // namespace
}  // namespace ovix::cli::doctor
