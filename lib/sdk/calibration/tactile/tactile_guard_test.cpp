/*
 * Checks the tactile calibration lock, its error texts, the name checks and the forcing of the
 * `emf_poses` rate. The lock tests rely on guard lifetimes: a permit comes back when the guard's
 * scope ends, including the end of a statement for a guard that is never named. The rate tests
 * pass a fake hub and a fake subscription to the template; the fakes write to variables of the
 * test, so the results can still be read after the subscription has been destroyed.
 */
#include "sdk/calibration/tactile/tactile_guard.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client/testing/log_capture.hpp"

namespace ovix::sdk {
namespace {

using client::testing::LogCapture;

TEST(TactileLock, OnePermitPerDevice) {
  LogCapture logs;
  auto left = std::make_shared<TactileCalibrationSemaphore>();
  auto right = std::make_shared<TactileCalibrationSemaphore>();
  {
    // Keeps the permit for the whole block, which is why the next attempt on the same semaphore is
    // denied.
    auto first = acquire_tactile_calibration_lock("left", left);
    ASSERT_TRUE(first);
    auto second = acquire_tactile_calibration_lock("left", left);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "Tactile calibration already in progress for device 'left'. Please wait for the "
              "current calibration to complete.");
    EXPECT_TRUE(acquire_tactile_calibration_lock("right", right));  // independent, released
  }
  // Succeeds because `first` released the permit at the end of the block. This unnamed guard is
  // destroyed at the end of the statement.
  EXPECT_TRUE(acquire_tactile_calibration_lock("left", left));
  EXPECT_TRUE(logs.has("Tactile calibration lock acquired for device 'left'"));
  EXPECT_TRUE(logs.has(
      "Tactile calibration lock denied for device 'left': calibration already in progress"));
  // One release comes from `first` and one from the unnamed guard after the block. The denied
  // attempt made no guard and so logs no release.
  EXPECT_EQ(logs.count("Tactile calibration lock released for device 'left'"), 2u);

  // The permit is free at this point, so the refusal comes from closing alone.
  left->close();
  EXPECT_FALSE(acquire_tactile_calibration_lock("left", left));
}

TEST(TactileLock, ReleasedWhenTheProcedureFails) {
  auto lock = std::make_shared<TactileCalibrationSemaphore>();
  auto procedure = [&]() -> Result<void, SdkError> {
    // The guard is local to the procedure, so returning the error destroys it and frees the permit
    // without any explicit release.
    auto guard = acquire_tactile_calibration_lock("dev", lock);
    if (!guard) return fail(guard.error());
    return fail(calibrate_tactile_error("sensor timeout"));
  };
  auto r = procedure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SdkError::internal("calibrate_tactile: sensor timeout"));
  EXPECT_TRUE(acquire_tactile_calibration_lock("dev", lock));
}

TEST(TactileCalibrationError, WrapsTheLibraryErrorUnderItsOwnPrefix) {
  const tactile::CalibratorError error = tactile::CalibratorError::training_cancelled();
  EXPECT_EQ(tactile_calibration_error(error),
            SdkError::internal("tactile calibration: " + error.to_string()));
  // Two prefixes add up: message() puts "Internal error: " in front of the text that already
  // starts with "tactile calibration: ".
  EXPECT_EQ(tactile_calibration_error(error).message(),
            "Internal error: tactile calibration: training cancelled");
}

