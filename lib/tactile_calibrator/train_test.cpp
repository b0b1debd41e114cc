/*
 * Trains contact models on synthetic bags and checks the messages, numbers, files and errors that
 * come out. The bags follow smooth pose curves and take their pressures from a known formula, so a
 * trained network can be compared with exact answers. The training tests go through one helper
 * that fixes the random seed and the clock and gathers the progress events beside the result. Two
 * taxels are spoiled on purpose in the ordinary bags, which is where the recurring 742 of 744
 * comes from. The learning-rate schedule and the quantile are checked without any training.
 */
#include "tactile_calibrator/train.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"
#include "tactile_calibrator/loader.hpp"
#include "tactile_calibrator/pipeline.hpp"
#include "tactile_calibrator/test_support.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;

constexpr double kNoise = 0.2;         // Laplace scale: the noise's mean absolute deviation
constexpr std::size_t kNaNTaxel = 5;   // NaN in one frame
constexpr std::size_t kFlatTaxel = 7;  // never changes

// Joint 0 and joint 1 move slowly; the pressure of taxel c is a smooth function of them.
double truth(std::size_t c, double q0, double q1) {
  // With |q0| ≤ 1.2 and |q1| ≤ 1.0 the result stays at or above 0.6 − 0.3 − 0.15 − 0.06 = 0.09, so
  // noise-free pressures are positive.
  const double k = static_cast<double>(c);
  return 0.6 + 0.25 * std::cos(0.01 * k) * q0 + 0.15 * std::sin(0.02 * k) * q1 + 0.05 * q0 * q1;
}

std::array<double, 2> pose_at(double t, double phase) {
  return {1.2 * std::sin(0.9 * t + phase), 1.0 * std::cos(0.55 * t + 2 * phase)};
}

// Frames are 0.05 s apart and start at t = 0 in every bag. Bags with the same phase share their
// motion, and without noise no random numbers are drawn.
TrainingBag synthetic_bag(std::uint32_t frames, double phase, Rng& rng, bool with_noise = true) {
  TrainingBag bag = test::bag_header(frames, "grip", "left");
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double t = 0.05 * f;
    bag.t.push_back(t);
    const auto [q0, q1] = pose_at(t, phase);
    // Joints from 2 upward hold a constant 0.1·j, so their true velocity is zero.
    for (std::size_t j = 0; j < kJoints; ++j)
      bag.qpos.push_back(j == 0 ? q0 : j == 1 ? q1 : 0.1 * j);
    for (std::size_t c = 0; c < kTactilePixels; ++c) {
      double p = truth(c, q0, q1);
      if (with_noise) {
        // Inverse-CDF sampling of a Laplace variable from one uniform draw: u = 0.25 gives
        // log(0.5) ≈ −0.693, so p rises by about 0.139.
        const double u = rng.uniform_f64() - 0.5;
        p -= kNoise * (u < 0 ? -1.0 : 1.0) * std::log(1.0 - 2.0 * std::fabs(u));
      }
      // Overwrites the value after the noise was added; doing it earlier would let the taxel vary.
      if (c == kFlatTaxel) p = 0.2;
      bag.pressure.push_back(static_cast<float>(p));
    }
  }
  // Bags of three frames or fewer have no frame 3 to index. A single NaN is enough to make the
  // taxel count as dead.
  if (frames > 3) bag.pressure[3 * kTactilePixels + kNaNTaxel] = std::nanf("");
  return bag;
}

struct TrainRun {
  std::vector<std::string> messages;
  std::vector<TrainEpoch> epochs;
  // Starts as an error, so a run that never reaches training cannot pass for a success.
  Result<TrainOutcome, CalibratorError> result = fail(CalibratorError::train("not run"));
};

// Every call reseeds with 42 and freezes the clock at `now`, so backup names are predictable and
// repeated runs start from the same generator state.
TrainRun run_training(
    std::span<const TrainingBag> bags, const fs::path& out, std::uint32_t max_epoch,
    std::function<bool()> cancel = [] { return false; },
    std::optional<std::string> side = std::nullopt, std::optional<std::string> label = std::nullopt,
    std::int64_t now = 1000) {
  TrainRun run;
  Rng rng(42);
  TrainOptions options{&rng, [now] { return now; }};
  run.result = train_contact_model(
      bags, out, "SN-7", max_epoch, side, label,
      [&](const TrainEvent& e) {
        if (const auto* m = std::get_if<TrainMessage>(&e)) run.messages.push_back(m->text);
        if (const auto* ep = std::get_if<TrainEpoch>(&e)) run.epochs.push_back(*ep);
      },
      cancel, options);
  return run;
}

