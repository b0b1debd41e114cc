/*
 * Runs the two pose handlers as real tasks, feeding encoded frames in and decoding what comes out.
 * Synthetic coil poses with known positions are turned into raw frames, so solved poses can be
 * compared with the truth. The cases cover start errors and calibration fallbacks, timing of the
 * confidence code, deferred settling, the thumb rule without planes, the structural shift and a
 * full round trip on both hands. Waiting for a frame's output before checking codes or logs is
 * what orders the test after the handler's work on that frame.
 */
#include "sdk/device/glove/handlers/emf_poses.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <random>

#include "client/testing/log_capture.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "sdk/faults/code_tracking.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/glove_synth/emf_synth.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using client::testing::LogCapture;
using testing::FakeGloveHub;
namespace synth = test::glove_synth;

// All coefficients are 1 and channel ids follow the index, so the same calibration can go to both
// the synthesiser and the handler without adding scale of its own.
core::EmfCalibrationData unit_calibration(std::size_t channels) {
  core::EmfCalibrationData c;
  for (std::size_t i = 0; i < channels; ++i) {
    core::EmfChannelCalibration ch;
    ch.channel_id = static_cast<std::uint8_t>(i);
    ch.rx_coef = {1, 1, 1};
    ch.tx_coef = {1, 1, 1};
    c.channels.push_back(ch);
  }
  return c;
}

// The spatial entry is left out entirely for a null pointer, which the handler reads as
// NotProvided rather than Empty.
VirtualHandlerParams params_of(std::string_view side, const core::EmfCalibrationData& calibration,
                               const core::EmfSpatialCalibrationData* spatial = nullptr) {
  VirtualHandlerParams params = testing::hand_side_params(side);
  params["emf_calib_data"] = core::compact_to_bytes(calibration);
  if (spatial) params["emf_spatial_calib_data"] = core::compact_to_bytes(*spatial);
  return params;
}

// Places the coils in a row at y = 0.09 and z = 0.03. With five, x runs from −0.04 to 0.04 in
// steps of 0.02 and the turn about x from 0 to 0.8 rad, so no two channels share a pose.
std::vector<synth::CoilPose> coils_ahead(std::size_t n) {
  std::vector<synth::CoilPose> coils;
  for (std::size_t i = 0; i < n; ++i) {
    coils.push_back(
        {Eigen::Vector3d(0.02 * double(i) - 0.04, 0.09, 0.03),
         Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * double(i), Eigen::Vector3d::UnitX()))});
  }
  return coils;
}

TEST(EmfPosesHandler, StartChecksItsInputsAndNamesTheSpatialCalibration) {
  FakeGloveHub hub("GLOVE-EMF-START");
  VirtualHandlerParams none = testing::hand_side_params("left");
  auto missing = hub.start(emf_poses_handler(), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Internal error: Missing emf_calib_data in dep_params");
  VirtualHandlerParams bad = none;
  // A single byte is too short for the calibration, so the entry is found but decoding fails; this
  // tells the second error from the first.
  bad["emf_calib_data"] = {0x05};
  auto undecodable = hub.start(emf_poses_handler(), bad);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message(),
            "Internal error: Failed to deserialize EmfCalibrationData: Hit the end of buffer, "
            "expected more data");

  auto spatial = synth::random_spatial_calibration(5, 1);
  auto unsupported = spatial;
  unsupported.model_id = 2;
  // The model id is the supported one, so Empty can come only from the missing channels.
  core::EmfSpatialCalibrationData empty;
  empty.model_id = 1;
  // Each case must still start: whatever the spatial input holds, only the log line and its level
  // differ. Absence is expected and logged at Debug, while data that was supplied but not used is
  // reported at Info.
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string line;
    base::log::Level level;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "emf_poses: no spatial calibration provided; using legacy gain path",
       base::log::Level::Debug},
      {"undecodable", std::vector<std::uint8_t>{7},
       "emf_poses: spatial calibration not used (Undecodable); using legacy gain path",
       base::log::Level::Info},
      {"empty", core::compact_to_bytes(empty),
       "emf_poses: spatial calibration not used (Empty); using legacy gain path",
       base::log::Level::Info},
      {"model 2", core::compact_to_bytes(unsupported),
       "emf_poses: spatial calibration not used (UnsupportedModel(2)); using legacy gain path",
       base::log::Level::Info},
      {"usable", core::compact_to_bytes(spatial),
       "emf_poses: spatial calibration active on 5/5 channels (model_id=1)",
       base::log::Level::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualHandlerParams params = params_of("left", unit_calibration(5));
    if (c.bytes) params["emf_spatial_calib_data"] = *c.bytes;
    // Capturing has to begin before the start, since the line is written while the handler is
    // being made.
    LogCapture logs;
    auto topic = hub.start(emf_poses_handler(), params);
    ASSERT_TRUE(topic) << topic.error().message();
    bool seen = false;
    for (const auto& line : logs.lines())
      seen = seen || (line.message == c.line && line.level == c.level);
    EXPECT_TRUE(seen) << logs.all();
  }
}

