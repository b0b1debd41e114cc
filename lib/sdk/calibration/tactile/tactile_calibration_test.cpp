/*
 * Tests the calibration steps on real bag files in temporary directories and the argument checks
 * on plain numbers. Synthetic bags come from two generator functions, one for pressures and one
 * for joints, chosen so that a bag is clearly varying or clearly flat. A fake collector writes
 * such a bag, which lets the whole sequence from collecting to promotion run without a device. The
 * later steps of that sequence depend on the files left by the earlier ones, so their order
 * matters.
 */
#include "sdk/calibration/tactile/tactile_calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "core/device_class.hpp"
#include "sdk/calibration/tactile/tactile_api.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/test_bag.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/bag.hpp"

namespace ovix::sdk::glove::tactile_calibration_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSerial = "GLOVE-CAL-1";

// A bag of `frames` samples 10 ms apart; pressure(frame, taxel) and joint(frame, j) give the
// values.
tactile::TrainingBag make_bag(std::uint32_t frames,
                              const std::function<float(std::uint32_t, std::size_t)>& pressure,
                              const std::function<double(std::uint32_t, std::size_t)>& joint) {
  // Starts from a valid bag and overwrites only joints and pressures; the timestamps remain those
  // of the helper. The strides 20 and 744 are the joints and taxels of one sample, the layout that
  // the checks expect.
  tactile::TrainingBag bag = sdk::testing::valid_tactile_bag(frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < 20; ++j) bag.qpos[f * 20 + j] = joint(f, j);
    for (std::size_t i = 0; i < 744; ++i) bag.pressure[f * 744 + i] = pressure(f, i);
  }
  return bag;
}

// Gives values from 0 to 0.096 in steps of 0.001, for example 0.007 at frame 0, taxel 1. The
// spread is far above the 1e-6 limit of the flatness check.
float varying(std::uint32_t f, std::size_t i) {
  return 0.001f * static_cast<float>((f * 13 + i * 7) % 97);
}
// Each joint swings by 0.01 around zero with its own phase. Over 60 frames the argument advances
// by 5.9 radians, nearly a full period, so each joint's range is far above the 1e-4 limit.
double moving(std::uint32_t f, std::size_t j) {
  return 0.01 * std::sin(0.1 * f + static_cast<double>(j));
}

// Returns void because ASSERT_TRUE needs a function without a return value. A failed assertion
// leaves only this helper; the calling test is marked as failed but goes on.
void write(const tactile::TrainingBag& bag, const fs::path& path) {
  ASSERT_TRUE(tactile::write_bag(bag, path));
}