// Matches whole messages, not substrings.
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A missing directory gives an empty list. Sorting is needed because directory iteration has no
// specified order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TrainContactModel, ArgumentAndBagChecksComeFirst) {
  ovix::test::TempDir tmp;
  Rng rng(1);
  std::vector<TrainingBag> bags{synthetic_bag(60, 0.0, rng), synthetic_bag(60, 1.0, rng)};
  EXPECT_EQ(run_training({}, tmp / "o", 1).result.error(),
            CalibratorError::train("no bags provided"));
  EXPECT_EQ(run_training(bags, tmp / "o", 0).result.error(),
            CalibratorError::train("max_epoch must be >= 1"));
  // Equal neighbours suffice to break the strict ordering. The bag number in the error is 0-based.
  bags[1].t[4] = bags[1].t[3];
  EXPECT_EQ(run_training(bags, tmp / "o", 1).result.error(),
            CalibratorError::train("bag 1 fails the training contract: timestamps must be strictly "
                                   "increasing (no duplicates or reversal)"));
  // The side filter drops this bag and leaves 60 rows, below the minimum of 100.
  bags[1] = synthetic_bag(39, 1.0, rng);
  bags[1].hand_side = "right";
  auto filtered = run_training(
      bags, tmp / "o", 1, [] { return false; }, "left");
  EXPECT_EQ(filtered.result.error(),
            CalibratorError::train("only 60 frames after filtering — need ≥100"));
  // Discovery counts both bags before filtering, and the run fails before any "loaded" message.
  EXPECT_EQ(filtered.messages, std::vector<std::string>{"bags discovered: 2"});
  // Index 3 is joint 3 of frame 0, hence state column 3 in the error.
  bags[1].qpos[3] = 1e300;  // finite as a double, infinite as a float
  bags[1].hand_side = "left";
  // Ten more frames bring the total to 60 + 39 + 10 = 109, so the row-count check passes and the
  // finiteness check is reached.
  bags.push_back(synthetic_bag(10, 2.0, rng));
  EXPECT_EQ(run_training(bags, tmp / "o", 1).result.error(),
            CalibratorError::train("state column 3 is not finite"));
  // None of these failures may leave an output directory behind.
  EXPECT_FALSE(fs::exists(tmp / "o"));
}