TEST(EmfPosesHandler, LowConfidenceRaisesThePartsCodeAfterHalfASecond) {
  FakeGloveHub hub("GLOVE-EMF-CONF");
  auto codes = register_sdk_raised_codes("glove-emf-conf", hub.serial());
  // The time is shared with the handler's task, hence the atomic, and held by a shared pointer
  // that the clock copies, so it lives as long as any copy of the clock.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);  // ms
  auto clock = [now] {
    return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now->load());
  };
  auto topic = hub.start(emf_poses_handler(clock), params_of("left", unit_calibration(5)));
  ASSERT_TRUE(topic);
  // Channel 1 (the index, part 21) has three equal singular values: confidence about 0.18.
  auto frame = [&](bool index_low) {
    auto raw = synth::raw_frame(coils_ahead(5), unit_calibration(5));
    if (index_low) {
      // Channel 1 takes the 18 values from index 18. k % 4 == 0 picks 0, 4 and 8, the diagonal of
      // the first 3×3 block, and the second block is zeroed.
      for (int k = 0; k < 9; ++k) raw.data[18 + k] = k % 4 == 0 ? 1e-6f : 0.0f;
      for (int k = 0; k < 9; ++k) raw.data[27 + k] = 0.0f;
    }
    return raw;
  };
  auto active = [&] {
    std::vector<std::pair<int, int>> out;
    for (const auto& c : codes->snapshot(SdkRaisedCodes::Clock::now()))
      out.emplace_back(c.component_id, c.code);
    return out;
  };
  using Codes = std::vector<std::pair<int, int>>;
  // The first low run starts at 0, so 499 ms is too early and 500 raises. The good frame at 900
  // clears at once and resets the timer. The next run starts at 1000, so 1499 is again 499 ms in
  // and 1500 raises.
  struct Step {
    std::int64_t at_ms;
    bool low;
    Codes expected;
  };
  const Step steps[] = {{0, true, {}},          {499, true, {}},        {500, true, {{21, 3}}},
                        {800, true, {{21, 3}}}, {900, false, {}},       {1000, true, {}},
                        {1499, true, {}},       {1500, true, {{21, 3}}}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    now->store(s.at_ms);
    ASSERT_TRUE(topic->send(frame(s.low)));
    // The handler updates the codes before it returns the frame's output, so once this arrives the
    // snapshot below reflects this frame.
    auto out = topic->next<core::EmfPoseArray>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->poses[1].confidence < 0.85f, s.low);
    // The pair is part 20 + 1 with code 0x0003. Comparing the whole list also shows that no other
    // finger was raised.
    EXPECT_EQ(active(), s.expected);
  }
  // Clearing happens in on_end on the handler's own task, so it is waited for rather than checked
  // at once.
  topic->input.reset();  // the task ends and clears its codes
  EXPECT_TRUE(test::wait_until([&] { return active().empty(); }));
  remove_sdk_raised_codes("glove-emf-conf", codes);
}

TEST(EmfPosesHandler, FirstFrameWithoutValidPoseDefersTheSettling) {
  FakeGloveHub hub("GLOVE-EMF-DEFER");
  auto topic = hub.start(emf_poses_handler(), params_of("right", unit_calibration(5)));
  ASSERT_TRUE(topic);
  LogCapture logs;
  core::EmfRawData zeros;
  // Has the full length for five channels, so the frame decodes and is solved; it is the zero
  // confidence that makes the poses invalid, not a decode error.
  zeros.data.assign(18 * 5 + 6, 0.0f);
  ASSERT_TRUE(topic->send(zeros));
  // The deferred frame still produces output, so a subscriber sees it with zero confidence instead
  // of a gap.
  auto first = topic->next<core::EmfPoseArray>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.frame_id, "r_hand_emf_tx");
  for (const auto& p : first->poses) EXPECT_EQ(p.confidence, 0.0f);
  ASSERT_TRUE(topic->send(synth::raw_frame(coils_ahead(5), unit_calibration(5))));
  auto second = topic->next<core::EmfPoseArray>();
  ASSERT_TRUE(second);
  for (const auto& p : second->poses) EXPECT_GT(p.confidence, 0.99f);
  // Exactly one message for two frames: the first was deferred and the second, having valid
  // channels, was settled.
  EXPECT_EQ(
      logs.count("Deferring Ovix Glove first-frame EMF flip: pose frame has no valid channels"), 1u)
      << logs.all();
}