// (Over 100 lines for its table alone: one row per bag and the report it gets.)
TEST(TactileDatasetCheck, Reports) {
  test::TempDir tmp;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Bag {
    std::string name;
    std::uint32_t frames;
    std::function<float(std::uint32_t, std::size_t)> pressure;
    std::function<double(std::uint32_t, std::size_t)> joint;
    // When set, a few bytes of text are written instead of a bag; frames and generators are then
    // unused and may be empty.
    bool garbage = false;
  };
  struct Case {
    const char* name;
    std::vector<Bag> bags;
    std::vector<std::string> warnings, errors;
    std::uint32_t read;
    std::uint64_t paired;
    bool flat_overall, joints_static;
  };
  auto zero = [](std::uint32_t, std::size_t) { return 0.0f; };
  // Puts a single NaN at frame 3, taxel 5. The bag must still count as varying, which shows that
  // non-finite values are skipped rather than spoiling the minimum and maximum.
  auto one_nan = [&](std::uint32_t f, std::size_t i) {
    return f == 3 && i == 5 ? nan : varying(f, i);
  };
  // Differs from joint to joint but not from frame to frame, so a check that compared joints with
  // each other would wrongly see movement.
  auto still = [](std::uint32_t, std::size_t j) { return 0.1 * static_cast<double>(j); };
  // In the static-joints row one of two bags is flat: it gets its own warning, but the error about
  // every readable bag must not appear. The same row reaches the 100-sample minimum only by adding
  // 60 and 60.
  const Case cases[] = {
      {"one bag of 80 samples",
       {{"a.bag", 80, varying, moving}},
       {},
       {"only 80 paired samples across 1 bag(s) — training needs ≥100"},
       1,
       80,
       false,
       false},
      {"only bag all zero",
       {{"a.bag", 120, zero, moving}},
       {"a.bag: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)"},
       {"every readable bag has an all-zero tactile matrix — check sensor/firmware/topic"},
       1,
       120,
       true,
       false},
      {"one NaN among varying values",
       {{"a.bag", 120, one_nan, moving}},
       {},
       {},
       1,
       120,
       false,
       false},
      {"static joints",
       {{"a.bag", 60, varying, still}, {"b.bag", 60, zero, moving}},
       {"a.bag: joints did not vary (hand_joint_angles missing or static?)",
        "b.bag: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)"},
       {},
       2,
       120,
       false,
       true},
      {"an unreadable bag among good ones",
       {{"a.bag", 120, varying, moving}, {"b.bag", 0, {}, {}, true}},
       {},
       {"b.bag: unreadable/invalid bag: "},
       1,
       120,
       false,
       false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, as the check reads whatever bags it finds and would otherwise
    // count those of earlier rows.
    const fs::path dir = tmp / std::to_string(run++);
    fs::create_directories(dir);
    for (const Bag& b : c.bags) {
      if (b.garbage) {
        std::ofstream(dir / b.name) << "not a bag";
      } else {
        write(make_bag(b.frames, b.pressure, b.joint), dir / b.name);
      }
    }
    auto report = check_tactile_dataset(dir);
    // Warnings are compared in full and in order, so a.bag has to be reported before b.bag.
    EXPECT_EQ(report.warnings, c.warnings);
    ASSERT_EQ(report.errors.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      // Only the start is compared, because the text for an unreadable bag ends with the bag
      // reader's own message.
      EXPECT_TRUE(report.errors[i].starts_with(c.errors[i])) << report.errors[i];
    }
    EXPECT_EQ(report.bags.size(), c.bags.size());
    EXPECT_EQ(report.bags_read, c.read);
    EXPECT_EQ(report.total_paired, c.paired);
    EXPECT_EQ(report.every_readable_bag_flat, c.flat_overall);
    EXPECT_EQ(report.some_joints_static, c.joints_static);
    // Holds for the unreadable bag too: it is skipped before its timestamps are looked at, so it
    // cannot clear the flag, although its own entry keeps timestamps_monotonic false.
    EXPECT_TRUE(report.all_timestamps_monotonic);
    for (const TactileBagCheck& b : report.bags) {
      // The summary exists exactly for the bags that were read, including those with warnings.
      EXPECT_EQ(b.summary.has_value(), b.read_ok);
      if (b.summary) {
        EXPECT_EQ(b.summary->joints.size(), 20u * b.summary->paired);
      }
    }
  }
  // An empty and a missing directory.
  fs::create_directories(tmp / "empty");
  // Comparing the whole vector also proves that neither the sample minimum nor the all-flat error
  // is added when no bag was read.
  EXPECT_EQ(check_tactile_dataset(tmp / "empty").errors,
            std::vector<std::string>{"no .bag files found in " + (tmp / "empty").string()});
  auto missing = check_tactile_dataset(tmp / "missing");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_TRUE(missing.errors[0].starts_with("cannot read run directory " +
                                            (tmp / "missing").string() + ": "))
      << missing.errors[0];
  EXPECT_TRUE(missing.bags.empty());
}

TEST(TactileCalibrationArguments, Checks) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the three wrappers below capture nothing. They
    // widen each check's result to double, so that one table can hold all three kinds of argument.
    Result<double, std::string> (*check)(double);
    double value;
    std::optional<std::string> error;  // none: accepted
  };
  auto epochs = [](double v) -> Result<double, std::string> {
    auto r = check_tactile_epochs(v);
    if (!r) return fail(r.error());
    return static_cast<double>(*r);
  };
  auto sensitivity = [](double v) -> Result<double, std::string> {
    auto r = check_tactile_sensitivity(v);
    if (!r) return fail(r.error());
    return static_cast<double>(*r);
  };
  auto seconds = [](double v) -> Result<double, std::string> {
    auto r = check_seconds_per_pose(v);
    if (!r) return fail(r.error());
    return static_cast<double>(*r);
  };
  // The accepted values, such as 0.5 and 3600, are exactly representable as float. They survive
  // the conversion to float and back, which the equality test in the loop relies on.
  const Case cases[] = {
      {"epochs 2.5", epochs, 2.5, "epochs must be a whole number"},
      {"epochs 0", epochs, 0, "epochs must be ≥ 1"},
      {"epochs 10001", epochs, 10001, "epochs must be ≤ 10000"},
      {"epochs infinite", epochs, inf, "epochs must be finite"},
      {"epochs NaN", epochs, nan, "epochs must be finite"},
      {"epochs 10000", epochs, 10000, std::nullopt},
      {"epochs 1", epochs, 1, std::nullopt},
      {"sensitivity 0", sensitivity, 0, "sensitivity must be positive and finite"},
      {"sensitivity -1", sensitivity, -1, "sensitivity must be positive and finite"},
      {"sensitivity infinite", sensitivity, inf, "sensitivity must be positive and finite"},
      {"sensitivity NaN", sensitivity, nan, "sensitivity must be positive and finite"},
      {"sensitivity 0.5", sensitivity, 0.5, std::nullopt},
      {"seconds 0", seconds, 0, "seconds_per_pose must be > 0"},
      {"seconds 3600", seconds, 3600, std::nullopt},
      {"seconds 3600.5", seconds, 3600.5, "seconds_per_pose must be ≤ 3600"},
      {"seconds NaN", seconds, nan, "seconds_per_pose must be finite"},
      {"seconds -1", seconds, -1, "seconds_per_pose must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.check(c.value);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.value);
    }
  }
}