TEST(TactileLock, RacingThreadsGetOneGuard) {
  auto lock = std::make_shared<TactileCalibrationSemaphore>();
  std::atomic<int> won{0};
  // Keeps the winner's guard alive until the threads are joined. If it died with its thread, a
  // slower thread could take the freed permit and the count could reach 2. Each thread writes only
  // its own slot, so the vector needs no mutex.
  std::vector<std::optional<TactileCalibrationGuard>> guards(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto g = acquire_tactile_calibration_lock("dev", lock);
      if (g) {
        ++won;
        guards[i].emplace(std::move(*g));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST(CalibrationPoses, ExactNamesOnly) {
  EXPECT_FALSE(is_unknown_calibration_pose("flat_open"));
  EXPECT_FALSE(is_unknown_calibration_pose("thumb_to_index_dip"));
  // Letter case and a trailing space both make a name unknown; nothing is trimmed or folded.
  EXPECT_TRUE(is_unknown_calibration_pose("Flat_Open"));
  EXPECT_TRUE(is_unknown_calibration_pose("flat_open "));
  EXPECT_TRUE(is_unknown_calibration_pose(""));
  EXPECT_TRUE(is_json_file_name("a.json"));
  EXPECT_FALSE(is_json_file_name("a.json.tmp"));
  EXPECT_FALSE(is_json_file_name("a.JSON"));
}

// A fake hub subscription: records rate changes, fails as told, and counts its release.
struct FakeSubscription {
  // Points to a vector owned by the test, since the subscription is moved into the function under
  // test and may be destroyed there.
  std::vector<std::uint16_t>* rates;
  int* released;
  std::optional<SdkError> failure;
  FakeSubscription(std::vector<std::uint16_t>* r, int* rel, std::optional<SdkError> f = {})
      : rates(r), released(rel), failure(std::move(f)) {}
  // Takes the release counter away from the source, so a moved-from object does not count. However
  // often the subscription is moved, its release is counted once.
  FakeSubscription(FakeSubscription&& o) noexcept
      : rates(o.rates), released(std::exchange(o.released, nullptr)), failure(o.failure) {}
  ~FakeSubscription() {
    if (released) ++*released;
  }
  Result<void, SdkError> set_rate(std::uint16_t hz) {
    // Recorded before the failure is returned, so refused attempts show up in the list too.
    rates->push_back(hz);
    if (failure) return fail(*failure);
    return {};
  }
};

struct FakeHub {
  Result<std::optional<std::uint16_t>, SdkError> rate;
  // The last query as "device/stream", to prove which stream's rate was asked for.
  std::string asked;
  Result<std::optional<std::uint16_t>, SdkError> current_stream_rate(std::string_view device,
                                                                     std::string_view stream) {
    asked = std::string(device) + "/" + std::string(stream);
    return rate;
  }
};

// Missing rate control is tolerated only when no rate was applied: then collection goes on
// unforced. With 50 Hz applied the same refusal becomes an error, as does a closed stream, while a
// hub error passes through unchanged.
TEST(EmfPosesRate, ForcingCases) {
  const auto unsupported = SdkError::unsupported_operation("no rate control");
  struct Case {
    const char* name;
    Result<std::optional<std::uint16_t>, SdkError> current;
    std::optional<SdkError> set_failure;
    bool ok, forced;
    std::uint16_t target;
    std::string error;
  } cases[] = {
      {"no rate applied", std::optional<std::uint16_t>{}, {}, true, true, 0, ""},
      {"at 50 Hz", std::optional<std::uint16_t>{50}, {}, true, true, 50, ""},
      {"no control, no rate", std::optional<std::uint16_t>{}, unsupported, true, false, 0, ""},
      {"no control at 50 Hz", std::optional<std::uint16_t>{50}, unsupported, false, false, 0,
       "Execute error [calibrate] (0x4109): failed to force 'emf_poses' to full rate before "
       "collection (previous 'emf_raw_data' rate: 50 Hz): Unsupported operation: no rate control"},
      {"closed", std::optional<std::uint16_t>{}, SdkError::stream_closed(), false, false, 0,
       "Execute error [calibrate] (0x4109): failed to force 'emf_poses' to full rate before "
       "collection (previous 'emf_raw_data' rate: device default): Stream closed"},
      {"hub error", fail(SdkError::device_not_found()), {}, false, false, 0, "Device not found"},
  };
  for (auto& c : cases) {
    std::vector<std::uint16_t> rates;
    int released = 0;
    FakeHub hub{c.current, {}};
    {
      auto r = force_emf_poses_full_rate(hub, "glove",
                                         FakeSubscription(&rates, &released, c.set_failure));
      EXPECT_EQ(hub.asked, "glove/emf_raw_data") << c.name;
      ASSERT_EQ(bool(r), c.ok) << c.name;
      if (!c.ok) {
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        // The function owns the subscription, so on failure it must already be gone although `r`
        // is still in scope.
        EXPECT_EQ(released, 1) << c.name << ": released on failure";
        continue;
      }
      EXPECT_EQ(r->forced(), c.forced) << c.name;
      EXPECT_EQ(r->restore_target(), c.target) << c.name;
      EXPECT_EQ(released, 0) << c.name;
    }
    // The restore on release sets the earlier rate once, only when forced.
    std::vector<std::uint16_t> expected = {0};
    // Forcing always sends 0 first. At 50 Hz the list becomes {0, 50}, without an earlier rate {0,
    // 0}, and when nothing was forced it stays {0}.
    if (c.forced) expected.push_back(c.target);
    EXPECT_EQ(rates, expected) << c.name;
    EXPECT_EQ(released, 1) << c.name;
  }
}

TEST(EmfPosesRate, FailedRestoreIsLoggedOnce) {
  LogCapture logs;
  std::vector<std::uint16_t> rates;
  int released = 0;
  FakeHub hub{std::optional<std::uint16_t>{40}, {}};
  auto r = force_emf_poses_full_rate(hub, "glove", FakeSubscription(&rates, &released));
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.has(
      "[calibrate] forced emf_poses to full rate for collection; restore target is 40 Hz"));
  // Set only after forcing has succeeded, so that the restore is the call that fails.
  r->subscription().failure = SdkError::stream_closed();
  r->restore();
  // The first call cleared the flag even though it failed, so this one sends nothing: the rates
  // stay {0, 40} and the error is logged once.
  r->restore();
  EXPECT_EQ(rates, (std::vector<std::uint16_t>{0, 40}));
  EXPECT_EQ(logs.count("[calibrate] failed to restore emf_poses rate to 40 Hz: Stream closed"), 1u);
}

}  // namespace
}  // namespace ovix::sdk