TEST(TrainContactModel, RowCountsSplitAndOneEpoch) {
  struct Case {
    std::uint32_t frames;
    std::string split;  // empty: too few rows
  };
  // The training share is 90 % rounded down: 105 rows give 94.5, so 94 train and the remaining 11
  // validate.
  const Case cases[] = {{99, ""}, {100, "split tr=90 va=10"}, {105, "split tr=94 va=11"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    ovix::test::TempDir tmp;
    Rng rng(2);
    // Two bags, so that the count spans a bag boundary.
    const std::vector<TrainingBag> bags{synthetic_bag(50, 0.0, rng),
                                        synthetic_bag(c.frames - 50, 0.5, rng)};
    const TrainRun run = run_training(bags, tmp / "m", 1);
    if (c.split.empty()) {
      EXPECT_EQ(run.result.error(),
                CalibratorError::train("only 99 frames after filtering — need ≥100"));
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_TRUE(contains(run.messages, c.split));
    EXPECT_TRUE(contains(run.messages, fmt::format("loaded T={}  bags=2", c.frames)));
    ASSERT_EQ(run.epochs.size(), 1u);
    EXPECT_EQ(run.epochs[0].lr, 0.001);
    // The first finite validation loss counts as an improvement, so the patience is still full.
    EXPECT_EQ(run.epochs[0].patience_left, 20);
    EXPECT_EQ(run.result->epochs, 1u);
    EXPECT_EQ(run.result->best_val_loss, run.epochs[0].val_loss);
    const std::vector<std::string> expected_order = {"bags discovered: 2",
                                                     fmt::format("loaded T={}  bags=2", c.frames),
                                                     c.split,
                                                     "fit start max_epoch=1",
                                                     "fit done",
                                                     "computing z_threshold",
                                                     "computing valid_mask",
                                                     "computing bias_offset",
                                                     "saving to " + (tmp / "m").string()};
    // One more than the fixed list, for the closing "saved" message checked below.
    ASSERT_GE(run.messages.size(), expected_order.size() + 1);
    EXPECT_EQ(std::vector<std::string>(run.messages.begin(),
                                       run.messages.begin() + expected_order.size()),
              expected_order);
    // The NaN taxel and the flat one are dead: 2 / 744 ≈ 0.27 %, printed as 0.3 %.
    EXPECT_TRUE(run.messages.back().starts_with(
        fmt::format("saved (alive 742/744 taxels, dead 0.3%, epochs 1, best_val ")))
        << run.messages.back();
    EXPECT_EQ(names_in(tmp / "m"),
              (std::vector<std::string>{"contact.json", "contact.npz", "contact.safetensors"}));
  }
}

TEST(TrainContactModel, VelocitiesNeverCrossBagBoundaries) {
  ovix::test::TempDir tmp;
  Rng rng(6);
  std::vector<TrainingBag> bags{synthetic_bag(60, 0.0, rng), synthetic_bag(60, 0.0, rng)};
  // Joint 2 stands still inside each bag (0.2, then 1000): a jump between them.
  for (std::size_t f = 0; f < 60; ++f) bags[1].qpos[f * kJoints + 2] = 1000.0;
  ASSERT_TRUE(run_training(bags, tmp / "m", 1).result);
  auto params = load_contact_params(tmp / "m");
  ASSERT_TRUE(params && *params);
  // A difference taken across the boundary would see the jump of 999.8 and lift this above the
  // floor.
  EXPECT_EQ((*params)->state_std[kJoints + 2], 0.001);  // every velocity 0: the floor
  // Sixty rows at 0.2 and sixty at 1000 have mean 500.1 and deviation 499.9. This needs equal
  // weight for both bags and division by n, not n − 1.
  EXPECT_NEAR((*params)->state_std[2], (1000.0 - 0.2) / 2, 1e-6);
}

TEST(TrainContactModel, NonFiniteLossesTakeNoStepAndStopAfterThePatience) {
  // Pressures near the float limit: every batch loss and the validation loss overflow to
  // infinity. No step is taken (the weights stay finite), nothing ever improves, and the run
  // stops after 20 epochs with the last weights and an infinite best loss.
  ovix::test::TempDir tmp;
  Rng rng(7);
  TrainingBag bag = synthetic_bag(100, 0.0, rng, false);
  // Also overwrites the NaN and the flat taxel's 0.2. The value is still finite, below the float
  // maximum of about 3.4e38.
  for (float& p : bag.pressure) p = 3e38f;
  // The limit of 60 lies well above 20, so the patience and not the epoch count ends the run.
  const TrainRun run = run_training(std::vector<TrainingBag>{bag}, tmp / "m", 60);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  EXPECT_EQ(run.result->epochs, 20u);
  EXPECT_TRUE(std::isinf(run.result->best_val_loss));
  ASSERT_EQ(run.epochs.size(), 20u);
  EXPECT_EQ(run.epochs.back().patience_left, 0);
  EXPECT_TRUE(std::isinf(run.epochs.front().train_loss));
  EXPECT_TRUE(contains(run.messages, "early-stop at epoch 20"));
  EXPECT_TRUE(load_contact_model(tmp / "m").value().has_value());
}

TEST(LearningRate, CosineSchedule) {
  EXPECT_DOUBLE_EQ(learning_rate(0, 60), 0.001);
  // Halfway the cosine is 0, leaving 0.000495 + 0.00001.
  EXPECT_NEAR(learning_rate(30, 60), 0.000505, 1e-12);
  // The last epoch is 59, not 60, so the rate ends near 0.0000107, just above the floor of
  // 0.00001.
  EXPECT_NEAR(learning_rate(59, 60),
              0.00001 + 0.000495 * (std::cos(std::numbers::pi * 59 / 60) + 1), 1e-15);
  EXPECT_DOUBLE_EQ(learning_rate(0, 1), 0.001);
}

TEST(QuantileNanLast, InterpolatesAndSortsNaNLast) {
  std::vector<float> v{3, std::nanf(""), 1, 2};
  // Sorted: 1 2 3 NaN; pos = 3·0.5 = 1.5 → 2.5.
  EXPECT_FLOAT_EQ(quantile_nan_last(v, 0.5f), 2.5f);
  // The NaN counts towards n, and the caller's own vector is left sorted.
  EXPECT_TRUE(std::isnan(v.back()));
  std::vector<float> zeros(100, 0.0f);
  EXPECT_EQ(quantile_nan_last(zeros, 0.99f), 0.0f);
  std::vector<float> ramp(101);
  // Descending input, so the expected 99 at pos = 100·0.99 depends on the sort.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(100 - i);
  EXPECT_NEAR(quantile_nan_last(ramp, 0.99f), 99.0f, 1e-4f);
}

TEST(TrainContactModel, BacksUpOlderFilesAndCleansStaging) {
  ovix::test::TempDir tmp;
  Rng rng(3);
  const std::vector<TrainingBag> bags{synthetic_bag(100, 0.0, rng)};
  const fs::path out = tmp / "m";
  // All three runs share the second 1000: the first finds nothing to back up, the second creates
  // ".bak.1000", and the third finds that name taken and adds ".1".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_training(bags, out, 1).result);
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{
                "contact.json", "contact.json.bak.1000", "contact.json.bak.1000.1", "contact.npz",
                "contact.npz.bak.1000", "contact.npz.bak.1000.1", "contact.safetensors",
                "contact.safetensors.bak.1000", "contact.safetensors.bak.1000.1"}));
  auto info = read_contact_info(out);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->provenance, (Provenance{"SN-7", std::nullopt, std::nullopt}));
  auto status = contact_model_status(out);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, (ContactModelStatus{742, true, true}));
}

