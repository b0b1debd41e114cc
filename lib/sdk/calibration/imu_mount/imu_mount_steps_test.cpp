/*
 * Pins down the helper functions of the IMU-mount calibration steps with literal inputs and
 * expected results, using in-memory parameter stores and no device. Two helpers carry state from
 * call to call: `rest_update` keeps its window in a `RestDetector`, and `collect_emf_frame`
 * appends to streams that its first call creates, so the order of calls in their tests matters.
 * `palm_down_reference` derives from a hand model what `palm_down_angle` later combines with an
 * acceleration and an orientation. Most cases sit in tables whose loops print the failing input.
 */
#include "sdk/calibration/imu_mount/imu_mount_steps.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/json/write.hpp"
#include "core/device_class.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/imu_mount.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Results are finger indices, thumb 0 to pinky 4, in the order of first mention rather than
// sorted: " index , ,thumb,index" gives {1, 0}, as the blank piece is skipped and the second
// "index" dropped. A text with no names is an empty list, not an error.
TEST(ImuMountParameters, FingersAreTrimmedDeduplicatedAndCaseSensitive) {
  const std::string expected_list = R"(["thumb", "index", "middle", "ring", "pinky"])";
  struct Case {
    const char* text;
    std::vector<std::size_t> fingers;
    const char* error;  ///< the unknown piece, or nullptr
  };
  const Case cases[] = {
      {" index , ,thumb,index", {1, 0}, nullptr},
      {"thumb,index,middle,ring,pinky", {0, 1, 2, 3, 4}, nullptr},
      {"pinky,,\tthumb\n", {4, 0}, nullptr},
      {"", {}, nullptr},
      {" , ,", {}, nullptr},
      {"Index", {}, "Index"},
      {"thumb, palm", {}, "palm"},
      {"index;thumb", {}, "index;thumb"},
  };
  for (const auto& c : cases) {
    const auto fingers = parse_fingers(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(fingers) << c.text << ": " << fingers.error();
      EXPECT_EQ(*fingers, c.fingers) << c.text;
    } else {
      // The message quotes the trimmed piece that failed, so "thumb, palm" reports 'palm' without
      // its space. Only commas separate: "index;thumb" is one unknown piece and is quoted whole. A
      // valid name before the bad one does not rescue the list.
      ASSERT_FALSE(fingers) << c.text;
      EXPECT_EQ(fingers.error(), std::string("unknown finger '") + c.error + "' (expected one of " +
                                     expected_list + ")");
    }
  }
}

TEST(ImuMountParameters, StepTimeoutIsAboveZeroAndAtMostAnHour) {
  for (double ok : {3600.0, 0.001, 30.0}) EXPECT_EQ(check_step_timeout(ok), ok) << ok;
  // The lower bound is open and the upper one closed: 0 fails while 3600 passes above. NaN
  // compares false with everything, so a check written as "reject if t <= 0 or t > 3600" would let
  // it through; this case guards against that.
  for (double bad : {0.0, -1.0, 3600.5, kInf, -kInf, kNan}) {
    const auto checked = check_step_timeout(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "step_timeout_s must be in (0, 3600]");
  }
}