TEST(EmfPosesHandler, WithoutPlanesTheThumbSettlesBySideAndKeepsItsSign) {
  sdk::testing::TestHome home;
  // The model has a wrist and a transmitter base but no finger joints, so building planes fails
  // and the handler runs without them.
  const auto model = home.path() / "tiny_model.urdf";
  std::ofstream(model)
      << "<robot name=\"hand\"><link name=\"wrist\"/><link name=\"emf_tx_base\"/>"
         "<joint name=\"emf_tx_base_fixed\" type=\"fixed\"><parent link=\"wrist\"/>"
         "<child link=\"emf_tx_base\"/></joint></robot>";
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const char* side : {"left", "right"}) {
    // The directions are random, so a solved thumb may start on either side of x = 0; the settling
    // rule must bring both to the same side.
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(std::string(side) + " " + std::to_string(trial));
      FakeGloveHub hub("GLOVE-EMF-THUMB");
      // A named user whose hand model has no finger chains: no planes.
      auto store = std::make_shared<SdkParamStore>("GLOVE-EMF-THUMB", core::kDeviceClassGlove,
                                                   std::string("alice"), toml::table{}, false);
      ASSERT_TRUE(store->set_value("calibration.hand_model_path",
                                   toml::value<std::string>(model.string())));
      LogCapture logs;
      auto [tx, rx] = base::channel::make_broadcast<HubMessage>(16);
      // The spawn function is called directly so that it gets this test's store with the custom
      // model path.
      auto output = emf_poses_handler()(std::move(rx), store, params_of(side, unit_calibration(1)),
                                        hub.runtime());
      ASSERT_TRUE(output);
      synth::CoilPose coil{Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized() * 0.08,
                           Eigen::Quaterniond::Identity()};
      // A single channel means there is no index finger to refer to, which leaves the sign of x as
      // the thumb's rule.
      const auto raw = core::compact_to_bytes(synth::raw_frame({coil}, unit_calibration(1)));
      std::vector<float> xs;
      // The first frame settles; the second goes through the ordinary path, where an undecided
      // thumb keeps its sign. Sending the same bytes twice makes any change in x the handler's
      // doing.
      for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(tx.send(std::make_shared<const std::vector<std::uint8_t>>(raw)));
        auto item = output->recv_for(5s);
        ASSERT_TRUE(item);
        auto out = core::compact_decode<core::EmfPoseArray>(**item);
        ASSERT_TRUE(out);
        xs.push_back(out->poses.at(0).pose.position[0]);
      }
      EXPECT_GE(xs[0], 0.0f);
      EXPECT_EQ(xs[1], xs[0]);  // the solver follows the flip
      EXPECT_TRUE(
          logs.has_prefix("The selected hand URDF cannot be used for EMF pose correction: URDF is "
                          "missing required joint 'thumb_metacarpal_fixed'"))
          << logs.all();
      // The handler's task ends once its input closes: waited for, so that it never outlives
      // the hub's runtime (a task left in a stopped runtime keeps its frame and its channels).
      { auto input = std::move(tx); }
      // Drains whatever is still queued until receiving fails. The check on Closed tells the end
      // of the task from a wait that merely ran out.
      auto ended = output->recv_for(5s);
      while (ended) ended = output->recv_for(5s);
      EXPECT_EQ(ended.error().code, base::channel::ChannelErrc::Closed);
    }
  }
}