TEST(TrainContactModel, CancellationAtEachCheckpointLeavesOldFilesAlone) {
  Rng rng(4);
  const std::vector<TrainingBag> bags{synthetic_bag(100, 0.0, rng)};
  // Checkpoints with one epoch: its start, after the loop, after staging.
  for (int checkpoint = 1; checkpoint <= 3; ++checkpoint) {
    SCOPED_TRACE(checkpoint);
    ovix::test::TempDir tmp;
    const fs::path out = tmp / "m";
    fs::create_directories(out);
    // A completed run would move this file to a backup name, so its unchanged name and bytes show
    // that publication never began.
    test::write_file(out / "contact.npz", "old npz");
    int calls = 0;
    // Returns true on exactly the chosen call. If training asked fewer times than that, it would
    // succeed and the next assertion would fail.
    const TrainRun run = run_training(bags, out, 1, [&] { return ++calls == checkpoint; });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind(), CalibratorError::Kind::TrainingCancelled);
    // At the third checkpoint the staging files already exist, so this also proves their removal.
    EXPECT_EQ(names_in(out), std::vector<std::string>{"contact.npz"});
    EXPECT_EQ(test::read_file(out / "contact.npz"), Bytes({'o', 'l', 'd', ' ', 'n', 'p', 'z'}));
  }
}