// The finger index counts only for `Kind::Finger`: palm and pinch steps carry 0 here and still get
// their own names. The label is looked up from the name alone, so a new step name needs a label
// too.
TEST(ImuMountSteps, NamesLabelsAndProgressEvents) {
  using Kind = ImuMountStep::Kind;
  struct Case {
    ImuMountStep step;
    const char* name;
    const char* label;
  };
  const Case cases[] = {
      {{Kind::Finger, 0}, "thumb", "imu_mount.thumb.{r_dh_imu,r_rx_imu}"},
      {{Kind::Finger, 3}, "ring", "imu_mount.ring.{r_dh_imu,r_rx_imu}"},
      {{Kind::Palm, 0}, "palm", "imu_mount.palm.b_palm_planted"},
      {{Kind::ThumbPinch, 0}, "thumb_pinch", "imu_mount.thumb.r_dh_imu (pinch)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_name(c.step), c.name);
    EXPECT_EQ(imu_mount_step_label(step_name(c.step)), c.label);
  }
  // The step itself is passed, not its name; finger 4 must come out as "pinky" in `step_name`.
  const FeedbackEvent event = progress_event("recording", 2, 7, {Kind::Finger, 4});
  EXPECT_EQ(event.name, "calibrate_imu_mount");
  const std::map<std::string, ActionParamValue, std::less<>> values = {
      {"step_index", ActionParamValue::from_u32(2)},
      {"step_total", ActionParamValue::from_u32(7)},
      {"step_name", ActionParamValue::from_string("pinky")},
      {"state", ActionParamValue::from_string("recording")},
  };
  // Comparing the whole map also catches an extra key or a changed value type, such as an index
  // sent as something other than u32.
  EXPECT_EQ(event.values, values);
}

TEST(RestDetector, RestGrowsFromItsFirstSampleAndAMovingWindowResetsIt) {
  RestDetector d;
  // 100 Hz at 0.05 rad/s: at rest from the first sample on.
  EXPECT_EQ(rest_update(d, 10.0, 0.05), 0.0);
  // The returned rest is the time since its first sample, 10.0, and not the length of the window:
  // it passes 0.25 s and reaches 0.5 s at i = 50.
  for (int i = 1; i <= 50; ++i) {
    EXPECT_NEAR(rest_update(d, 10.0 + 0.01 * i, 0.05), 0.01 * i, 1e-9) << i;
  }
  // One jolt lifts the mean of the 0.25 s window above 0.2 rad/s: moving.
  EXPECT_EQ(rest_update(d, 10.51, 5.0), 0.0);
  // It stays in the window for 0.25 s; the first sample after it starts a new rest.
  int i = 52;
  double t = 0;
  for (;; ++i) {
    t = 10.0 + 0.01 * i;
    // The sample at 10.76 is exactly 0.25 s after the jolt and still counts as moving; 10.77 is
    // the first beyond it. The 1e-9 keeps rounding of the difference from ending the loop one
    // sample early.
    if (t - 10.51 > 0.25 + 1e-9) break;
    EXPECT_EQ(rest_update(d, t, 0.05), 0.0) << t;
  }
  EXPECT_EQ(rest_update(d, t, 0.05), 0.0);
  // Rest counts from the sample that found the window quiet, not from the end of the jolt: 0.1 s
  // later it is 0.1, not about 0.36.
  EXPECT_NEAR(rest_update(d, t + 0.1, 0.05), 0.1, 1e-9);
}

// Constant norms just either side of 0.2 rad/s make the window's mean equal the input, so the
// threshold is tested without any effect of averaging.
TEST(RestDetector, ThresholdSkippedSamplesAndTimeGoingBack) {
  RestDetector above;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rest_update(above, 0.01 * i, 0.2000001), 0.0);
  RestDetector below;
  for (int i = 0; i < 100; ++i) (void)rest_update(below, 0.01 * i, 0.1999);
  EXPECT_NEAR(rest_update(below, 1.0, 0.1999), 1.0, 1e-9);
  // A sample without a finite time or norm changes nothing.
  EXPECT_NEAR(rest_update(below, kNan, 0.05), 1.0, 1e-9);
  // The skipped sample returns the rest reached so far, 1.0, rather than 1.01: its time is not
  // taken over even though it is finite.
  EXPECT_NEAR(rest_update(below, 1.01, kInf), 1.0, 1e-9);
  // Counted from time 0 again, which shows that the two skipped samples neither ended the rest nor
  // moved its start. An infinite norm let into the window would have kept the mean infinite here.
  EXPECT_NEAR(rest_update(below, 1.02, 0.1), 1.02, 1e-9);
  // Time running backwards starts afresh: a new rest from that sample.
  EXPECT_EQ(rest_update(below, 0.5, 0.1), 0.0);
  EXPECT_NEAR(rest_update(below, 0.6, 0.1), 0.1, 1e-9);
  // At 100 Hz a 0.25 s window spans 26 samples with both ends counted; the limit of 27 leaves one
  // for rounding.
  EXPECT_LE(below.window.size(), 27u);
}

// Pose k gets the k-th confidence and a default pose, so the position in the list is the finger
// index and a short list leaves the later fingers without a pose.
core::EmfPoseArray frame_with(std::uint32_t seq, std::vector<float> confidences) {
  core::EmfPoseArray f;
  f.header.seq = seq;
  for (float c : confidences) f.poses.push_back(core::EmfPose{{}, c});
  return f;
}