// Checks the shift by hand-computed numbers on one finger and that the others come through
// untouched, then that unusable calibrations refuse the start.
TEST(EmfPosesStructuralHandler, MovesActiveFingersToTheStructuralOrigin) {
  FakeGloveHub hub("GLOVE-EMF-STRUCT");
  auto spatial = synth::random_spatial_calibration(5, 4);
  // Channels 0, 1 and 3 only.
  spatial.channels = {spatial.channels[0], spatial.channels[1], spatial.channels[3]};
  spatial.channels[0].runtime.rx_center_offset_m = {0.001f, 0.002f, 0.003f};
  spatial.channels[0].runtime.tx_center_offset_m = {0.01f, 0.02f, 0.03f};
  VirtualHandlerParams params = testing::hand_side_params("left");
  params["emf_spatial_calib_data"] = core::compact_to_bytes(spatial);
  LogCapture logs;
  auto topic = hub.start(emf_poses_structural_handler(), params);
  ASSERT_TRUE(topic) << topic.error().message();
  EXPECT_TRUE(
      logs.has("emf_poses_structural: structural-origin poses on 3/5 fingers (model_id=1)"));
  core::EmfPoseArray in;
  in.header.seq = 5;
  // Six poses for five entries, so the last one tests that a pose past the fifth is passed on
  // instead of indexing out of range.
  for (int i = 0; i < 6; ++i) {
    core::EmfPose p;
    p.pose.position = {0.1f, 0.2f, 0.3f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = i == 1 ? 0.0f : 1.0f;  // finger 1 is invalid
    in.poses.push_back(p);
  }
  ASSERT_TRUE(topic->send(in));
  auto out = topic->next<core::EmfPoseArray>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header.seq, 5u);
  // Identity orientation on the left hand: the shift is P·Q·(t_c − r_c), P·Q = ((1, 0, 0),
  // (0, 0, 1), (0, −1, 0)), with t_c − r_c = (0.009, 0.018, 0.027).
  EXPECT_NEAR(out->poses[0].pose.position[0], 0.1f + 0.009f, 1e-6);
  EXPECT_NEAR(out->poses[0].pose.position[1], 0.2f + 0.027f, 1e-6);
  EXPECT_NEAR(out->poses[0].pose.position[2], 0.3f - 0.018f, 1e-6);
  // Exact equality, since these must not be touched at all: finger 1 is active but has zero
  // confidence, 2 and 4 have no channel, and 5 is past the end.
  for (int i : {1, 2, 4, 5}) EXPECT_EQ(out->poses[i].pose.position, in.poses[i].pose.position) << i;

  // The channels are still present in both, so model 0 gives Empty by its id alone and model 2
  // reaches the later check.
  for (auto [model, cls] : {std::pair<int, std::string>{2, "UnsupportedModel(2)"}, {0, "Empty"}}) {
    auto other = spatial;
    other.model_id = static_cast<std::uint16_t>(model);
    VirtualHandlerParams p = testing::hand_side_params("left");
    p["emf_spatial_calib_data"] = core::compact_to_bytes(other);
    auto refused = hub.start(emf_poses_structural_handler(), p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Dependency not met for virtual resource 'emf_poses_structural': missing "
              "'emf_spatial_calib_data (" +
                  cls + ")'");
  }
}

}  // namespace
}  // namespace ovix::sdk::glove