// Stands in for the device: writes one bag of 120 samples, enough to pass the minimum of 100, or
// returns the configured failure without writing anything. The directory is recorded before either
// happens, so a test can inspect it in both cases.
class FakeCollector : public TactileCollector {
 public:
  Result<TactileCollection, std::string> collect(const fs::path& bag_dir) override {
    seen = bag_dir;
    if (failure) return fail(*failure);
    write(make_bag(120, varying, moving),
          calibration_bag_path(bag_dir, std::nullopt, 1, "flat hand"));
    return TactileCollection{{calibration_bag_path(bag_dir, std::nullopt, 1, "flat hand")}, 120};
  }
  std::optional<fs::path> seen;
  std::optional<std::string> failure;
};

TEST(TactileCalibrationSteps, CollectCheckTrainVerifyPromote) {
  sdk::testing::TestHome home;
  const fs::path data = tactile_calibration_data_dir("alice", kSerial).value();
  FakeCollector collector;
  // A relative override is resolved under the calibration data directory of this user and device,
  // as the check of the recorded directory below confirms.
  auto collected = tactile_collect("alice", kSerial, fs::path("run1"), collector);
  ASSERT_TRUE(collected) << collected.error().message();
  EXPECT_EQ(collector.seen, data / "run1");
  EXPECT_EQ(collected->frames, 120u);

  auto report = tactile_dataset_check("alice", kSerial, fs::path("run1"));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->errors.empty());
  EXPECT_EQ(report->bags_read, 1u);

  // A failure of the contact-model library reaches the caller under the calibration's prefix.
  auto stopped = tactile_train("alice", kSerial, fs::path("run1"), 2, {}, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("Internal error: tactile calibration: "))
      << stopped.error().message();

  // Runs again in the same run directory after the cancelled attempt, and the model it leaves
  // there is used by the rest of the test.
  auto trained = tactile_train("alice", kSerial, fs::path("run1"), 2, {}, [] { return false; });
  ASSERT_TRUE(trained) << trained.error().message();
  EXPECT_EQ(trained->epochs, 2u);
  const fs::path staged = data / "run1" / "trained_model";
  auto status = tactile_verify(staged);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->loaded);
  EXPECT_EQ(status->alive_taxels, trained->alive_taxels);

  toml::table table;
  // Gives the store an explicit model directory from before the promotion; the promotion has to
  // remove it, which the lookup of kTactileModelDirKey further down checks.
  table.insert("algorithms",
               toml::table{{"tactile_binary", toml::table{{"model_dir", "/old/model"}}}});
  auto store = std::make_shared<SdkParamStore>(kSerial, core::kDeviceClassGlove,
                                               std::string("alice"), std::move(table), false);
  auto installed = tactile_promote("alice", kSerial, staged, *store);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->dir, tactile_model_paths("alice", kSerial).value().dir);
  EXPECT_TRUE(fs::exists(installed->safetensors));
  EXPECT_TRUE(fs::exists(installed->npz));
  // Promotion takes the staged directory away, so from here on the model can be verified only at
  // its installed place.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(store->get_string(kTactileModelDirKey));
  EXPECT_TRUE(tactile_verify(installed->dir).value().loaded);
}

// Checks the error texts that callers see. The same training call is made three times while the
// directory gains content, so each call gets one stage further: listing fails while the directory
// is missing, then it is empty, then its only bag cannot be read.
TEST(TactileCalibrationSteps, FailureTexts) {
  sdk::testing::TestHome home;
  const fs::path data = tactile_calibration_data_dir("alice", kSerial).value();
  FakeCollector collector;
  collector.failure = "stream failed: device gone";
  auto collected = tactile_collect("alice", kSerial, std::nullopt, collector);
  ASSERT_FALSE(collected);
  // The whole text is compared: the error kind, the step and the collector's own words, in this
  // order.
  EXPECT_EQ(collected.error().message(),
            "Internal error: tactile collect: stream failed: device gone");

  auto none = tactile_train("alice", kSerial, fs::path("empty"), 1, {}, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("Internal error: tactile train: list bags: "))
      << none.error().message();
  fs::create_directories(data / "empty");
  none = tactile_train("alice", kSerial, fs::path("empty"), 1, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Internal error: tactile train: no .bag files in " + (data / "empty").string());
  std::ofstream(data / "empty" / "bad.bag") << "x";
  none = tactile_train("alice", kSerial, fs::path("empty"), 1, {}, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("Internal error: tactile train: read " +
                                                 (data / "empty" / "bad.bag").string() + ": "))
      << none.error().message();

  // A directory without a model is an answer, not a failure: the call succeeds and reports loaded
  // as false.
  auto missing = tactile_verify(data / "nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->loaded);
}

}  // namespace
}  // namespace ovix::sdk::glove::tactile_calibration_test