// The newest frame is the last in the list, and the search is per finger. For finger 1, frame 4
// has a NaN confidence, frame 3 has no such pose, and frame 2 with 0.85 is taken. Finger 0 stops
// at frame 3 because 0.1 in frame 4 is too low, and finger 3 has no pose in any frame.
TEST(CleanEmfFrame, TheNewestFrameWithAConfidentPoseOfTheFinger) {
  const std::vector<core::EmfPoseArray> frames = {
      frame_with(1, {0.9f, 0.9f, 0.9f}),
      frame_with(2, {0.84f, 0.85f, 0.2f}),
      frame_with(3, {0.9f}),
      frame_with(4, {0.1f, std::numeric_limits<float>::quiet_NaN(), 0.99f}),
  };
  struct Case {
    std::size_t finger;
    std::optional<std::uint32_t> seq;
  };
  const Case cases[] = {{0, 3}, {1, 2}, {2, 4}, {3, std::nullopt}};
  for (const auto& c : cases) {
    const core::EmfPoseArray* found = find_clean_emf_frame(frames, c.finger);
    // Asserted before the dereferences below: when a frame is found, `c.seq` is then known to hold
    // a value.
    ASSERT_EQ(found != nullptr, c.seq.has_value()) << c.finger;
    if (found != nullptr) {
      EXPECT_EQ(found->header.seq, *c.seq) << c.finger;
    }
  }
  EXPECT_EQ(find_clean_emf_frame({}, 0), nullptr);
}

TEST(CollectEmfFrame, PoseKFeedsFingerKAndNonFinitePosesAreLeftOut) {
  std::optional<EmfStreams> streams;
  core::EmfPoseArray three;
  three.header.timestamp_us = 2'500'000;
  for (int k = 0; k < 3; ++k) {
    core::EmfPose p;
    p.pose.orientation = {0.1f * float(k), 0, 0, 1};
    p.confidence = 0.5f + 0.1f * float(k);
    three.poses.push_back(p);
  }
  collect_emf_frame(streams, three);
  ASSERT_TRUE(streams);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ((*streams)[k].size(), k < 3 ? 1u : 0u) << k;
  const auto& middle = (*streams)[2].front();
  // The floats are widened to double as they are: the quaternion (0.2, 0, 0, 1) is not normalised
  // on the way in, hence the comparison with double(0.2f) and not 0.2.
  EXPECT_EQ(middle.orientation, (std::array<double, 4>{double(0.2f), 0, 0, 1}));
  EXPECT_DOUBLE_EQ(middle.t, 2.5);
  EXPECT_DOUBLE_EQ(middle.confidence, double(0.7f));
  // Six poses: the sixth feeds nothing; NaN and infinite values leave their pose out.
  core::EmfPoseArray six = three;
  six.header.timestamp_us = 2'510'000;
  // The first three poses are copies from the earlier frame; resizing adds poses 3 to 5 with
  // default values, and the lines below spoil or complete single fields.
  six.poses.resize(6);
  six.poses[0].pose.orientation.w = std::numeric_limits<float>::quiet_NaN();
  six.poses[1].confidence = std::numeric_limits<float>::infinity();
  six.poses[3].confidence = 0.9f;
  six.poses[4].pose.orientation.y = -std::numeric_limits<float>::infinity();
  six.poses[5].confidence = 1;
  collect_emf_frame(streams, six);
  // Totals over both frames: fingers 0 and 1 keep only their first pose, finger 2 gains a second,
  // finger 3 gets its first and finger 4 none. One bad pose therefore costs its own finger a
  // sample and leaves the rest of the frame usable.
  const std::size_t sizes[] = {1, 1, 2, 1, 0};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ((*streams)[k].size(), sizes[k]) << k;
  EXPECT_DOUBLE_EQ((*streams)[3].front().t, 2.51);
  // An empty frame still creates the streams.
  std::optional<EmfStreams> fresh;
  collect_emf_frame(fresh, core::EmfPoseArray{});
  ASSERT_TRUE(fresh);
  for (const auto& s : *fresh) EXPECT_TRUE(s.empty());
}