TEST(TrainContactModel, LearnsTheTruthAndItsSpreadAndTheModelDetectsAPressedBlock) {
  // Forty epochs over 2,400 rows take over ten minutes under a sanitizer; the other training
  // tests run the same code there on small sets.
  if (ovix::test::kSanitized) GTEST_SKIP() << "too slow under a sanitizer; the plain build runs it";
  ovix::test::TempDir tmp;
  Rng rng(5);
  std::vector<TrainingBag> bags;
  // Four phases, 0 to 2.1, give the network different joint combinations to learn from.
  for (int b = 0; b < 4; ++b) bags.push_back(synthetic_bag(600, 0.7 * b, rng));
  const TrainRun run = run_training(bags, tmp / "m", 40);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  EXPECT_EQ(run.result->alive_taxels, 742u);

  auto model = load_contact_model(tmp / "m");
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_TRUE(model->has_value());
  const ContactModel& m = **model;
  EXPECT_EQ(m.params.valid_mask[kNaNTaxel], 0);
  EXPECT_EQ(m.params.valid_mask[kFlatTaxel], 0);
  EXPECT_EQ(m.params.bias_offset[kNaNTaxel], 0.0f);
  // The floor of 2 holds for dead taxels too, since the minimum runs over the whole array.
  EXPECT_GE(*std::min_element(m.params.z_threshold.begin(), m.params.z_threshold.end()), 2.0f);

  // Fresh states: mu against the truth, sigma against the noise's mean deviation.
  double worst_mu = 0, sigma_sum = 0, err_sum = 0;
  std::size_t n = 0;
  std::vector<float> h1, h2, mu, sigma, raw;
  // Between the recorded frames of the recorded motions (t = 0.025 + k·0.37 s).
  for (double t = 0.025; t < 29.9; t += 0.37) {
    // Picks one of the four recorded phases: t = 0.395 gives 3 % 4 = 3, so phase 2.1. Times stay
    // below the last recorded frame at 29.95 s, so the network never extrapolates in time.
    const double phase = 0.7 * static_cast<double>(static_cast<int>(t * 10) % 4);
    const auto [q0, q1] = pose_at(t, phase);
    std::vector<float> x(kStateDim);
    for (std::size_t j = 0; j < kJoints; ++j) {
      const double q = j == 0 ? q0 : j == 1 ? q1 : 0.1 * j;
      // The network expects inputs standardised with the mean and deviation saved at training.
      x[j] = static_cast<float>((q - m.params.state_mean[j]) / m.params.state_std[j]);
    }
    // Velocities as the training rows saw them (the derivative of the pose).
    const double v0 = 1.2 * 0.9 * std::cos(0.9 * t + phase);
    const double v1 = -1.0 * 0.55 * std::sin(0.55 * t + 2 * phase);
    // Velocities follow the 20 positions, so column 20 belongs to joint 0.
    x[20] = static_cast<float>((v0 - m.params.state_mean[20]) / m.params.state_std[20]);
    x[21] = static_cast<float>((v1 - m.params.state_mean[21]) / m.params.state_std[21]);
    // The other joints stand still, and a velocity of 0 standardises to −mean / std.
    for (std::size_t j = 22; j < kStateDim; ++j) {
      x[j] = static_cast<float>(-m.params.state_mean[j] / m.params.state_std[j]);
    }
    m.network->forward_into(x, h1, h2, mu, sigma, raw);
    // Visits 20 taxels, 10, 47, … 713, and so misses dead taxels 5 and 7.
    for (std::size_t c = 10; c < kTactilePixels; c += 37) {
      worst_mu = std::max(worst_mu, std::fabs(mu[c] - truth(c, q0, q1)));
      err_sum += std::fabs(mu[c] - truth(c, q0, q1));
      sigma_sum += sigma[c];
      ++n;
    }
  }
  EXPECT_LT(err_sum / static_cast<double>(n), 0.05);
  EXPECT_LT(worst_mu, 0.15);
  EXPECT_NEAR(sigma_sum / static_cast<double>(n), kNoise, 0.2 * kNoise);

  // A pressed 3 × 3 block on noise-free frames is marked, nothing else.
  ResidualPipeline pipe(m);
  BinaryContactDetector detector(m.params);
  std::vector<float> result;
  // Frames go in time order at the recordings' 0.05 s spacing, because the pipeline gets positions
  // and timestamps but no velocities. Only the last frame's result is checked.
  for (int f = 0; f < 4; ++f) {
    const double t = 3.0 + 0.05 * f;
    const auto [q0, q1] = pose_at(t, 0.0);
    std::array<double, kJoints> q{};
    for (std::size_t j = 0; j < kJoints; ++j) q[j] = j == 0 ? q0 : j == 1 ? q1 : 0.1 * j;
    std::vector<float> p(kTactilePixels);
    for (std::size_t c = 0; c < kTactilePixels; ++c) p[c] = static_cast<float>(truth(c, q0, q1));
    for (int r = 10; r < 13; ++r) {
      // Taxels are stored row by row with 31 columns, so the block runs from index 320 to 384. The
      // added 2.5 is 12.5 times the noise scale.
      for (int c = 10; c < 13; ++c) p[static_cast<std::size_t>(r * 31 + c)] += 2.5f;
    }
    // The timestamp is passed in microseconds.
    auto out = pipe.step(p, q, static_cast<std::uint64_t>(t * 1e6));
    ASSERT_TRUE(out);
    result = detector.detect(out->z);
  }
  for (std::size_t i = 0; i < kTactilePixels; ++i) {
    const int r = static_cast<int>(i / 31), c = static_cast<int>(i % 31);
    const bool pressed = r >= 10 && r < 13 && c >= 10 && c < 13;
    // Taxel 7 reads about 0.7 here although it was trained on a constant 0.2, and must still come
    // out as 0.
    EXPECT_EQ(result[i], pressed ? 1.0f : 0.0f) << r << "," << c;
  }
}

}  // namespace
}  // namespace ovix::tactile