namespace ovix::sdk::glove {
namespace {

// The thumb's plane leaves a band where a position and its mirror are both reachable; there
// the settling frame takes the side nearer to the index coil (decided by its own plane). A thumb
// in that band whose position points away from the index coil's comes out mirrored: the rule's
// own limit, counted here and reported in the notes; every other finger pose must come back
// exactly, the thumbs bent across the palm (x < 0) among them, which the sign of x would mirror.
TEST(EmfPosesRoundTrip, SynthesisedHandPosesComeBackFromTheFirstFrame) {
  std::mt19937 rng(2026);
  double worst_mm = 0, worst_deg = 0;
  float lowest = 1;
  int thumb_rule_mirrors = 0, thumbs_across = 0, finger_poses = 0;
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    SCOPED_TRACE(side == HandSide::Left ? "left" : "right");
    synth::SynthHand hand(side == HandSide::Right,
                          korvel::reroot_to_tx_base(builtin_hand_urdf(side)).value());
    // Draws each joint uniformly between the smallest and largest value of its emf_plane_samples,
    // so the poses stay within the sampled joint ranges.
    auto random_angles = [&] {
      synth::FingerAngles angles;
      for (std::size_t f = 0; f < 5; ++f) {
        for (std::size_t j = 0; j < hand.finger_dof(f); ++j) {
          const auto s = emf_plane_samples(f, j, side);
          const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
          angles[f].push_back(std::uniform_real_distribution<double>(*lo, *hi)(rng));
        }
      }
      return angles;
    };
    // These planes serve the expectation only: they tell which thumbs are undecided. The handler
    // obtains its own.
    auto planes = compute_emf_planes(builtin_hand_urdf(side), side);
    ASSERT_TRUE(planes);
    for (bool spatial : {false, true}) {
      SCOPED_TRACE(spatial ? "spatial" : "coefficients");
      auto calibration = synth::random_calibration(5, 21);
      auto spatial_cal = synth::random_spatial_calibration(5, 22);
      for (int trial = 0; trial < 8; ++trial) {
        // A fresh hub and handler for each trial makes the single frame sent a first frame, so
        // every pose goes through settling with no earlier state to help.
        FakeGloveHub hub("GLOVE-EMF-RT");
        auto truth = hand.coil_poses(random_angles());
        auto topic = hub.start(emf_poses_handler(),
                               params_of(side == HandSide::Left ? "left" : "right", calibration,
                                         spatial ? &spatial_cal : nullptr));
        ASSERT_TRUE(topic);
        ASSERT_TRUE(
            topic->send(synth::raw_frame(hand.solver_poses(truth), calibration,
                                         spatial ? &spatial_cal : nullptr, {0.4f, -0.3f, 0.2f})));
        auto out = topic->next<core::EmfPoseArray>();
        ASSERT_TRUE(out);
        for (int f = 0; f < 5; ++f) {
          ++finger_poses;
          const auto& p = out->poses[f];
          const Eigen::Vector3d got(p.pose.position[0], p.pose.position[1], p.pose.position[2]);
          const Eigen::Vector3f t = truth[f].position.cast<float>();
          const bool in = (*planes)[f].contains({t.x(), t.y(), t.z()});
          const bool mirror_in = (*planes)[f].contains({-t.x(), -t.y(), -t.z()});
          const Eigen::Vector3f index = truth[1].position.cast<float>();
          // Predicts the handler's distance rule: |t − index|² − |t + index|² = −4 t·index, so a
          // negative dot product puts the mirror nearer. Thumb (−0.03, 0.02, 0) with index (0.02,
          // 0.09, 0.03) gives 0.0012 and comes back unmirrored although its x is negative.
          const bool by_rule = f == 0 && in == mirror_in && t.dot(index) < 0;
          thumbs_across += f == 0 && in == mirror_in && t.x() < 0;
          const Eigen::Vector3d expected =
              by_rule ? Eigen::Vector3d(-truth[f].position) : truth[f].position;
          thumb_rule_mirrors += by_rule;
          // Metres times 1000, so the limit is 0.1 mm. A wrongly mirrored finger would be off by
          // twice its distance from the origin, far beyond that.
          EXPECT_LT((got - expected).norm() * 1000, 0.1)
              << "finger " << f << " truth " << truth[f].position.transpose();
          worst_mm = std::max(worst_mm, (got - expected).norm() * 1000);
          const Eigen::Quaterniond q(p.pose.orientation.w, p.pose.orientation.x,
                                     p.pose.orientation.y, p.pose.orientation.z);
          // Compared with the truth for mirrored thumbs as well, because a flip changes the
          // position and leaves the orientation.
          worst_deg =
              std::max(worst_deg, q.angularDistance(truth[f].orientation) * 180 / std::numbers::pi);
          lowest = std::min(lowest, p.confidence);
        }
      }
    }
  }
  RecordProperty("worst_mm", std::to_string(worst_mm));
  RecordProperty("worst_deg", std::to_string(worst_deg));
  RecordProperty("thumb_rule_mirrors", std::to_string(thumb_rule_mirrors));
  // Prints the totals over 2 sides, 2 calibration modes, 8 trials and 5 fingers, which makes 160
  // finger poses.
  std::printf(
      "round trip: %d finger poses, worst %.6f mm, %.6f deg, lowest confidence %.6f, thumbs "
      "mirrored by the settling rule %d, undecided thumbs across the palm %d\n",
      finger_poses, worst_mm, worst_deg, lowest, thumb_rule_mirrors, thumbs_across);
  // Guards the test itself: if no undecided thumb with negative x had been drawn, the case that
  // separates the index rule from the sign of x would have gone untested.
  EXPECT_GT(thumbs_across, 0) << "no thumb across the palm was tried";
  EXPECT_LT(worst_deg, 0.05);
  EXPECT_GE(lowest, 0.99f);
}

}  // namespace
}  // namespace ovix::sdk::glove