// A `scale` other than 1 yields a quaternion of that length for the same rotation, to test that
// the receiver normalises.
core::Quaternion<float> about_x(double degrees, float scale = 1) {
  const Eigen::Quaterniond q(
      Eigen::AngleAxisd(degrees * std::numbers::pi / 180, Eigen::Vector3d::UnitX()));
  return {scale * float(q.x()), scale * float(q.y()), scale * float(q.z()), scale * float(q.w())};
}

// The cases fit the angle between `a` and -(B · R(q) · R_rx · accel). The minus is there because
// an accelerometer at rest measures the upward support, so with the palm down it reads against the
// palm's direction.
TEST(PalmDownAngle, AngleBetweenPalmSideAndMeasuredGravity) {
  PalmDownReference ref;  // a = +z in the chain base, B and R_rx the identity
  // The sensor's z points along the IMU's x: the same angles with the acceleration on x.
  PalmDownReference turned;
  // A quarter turn about y takes x to -z, so an acceleration of +x on this mount equals -z on the
  // plain one. The 20 degrees about x must act after `r_rx`; applied before it they would leave x
  // unchanged and give 0.
  turned.r_rx =
      Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
  // The chain base turned about x against the EMF frame: B undoes a 30 degree tilt.
  PalmDownReference based;
  based.b =
      Eigen::AngleAxisd(-30 * std::numbers::pi / 180, Eigen::Vector3d::UnitX()).toRotationMatrix();
  struct Case {
    const char* name;
    const PalmDownReference& reference;
    Eigen::Vector3d accel;
    core::Quaternion<float> q;
    double degrees;
  };
  const Case cases[] = {
      {"palm down", ref, {0, 0, -9.8}, about_x(0), 0},
      {"tilted 40", ref, {0, 0, -1}, about_x(40), 40},
      {"unnormalised quaternion", ref, {0, 0, -1}, about_x(75, 3.0f), 75},
      {"palm up", ref, {0, 0, 9.8}, about_x(0), 180},
      {"r_rx applied", turned, {1, 0, 0}, about_x(20), 20},
      {"B applied", based, {0, 0, -1}, about_x(30), 0},
  };
  // Lengths do not matter, only directions: accelerations of 9.8 and 1 and a quaternion of length
  // 3 all work. The tolerance is in degrees and allows for the quaternion's float precision.
  for (const auto& c : cases) {
    EXPECT_NEAR(palm_down_angle(c.reference, c.accel, c.q), c.degrees, 1e-4) << c.name;
  }
  // With no direction to measure, the result is NaN and not 0, which would read as a perfect palm
  // down. A caller's "angle < limit" is then false.
  EXPECT_TRUE(std::isnan(palm_down_angle(ref, {0, 0, 0}, about_x(0))));
  EXPECT_TRUE(std::isnan(palm_down_angle(ref, {0, 0, -1}, {0, 0, 0, 0})));
  EXPECT_TRUE(std::isnan(palm_down_angle(ref, {0, kNan, -1}, about_x(0))));
}

TEST(PalmDownReference, FromTheMiddleFingerChainOfEachSide) {
  // Any rotation that is not the identity will do; it shows that the argument reaches the
  // reference unchanged.
  const Eigen::Matrix3d r_rx = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  auto right = palm_down_reference(builtin_hand_urdf(HandSide::Right), HandSide::Right, r_rx);
  auto left = palm_down_reference(builtin_hand_urdf(HandSide::Left), HandSide::Left, r_rx);
  ASSERT_TRUE(right) << right.error();
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(right->r_rx, r_rx);
  for (const auto* ref : {&*right, &*left}) {
    EXPECT_NEAR(ref->a.norm(), 1.0, 1e-12);
    EXPECT_LT((ref->b * ref->b.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(),
              1e-9);
  }
  // The left model is the right one mirrored in y, its flexion turning the other way: the
  // side's sign makes both directions point to the palm side, mirror images of each other.
  const Eigen::Vector3d mirror(1, -1, 1);
  EXPECT_LT((left->a - mirror.asDiagonal() * right->a).norm(), 1e-9)
      << left->a.transpose() << " / " << right->a.transpose();
  // A fingertip moving toward the palm side, gravity measured against it: palm down.
  const Eigen::Vector3d accel = -(right->b * r_rx).transpose() * right->a * 9.8;
  EXPECT_NEAR(palm_down_angle(*right, accel, {0, 0, 0, 1}), 0.0, 1e-6);
}

TEST(PalmDownReference, ModelsWithoutTheChainOrTheTransmitterFail) {
  // The transmitter link renamed: no joint from the wrist to "emf_tx_base" is left.
  std::string no_tx = builtin_hand_urdf(HandSide::Right);
  const std::string name = "\"emf_tx_base\"";
  std::size_t renamed = 0;
  // The quotes belong to the pattern, so longer names such as "emf_tx_base_fixed" stay as they
  // are. The search resumes at the replaced spot, which no longer matches, so the loop moves on.
  for (auto at = no_tx.find(name); at != std::string::npos; at = no_tx.find(name, at), ++renamed) {
    no_tx.replace(at, name.size(), "\"emf_tx_elsewhere\"");
  }
  // Without a replacement the model would be intact and the failure below would prove nothing.
  ASSERT_GT(renamed, 0u);
  auto missing = palm_down_reference(no_tx, HandSide::Right, Eigen::Matrix3d::Identity());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "hand model has no emf_tx_base_fixed joint");
  auto garbage = palm_down_reference("<robot", HandSide::Left, Eigen::Matrix3d::Identity());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("urdf parse: ")) << garbage.error();
}

TEST(RotationParam, NineFloatsRowByRowThatReadBack) {
  // Nine different values, not a rotation: a transposed copy would show 0.4 in second place. Eigen
  // stores by columns by default, so copying its raw data would give just that order. The exact
  // read-back also shows that nothing orthonormalises the matrix.
  Eigen::Matrix3d m;
  m << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9;
  const toml::array param = rotation_to_param(m);
  ASSERT_EQ(param.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    ASSERT_TRUE(param.get(i)->is_floating_point()) << i;
    EXPECT_EQ(param.get(i)->value<double>(), m(Eigen::Index(i / 3), Eigen::Index(i % 3))) << i;
  }
  auto store = SdkParamStore::in_memory("GLOVE-RP", core::kDeviceClassGlove);
  ASSERT_TRUE(store->set_value("imu_mount.ring.r_dh_imu", param));
  // The store key carries the "imu_mount." prefix, while the reader is given only the part after
  // it.
  EXPECT_EQ(imu_mount_matrix(*store, HandSide::Right, "ring.r_dh_imu"), m);
}

TEST(ImuMountSteps, HandModelTextAndTheFiniteCheck) {
  auto store = SdkParamStore::in_memory("GLOVE-HM", core::kDeviceClassGlove);
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    EXPECT_EQ(hand_model_text(*store, side), builtin_hand_urdf(side));
  }
  // 1e300 is finite as a double but would overflow to infinity if narrowed to float.
  const std::vector<double> fine = {0, -1, 1e300};
  const std::vector<double> nan = {1, kNan};
  const std::vector<double> inf = {-kInf};
  EXPECT_FALSE(any_non_finite(fine, fine));
  EXPECT_FALSE(any_non_finite({}, {}));
  EXPECT_TRUE(any_non_finite(nan, fine));
  EXPECT_TRUE(any_non_finite(fine, inf));
  EXPECT_TRUE(any_non_finite(inf));
}

// The windows as the metadata carries them: written in key order, the count as an integer, a
// figure the solve could not give as null (a JSON text has no NaN).
TEST(PinchWindowRows, OneObjectPerWindowWithItsFourFigures) {
  // The fields are start, count, initial and best figure in this order, unlike the key order of
  // the JSON below: 4.25 is `init_mm` and 1.5 is `best_mm`.
  const std::vector<algorithms::PinchWindowReport> windows = {
      {3.5, 120, 4.25, 1.5},
      {12.0, 39, kNan, kInf},
  };
  EXPECT_EQ(base::json::to_compact(pinch_window_rows(windows)),
            R"([{"best_mm":1.5,"init_mm":4.25,"n":120,"start_s":3.5},)"
            R"({"best_mm":null,"init_mm":null,"n":39,"start_s":12.0}])");
  EXPECT_EQ(base::json::to_compact(pinch_window_rows({})), "[]");
}

}  // namespace
}  // namespace ovix::sdk::glove
